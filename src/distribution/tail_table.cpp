#include "distribution/tail_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/special_functions/chebyshev.hpp>
#include <boost/math/tools/roots.hpp>

#include "distribution/log_density.hpp"

namespace {

using nig_log_density::hypot_one;
using nig_log_density::standard_logpdf;
using nig_log_density::standard_logpdf_slope;

constexpr double pi = 3.141592653589793;
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The window ends where the smaller tail is below e^-750: beyond it F and S are below half the
// smallest subnormal, so they round to 0, and only the log tails need the far form.
constexpr double log_window_end = -750.0;
// Collocation degree of a piece; a piece whose interpolant has not converged by then is halved.
constexpr int degree = 16;
constexpr int max_depth = 12;
// A piece is at most this part of its distance from the density's branch points z = +-i, so
// that log F and log S are analytic well beyond it.
constexpr double analytic_reach = 0.3;
// The interpolant's target: 1e-15 of max(1, |log tail|), below the 1e-12 relative of the tails
// and the 2e-15 absolute of F and S near the centre.
constexpr double interpolation_tolerance = 1e-15;
constexpr std::size_t max_pieces = 4000;
// A Newton step on a piece's interpolant from the inverse's guess, in the piece's own units,
// below which the step's own error (of the order of its square) is below rounding.
constexpr double newton_step_limit = 1e-8;

// Chebyshev-Lobatto points x_j = cos(j pi / N) and their differentiation matrix.
struct Collocation {
  double x[degree + 1];
  double cosine[2 * degree];
  double d[degree + 1][degree + 1];
};

Collocation make_collocation() {
  Collocation c{};
  for (int k = 0; k < 2 * degree; ++k) c.cosine[k] = std::cos(k * pi / degree);
  for (int j = 0; j <= degree; ++j) c.x[j] = c.cosine[j];
  c.x[degree] = -1.0;
  for (int i = 0; i <= degree; ++i) {
    const double ci = (i == 0 || i == degree) ? 2.0 : 1.0;
    double row = 0.0;
    for (int j = 0; j <= degree; ++j) {
      if (i == j) continue;
      const double cj = (j == 0 || j == degree) ? 2.0 : 1.0;
      const double sign = ((i + j) % 2) ? -1.0 : 1.0;
      c.d[i][j] = ci / cj * sign / (c.x[i] - c.x[j]);
      row += c.d[i][j];
    }
    // The negative sum keeps D exact on constants.
    c.d[i][i] = -row;
  }
  return c;
}

const Collocation& collocation() {
  static const Collocation c = make_collocation();
  return c;
}

using Matrix = double[degree + 1][degree + 1];
using Vector = double[degree + 1];

// LU factors of an (N + 1)-square matrix with partial pivoting, in place; false if singular.
bool factor(Matrix& m, int (&pivots)[degree + 1]) {
  constexpr int n = degree + 1;
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(m[i][k]) > std::fabs(m[pivot][k])) pivot = i;
    if (!(m[pivot][k] != 0)) return false;
    pivots[k] = pivot;
    if (pivot != k)
      for (int j = 0; j < n; ++j) std::swap(m[k][j], m[pivot][j]);
    for (int i = k + 1; i < n; ++i) {
      m[i][k] /= m[k][k];
      for (int j = k + 1; j < n; ++j) m[i][j] -= m[i][k] * m[k][j];
    }
  }
  return true;
}

void substitute(const Matrix& lu, const int (&pivots)[degree + 1], Vector& v) {
  constexpr int n = degree + 1;
  for (int k = 0; k < n; ++k) std::swap(v[k], v[pivots[k]]);
  for (int k = 0; k < n; ++k)
    for (int i = k + 1; i < n; ++i) v[i] -= lu[i][k] * v[k];
  for (int k = n - 1; k >= 0; --k) {
    for (int j = k + 1; j < n; ++j) v[k] -= lu[k][j] * v[j];
    v[k] /= lu[k][k];
  }
}

