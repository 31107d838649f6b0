/*
 * Carries finished fits to Python and derives the reported figures from them on demand, so nothing
 * derived is stored that could go stale. The static helpers each work on one fit, and the binding
 * applies them to the single fit or to each column; only the summary also needs the shared flags
 * of held parameters.
 */
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fit/nig_fit.hpp"

// What NIG.fit_result returns: one fit, or one per column of a 2-D array of data (`many`).
struct FitResult {
  // In column order; the binding reads element 0 when `many` is false, so a 1-D result must hold
  // one fit.
  std::vector<NigFit> fits;
  std::array<bool, 4> held;  // a, b, loc, scale
  bool many;

  static double standard_error(const NigFit& f, int k) {
    // k follows the order of `held`.
    return std::sqrt(f.covariance[k][k]);
  }
  // Four free parameters and a log-likelihood of -100 give 8 + 200 = 208.
  static double aic(const NigFit& f) { return 2 * f.free_parameters - 2 * f.log_likelihood; }
  static double bic(const NigFit& f) {
    return f.free_parameters * std::log(static_cast<double>(f.nobs)) - 2 * f.log_likelihood;
  }
  static const char* status(const NigFit& f) {
    // Tested first, so an unconverged fit at the normal limit reads "not converged"; message()
    // must keep the same order to match.
    if (!f.converged) return "not converged";
    if (f.normal_limit) return "normal limit";
    return "converged";
  }
  static std::string message(const NigFit& f) {
    if (!f.converged)
      return "the steps ended before they converged: the parameters are the best found, the "
             "errors those of the likelihood's curvature there";
    if (f.normal_limit)
      return "the data sit at the normal limit (a -> infinity; excess kurtosis below 0.01, or no "
             "gain over the normal): the normal fit, mean " +
             text(f.normal_mean) + " and sd " + text(f.normal_sd) +
             ", is as likely, and the NIG parameters and their errors are those of one of the "
             "near-normal shapes";
    return "converged to a maximum of the likelihood";
  }

  // A table of the estimates and their errors, then the likelihood's figures and the status.
  std::string summary_of(const NigFit& f) const {
    static const char* names[4] = {"a", "b", "loc", "scale"};
    const double values[4] = {f.a, f.b, f.loc, f.scale};
    std::string out = "NIG fit by maximum likelihood, " + std::to_string(f.nobs) + " values\n";
    out += line("", "estimate", "std err");
    // A held parameter has variance 0, so the word replaces an error that would print as 0.
    for (int k = 0; k < 4; ++k)
      out += line(names[k], text(values[k]), held[k] ? "held" : text(standard_error(f, k)));
    out += "log-likelihood " + text(f.log_likelihood) + ", AIC " + text(aic(f)) + ", BIC " +
           text(bic(f)) + "\n";
    out += std::string("status: ") + status(f) + ": " + message(f) + "\n";
    return out;
  }

  static std::string text(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
  }

 private:
  static std::string line(const std::string& name, const std::string& value,
                          const std::string& error) {
    char buffer[96];
    // Widths are minimums: a normal row takes 40 bytes with its terminator, and snprintf cuts
    // anything beyond the buffer.
    std::snprintf(buffer, sizeof buffer, "%-8s %14s %14s\n", name.c_str(), value.c_str(),
                  error.c_str());
    return buffer;
  }
};
