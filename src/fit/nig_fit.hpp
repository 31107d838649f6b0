#pragma once

#include <functional>
#include <optional>
#include <vector>

// Maximum-likelihood parameters of the NIG family, in scipy.stats.norminvgauss's terms.
struct NigFit {
  double a;
  double b;
  double loc;
  double scale;
  int iterations;  // Newton steps taken
};

struct FitOptions {
  std::optional<double> floc;    // held fixed when given
  std::optional<double> fscale;  // held fixed when given
  // Spread the passes over the data across OpenMP threads; the result is the same either way.
  bool parallel = true;
  // Called between passes on the calling thread; may throw to abandon the fit (Ctrl-C).
  std::function<void()> poll;
};

// Maximises the log-likelihood of `data` by Newton's method with a line search. Throws
// std::invalid_argument for data or fixed values the family cannot be fitted to.
NigFit fit_nig(const std::vector<double>& data, const FitOptions& options);
