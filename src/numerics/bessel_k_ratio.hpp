#pragma once

// 1 - K0(t) / K1(t), about 1 / (2 t) for large t, where the plain form cancels: from the
// asymptotic series of K1 and K0 term by term.
namespace numerics {

// The series of K1 and K0 without their common factor sqrt(pi / 2t) e^-t, through the term in
// u^12, u = 1 / t: K1's sum, the sum of K1's terms less K0's, and, from the second term on, of
// twice that less K1's previous term (the part of (log K1)'' that cancels). K1's and K0's terms
// have opposite signs, so no difference cancels; from t = 50 on the thirteenth terms are below
// 1e-17 of the sums.
struct BesselKSeries {
  double k1;
  double gap;
  double cancelling;
};

inline BesselKSeries bessel_k_series(double u) {
  double k1 = 1.0, k0 = 1.0, power = 1.0;
  BesselKSeries s{1.0, 0.0, 0.0};
  for (int k = 1; k <= 12; ++k) {
    const double odd = 2 * k - 1;
    const double k1_prev = k1;
    k1 *= (4.0 - odd * odd) / (8.0 * k);
    k0 *= -odd * odd / (8.0 * k);
    power *= u;
    s.k1 += k1 * power;
    s.gap += (k1 - k0) * power;
    if (k >= 2) s.cancelling += (2 * (k1 - k0) - k1_prev) * power;
  }
  return s;
}

// From K0 and K1 at t below 50, from the series from there on.
inline double one_minus_bessel_k_ratio(double t, double k0, double k1) {
  if (t < 50) return 1.0 - k0 / k1;
  const BesselKSeries s = bessel_k_series(1 / t);
  return s.gap / s.k1;
}

// The series through the term in t^-8, each term's factor divided by t, for t from 700 on (the
// ninth terms are below 1e-24). Its last bits differ from the twelve-term form's; the slope of
// the log density, which every table's window and Mills ratios are built from, takes this one.
inline double one_minus_bessel_k_ratio_far(double t) {
  double term0 = 1.0, term1 = 1.0, sum1 = 1.0, difference = 0.0;
  for (int k = 1; k <= 8; ++k) {
    const double odd = 2 * k - 1;
    term0 *= -odd * odd / (8.0 * k * t);
    term1 *= (4.0 - odd * odd) / (8.0 * k * t);
    sum1 += term1;
    difference += term1 - term0;
  }
  return difference / sum1;
}

}  // namespace numerics