// v - m x with every product and sum compensated (fma for the products' errors).
void residual(const Matrix& m, const Vector& x, const Vector& v, Vector& out) {
  for (int i = 0; i <= degree; ++i) {
    double sum = v[i], error = 0.0;
    for (int j = 0; j <= degree; ++j) {
      const double p = -m[i][j] * x[j];
      const double p_error = std::fma(-m[i][j], x[j], -p);
      const double t = sum + p;
      const double z = t - sum;
      error += ((sum - (t - z)) + (p - z)) + p_error;
      sum = t;
    }
    out[i] = sum + error;
  }
}

// Solves m x = v. The differentiation matrix's norm grows as N^2, so elimination alone loses
// a few digits to it; refinement steps on residuals formed without rounding win them back.
bool solve_system(const Matrix& m, Vector& v) {
  Matrix lu;
  int pivots[degree + 1];
  std::copy(&m[0][0], &m[0][0] + (degree + 1) * (degree + 1), &lu[0][0]);
  if (!factor(lu, pivots)) return false;
  Vector x, r;
  std::copy(v, v + degree + 1, x);
  substitute(lu, pivots, x);
  for (int step = 0; step < 2; ++step) {
    residual(m, x, v, r);
    substitute(lu, pivots, r);
    for (int j = 0; j <= degree; ++j) x[j] += r[j];
  }
  std::copy(x, x + degree + 1, v);
  return true;
}

// The Mills ratio tail / density at z, on the lower side (F / f) or the upper one (S / f), as
// the integral of exp(log f(z -+ u / r) - log f(z)) over u / r, r the decay rate of the log
// density at z: the integrand is e^-u times a factor that barely varies in the far tails.
// 10-point Gauss-Legendre over widening intervals (exact to rounding for e^-u on each),
// smallest contributions first; past u = 50 the rest is below e^-50 of the sum.
double mills_ratio(double a, double b, double z, bool lower_side, double log_f) {
  const double slope = standard_logpdf_slope(a, b, z);
  const double rate = lower_side ? slope : -slope;
  if (!(rate > 0)) return not_a_number;
  const double step = (lower_side ? -1.0 : 1.0) / rate;
  const nig_log_density::LogDensity log_density(a, b, 0.0, 1.0);
  auto integrand = [&](double u) { return std::exp(log_density(z + u * step) - log_f); };
  constexpr double ends[] = {0.0, 1.0, 3.0, 7.0, 15.0, 30.0, 50.0};
  constexpr int parts = sizeof ends / sizeof ends[0] - 1;
  double sum = 0.0;
  for (int i = parts - 1; i >= 0; --i)
    sum += boost::math::quadrature::gauss<double, 10>::integrate(integrand, ends[i], ends[i + 1]);
  return sum / rate;
}

}  // namespace

double log_mass_above(double a, double b, double gamma, double z) {
  // e^t K1(t) decreases, so the log density falls at least as fast as (a z / s - b) beyond z,
  // and K1 <= K_{3/2}, which has a closed form.
  const double s = std::sqrt(std::fma(z, z, 1.0));
  const double t = a * s;
  const double slope = a * z / s - b;
  if (!(slope > 0)) return std::numeric_limits<double>::infinity();
  const double log_bessel_bound = 0.5 * std::log(pi / (2 * t)) + std::log1p(1 / t) - t;
  return std::log(a / (pi * s)) + log_bessel_bound + gamma + b * z - std::log(slope);
}

double tail_edge(double a, double b, double gamma, double log_mass) {
  // Bisection on a decreasing function: deterministic. A NaN bound counts as not met; at worst
  // the edge doubles to +inf, which no window takes.
  double inside = 0.0, outside = 1.0;
  while (!(log_mass_above(a, b, gamma, outside) <= log_mass)) {
    inside = outside;
    outside *= 2;
  }
  while (outside - inside > 0x1p-40 * outside) {
    const double middle = 0.5 * (inside + outside);
    (log_mass_above(a, b, gamma, middle) <= log_mass ? outside : inside) = middle;
  }
  return outside;
}

