// The expected shortfall from the tails' table: the mean distance of the tail's mass from z,
// solved by collocation on the table's own pieces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/math/special_functions/chebyshev.hpp>

#include "distribution/tail_mills_ratio.hpp"
#include "distribution/tail_table.hpp"
#include "numerics/chebyshev_lobatto.hpp"
#include "numerics/chebyshev_series.hpp"
#include "numerics/linear_system.hpp"

// With G the integral of F from -inf, E[Z; Z <= z] = z F - G by parts, so the shortfall is
// z - Q(z), Q = G / F; and Q' = 1 - Q / R, linear and stable from the lower end inward as R's
// equation is. Above the split P = (integral of S from z) / S solves P' = P / R - 1 from the
// upper end, and E[Z; Z <= z] = mean - S (z + P). 1 / R is the slope of the stored log tail,
// so no density is evaluated inside the window: Q and P belong to the table's own F.
bool TailTable::solve_shortfall_piece(std::size_t j, double outer_value, double& inner) {
  const numerics::ChebyshevLobatto<degree>& c = numerics::chebyshev_lobatto<degree>();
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
  double m[unknowns][unknowns];
  double u[unknowns];
  for (int i = 0; i < unknowns; ++i) {
    const int node = i + first;
    for (int k = 0; k < unknowns; ++k) m[i][k] = c.d[node][k + first] * piece.inverse_half;
    m[i][i] += slope[node];
    u[i] = (lower_side ? 1.0 : -1.0) - slope[node] * outer_value;
  }
  if (!numerics::solve_linear_system(m, u)) return false;
  double values[degree + 1];
  double magnitude = 0.0;
  for (int k = 0; k <= degree; ++k) {
    const double r = k == outer ? outer_value : outer_value + u[k - first];
    if (!(r > 0 && std::isfinite(r))) return false;
    values[k] = r;
    magnitude = std::fmax(magnitude, r);
  }
  double coefficient[degree + 1];
  numerics::chebyshev_series<degree>(values, coefficient);
  const double tolerance = interpolation_tolerance * magnitude;
  const int length = numerics::chop(coefficient, degree + 1, 0.25 * tolerance);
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
  double value = nig_tails::mean_distance_beyond(a, b, cuts.front(), true);
  for (std::size_t j = 0; solved && j < split; ++j) solved = solve_shortfall_piece(j, value, value);
  value = nig_tails::mean_distance_beyond(a, b, cuts.back(), false);
  for (std::size_t j = n; solved && j-- > split;) solved = solve_shortfall_piece(j, value, value);
  if (solved) return;
  shortfall_offsets.clear();
  shortfall_lengths.clear();
  coefficients.resize(kept);
}

double TailTable::shortfall(double p) const {
  if (shortfall_offsets.empty() || !(p > 0 && p < 1))
    return std::numeric_limits<double>::quiet_NaN();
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
