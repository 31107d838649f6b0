#include "distribution/tail_table.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/special_functions/chebyshev.hpp>
#include <boost/math/tools/roots.hpp>

#include "distribution/bessel_policy.hpp"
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
// The window's farthest end, short of the largest double by enough that a piece's middle and
// half-length stay finite.
constexpr double far_end = 0x1p1020;
// Collocation degree of a piece; a piece whose interpolant has not converged by then is
// retried at half the length.
constexpr int degree = 16;
// A piece's length is a factor, adapted from piece to piece from a first guess, times a bound:
// this part of the distance of its inner end from the density's branch points z = +-i, where
// log F and log S stop being analytic, and near the centre `unit` plus a part of its inner
// end's distance from the centre, so that each is sqrt(2) longer than the next one inward. A
// piece halved this often cannot be solved.
constexpr double max_reach = 1.0;
constexpr double centre_growth = 0.41421356237309515;
constexpr double first_factor = 0.4;
constexpr double min_factor = 1e-5;
// The interpolant's target: 1e-15 of max(1, |log tail|), below the 2e-15 absolute of F and S
// near the centre; where the tail is below 5e-3, up to 1e-13 in the log tail (its relative
// error) while that keeps 5e-16 absolute, far below the 1e-12 relative of the tails.
constexpr double interpolation_tolerance = 1e-15;
constexpr double tail_tolerance = 1e-13;
constexpr double absolute_tolerance = 5e-16;
// The tolerance is never below this many times what one rounding of a node moves its log tail
// by, eps |z| / R: no interpolant follows the roundings of its node values.
constexpr double rounding_floor = 2.0;
// A tiny a spans hundreds of decades of z: about 4000 pieces at a = 1e-300.
constexpr std::size_t max_pieces = 8192;
// A Newton step on a piece's interpolant from the inverse's guess, in the piece's own units,
// below which the step's own error (of the order of its square) is below rounding.
constexpr double newton_step_limit = 1e-8;
// The inverse's series is cut where what it drops is below this, in t: far below the step
// limit, and one Newton step squares it. The slope of that step needs only a few digits, as
// its error scales the step; its series is cut at this relative to the piece's least slope.
constexpr double inverse_tolerance = 1e-10;
constexpr double slope_tolerance = 1e-7;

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

// The same series with the line through the end values taken out first and added to c0 and
// c1 after: a far log tail of several hundred would otherwise leave a rounding of its size in
// every coefficient, and at the piece's ends those add up to several of its ulps.
void chebyshev_series_about_line(const double (&values)[degree + 1],
                                 double (&coefficient)[degree + 1]) {
  const Collocation& c = collocation();
  const double mean = 0.5 * (values[0] + values[degree]);
  const double slope = 0.5 * (values[0] - values[degree]);
  double rest[degree + 1];
  for (int j = 0; j <= degree; ++j) rest[j] = values[j] - mean - slope * c.x[j];
  chebyshev_series(rest, coefficient);
  coefficient[0] += 2.0 * mean;
  coefficient[1] += slope;
}

// The collocation system has one unknown per node but the outer one, whose value is given.
constexpr int unknowns = degree;
using Matrix = double[unknowns][unknowns];
using Vector = double[unknowns];

// Solves m x = v in place by elimination with partial pivoting; false if m is singular. The
// unknown is small beside R, so the few digits the differentiation matrix's N^2 norm costs it
// are far below R's own rounding.
bool solve_system(Matrix& m, Vector& v) {
  for (int k = 0; k < unknowns; ++k) {
    int pivot = k;
    for (int i = k + 1; i < unknowns; ++i)
      if (std::fabs(m[i][k]) > std::fabs(m[pivot][k])) pivot = i;
    if (!(m[pivot][k] != 0)) return false;
    if (pivot != k) {
      for (int j = k; j < unknowns; ++j) std::swap(m[k][j], m[pivot][j]);
      std::swap(v[k], v[pivot]);
    }
    const double inverse = 1.0 / m[k][k];
    for (int i = k + 1; i < unknowns; ++i) {
      const double factor = m[i][k] * inverse;
      for (int j = k + 1; j < unknowns; ++j) m[i][j] -= factor * m[k][j];
      v[i] -= factor * v[k];
    }
  }
  for (int k = unknowns - 1; k >= 0; --k) {
    double sum = v[k];
    for (int j = k + 1; j < unknowns; ++j) sum -= m[k][j] * v[j];
    v[k] = sum / m[k][k];
  }
  return true;
}