TailTable::TailTable(double a, double b, double gamma) : a(a), b(b), gamma(gamma) {
  const double low = -tail_edge(a, -b, gamma, log_window_end);
  const double high = tail_edge(a, b, gamma, log_window_end);
  if (!(std::fabs(low) < 1e300 && high < 1e300)) return;
  const double centre = std::clamp(b / gamma, 0.5 * low, 0.5 * high);
  // The first pieces from the centre are a quarter of the standard deviation (in standard
  // units) or less; each next one is sqrt(2) longer, up to the analytic reach.
  const double unit = 0.25 * std::fmin(1.0, a / (gamma * std::sqrt(gamma)));
  if (!(unit > 0)) return;

  auto outward = [&](double edge) {
    const double direction = edge < centre ? -1.0 : 1.0;
    std::vector<double> points{centre};
    double z = centre, h = unit;
    while (points.size() < max_pieces) {
      const double length = std::fmin(h, analytic_reach * hypot_one(z));
      const double next = z + direction * length;
      if (direction * (edge - next) < 0.5 * length) {
        points.push_back(edge);
        return points;
      }
      points.push_back(next);
      z = next;
      h *= std::sqrt(2.0);
    }
    return std::vector<double>{};
  };
  std::vector<double> left = outward(low), right = outward(high);
  if (left.empty() || right.empty()) return;
  std::reverse(left.begin(), left.end());

  std::vector<Piece> lower_pieces, upper_pieces;
  // The lower tail from the window's lower end up to the centre, outer end first.
  double ratio = mills_ratio(a, b, low, true, standard_logpdf(a, b, low));
  for (std::size_t k = 0; k + 1 < left.size(); ++k)
    if (!solve_piece(left[k], left[k + 1], true, ratio, ratio, 0, lower_pieces)) return;
  // The upper tail from the window's upper end down to the centre.
  ratio = mills_ratio(a, b, high, false, standard_logpdf(a, b, high));
  for (std::size_t k = right.size() - 1; k > 0; --k)
    if (!solve_piece(right[k - 1], right[k], false, ratio, ratio, 0, upper_pieces)) return;
  std::reverse(upper_pieces.begin(), upper_pieces.end());
  if (lower_pieces.size() + upper_pieces.size() > max_pieces) return;

  split = lower_pieces.size();
  pieces = std::move(lower_pieces);
  pieces.insert(pieces.end(), upper_pieces.begin(), upper_pieces.end());
  cuts.push_back(pieces.front().low);
  for (const Piece& piece : pieces) cuts.push_back(piece.high);
  lower_at_split = std::exp(pieces[split - 1].right_value);
  upper_at_split = std::exp(pieces[split].left_value);
  coefficients.shrink_to_fit();
}

