#pragma once

// An unevaluated sum hi + lo, and the error-free transforms that make one. The product is
// Dekker's, without std::fma: where fused multiply-add is not in the target's base instruction
// set (x86-64), std::fma is a library call costing more than the whole product. A build with
// fused multiply-add may form its own product, with the same result.
namespace numerics {

struct Pair {
  double hi, lo;
};

inline Pair two_sum(double x, double y) {
  const double s = x + y;
  const double y_part = s - x;
  return {s, (x - (s - y_part)) + (y - y_part)};
}

// Exact for |x|, |y| below 2^995 where x y does not underflow; beyond that its low part is off
// by at most the spacing of the subnormals.
inline Pair two_product(double x, double y) {
  constexpr double splitter = 0x1p27 + 1;
  const double p = x * y;
  const double cx = splitter * x, x_hi = cx - (cx - x), x_lo = x - x_hi;
  const double cy = splitter * y, y_hi = cy - (cy - y), y_lo = y - y_hi;
  return {p, ((x_hi * y_hi - p) + x_hi * y_lo + x_lo * y_hi) + x_lo * y_lo};
}

}  // namespace numerics