// The density at a node as a e^t K1(t) / (pi s) (NaN where that is not normal) times e^exponent,
// its log, and the slope of its log, from one K0 and one K1: the formulas of log_density.hpp.
struct NodeDensity {
  double factor;
  double exponent;
  double log_density;
  double slope;
};

// 1 - K0(t) / K1(t), about 1 / (2 t): from t = 50 on, the difference of the asymptotic series
// of K1 and K0 term by term (their thirteenth terms are below 1e-17 of the sums), without the
// cancellation of 1 - K0 / K1, which the slope multiplies by a |z| / s and the tail integrates.
double one_minus_ratio(double t, double k0, double k1) {
  if (t < 50) return 1.0 - k0 / k1;
  const double u = 1 / t;
  double term1 = 1.0, term0 = 1.0, power = 1.0, sum1 = 1.0, gap = 0.0;
  for (int k = 1; k <= 12; ++k) {
    const double odd = 2 * k - 1;
    term1 *= (4.0 - odd * odd) / (8.0 * k);
    term0 *= -odd * odd / (8.0 * k);
    power *= u;
    sum1 += term1 * power;
    gap += (term1 - term0) * power;
  }
  return gap / sum1;
}

NodeDensity node_density(double a, double b, double gamma, double z) {
  const double s = hypot_one(z);
  const double t = a * s;
  if (std::isinf(z)) {
    return {not_a_number, not_a_number, standard_logpdf(a, b, z), standard_logpdf_slope(a, b, z)};
  }
  // From t = 700 on, where K1 nears the end of the normal range, e^t K1(t) comes from the log
  // density's table of log(e^t K1(t) sqrt t): the node values keep the product form on both
  // sides, and a piece across t = 700 sees no step in their roundings. one_minus_ratio needs
  // no K0 and K1 there.
  double k0 = 0.0, k1 = 0.0, scaled_k1;
  if (t < 700) {
    k1 = boost::math::cyl_bessel_k(1, t, integrand_policy());
    k0 = boost::math::cyl_bessel_k(0, t, integrand_policy());
    scaled_k1 = k1 * std::exp(t);
  } else {
    scaled_k1 = std::exp(nig_log_density::scaled_k1_log(t)) / std::sqrt(t);
  }
  NodeDensity d;
  d.factor = a * scaled_k1 / (pi * s);
  d.exponent = nig_log_density::exponent(a, b, gamma, z, s);
  if (d.factor >= DBL_MIN && d.factor <= DBL_MAX) {
    d.log_density = std::log(d.factor) + d.exponent;
  } else {
    d.factor = not_a_number;
    d.log_density = standard_logpdf(a, b, z);
  }
  const double m = std::fabs(z);
  const double sign = z < 0 ? -1.0 : 1.0;
  const double leading =
      m < 1 ? b - a * (z / s) : -sign * ((z < 0 ? a + b : a - b) - a / s / (s + m));
  d.slope = leading + sign * (a * (m / s) * one_minus_ratio(t, k0, k1) - 2 * (m / s) / s);
  return d;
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
  // and K1 <= K_{3/2}, which has a closed form. Below 0, 1 / s and e^t K1(t) are largest at
  // s = 1 beyond z, so the bound takes them there. The exponent is formed without
  // cancellation: far from 0, a s and b z agree in most of their digits.
  const double s = hypot_one(z);
  const double t = z < 0 ? a : a * s;
  const double slope = z < 1 ? a * z / s - b : (a - b) - a / s / (s + z);
  if (!(slope > 0)) return std::numeric_limits<double>::infinity();
  const double log_bessel_bound = 0.5 * std::log(pi / (2 * t)) + std::log1p(1 / t);
  // a / (pi s) leaves the normal range for a tiny a far out: there it is taken in logs.
  const double factor = a / (pi * (z < 0 ? 1.0 : s));
  const double log_factor = factor >= DBL_MIN ? std::log(factor)
                                              : std::log(a) - std::log(pi * (z < 0 ? 1.0 : s));
  return log_factor + log_bessel_bound + nig_log_density::exponent(a, b, gamma, z, s) -
         std::log(slope);
}