bool TailTable::solve_piece(double low, double high, bool lower_side, double outer_ratio,
                            double& inner_ratio, int depth, std::vector<Piece>& out) {
  const Collocation& c = collocation();
  const double middle = 0.5 * (low + high), half = 0.5 * (high - low);
  double log_f[degree + 1];
  Matrix m;
  Vector r;
  for (int j = 0; j <= degree; ++j) {
    const double z = j == 0 ? high : j == degree ? low : middle + half * c.x[j];
    double slope;
    nig_log_density::log_density_and_slope(a, b, gamma, z, log_f[j], slope);
    for (int k = 0; k <= degree; ++k) m[j][k] = c.d[j][k] / half;
    m[j][j] += slope;
    // (R f)' = f below the split, -f above: R' = +-1 - R (log f)'.
    r[j] = lower_side ? 1.0 : -1.0;
  }
  // The outer end carries the ratio handed in: x = -1 below the split, x = 1 above.
  const int outer = lower_side ? degree : 0;
  for (int k = 0; k <= degree; ++k) m[outer][k] = 0.0;
  m[outer][outer] = 1.0;
  r[outer] = outer_ratio;

  bool solved = solve_system(m, r);
  double values[degree + 1];
  double magnitude = 1.0;
  for (int j = 0; solved && j <= degree; ++j) {
    solved = r[j] > 0 && std::isfinite(r[j]);
    values[j] = log_f[j] + std::log(r[j]);
    magnitude = std::fmax(magnitude, std::fabs(values[j]));
  }
  double coefficient[degree + 1];
  for (int k = 0; solved && k <= degree; ++k) {
    double sum = 0.5 * (values[0] + (k % 2 ? -values[degree] : values[degree]));
    for (int j = 1; j < degree; ++j) sum += values[j] * c.cosine[(j * k) % (2 * degree)];
    coefficient[k] = 2.0 / degree * sum;
  }
  if (solved) coefficient[degree] *= 0.5;
  const double tolerance = interpolation_tolerance * magnitude;
  const bool converged =
      solved && std::fabs(coefficient[degree - 1]) + std::fabs(coefficient[degree]) <= tolerance;
  if (!converged && depth < max_depth && out.size() < max_pieces) {
    // Halve it, the outer half first so that its inner ratio starts the inner half.
    const double cut = middle;
    double between;
    if (lower_side)
      return solve_piece(low, cut, true, outer_ratio, between, depth + 1, out) &&
             solve_piece(cut, high, true, between, inner_ratio, depth + 1, out);
    return solve_piece(cut, high, false, outer_ratio, between, depth + 1, out) &&
           solve_piece(low, cut, false, between, inner_ratio, depth + 1, out);
  }
  if (!solved) return false;

  // Trailing coefficients whose sum stays below the tolerance add nothing.
  int length = degree + 1;
  double dropped = 0.0;
  while (length > 1 && dropped + std::fabs(coefficient[length - 1]) <= 0.25 * tolerance)
    dropped += std::fabs(coefficient[--length]);

  Piece piece{};
  piece.low = low;
  piece.high = high;
  piece.middle = middle;
  piece.half = half;
  piece.inverse_half = 1.0 / half;
  piece.offset = static_cast<std::uint32_t>(coefficients.size());
  piece.length = static_cast<std::uint32_t>(length);
  coefficients.insert(coefficients.end(), coefficient, coefficient + length);
  // The derivative's coefficients: c'_{k-1} = c'_{k+1} + 2 k c_k, in the same c0 / 2 form.
  std::vector<double> derivative(std::max(length - 1, 1), 0.0);
  for (int k = length - 1; k >= 1; --k)
    derivative[k - 1] = (k + 1 < length - 1 ? derivative[k + 1] : 0.0) + 2.0 * k * coefficient[k];
  piece.derivative_offset = static_cast<std::uint32_t>(coefficients.size());
  piece.derivative_length = static_cast<std::uint32_t>(derivative.size());
  coefficients.insert(coefficients.end(), derivative.begin(), derivative.end());
  const double* p = coefficients.data() + piece.offset;
  piece.left_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, -1.0);
  piece.right_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, 1.0);
  out.push_back(piece);
  inner_ratio = lower_side ? r[0] : r[degree];
  return true;
}

std::size_t TailTable::locate(double z) const {
  // The piece [cuts[j], cuts[j + 1]] that holds z; the end pieces take their ends.
  const auto found = std::upper_bound(cuts.begin() + 1, cuts.end() - 1, z);
  return static_cast<std::size_t>(found - (cuts.begin() + 1));
}

double TailTable::evaluate(const Piece& piece, double z) const {
  const double t = std::clamp((z - piece.middle) * piece.inverse_half, -1.0, 1.0);
  return boost::math::chebyshev_clenshaw_recurrence(coefficients.data() + piece.offset,
                                                    piece.length, t);
}

