#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "distribution/nig.hpp"
#include "distribution/shortfall_table.hpp"

namespace {

// Mass the table's window leaves out: below, far less than any probability it answers for;
// above, far less than the smallest upper tail 1 - q of a q < 1.
constexpr double shortfall_left_out_below = 1e-300;
constexpr double shortfall_left_out_above = 1e-30;
// Below this probability the quantile would fall near or beyond the window's lower end.
constexpr double smallest_probability = 1e-280;
// The root search's stop test, in standard units relative to max(|z|, 1), and its limit.
constexpr double root_tolerance = 0x1p-46;
constexpr int root_iterations = 100;

}  // namespace

void NIG::prepare_shortfall() const {
  prepare_integrator();
  if (shortfall_table || !in_domain) return;
  auto table = std::make_unique<ShortfallTable>();
  std::vector<double> cuts = window_cuts(shortfall_left_out_below, shortfall_left_out_above);
  const std::size_t n = cuts.size();
  if (n > 0) {
    std::vector<double> mass(n - 1), moment(n - 1);
    for (std::size_t j = 0; j + 1 < n; ++j) {
      mass[j] = standard_mass(cuts[j], cuts[j + 1]);
      moment[j] = standard_moment(cuts[j], cuts[j + 1]);
    }
    // Running sums from the far ends, where the smallest terms are.
    table->mass_below.assign(n, 0.0);
    table->moment_below.assign(n, 0.0);
    table->mass_above.assign(n, 0.0);
    table->moment_above.assign(n, 0.0);
    for (std::size_t j = 1; j < n; ++j) {
      table->mass_below[j] = table->mass_below[j - 1] + mass[j - 1];
      table->moment_below[j] = table->moment_below[j - 1] + moment[j - 1];
    }
    for (std::size_t j = n - 1; j-- > 0;) {
      table->mass_above[j] = mass[j] + table->mass_above[j + 1];
      table->moment_above[j] = moment[j] + table->moment_above[j + 1];
    }
    table->cuts = std::move(cuts);
  }
  shortfall_table = std::move(table);
}

// In standard units, with T(z) the mass below z and M(z) the first moment below z, the
// shortfall is loc + scale M(z_q) / T(z_q) at the root z_q of T(z) = q. The ratio of the two
// integrals over the same pieces, not M / q, is what keeps the quantile's own error out of the
// result to first order: d(M/T)/dz = f (z - M/T) / T, about 1 in an exponential tail, where
// d(M/q)/dz = z f / q grows with |z|.
//
// As in the quantile, the side of the smaller mass is solved for: the lower tail T for
// q <= 1/2, the upper tail S = 1 - T against 1 - q above, where M(z) = mean - (the moment
// above z). Newton's method on log(tail / target), nearly linear in the exponential tails,
// runs from the end of the table's piece that holds the root, with bisection where a step
// leaves the bracket; each tail is integrated from the piece's outer end, where it is known.
double NIG::_shortfall_single(double q) const {
  if (!(q > 0 && q <= 1) || !in_domain) return NAN;
  const double mean_z = b / exact_gamma();
  if (q == 1) return std::fma(scale, mean_z, loc);
  const ShortfallTable& table = *shortfall_table;
  if (table.cuts.empty() || q < smallest_probability) return NAN;

  const bool lower_side = q <= 0.5;
  const double target = lower_side ? q : 1.0 - q;
  const std::vector<double>& cuts = table.cuts;
  const std::size_t n = cuts.size();
  std::size_t j;
  if (lower_side) {
    const auto k = std::partition_point(table.mass_below.begin(), table.mass_below.end(),
                                        [q](double m) { return m <= q; });
    j = std::clamp<std::size_t>(k - table.mass_below.begin(), 1, n - 1) - 1;
  } else {
    const auto k = std::partition_point(table.mass_above.begin(), table.mass_above.end(),
                                        [target](double m) { return m >= target; });
    j = std::clamp<std::size_t>(k - table.mass_above.begin(), 1, n - 1) - 1;
  }
  // The tail and its first moment at z in [cuts[j], cuts[j + 1]], from the piece's outer end.
  auto tail = [&](double z) {
    return lower_side ? table.mass_below[j] + standard_mass(cuts[j], z)
                      : standard_mass(z, cuts[j + 1]) + table.mass_above[j + 1];
  };
  auto moment_tail = [&](double z) {
    return lower_side ? table.moment_below[j] + standard_moment(cuts[j], z)
                      : standard_moment(z, cuts[j + 1]) + table.moment_above[j + 1];
  };

  double low = cuts[j], high = cuts[j + 1];
  double z = lower_side ? high : low;
  double t = lower_side ? table.mass_below[j + 1] : table.mass_above[j];
  double m = lower_side ? table.moment_below[j + 1] : table.moment_above[j];
  for (int i = 0; i < root_iterations; ++i) {
    const double d = standard_density(z);
    const double step = std::log(t / target) * t / (lower_side ? d : -d);
    double next = z - step;
    const double width = std::fmax(std::fabs(z), 1.0);
    if (std::fabs(step) <= root_tolerance * width) {
      // The last step, far below the tolerance, to first order: the tails at next.
      const double delta = std::clamp(next, low, high) - z;
      const double sign = lower_side ? 1.0 : -1.0;
      t += sign * d * delta;
      m += sign * z * d * delta;
      break;
    }
    const bool newton = next > low && next < high;
    if (!newton) next = low + (high - low) / 2;
    if (!(high - low > root_tolerance * width)) break;

    double t_next, m_next, between, moment_between;
    // A bisection's midpoint is no short step from z: it is integrated afresh.
    const bool ok =
        newton && short_mass_and_moment(std::fmin(z, next), std::fmax(z, next), t,
                                        std::fmax(std::fabs(m), t), between, moment_between);
    const bool grows = lower_side ? next > z : next < z;
    if (ok && (grows || between <= 0.5 * t)) {
      t_next = grows ? t + between : t - between;
      m_next = grows ? m + moment_between : m - moment_between;
    } else {
      t_next = tail(next);
      m_next = moment_tail(next);
    }
    const bool root_above = lower_side ? t_next < target : t_next > target;
    (root_above ? low : high) = next;
    z = next;
    t = t_next;
    m = m_next;
    if (t_next == target) break;
  }

  // The upper side's tails give the lower ones as the whole less the upper part.
  const double ratio = lower_side ? m / t : (mean_z - m) / (1.0 - t);
  return std::fma(scale, ratio, loc);
}