double tail_edge(double a, double b, double gamma, double log_mass) {
  // Bisection on a decreasing function: deterministic. A NaN bound counts as not met; at worst
  // the edge doubles to +inf, which no window takes. Where the bound holds at 0 already, the
  // edge lies between the mean (where the slope, so the bound, ends) and 0.
  double inside = 0.0, outside = 1.0;
  if (log_mass_above(a, b, gamma, 0.0) <= log_mass) {
    inside = b / gamma;
    outside = 0.0;
  }
  while (!(log_mass_above(a, b, gamma, outside) <= log_mass)) {
    inside = outside;
    outside *= 2;
  }
  while (std::fabs(outside - inside) > 0x1p-40 * std::fabs(outside)) {
    const double middle = 0.5 * (inside + outside);
    if (middle == inside || middle == outside) break;
    (log_mass_above(a, b, gamma, middle) <= log_mass ? outside : inside) = middle;
  }
  return outside;
}

TailTable::TailTable(double a, double b, double gamma) : a(a), b(b), gamma(gamma) {
  // A tiny a - |b| puts an end beyond the doubles: the window then stops at far_end, whose
  // tails beyond are still the log tails' far form, and F and S there are not 0 but round
  // to the value at the last double.
  const double low_edge = -tail_edge(a, -b, gamma, log_window_end);
  const double high_edge = tail_edge(a, b, gamma, log_window_end);
  const double low = std::fmax(low_edge, -far_end), high = std::fmin(high_edge, far_end);
  if (!(low < high)) return;
  cut_low = low_edge < low;
  cut_high = high_edge > high;
  // Where the window holds 0, the split keeps to its middle half; a narrow shape far from 0
  // splits at its mean.
  const double mean = b / gamma;
  const double centre = low < 0 && high > 0 ? std::clamp(mean, 0.5 * low, 0.5 * high) : mean;
  // Near the centre the pieces are at most a quarter of the standard deviation (in standard
  // units), or of 1 where that is less, plus a part of their distance from the centre.
  const double unit = 0.25 * std::fmin(1.0, a / gamma / std::sqrt(gamma));
  if (!(unit > 0)) return;
  std::vector<Piece> lower_pieces, upper_pieces;
  if (!solve_side(low, centre, unit, true, lower_pieces) ||
      !solve_side(high, centre, unit, false, upper_pieces))
    return;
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

bool TailTable::solve_side(double edge, double centre, double unit, bool lower_side,
                           std::vector<Piece>& out) {
  // From the window's end inward to the centre, each piece's inner ratio the next one's outer.
  // Each length follows from how many coefficients the last piece needed:
  // they fall geometrically, at a rate set by the piece's length over its distance from the
  // branch points, and fewer, longer pieces are cheaper to build. A piece that does not
  // converge is tried again at half the length.
  const double direction = lower_side ? 1.0 : -1.0;
  double ratio = mills_ratio(a, b, edge, lower_side, standard_logpdf(a, b, edge));
  double outer = edge, factor = first_factor, shrink = 1.0;
  while (outer != centre) {
    if (out.size() >= max_pieces || !(shrink >= min_factor)) return false;
    const double rest = direction * (centre - outer);
    const double reach = max_reach / (1 + max_reach) * hypot_one(outer);
    double length =
        shrink * factor * std::fmin(reach, (unit + centre_growth * rest) / (1 + centre_growth));
    // A last piece of less than half a length joins this one; one of less than a length, this
    // one and it are halves of the rest.
    if (rest < 1.5 * length)
      length = rest;
    else if (rest < 2 * length)
      length = 0.5 * rest;
    const double inner = length == rest ? centre : outer + direction * length;
    int used;
    const Outcome outcome = lower_side ? solve_piece(outer, inner, true, ratio, used, out)
                                       : solve_piece(inner, outer, false, ratio, used, out);
    if (outcome == Outcome::failed) return false;
    if (outcome == Outcome::not_converged) {
      shrink *= 0.5;
      continue;
    }
    outer = inner;
    if (shrink < 1) factor *= shrink;
    shrink = 1.0;
    if (used <= 10)
      factor = std::fmin(1.0, factor * 1.5);
    else if (used <= 13)
      factor = std::fmin(1.0, factor * 1.2);
    else if (used >= 16)
      factor *= 0.8;
  }
  return !out.empty();
}

TailTable::Outcome TailTable::solve_piece(double low, double high, bool lower_side, double& ratio,
                                          int& used, std::vector<Piece>& out) {
  const Collocation& c = collocation();
  const double middle = 0.5 * (low + high), half = 0.5 * (high - low);
  // The outer end carries the ratio handed in: x = -1 (node degree) below the split, x = 1
  // (node 0) above. The unknown is R minus that ratio, which is small beside R itself near the
  // centre, so the system's rounding stays small beside R.
  const int outer = lower_side ? degree : 0;
  const int first = lower_side ? 0 : 1;
  const double outer_ratio = ratio;
  NodeDensity density[degree + 1];
  double slope[degree + 1], node[degree + 1];
  for (int j = 0; j <= degree; ++j) {
    const double z = j == 0 ? high : j == degree ? low : middle + half * c.x[j];
    node[j] = z;
    density[j] = node_density(a, b, gamma, z);
    slope[j] = density[j].slope;
  }
  Matrix m;
  Vector u;
  const double inverse_half = 1.0 / half;
  for (int i = 0; i < unknowns; ++i) {
    const int j = i + first;
    for (int k = 0; k < unknowns; ++k) m[i][k] = c.d[j][k + first] * inverse_half;
    m[i][i] += slope[j];
    // (R f)' = f below the split, -f above: R' = +-1 - R (log f)'.
    u[i] = (lower_side ? 1.0 : -1.0) - slope[j] * outer_ratio;
  }
  if (!solve_system(m, u)) return Outcome::failed;
  double values[degree + 1];
  double magnitude = 1.0, largest = -std::numeric_limits<double>::infinity(), moved = 0.0;
  for (int j = 0; j <= degree; ++j) {
    const double r = j == outer ? outer_ratio : outer_ratio + u[j - first];
    if (!(r > 0 && std::isfinite(r))) return Outcome::failed;
    // The rounding of the node moves its log tail by up to eps |z| / R.
    moved = std::fmax(moved, std::fabs(node[j]) / r);
    if (j != outer && j == (lower_side ? 0 : degree)) ratio = r;
    // Near the centre the log tail is small beside the log density, so the sum of their
    // roundings would be large beside the log tail: R f is formed first where it is normal.
    const double product = r * density[j].factor;
    values[j] = product >= DBL_MIN && product <= DBL_MAX ? std::log(product) + density[j].exponent
                                                         : density[j].log_density + std::log(r);
    magnitude = std::fmax(magnitude, std::fabs(values[j]));
    largest = std::fmax(largest, values[j]);
  }
  double coefficient[degree + 1];
  chebyshev_series(values, coefficient);
  // A narrow shape far from 0 has |z| / R large beside |log tail|: its nodes' roundings, no
  // interpolant's, then bound what the series can reach. Elsewhere that floor lies below.
  const double tolerance =
      std::fmax(std::fmax(interpolation_tolerance * magnitude,
                          std::fmin(tail_tolerance, absolute_tolerance * std::exp(-largest))),
                rounding_floor * DBL_EPSILON * moved);
  // Converged where the last two coefficients are below the tolerance and the last one can be
  // dropped: they bound what lies beyond.
  int length = degree + 1;
  double dropped = 0.0;
  while (length > 1 && dropped + std::fabs(coefficient[length - 1]) <= 0.25 * tolerance)
    dropped += std::fabs(coefficient[--length]);
  if (!(std::fabs(coefficient[degree - 1]) + std::fabs(coefficient[degree]) <= tolerance) ||
      length > degree) {
    ratio = outer_ratio;
    return Outcome::not_converged;
  }
  used = length;

  // The series stored is formed about the line; the pieces stay laid out by the plain one
  // above, with which the steps from piece to piece were tuned: a heavy tail's Mills ratio
  // carries its error inward over many pieces.
  chebyshev_series_about_line(values, coefficient);

  Piece piece{};
  piece.low = low;
  piece.high = high;
  piece.middle = middle;
  piece.half = half;
  piece.inverse_half = inverse_half;
  piece.offset = static_cast<std::uint32_t>(coefficients.size());
  piece.length = static_cast<std::uint32_t>(length);
  coefficients.insert(coefficients.end(), coefficient, coefficient + length);
  // The derivative's coefficients: c'_{k-1} = c'_{k+1} + 2 k c_k, in the same c0 / 2 form.
  double derivative[degree + 1] = {};
  const int derivative_length = std::max(length - 1, 1);
  for (int k = length - 1; k >= 1; --k)
    derivative[k - 1] = (k + 1 < length - 1 ? derivative[k + 1] : 0.0) + 2.0 * k * coefficient[k];
  piece.derivative_offset = static_cast<std::uint32_t>(coefficients.size());
  piece.derivative_length = static_cast<std::uint32_t>(derivative_length);
  coefficients.insert(coefficients.end(), derivative, derivative + derivative_length);
  const double* p = coefficients.data() + piece.offset;
  piece.left_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, -1.0);
  piece.right_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, 1.0);
  out.push_back(piece);
  return Outcome::solved;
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
  const double log_f = standard_logpdf(a, b, z);
  // Where the log density itself overflows to -inf (z beyond the doubles' reach, or its decay
  // times z beyond them), so does the log tail.
  if (std::isinf(z) || log_f == -std::numeric_limits<double>::infinity())
    return -std::numeric_limits<double>::infinity();
  return log_f + std::log(mills_ratio(a, b, z, lower_side, log_f));
}