double TailTable::log_tail_beyond(double z, bool lower_side) const {
  if (std::isinf(z)) return -std::numeric_limits<double>::infinity();
  const double log_f = standard_logpdf(a, b, z);
  return log_f + std::log(mills_ratio(a, b, z, lower_side, log_f));
}

double TailTable::lower(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return 0.0;
  if (z > cuts.back()) return 1.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? std::exp(p) : -std::expm1(p);
}

double TailTable::upper(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return 1.0;
  if (z > cuts.back()) return 0.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? -std::expm1(p) : std::exp(p);
}

double TailTable::log_lower(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return log_tail_beyond(z, true);
  // Beyond the upper end log F = log1p(-S) rounds to -0.
  if (z > cuts.back()) return std::isinf(z) ? 0.0 : -0.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? p : std::log1p(-std::exp(p));
}

double TailTable::log_upper(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z > cuts.back()) return log_tail_beyond(z, false);
  if (z < cuts.front()) return std::isinf(z) ? 0.0 : -0.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? std::log1p(-std::exp(p)) : p;
}

double TailTable::newton_in_piece(const Piece& piece, double y, double guess) const {
  const double* c = coefficients.data() + piece.offset;
  const double* d = coefficients.data() + piece.derivative_offset;
  auto f = [&](double t) {
    return std::make_pair(
        boost::math::chebyshev_clenshaw_recurrence(c, piece.length, t) - y,
        boost::math::chebyshev_clenshaw_recurrence(d, piece.derivative_length, t));
  };
  std::uintmax_t iterations = 60;
  return boost::math::tools::newton_raphson_iterate(f, guess, -1.0, 1.0, 52, iterations);
}

double TailTable::solve_in_piece(const Piece& piece, double y, bool increasing) const {
  const double left = piece.left_value, right = piece.right_value;
  if (increasing ? y <= left : y >= left) return -1.0;
  if (increasing ? y >= right : y <= right) return 1.0;
  const double u = std::clamp(-1.0 + 2.0 * (y - left) / (right - left), -1.0, 1.0);
  if (piece.inverse_length == 0) return newton_in_piece(piece, y, u);
  // The inverse's guess is close enough that one Newton step on the interpolant itself leaves
  // an error of the order of the step's square; a guess that is not goes to the safeguarded
  // search.
  const double* c = coefficients.data() + piece.offset;
  const double* d = coefficients.data() + piece.derivative_offset;
  const double t =
      std::clamp(boost::math::chebyshev_clenshaw_recurrence(
                     coefficients.data() + piece.inverse_offset, piece.inverse_length, u),
                 -1.0, 1.0);
  const double value = boost::math::chebyshev_clenshaw_recurrence(c, piece.length, t) - y;
  const double slope = boost::math::chebyshev_clenshaw_recurrence(d, piece.derivative_length, t);
  const double step = value / slope;
  if (std::fabs(step) <= newton_step_limit) return std::clamp(t - step, -1.0, 1.0);
  return newton_in_piece(piece, y, t);
}

void TailTable::prepare_quantiles() {
  if (quantiles_ready || !valid()) return;
  const Collocation& c = collocation();
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    Piece& piece = pieces[j];
    const bool increasing = j < split;
    const double left = piece.left_value, right = piece.right_value;
    if (!(increasing ? right > left : right < left)) continue;
    double values[degree + 1];
    for (int k = 0; k <= degree; ++k) {
      const double y = left + 0.5 * (c.x[k] + 1.0) * (right - left);
      values[k] = k == 0 ? 1.0 : k == degree ? -1.0 : newton_in_piece(piece, y, c.x[k]);
    }
    double coefficient[degree + 1];
    for (int k = 0; k <= degree; ++k) {
      double sum = 0.5 * (values[0] + (k % 2 ? -values[degree] : values[degree]));
      for (int i = 1; i < degree; ++i) sum += values[i] * c.cosine[(i * k) % (2 * degree)];
      coefficient[k] = 2.0 / degree * sum;
    }
    coefficient[degree] *= 0.5;
    piece.inverse_offset = static_cast<std::uint32_t>(coefficients.size());
    piece.inverse_length = degree + 1;
    coefficients.insert(coefficients.end(), coefficient, coefficient + degree + 1);
  }
  quantiles_ready = true;
}

