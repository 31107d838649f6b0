// The tails' table's pieces: laid out from each end of the window inward, each solved by
// collocation for the Mills ratio from its outer end.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/math/special_functions/chebyshev.hpp>

#include "distribution/log_density.hpp"
#include "distribution/tail_mills_ratio.hpp"
#include "distribution/tail_node_density.hpp"
#include "distribution/tail_table.hpp"
#include "distribution/tail_window.hpp"
#include "numerics/chebyshev_lobatto.hpp"
#include "numerics/chebyshev_series.hpp"
#include "numerics/linear_system.hpp"

namespace {

// A piece's length is a factor, adapted from piece to piece from a first guess, times a bound:
// this part of the distance of its inner end from the density's branch points z = +-i, where
// log F and log S stop being analytic, and near the centre `unit` plus a part of its inner
// end's distance from the centre, so that each is sqrt(2) longer than the next one inward. A
// piece halved this often cannot be solved.
constexpr double max_reach = 1.0;
constexpr double centre_growth = 0.41421356237309515;
constexpr double first_factor = 0.4;
constexpr double min_factor = 1e-5;
// The interpolant's target: the table's interpolation tolerance of max(1, |log tail|), below the
// 2e-15 absolute of F and S near the centre; where the tail is below 5e-3, up to 1e-13 in the
// log tail (its relative error) while that keeps 5e-16 absolute, far below the 1e-12 relative of
// the tails.
constexpr double tail_tolerance = 1e-13;
constexpr double absolute_tolerance = 5e-16;
// The tolerance is never below this many times what one rounding of a node moves its log tail
// by, eps |z| / R: no interpolant follows the roundings of its node values.
constexpr double rounding_floor = 2.0;
// A tiny a spans hundreds of decades of z: about 4000 pieces at a = 1e-300.
constexpr std::size_t max_pieces = 8192;

}  // namespace

TailTable::TailTable(double a, double b, double gamma) : a(a), b(b), gamma(gamma) {
  const nig_tails::TailWindow window = nig_tails::tail_window(a, b, gamma);
  if (!window.valid) return;
  cut_low = window.cut_low;
  cut_high = window.cut_high;
  std::vector<Piece> lower_pieces, upper_pieces;
  if (!solve_side(window.low, window.centre, window.unit, true, lower_pieces) ||
      !solve_side(window.high, window.centre, window.unit, false, upper_pieces))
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
  double ratio =
      nig_tails::mills_ratio(a, b, edge, lower_side, nig_log_density::standard_logpdf(a, b, edge));
  double outer = edge, factor = first_factor, shrink = 1.0;
  while (outer != centre) {
    if (out.size() >= max_pieces || !(shrink >= min_factor)) return false;
    const double rest = direction * (centre - outer);
    const double reach = max_reach / (1 + max_reach) * nig_log_density::hypot_one(outer);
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
  const numerics::ChebyshevLobatto<degree>& c = numerics::chebyshev_lobatto<degree>();
  const double middle = 0.5 * (low + high), half = 0.5 * (high - low);
  // The outer end carries the ratio handed in: x = -1 (node degree) below the split, x = 1
  // (node 0) above. The unknown is R minus that ratio, which is small beside R itself near the
  // centre, so the system's rounding stays small beside R: the few digits the differentiation
  // matrix's N^2 norm costs the unknown are far below R's own rounding.
  const int outer = lower_side ? degree : 0;
  const int first = lower_side ? 0 : 1;
  const double outer_ratio = ratio;
  nig_tails::NodeDensity density[degree + 1];
  double slope[degree + 1], node[degree + 1];
  for (int j = 0; j <= degree; ++j) {
    const double z = j == 0 ? high : j == degree ? low : middle + half * c.x[j];
    node[j] = z;
    density[j] = nig_tails::node_density(a, b, gamma, z);
    slope[j] = density[j].slope;
  }
  double m[unknowns][unknowns];
  double u[unknowns];
  const double inverse_half = 1.0 / half;
  for (int i = 0; i < unknowns; ++i) {
    const int j = i + first;
    for (int k = 0; k < unknowns; ++k) m[i][k] = c.d[j][k + first] * inverse_half;
    m[i][i] += slope[j];
    // (R f)' = f below the split, -f above: R' = +-1 - R (log f)'.
    u[i] = (lower_side ? 1.0 : -1.0) - slope[j] * outer_ratio;
  }
  if (!numerics::solve_linear_system(m, u)) return Outcome::failed;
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
  numerics::chebyshev_series<degree>(values, coefficient);
  // A narrow shape far from 0 has |z| / R large beside |log tail|: its nodes' roundings, no
  // interpolant's, then bound what the series can reach. Elsewhere that floor lies below.
  const double tolerance =
      std::fmax(std::fmax(interpolation_tolerance * magnitude,
                          std::fmin(tail_tolerance, absolute_tolerance * std::exp(-largest))),
                rounding_floor * DBL_EPSILON * moved);
  // Converged where the last two coefficients are below the tolerance and the last one can be
  // dropped: they bound what lies beyond.
  const int length = numerics::chop(coefficient, degree + 1, 0.25 * tolerance);
  if (!(std::fabs(coefficient[degree - 1]) + std::fabs(coefficient[degree]) <= tolerance) ||
      length > degree) {
    ratio = outer_ratio;
    return Outcome::not_converged;
  }
  used = length;

  // The series stored is formed about the line; the pieces stay laid out by the plain one
  // above, with which the steps from piece to piece were tuned: a heavy tail's Mills ratio
  // carries its error inward over many pieces.
  numerics::chebyshev_series_about_line<degree>(values, coefficient);

  Piece piece{};
  piece.low = low;
  piece.high = high;
  piece.middle = middle;
  piece.half = half;
  piece.inverse_half = inverse_half;
  piece.offset = static_cast<std::uint32_t>(coefficients.size());
  piece.length = static_cast<std::uint32_t>(length);
  coefficients.insert(coefficients.end(), coefficient, coefficient + length);
  double derivative[degree + 1];
  const int derivative_length = numerics::chebyshev_derivative(coefficient, length, derivative);
  piece.derivative_offset = static_cast<std::uint32_t>(coefficients.size());
  piece.derivative_length = static_cast<std::uint32_t>(derivative_length);
  coefficients.insert(coefficients.end(), derivative, derivative + derivative_length);
  const double* p = coefficients.data() + piece.offset;
  piece.left_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, -1.0);
  piece.right_value = boost::math::chebyshev_clenshaw_recurrence(p, piece.length, 1.0);
  out.push_back(piece);
  return Outcome::solved;
}
