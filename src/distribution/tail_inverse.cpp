// The tails' table inverted: the z at which a tail is p, from each piece's interpolant of its
// inverse and one Newton step.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/math/special_functions/chebyshev.hpp>
#include <boost/math/tools/roots.hpp>

#include "distribution/tail_table.hpp"
#include "numerics/chebyshev_lobatto.hpp"
#include "numerics/chebyshev_series.hpp"

namespace {

// A Newton step on a piece's interpolant from the inverse's guess, in the piece's own units,
// below which the step's own error (of the order of its square) is below rounding.
constexpr double newton_step_limit = 1e-8;
// The inverse's series is cut where what it drops is below this, in t: far below the step
// limit, and one Newton step squares it. The slope of that step needs only a few digits, as
// its error scales the step; its series is cut at this relative to the piece's least slope.
constexpr double inverse_tolerance = 1e-10;
constexpr double slope_tolerance = 1e-7;

}  // namespace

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
  const numerics::ChebyshevLobatto<degree>& c = numerics::chebyshev_lobatto<degree>();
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
    numerics::chebyshev_series<degree>(values, coefficient);
    const int length = numerics::chop(coefficient, degree + 1, inverse_tolerance);
    piece.inverse_offset = static_cast<std::uint32_t>(coefficients.size());
    piece.inverse_length = static_cast<std::uint32_t>(length);
    coefficients.insert(coefficients.end(), coefficient, coefficient + length);
    // The slope keeps one sign on a piece; its least magnitude at the nodes sets the cut.
    const double* d = coefficients.data() + piece.derivative_offset;
    double least = std::numeric_limits<double>::infinity();
    for (int k = 0; k <= degree; ++k)
      least = std::fmin(least, std::fabs(boost::math::chebyshev_clenshaw_recurrence(
                                   d, piece.derivative_length, c.x[k])));
    piece.slope_length = static_cast<std::uint32_t>(
        numerics::chop(d, static_cast<int>(piece.derivative_length), slope_tolerance * least));
  }
  quantiles_ready = true;
}

double TailTable::quantile(double p, bool upper_tail) const {
  if (!valid() || !(p > 0 && p < 1)) return std::numeric_limits<double>::quiet_NaN();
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