double TailTable::quantile(double p, bool upper_tail) const {
  if (!valid() || !(p > 0 && p < 1)) return not_a_number;
  // The tail that p names is solved for on its own side of the split; past the split the
  // other side's tail is 1 - p, taken as log1p(-p).
  const double at_split = upper_tail ? upper_at_split : lower_at_split;
  const bool lower_side = upper_tail ? !(p <= at_split) : p <= at_split;
  const double y = (p <= at_split) ? std::log(p) : std::log1p(-p);
  std::size_t j;
  if (lower_side) {
    const auto found = std::partition_point(pieces.begin(), pieces.begin() + split,
                                            [y](const Piece& q) { return q.right_value < y; });
    j = std::min<std::size_t>(found - pieces.begin(), split - 1);
  } else {
    const auto found = std::partition_point(pieces.begin() + split, pieces.end(),
                                            [y](const Piece& q) { return q.right_value > y; });
    j = std::min<std::size_t>(found - pieces.begin(), pieces.size() - 1);
  }
  const Piece& piece = pieces[j];
  const double t = solve_in_piece(piece, y, lower_side);
  return piece.middle + t * piece.half;
}

namespace {

// The series c0 / 2 + sum c_k T_k through values at the Chebyshev-Lobatto points.
void chebyshev_series(const double (&values)[degree + 1], double (&coefficient)[degree + 1]) {
  const Collocation& c = collocation();
  for (int k = 0; k <= degree; ++k) {
    double sum = 0.5 * (values[0] + (k % 2 ? -values[degree] : values[degree]));
    for (int j = 1; j < degree; ++j) sum += values[j] * c.cosine[(j * k) % (2 * degree)];
    coefficient[k] = 2.0 / degree * sum;
  }
  coefficient[degree] *= 0.5;
}

// The mean distance from z of the mass beyond z, outward on the given side: the first moment
// of the tail over the tail, by the quadrature of mills_ratio with each node's density used
// for both integrals.
double mean_distance_beyond(double a, double b, double z, bool lower_side) {
  const double slope = standard_logpdf_slope(a, b, z);
  const double rate = lower_side ? slope : -slope;
  if (!(rate > 0)) return not_a_number;
  const double log_f = standard_logpdf(a, b, z);
  const double step = (lower_side ? -1.0 : 1.0) / rate;
  using rule = boost::math::quadrature::gauss<double, 10>;
  const auto& nodes = rule::abscissa();
  const auto& weights = rule::weights();
  constexpr double ends[] = {0.0, 1.0, 3.0, 7.0, 15.0, 30.0, 50.0};
  constexpr int parts = sizeof ends / sizeof ends[0] - 1;
  double mass = 0.0, moment = 0.0;
  for (int i = parts - 1; i >= 0; --i) {
    const double half = 0.5 * (ends[i + 1] - ends[i]), centre = ends[i] + half;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      for (const double side : {-1.0, 1.0}) {
        if (nodes[k] == 0 && side > 0) continue;
        const double u = centre + side * half * nodes[k];
        const double w = half * weights[k] * std::exp(standard_logpdf(a, b, z + u * step) - log_f);
        mass += w;
        moment += u * w;
      }
    }
  }
  return moment / mass / rate;
}

}  // namespace

