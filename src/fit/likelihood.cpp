#include "fit/likelihood.hpp"

#include <algorithm>
#include <cmath>

#include "distribution/log_density.hpp"
#include "fit/log_sum.hpp"
#include "numerics/shape_gamma.hpp"
#include "parallel/chunk_loop.hpp"

namespace nig_fit {

namespace {

void add_block(const double* x, std::int64_t n, const Shape& p, Sums& sums) {
  const double a = p.a, b = p.b, gamma = p.gamma, gamma2 = gamma * gamma;
  const double inv_scale = 1 / p.scale, log_a = std::log(a);
  // log s where t < 1 (p = 1) and where t >= 1 (p = 1/2): the log density has (1 + p) log s.
  LogSum log_s_small, log_s_large;
  for (std::int64_t i = 0; i < n; ++i) {
    const double z = (x[i] - p.loc) * inv_scale;
    const double s = nig_log_density::hypot_one(z);
    const double inv_s = 1 / s, w = z * inv_s;  // |w| < 1 at any z
    const double t = a * s;
    const nig_log_density::LogK1 k = nig_log_density::log_k1_derivatives(a, s, log_a);
    // The density's exponent gamma - hypot(gamma, r) as log_density.hpp forms it, with a
    // square root where r^2 cannot overflow: hypot costs a fifth of the whole pass.
    const double r = nig_log_density::exponent_root(a, b, gamma, z, s);
    const double root =
        std::fabs(r) < 1e150 ? std::sqrt(std::fma(r, r, gamma2)) : std::hypot(gamma, r);
    sums[log_density] += k.log_scaled - r * (r / (gamma + root));
    if (t < 1)
      log_s_small.add(s);
    else
      log_s_large.add(s);
    sums[s_r] += s * k.slope;
    sums[z_sum] += z;
    // d/dz of the log density, and its derivatives in a and z.
    const double g_z = w * (a * k.slope - inv_s) + b;
    sums[gz] += g_z;
    sums[z_gz] += z * g_z;
    sums[s2_r2] += s * k.curvature * s;
    const double g_az = w * (k.slope + t * k.curvature);
    sums[gaz] += g_az;
    sums[z_gaz] += z * g_az;
    const double aw = a * w;
    const double g_zz = -inv_s * inv_s * (inv_s - w) * (inv_s + w) +
                        a * k.slope * inv_s * inv_s * inv_s + aw * aw * k.curvature;
    sums[gzz] += g_zz;
    sums[z_gzz] += z * g_zz;
    sums[z2_gzz] += z * z * g_zz;
  }
  sums[log_density] -= 2 * log_s_small.value() + 1.5 * log_s_large.value();
}

}  // namespace

Shape shape_at(const Vector& theta, const Coordinates& c) {
  Shape p;
  if (c.held_b) {
    const double gamma = std::exp(theta[0]);
    p.b = *c.held_b;
    p.a = c.held_a ? *c.held_a : std::hypot(p.b, gamma);
    const double ratio = gamma / p.a;  // gamma^2 / a^2
    p.da = gamma * ratio;
    p.d2a = p.da * (2 - ratio * ratio);
    p.rho = p.b / p.a;
    p.sech2 = 0;
  } else {
    p.a = c.held_a ? *c.held_a : std::exp(theta[0]);
    p.rho = std::tanh(theta[1]);
    const double ch = std::cosh(theta[1]);
    p.sech2 = 1 / (ch * ch);
    p.b = p.a * p.rho;
    p.da = p.a;
    p.d2a = p.a;
  }
  // gamma from the doubles a and b the fit returns, as every density of them takes it (a - b
  // and a + b are exact or nearly so): the likelihood climbed is the returned shape's, also
  // where b / a lies within 1e-10 of 1, as the maxima of one-sided data (Pareto) do. Apart,
  // the square roots keep a^2 from overflowing.
  p.gamma = numerics::gamma_of_roots(std::fabs(p.a), p.b);
  p.loc = theta[2];
  p.scale = std::exp(theta[3]);
  // a up to 1e280: near-normal data with a held scale take a = scale^2 / variance. b / a stops
  // 2e-13 short of +-1 (atanh 15), where a^2 - b^2 in plain doubles, as other libraries form
  // it, still keeps three digits.
  p.valid = p.a > 1e-200 && p.a < 1e280 && std::fabs(p.b) < p.a && p.gamma > 1e-200 &&
            p.scale >= c.scale_low && p.scale <= c.scale_high && std::isfinite(p.loc) &&
            (c.held_b || std::fabs(theta[1]) <= 15.0);
  return p;
}

Evaluation Likelihood::at(const Vector& theta) {
  Evaluation e{};
  const Shape p = shape_at(theta, coordinates);
  if (!p.valid) return e;
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  const std::int64_t blocks = static_cast<std::int64_t>(partial.size());
  auto sum_block = [&](std::int64_t j) {
    Sums s{};
    const std::int64_t begin = j * block_length;
    add_block(x.data() + begin, std::min(block_length, n - begin), p, s);
    partial[j] = s;
  };
  // Nothing in a block throws (a > 0 and s >= 1 keep K0 and K1 in their domain); the poll
  // does, to abandon the fit, so a pass over 10^8 values answers Ctrl-C within a block.
  nig_parallel::for_each_chunk(blocks, 1, parallel, sum_block, [this] {
    if (poll) poll();
  });
  Sums s{};
  for (const Sums& block : partial)
    for (int k = 0; k < sum_count; ++k) s[k] += block[k];
  for (double v : s)
    if (!std::isfinite(v)) return e;

  const double m = static_cast<double>(n);
  const double a = p.a, b = p.b, g = p.gamma, sc = p.scale, g3 = g * g * g;
  e.value = m * (std::log(a) - std::log(pi) - theta[3]) + s[log_density];
  // In the coordinates (a, b, loc, scale).
  const Vector grad{m / a + s[s_r] + m * a / g, -m * b / g + s[z_sum], -s[gz] / sc,
                    -(s[z_gz] + m) / sc};
  Matrix h{};
  h[0][0] = -m / (a * a) + s[s2_r2] - m * b * b / g3;
  h[1][1] = -m * a * a / g3;
  h[0][1] = m * a * b / g3;
  h[0][2] = -s[gaz] / sc;
  h[0][3] = -s[z_gaz] / sc;
  h[1][2] = -m / sc;
  h[1][3] = -s[z_sum] / sc;
  h[2][2] = s[gzz] / (sc * sc);
  h[2][3] = (s[z_gzz] + s[gz]) / (sc * sc);
  h[3][3] = (s[z2_gzz] + 2 * s[z_gz] + m) / (sc * sc);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j) h[i][j] = h[j][i];
  e.parameter_hessian = h;

