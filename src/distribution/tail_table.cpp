// The tails' table read: F, S and their logs from the piece that holds z, and beyond the window
// from the log density and the Mills ratio by quadrature.
#include "distribution/tail_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/special_functions/chebyshev.hpp>

#include "distribution/log_density.hpp"
#include "distribution/tail_mills_ratio.hpp"

namespace {

using nig_log_density::standard_logpdf;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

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
  return log_f + std::log(nig_tails::mills_ratio(a, b, z, lower_side, log_f));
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