// With G the integral of F from -inf, E[Z; Z <= z] = z F - G by parts, so the shortfall is
// z - Q(z), Q = G / F; and Q' = 1 - Q / R, linear and stable from the lower end inward as R's
// equation is. Above the split P = (integral of S from z) / S solves P' = P / R - 1 from the
// upper end, and E[Z; Z <= z] = mean - S (z + P). 1 / R is the slope of the stored log tail,
// so no density is evaluated inside the window: Q and P belong to the table's own F.
bool TailTable::solve_shortfall_piece(std::size_t j, double outer_value, double& inner) {
  const Collocation& c = collocation();
  const Piece& piece = pieces[j];
  const bool lower_side = j < split;
  const double* d = coefficients.data() + piece.derivative_offset;
  Matrix m;
  Vector r;
  for (int k = 0; k <= degree; ++k) {
    const double slope =
        boost::math::chebyshev_clenshaw_recurrence(d, piece.derivative_length, c.x[k]) *
        piece.inverse_half;
    for (int i = 0; i <= degree; ++i) m[k][i] = c.d[k][i] * piece.inverse_half;
    m[k][k] += slope;
    r[k] = lower_side ? 1.0 : -1.0;
  }
  const int outer = lower_side ? degree : 0;
  for (int i = 0; i <= degree; ++i) m[outer][i] = 0.0;
  m[outer][outer] = 1.0;
  r[outer] = outer_value;
  // Elimination alone, without solve_system's refinement, which would double the cost: the
  // digits it loses are Q's and P's, which the shortfall holds beside z and the mean (within
  // 2e-13 of mpmath on every shape tested). The pieces are short enough for log F's series, and
  // Q and P, as smooth, converge on them too.
  int pivots[degree + 1];
  if (!factor(m, pivots)) return false;
  substitute(m, pivots, r);
  double values[degree + 1];
  double magnitude = 0.0;
  for (int k = 0; k <= degree; ++k) {
    if (!(r[k] > 0 && std::isfinite(r[k]))) return false;
    values[k] = r[k];
    magnitude = std::fmax(magnitude, r[k]);
  }
  double coefficient[degree + 1];
  chebyshev_series(values, coefficient);
  const double tolerance = interpolation_tolerance * magnitude;
  int length = degree + 1;
  double dropped = 0.0;
  while (length > 1 && dropped + std::fabs(coefficient[length - 1]) <= 0.25 * tolerance)
    dropped += std::fabs(coefficient[--length]);
  shortfall_offsets[j] = static_cast<std::uint32_t>(coefficients.size());
  shortfall_lengths[j] = static_cast<std::uint32_t>(length);
  coefficients.insert(coefficients.end(), coefficient, coefficient + length);
  inner = lower_side ? r[0] : r[degree];
  return true;
}

void TailTable::prepare_shortfall() {
  if (shortfall_ready || !valid()) return;
  shortfall_ready = true;
  const std::size_t n = pieces.size(), kept = coefficients.size();
  shortfall_offsets.assign(n, 0);
  shortfall_lengths.assign(n, 0);
  bool solved = true;
  double value = mean_distance_beyond(a, b, cuts.front(), true);
  for (std::size_t j = 0; solved && j < split; ++j) solved = solve_shortfall_piece(j, value, value);
  value = mean_distance_beyond(a, b, cuts.back(), false);
  for (std::size_t j = n; solved && j-- > split;) solved = solve_shortfall_piece(j, value, value);
  if (solved) return;
  shortfall_offsets.clear();
  shortfall_lengths.clear();
  coefficients.resize(kept);
}

double TailTable::shortfall(double p) const {
  if (shortfall_offsets.empty() || !(p > 0 && p < 1)) return not_a_number;
  const double z = quantile(p, false);
  // The side that the quantile was solved on.
  const bool lower_side = p <= lower_at_split;
  const std::size_t found = locate(z);
  const std::size_t j = lower_side ? std::min(found, split - 1) : std::max(found, split);
  const Piece& piece = pieces[j];
  const double t = std::clamp((z - piece.middle) * piece.inverse_half, -1.0, 1.0);
  const double v = boost::math::chebyshev_clenshaw_recurrence(
      coefficients.data() + shortfall_offsets[j], shortfall_lengths[j], t);
  if (lower_side) return z - v;
  return std::fma(-(1.0 - p), z + v, b / gamma) / p;
}
