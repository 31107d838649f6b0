#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "fit/nig_fit.hpp"

namespace nig_fit {

// body(i) for every i in [0, n), in order, polling between blocks: the data's preparation
// (checks, copies, moments) takes seconds at 10^8 values, and Ctrl-C must not wait for it.
template <class Body>
void polled_loop(std::size_t n, const std::function<void()>& poll, Body&& body) {
  constexpr std::size_t block = std::size_t{1} << 16;
  for (std::size_t begin = 0; begin < n; begin += block) {
    if (poll) poll();
    const std::size_t end = std::min(n, begin + block);
    for (std::size_t i = begin; i < end; ++i) body(i);
  }
}

struct Moments {
  double mean, variance, skewness, excess_kurtosis;
};

Moments moments_of(const std::vector<double>& y, const std::function<void()>& poll = nullptr);

// The data in standard units, y = (x - center) / spread, with the spread kept as a mantissa in
// [1, 2) and an exponent, so that neither it nor the differences need be doubles themselves
// (subnormal data, data across the whole range, a held scale far from the data's).
struct Standardised {
  std::vector<double> y;
  double center;  // in the caller's units
  double mantissa;
  int exponent;
  // The caller's value of a standardised location or scale.
  double location(double loc) const { return center + std::ldexp(mantissa * loc, exponent); }
  double spread(double scale) const { return std::ldexp(mantissa * scale, exponent); }
};

// The checks of fit_nig's arguments, each message in its turn: too few values, one not
// finite, the held values, all equal.
void check_fit_input(const std::vector<double>& data, const FitOptions& options);

// The data's copy in standard units, about the mean (or the held loc), in units of the sd (or
// the held scale).
Standardised standardise(const std::vector<double>& data, const FitOptions& options);

}  // namespace nig_fit
