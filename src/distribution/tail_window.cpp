#include "distribution/tail_window.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "distribution/log_density.hpp"

namespace nig_tails {

namespace {

using nig_log_density::pi;

// The window ends where the smaller tail is below e^-750: beyond it F and S are below half the
// smallest subnormal, so they round to 0, and only the log tails need the far form.
constexpr double log_window_end = -750.0;
// The window's farthest end, short of the largest double by enough that a piece's middle and
// half-length stay finite.
constexpr double far_end = 0x1p1020;

}  // namespace

double log_mass_above(double a, double b, double gamma, double z) {
  // e^t K1(t) decreases, so the log density falls at least as fast as (a z / s - b) beyond z,
  // and K1 <= K_{3/2}, which has a closed form. Below 0, 1 / s and e^t K1(t) are largest at
  // s = 1 beyond z, so the bound takes them there. The exponent is formed without
  // cancellation: far from 0, a s and b z agree in most of their digits.
  const double s = nig_log_density::hypot_one(z);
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

TailWindow tail_window(double a, double b, double gamma) {
  TailWindow w{};
  // A tiny a - |b| puts an end beyond the doubles: the window then stops at far_end, whose
  // tails beyond are still the log tails' far form, and F and S there are not 0 but round
  // to the value at the last double.
  const double low_edge = -tail_edge(a, -b, gamma, log_window_end);
  const double high_edge = tail_edge(a, b, gamma, log_window_end);
  w.low = std::fmax(low_edge, -far_end);
  w.high = std::fmin(high_edge, far_end);
  if (!(w.low < w.high)) return w;
  w.cut_low = low_edge < w.low;
  w.cut_high = high_edge > w.high;
  // Where the window holds 0, the split keeps to its middle half; a narrow shape far from 0
  // splits at its mean.
  const double mean = b / gamma;
  w.centre = w.low < 0 && w.high > 0 ? std::clamp(mean, 0.5 * w.low, 0.5 * w.high) : mean;
  // Near the centre the pieces are at most a quarter of the standard deviation (in standard
  // units), or of 1 where that is less, plus a part of their distance from the centre.
  w.unit = 0.25 * std::fmin(1.0, a / gamma / std::sqrt(gamma));
  w.valid = w.unit > 0;
  return w;
}

}  // namespace nig_tails