double TailTable::lower(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return cut_low ? std::exp(log_tail_beyond(z, true)) : 0.0;
  if (z > cuts.back()) return cut_high ? -std::expm1(log_tail_beyond(z, false)) : 1.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? std::exp(p) : -std::expm1(p);
}

double TailTable::upper(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return cut_low ? -std::expm1(log_tail_beyond(z, true)) : 1.0;
  if (z > cuts.back()) return cut_high ? std::exp(log_tail_beyond(z, false)) : 0.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? -std::expm1(p) : std::exp(p);
}

double TailTable::log_lower(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z < cuts.front()) return log_tail_beyond(z, true);
  // Beyond the upper end log F = log1p(-S) rounds to -0.
  if (z > cuts.back())
    return cut_high ? std::log1p(-std::exp(log_tail_beyond(z, false))) : std::isinf(z) ? 0.0 : -0.0;
  const std::size_t j = locate(z);
  const double p = evaluate(pieces[j], z);
  return j < split ? p : std::log1p(-std::exp(p));
}

double TailTable::log_upper(double z) const {
  if (std::isnan(z) || !valid()) return not_a_number;
  if (z > cuts.back()) return log_tail_beyond(z, false);
  if (z < cuts.front())
    return cut_low ? std::log1p(-std::exp(log_tail_beyond(z, true))) : std::isinf(z) ? 0.0 : -0.0;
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
  const double slope = boost::math::chebyshev_clenshaw_recurrence(d, piece.slope_length, t);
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
    chebyshev_series(values, coefficient);
    int length = degree + 1;
    double dropped = 0.0;
    while (length > 1 && dropped + std::fabs(coefficient[length - 1]) <= inverse_tolerance)
      dropped += std::fabs(coefficient[--length]);
    piece.inverse_offset = static_cast<std::uint32_t>(coefficients.size());
    piece.inverse_length = static_cast<std::uint32_t>(length);
    coefficients.insert(coefficients.end(), coefficient, coefficient + length);
    // The slope keeps one sign on a piece; its least magnitude at the nodes sets the cut.
    const double* d = coefficients.data() + piece.derivative_offset;
    double least = std::numeric_limits<double>::infinity();
    for (int k = 0; k <= degree; ++k)
      least = std::fmin(least, std::fabs(boost::math::chebyshev_clenshaw_recurrence(
                                   d, piece.derivative_length, c.x[k])));
    int slope_length = static_cast<int>(piece.derivative_length);
    dropped = 0.0;
    while (slope_length > 1 && dropped + std::fabs(d[slope_length - 1]) <= slope_tolerance * least)
      dropped += std::fabs(d[--slope_length]);
    piece.slope_length = static_cast<std::uint32_t>(slope_length);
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
  // As in solve_piece, the unknown is the value less the one handed in at the outer end.
  const int outer = lower_side ? degree : 0;
  const int first = lower_side ? 0 : 1;
  double slope[degree + 1];
  for (int k = 0; k <= degree; ++k)
    slope[k] = boost::math::chebyshev_clenshaw_recurrence(d, piece.derivative_length, c.x[k]) *
               piece.inverse_half;
  Matrix m;
  Vector u;
  for (int i = 0; i < unknowns; ++i) {
    const int node = i + first;
    for (int k = 0; k < unknowns; ++k) m[i][k] = c.d[node][k + first] * piece.inverse_half;
    m[i][i] += slope[node];
    u[i] = (lower_side ? 1.0 : -1.0) - slope[node] * outer_value;
  }
  if (!solve_system(m, u)) return false;
  double values[degree + 1];
  double magnitude = 0.0;
  for (int k = 0; k <= degree; ++k) {
    const double r = k == outer ? outer_value : outer_value + u[k - first];
    if (!(r > 0 && std::isfinite(r))) return false;
    values[k] = r;
    magnitude = std::fmax(magnitude, r);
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
  inner = lower_side ? values[0] : values[degree];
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
