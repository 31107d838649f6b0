#pragma once

#include <cmath>

#include "distribution/scaled_k1_table.hpp"

namespace nig_fit {

// A product of values s >= 1 with its exponent kept apart, for the sum of their logs: one
// logarithm per block in place of one per value, which would be a fifth of the pass. Each
// product rounds, which moves the sum of a block of 1024 logs by 1.2e-13 at most.
class LogSum {
 public:
  void add(double s) {
    if (!(s < 0x1p64)) {
      logs += std::log(s);
      return;
    }
    product *= s;
    if (product > 0x1p900) {
      int e;
      product = std::frexp(product, &e);
      exponent += e;
    }
  }
  double value() const {
    const double e = exponent;  // e ln2_hi is exact
    return e * scaled_k1_table::ln2_hi + (std::log(product) + e * scaled_k1_table::ln2_lo + logs);
  }

 private:
  double product = 1, logs = 0;
  int exponent = 0;
};

}  // namespace nig_fit