  // To theta: J[i][k] = d(param i) / d(theta k).
  Matrix jac{};
  jac[0][0] = p.da;
  if (!coordinates.held_b) {
    jac[1][0] = b;
    jac[1][1] = a * p.sech2;
  }
  jac[2][2] = 1;
  jac[3][3] = sc;
  for (int k = 0; k < 4; ++k) {
    e.gradient[k] = 0;
    for (int i = 0; i < 4; ++i) e.gradient[k] += jac[i][k] * grad[i];
  }
  for (int k = 0; k < 4; ++k)
    for (int l = 0; l < 4; ++l) {
      double v = 0;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) v += jac[i][k] * h[i][j] * jac[j][l];
      e.hessian[k][l] = v;
    }
  // The second derivatives of the parameters in theta, times the gradient.
  if (coordinates.held_b) {
    e.hessian[0][0] += grad[0] * p.d2a;
  } else {
    e.hessian[0][0] += grad[0] * a + grad[1] * b;
    e.hessian[0][1] += grad[1] * a * p.sech2;
    e.hessian[1][0] += grad[1] * a * p.sech2;
    e.hessian[1][1] += grad[1] * (-2 * a * p.rho * p.sech2);
  }
  e.hessian[3][3] += grad[3] * sc;
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(e.gradient[k])) return e;
    for (int l = 0; l < 4; ++l)
      if (!std::isfinite(e.hessian[k][l])) return e;
  }
  e.finite = std::isfinite(e.value);
  return e;
}

}  // namespace nig_fit
