#include "fit/nig_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "distribution/log_density.hpp"
#include "distribution/scaled_k1_table.hpp"
#include "numerics/shape_gamma.hpp"
#include "parallel/chunk_loop.hpp"

namespace {

constexpr const char* too_few_values = "fit needs at least 4 values";
constexpr const char* non_finite_data = "fit needs finite data: NaN or infinity found";
constexpr const char* equal_data = "fit needs data that are not all equal";
constexpr const char* bad_floc = "floc must be finite";
constexpr const char* bad_fscale = "fscale must be positive and finite";
constexpr const char* no_start = "fit found no start at which the likelihood is finite";
constexpr const char* bad_fa = "fa must be positive and finite";
constexpr const char* bad_fb = "fb must be finite";
constexpr const char* bad_fa_fb = "fb must lie strictly between -fa and fa";
constexpr const char* all_held = "fit needs a parameter to fit: fa, fb, floc and fscale all hold";
constexpr const char* out_of_range =
    "fit's best parameters for these data lie beyond the range of doubles";

constexpr double pi = 3.141592653589793;
// The data are summed in blocks of this many values, each block in order and the blocks in
// order, whichever thread summed which: the result does not depend on the thread count.
constexpr std::int64_t block_length = 1024;
// Fewer blocks go on the calling thread alone: a pass over 10^4 values takes ~0.5 ms, too
// little to pay for waking the worker team (see parallel/element_cost.hpp).
constexpr std::size_t parallel_blocks = 16;
// Newton's method converges quadratically from a start inside the basin; the cap only ends
// walks towards the family's limits (the normal one, a -> infinity), where each step gains
// about a factor e in a and the likelihood is flat to within its own rounding long before.
constexpr int max_iterations = 200;
constexpr int max_halvings = 60;
constexpr int crawl = 6;
// The excess kurtosis below which a fit is reported at the normal limit.
constexpr double near_normal = 0.01;
// All the data's steps from the global step's maximum: it lies in the basin, where Newton's
// steps square the error, unless the basin is a valley to a limit of the family (the one-sided
// data whose supremum is an inverse Gaussian), along which the likelihood gains ever less: there
// the steps end where three gained less than this of the log-likelihood, at about 3 times the
// cost of a fit from the method of moments on 10^7 values.
constexpr double crawl_gain = 1e-8;
// A climb from a spread start that comes this close to the first climb's maximum (in every
// coordinate of phi) ends there: it is in the same basin.
constexpr double same_basin = 0.1;
// Climbs from the best of the spread starts: as many on data of up to subsample_length values,
// twice as many on a subsample.
constexpr std::size_t spread_climbs = 2;
// Stop when a Newton step promises less than this per value: the log-likelihood is of order 1
// per value in standard units (and above 0.05 in the caller's units but for rare scales), so
// what is left is below 1e-9 relative; Newton's quadratic convergence usually leaves far less.
constexpr double gain_per_value = 5e-11;
constexpr double sufficient_increase = 1e-4;
// Longest step in the unconstrained coordinates (log a, atanh(b/a), loc, log scale) of the
// standardised data: e^4 in a or scale at once is far enough to leave a poor start.
constexpr double max_step = 4.0;
// The longest unchecked last step (see the loop).
constexpr double last_step = 1e-3;
// The global step's data: a strided subsample of at most this many values. Its climbs find the
// basin; the values beyond add digits, not maxima.
constexpr std::size_t subsample_length = 2048;
// log a beyond which the tails are nearly normal (a = 1000: excess kurtosis 0.003 or less).
constexpr double light_tails = 6.9;

using Vector = std::array<double, 4>;
using Matrix = std::array<Vector, 4>;

// What the unconstrained point theta means. theta[0] is log a, or log gamma where b is held
// (a = hypot(b, gamma) > |b| then); theta[1] is atanh(b / a) where b is free; theta[2] and
// theta[3] are loc and log scale of the standardised data, within the scales whose values in
// the caller's units are normal doubles.
struct Coordinates {
  std::optional<double> held_a, held_b;
  double scale_low = 1e-200, scale_high = 1e200;
};

// The parameters at the unconstrained point theta, with what the derivatives need.
struct Shape {
  double a, b, gamma, loc, scale;
  double rho, sech2;  // b / a = tanh(theta[1]) and its derivative
  double da, d2a;     // da / dtheta[0] and its derivative, where b is held
  bool valid;
};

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

// Per-value sums over a block: the log density (less its constant terms) and what its first
// and second derivatives in (a, b, z) need. z = (x - loc) / scale, s = sqrt(1 + z^2), t = a s,
// R and R' the first two derivatives of log K1 at t.
enum Sum { log_density, s_r, z_sum, gz, z_gz, s2_r2, gaz, z_gaz, gzz, z_gzz, z2_gzz, sum_count };
using Sums = std::array<double, sum_count>;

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

struct Evaluation {
  double value;  // log-likelihood of the standardised data
  Vector gradient;
  Matrix hessian;
  Matrix parameter_hessian;  // in (a, b, loc, scale) of the standardised data
  bool finite;
};

class Likelihood {
 public:
  Likelihood(const std::vector<double>& x, bool parallel, const Coordinates& coordinates,
             const std::function<void()>& poll)
      : x(x),
        coordinates(coordinates),
        partial((x.size() + block_length - 1) / block_length),
        parallel(parallel && partial.size() >= parallel_blocks),
        poll(poll) {}

  Evaluation at(const Vector& theta) {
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

 private:
  const std::vector<double>& x;
  const Coordinates coordinates;
  std::vector<Sums> partial;
  const bool parallel;
  const std::function<void()>& poll;
};

// Solves m d = g for a symmetric positive definite m of order k by Cholesky; false if m is
// not positive definite.
bool cholesky_solve(Matrix m, const Vector& g, int k, Vector& d) {
  for (int j = 0; j < k; ++j) {
    double diag = m[j][j];
    for (int l = 0; l < j; ++l) diag -= m[j][l] * m[j][l];
    if (!(diag > 0)) return false;
    m[j][j] = std::sqrt(diag);
    for (int i = j + 1; i < k; ++i) {
      double v = m[i][j];
      for (int l = 0; l < j; ++l) v -= m[i][l] * m[j][l];
      m[i][j] = v / m[j][j];
    }
  }
  for (int i = 0; i < k; ++i) {
    double v = g[i];
    for (int l = 0; l < i; ++l) v -= m[i][l] * d[l];
    d[i] = v / m[i][i];
  }
  for (int i = k - 1; i >= 0; --i) {
    double v = d[i];
    for (int l = i + 1; l < k; ++l) v -= m[l][i] * d[l];
    d[i] = v / m[i][i];
  }
  return true;
}

// The Newton direction on the free coordinates; where the Hessian is not negative definite
// (far from the maximum), shifted towards the gradient as Levenberg and Marquardt do.
Vector ascent_direction(const Evaluation& e, const std::vector<int>& free, bool& newton) {
  const int k = static_cast<int>(free.size());
  Matrix m{};
  Vector g{}, d{};
  double largest = 0;
  for (int i = 0; i < k; ++i) {
    g[i] = e.gradient[free[i]];
    for (int j = 0; j < k; ++j) m[i][j] = -e.hessian[free[i]][free[j]];
    largest = std::max(largest, std::fabs(m[i][i]));
  }
  double shift = 0;
  for (int tries = 0; tries < 60; ++tries) {
    Matrix shifted = m;
    for (int i = 0; i < k; ++i) shifted[i][i] += shift;
    newton = shift == 0;
    if (cholesky_solve(shifted, g, k, d)) break;
    shift = shift == 0 ? 1e-10 * std::max(largest, 1.0) : shift * 10;
  }
  Vector full{};
  for (int i = 0; i < k; ++i) full[free[i]] = d[i];
  return full;
}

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

Moments moments_of(const std::vector<double>& y, const std::function<void()>& poll = nullptr) {
  const double m = static_cast<double>(y.size());
  double sum = 0;
  polled_loop(y.size(), poll, [&](std::size_t i) { sum += y[i]; });
  const double mean = sum / m;
  double m2 = 0, m3 = 0, m4 = 0;
  polled_loop(y.size(), poll, [&](std::size_t i) {
    const double d = y[i] - mean, d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  });
  m2 /= m;
  m3 /= m;
  m4 /= m;
  return {mean, m2, m3 / (m2 * std::sqrt(m2)), m4 / (m2 * m2) - 3};
}

// The method of moments, where the sample's skewness S and excess kurtosis K lie in the
// family's range K > 5/3 S^2: from skewness 3 rho / sqrt(gamma) and excess kurtosis
// 3 (1 + 4 rho^2) / gamma, rho = b / a, gamma = 3 / (K - 4/3 S^2).
bool moment_start(const Moments& mo, double& a, double& rho) {
  const double S = mo.skewness, K = mo.excess_kurtosis;
  if (!(K > 5.0 / 3.0 * S * S)) return false;
  const double gamma = std::clamp(3 / (K - 4.0 / 3.0 * S * S), 1e-2, 1e4);
  rho = std::clamp(S * std::sqrt(gamma) / 3, -0.99, 0.99);
  a = gamma / std::sqrt(1 - rho * rho);
  return true;
}

double median_of(std::vector<double> v) {
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  return 0.5 * (*std::max_element(v.begin(), v.begin() + mid) + upper);
}

// The moment coordinates (log a, atanh(b / a), mean, log sd) of a point phi = (log a,
// atanh(b / a), loc, log scale): mean = loc + scale sinh(v) and sd = scale cosh(v)^(3/2) /
// sqrt(a), v = atanh(b / a). The family's normal limit is a -> infinity at fixed mean and sd:
// a straight line here, a curved valley in phi, along which Newton's steps crawl.
Vector phi_of(const Vector& theta) {
  const double v = theta[1];
  const double log_scale = theta[3] + theta[0] / 2 - 1.5 * std::log(std::cosh(v));
  return {theta[0], v, theta[2] - std::exp(log_scale) * std::sinh(v), log_scale};
}

// The value, gradient and Hessian at theta, in the moment coordinates, from those at
// phi_of(theta), by the chain rule.
Evaluation in_moment_coordinates(const Evaluation& e, const Vector& theta) {
  if (!e.finite) return e;
  const Vector phi = phi_of(theta);
  const double v = theta[1], sh = std::sinh(v), ch = std::cosh(v), th = std::tanh(v);
  const double scale = std::exp(phi[3]);
  // phi[3] = l + u / 2 - 1.5 log cosh v: its gradient d3 and Hessian (only in v, v).
  const Vector d3{0.5, -1.5 * th, 0.0, 1.0};
  const double h3_vv = -1.5 / (ch * ch);
  // phi[2] = m - scale sinh v with scale = e^phi[3].
  Vector d2{};
  Matrix h2{};
  for (int i = 0; i < 4; ++i) d2[i] = -scale * (sh * d3[i] + (i == 1 ? ch : 0.0));
  d2[2] += 1;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double vi = i == 1, vj = j == 1;
      h2[i][j] = -scale * (sh * (d3[i] * d3[j] + (i == 1 && j == 1 ? h3_vv : 0.0)) +
                           ch * (d3[i] * vj + vi * d3[j]) + sh * vi * vj);
    }
  // J[k][i] = d phi_k / d theta_i.
  Matrix jac{};
  jac[0][0] = 1;
  jac[1][1] = 1;
  jac[2] = d2;
  jac[3] = d3;
  Evaluation out = e;
  for (int i = 0; i < 4; ++i) {
    out.gradient[i] = 0;
    for (int k = 0; k < 4; ++k) out.gradient[i] += jac[k][i] * e.gradient[k];
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double value = e.gradient[2] * h2[i][j] + (i == 1 && j == 1 ? e.gradient[3] * h3_vv : 0.0);
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) value += jac[k][i] * e.hessian[k][l] * jac[l][j];
      out.hessian[i][j] = value;
    }
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(out.gradient[i])) out.finite = false;
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(out.hessian[i][j])) out.finite = false;
  }
  return out;
}

// With the scale held, the family tends to the normal as a -> infinity at fixed mean and sd
// too, but a alone sets the sd there: in phi that valley is a ridge of a against loc, whose
// curvatures (n against n a) leave Newton's Hessian indefinite and its steps crawling. The
// coordinates (log sd, atanh(b / a), mean / unit, log scale) make the limit a straight line:
// log a = 2 (log scale - log sd) + 3 log cosh v and loc = mean - scale sinh v, with the mean in
// units of the data's sd so that its curvature is of the order of the others'. The mean's
// offset scale b / gamma is that of the doubles a and b shape_at forms: at large v, a - |b| keeps
// few digits, and sinh v in its place would move the mean by ~ eps cosh^3 v scales.
Vector phi_of_held_scale(const Vector& theta, double unit) {
  const double v = theta[1];
  const double log_a = 2 * (theta[3] - theta[0]) + 3 * std::log(std::cosh(v));
  const double a = std::exp(log_a), b = a * std::tanh(v);
  const double gamma = numerics::gamma_of_roots(a, b);
  return {log_a, v, unit * theta[2] - std::exp(theta[3]) * (b / gamma), theta[3]};
}

// The inverse of phi_of_held_scale, to rounding.
Vector held_scale_of_phi(const Vector& phi, double unit) {
  const double v = phi[1];
  const double a = std::exp(phi[0]), b = a * std::tanh(v);
  const double gamma = numerics::gamma_of_roots(a, b);
  return {phi[3] + 1.5 * std::log(std::cosh(v)) - phi[0] / 2, v,
          (phi[2] + std::exp(phi[3]) * (b / gamma)) / unit, phi[3]};
}

Evaluation in_held_scale_coordinates(const Evaluation& e, const Vector& theta, double unit) {
  if (!e.finite) return e;
  const double v = theta[1], sh = std::sinh(v), ch = std::cosh(v), th = std::tanh(v);
  const double scale = std::exp(theta[3]);
  // J[k][i] = d phi_k / d theta_i, and the second derivatives of phi_0 and phi_2.
  Matrix jac{};
  jac[0] = {-2.0, 3 * th, 0.0, 2.0};
  jac[1][1] = 1;
  jac[2] = {0.0, -scale * ch, unit, -scale * sh};
  jac[3][3] = 1;
  Matrix h0{}, h2{};
  h0[1][1] = 3 / (ch * ch);
  h2[1][1] = -scale * sh;
  h2[1][3] = h2[3][1] = -scale * ch;
  h2[3][3] = -scale * sh;
  Evaluation out = e;
  for (int i = 0; i < 4; ++i) {
    out.gradient[i] = 0;
    for (int k = 0; k < 4; ++k) out.gradient[i] += jac[k][i] * e.gradient[k];
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double value = e.gradient[0] * h0[i][j] + e.gradient[2] * h2[i][j];
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) value += jac[k][i] * e.hessian[k][l] * jac[l][j];
      out.hessian[i][j] = value;
    }
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(out.gradient[i])) out.finite = false;
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(out.hessian[i][j])) out.finite = false;
  }
  return out;
}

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

// (x - c) / (mantissa 2^exponent), by way of halves where x - c overflows, and scaled up before
// the division where it is subnormal, so that it keeps its digits.
double standard_value(double x, double c, double mantissa, int exponent) {
  double d = x - c;
  int e = -exponent;
  if (!std::isfinite(d)) {
    d = 0.5 * x - 0.5 * c;
    e += 1;
  }
  if (e > 0) return std::ldexp(d, e) / mantissa;
  return std::ldexp(d / mantissa, e);
}

Standardised standardise(const std::vector<double>& data, const FitOptions& options) {
  // First an exact power of two brings the largest value near 1, so that no sum of squares or
  // fourth powers overflows or underflows, whatever the data's magnitude.
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  const int power = std::ilogb(std::max(std::fabs(*low), std::fabs(*high)));
  // Filled as it is made: zeroing 10^8 values first would be a second unpolled pass.
  std::vector<double> scaled;
  scaled.reserve(data.size());
  polled_loop(data.size(), options.poll,
              [&](std::size_t i) { scaled.push_back(std::ldexp(data[i], -power)); });
  const Moments raw = moments_of(scaled, options.poll);
  Standardised st;
  st.center = options.floc ? *options.floc : std::ldexp(raw.mean, power);
  double spread = std::sqrt(raw.variance);
  if (!(spread > 0)) spread = std::ldexp(*high, -power) - std::ldexp(*low, -power);
  int exponent = std::ilogb(spread);
  st.mantissa = std::ldexp(spread, -exponent);
  st.exponent = exponent + power;
  if (options.fscale) {
    st.exponent = std::ilogb(*options.fscale);
    st.mantissa = std::ldexp(*options.fscale, -st.exponent);
  }
  st.y.reserve(data.size());
  polled_loop(data.size(), options.poll, [&](std::size_t i) {
    st.y.push_back(standard_value(data[i], st.center, st.mantissa, st.exponent));
  });
  return st;
}

// Every n-th value, n the least that leaves at most subsample_length: the global step's data.
std::vector<double> strided_subsample(const std::vector<double>& y) {
  const std::size_t stride = (y.size() + subsample_length - 1) / subsample_length;
  std::vector<double> sub;
  sub.reserve(y.size() / stride + 1);
  for (std::size_t i = 0; i < y.size(); i += stride) sub.push_back(y[i]);
  return sub;
}

double quantile_of(std::vector<double> v, double q) {
  const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

// Newton's method with a backtracking line search from `point`, on the free coordinates, for
// at most `limit` steps. `evaluate` gives the likelihood at a point of the coordinates climbed;
// `valid` says whether a point names a distribution.
struct Climb {
  Vector point{};
  Evaluation at{};
  int iterations = 0;
  bool converged = false;
  bool joined = false;  // ended in the first climb's basin
  bool from_moments = false;  // started at the method of moments
  bool held = false;          // climbed in the held scale's coordinates
};

// `stop(c)`, asked after each step, may end the climb there.
// `stall_ends`: a step that gains nothing ends the climb.
template <class Evaluate, class Valid, class Stop>
void climb(Climb& c, Evaluate&& evaluate, Valid&& valid, const std::vector<int>& free,
           double enough, int limit, const std::function<void()>& poll, Stop&& stop,
           bool stall_ends = false) {
  Vector& point = c.point;
  Evaluation& e = c.at;
  while (c.iterations < limit) {
    if (poll) poll();
    bool newton = false;
    Vector d = ascent_direction(e, free, newton);
    double slope = 0, longest = 0;
    for (int k = 0; k < 4; ++k) {
      slope += e.gradient[k] * d[k];
      longest = std::max(longest, std::fabs(d[k]));
    }
    // The decrement g' (-H)^-1 g is twice the gain a Newton step promises. Below `enough`,
    // at a maximum (H negative definite, a short step), the quadratic model is exact far
    // beyond the likelihood's rounding, so the last step is taken without a pass to check
    // it: it leaves about the square of what was left. In a flat direction (the normal
    // limit) the step can be long, and is left out.
    if (!(slope > 2 * enough)) {
      if (newton && slope > 0 && longest < last_step) {
        Vector last = point;
        for (int k = 0; k < 4; ++k) last[k] += d[k];
        if (valid(last)) point = last;
      }
      c.converged = true;
      return;
    }
    if (longest > max_step) {
      for (double& v : d) v *= max_step / longest;
      slope *= max_step / longest;
    }
    const double before = e.value;
    double accepted = 0;  // the step length taken
    for (int h = 0; h < max_halvings && accepted == 0; ++h) {
      const double step = std::ldexp(1.0, -h);
      Vector trial = point;
      for (int k = 0; k < 4; ++k) trial[k] += step * d[k];
      const Evaluation t = evaluate(trial);
      if (t.finite && t.value >= e.value + sufficient_increase * step * slope) {
        point = trial;
        e = t;
        accepted = step;
      }
    }
    // No step gains what the model promises, or the one taken gains nothing where the gradient
    // is rounding (a held scale's a ~ 1e6 and beyond, whose terms cancel): the rest is below
    // the likelihood's rounding.
    if (accepted == 0 || (stall_ends && !(e.value > before))) {
      c.converged = true;
      return;
    }
    ++c.iterations;
    // Towards the normal limit the likelihood is L - c / a, on which a Newton step only
    // multiplies a by e: where a full step raised a beyond light tails, longer ones are tried
    // while they gain. So they are where the steps crawl, as along the straight valley towards
    // the inverse Gaussian limit (a, b -> infinity at fixed gamma, scale b fixed) of one-sided
    // data: a fit from a good start takes 3 to 6 steps.
    if (accepted == 1 && ((d[0] > 0 && point[0] > light_tails) || c.iterations > crawl)) {
      const Vector base = point;
      for (double stretch = 2; stretch <= 64; stretch *= 2) {
        Vector trial = base;
        for (int k = 0; k < 4; ++k) trial[k] += (stretch - 1) * d[k];
        const Evaluation t = evaluate(trial);
        if (!(t.finite && t.value > e.value)) break;
        point = trial;
        e = t;
      }
    }
    if (stop(c)) return;
  }
}

constexpr auto never = [](const Climb&) { return false; };

// Along a valley to one of the family's limits the steps gain ever less: they end where three
// have gained less than crawl_gain of the likelihood.
class Crawl {
 public:
  bool operator()(const Climb& c) {
    for (int q = 0; q < 3; ++q) last[q] = last[q + 1];
    last[3] = c.at.value;
    return c.at.value - last[0] < crawl_gain * std::fabs(c.at.value);
  }

 private:
  std::array<double, 4> last{-INFINITY, -INFINITY, -INFINITY, -INFINITY};
};

// One fit: its data, what is held, the coordinates climbed.
class Fit {
 public:
  Fit(const std::vector<double>& data, const FitOptions& options)
      : options(options), st(standardise(data, options)) {
    coordinates.held_a = options.fa;
    coordinates.held_b = options.fb;
    if (!options.fscale) {
      coordinates.scale_low = std::max(1e-200, std::ldexp(1 / st.mantissa, -1022 - st.exponent));
      coordinates.scale_high = std::min(1e200, std::ldexp(1 / st.mantissa, 1022 - st.exponent));
    }
    // With loc and scale free the steps from the method of moments are taken in the moment
    // coordinates; holding either (or b) is a constraint on phi itself, so there the steps
    // are taken in phi.
    moments = !options.floc && !options.fscale && !options.fb;
    held_scale = options.fscale && !options.floc && !options.fa && !options.fb;
    if (held_scale) unit = std::sqrt(moments_of(st.y, options.poll).variance);
    if (!options.fa) free.push_back(0);
    if (!options.fb) free.push_back(1);
    if (!options.floc) free.push_back(2);
    if (!options.fscale) free.push_back(3);
  }

 private:
  double enough(std::size_t n) const { return gain_per_value * static_cast<double>(n); }

  auto plain(Likelihood& l) {
    return [&l](const Vector& point) { return l.at(point); };
  }
  auto plain_valid() const {
    return [this](const Vector& point) { return shape_at(point, coordinates).valid; };
  }
  // The first climb's coordinates: the moments' or phi.
  bool reparametrised() const { return moments; }
  Vector to_phi(const Vector& point) const { return moments ? phi_of(point) : point; }
  auto climbed(Likelihood& l) {
    return [this, &l](const Vector& point) {
      if (moments) return in_moment_coordinates(l.at(phi_of(point)), point);
      return l.at(point);
    };
  }
  auto climbed_valid() const {
    return [this](const Vector& point) { return shape_at(to_phi(point), coordinates).valid; };
  }
  auto held(Likelihood& l) {
    return [this, &l](const Vector& point) {
      return in_held_scale_coordinates(l.at(phi_of_held_scale(point, unit)), point, unit);
    };
  }
  auto held_valid() const {
    return [this](const Vector& point) {
      return shape_at(phi_of_held_scale(point, unit), coordinates).valid;
    };
  }

  // A start, as a point of the coordinates climbed from the method of moments.
  Vector start_point(double a, double rho, double mean, double sd) const {
    if (options.fa) a = *options.fa;
    const double v = std::atanh(rho);
    Vector theta{std::log(a), v, mean, std::log(sd)};
    if (moments) return theta;
    Vector phi = phi_of(theta);
    if (options.fb) {
      const double b = *options.fb;
      phi[0] = std::log(options.fa ? numerics::gamma_of_roots(*options.fa, b) : std::max(a, 1e-3));
      phi[1] = 0;
    }
    if (options.floc) phi[2] = 0;
    if (options.fscale) phi[3] = 0;
    return phi;
  }

  // The method of moments, or where the sample's skewness and kurtosis lie outside the
  // family's a robust start, and Newton's steps from there.
  Climb first_climb(Likelihood& l, const std::vector<double>& y) {
    const Moments mo = moments_of(y, options.poll);
    Climb c;
    double a0, rho0;
    if (moment_start(mo, a0, rho0)) {
      c.point = start_point(a0, rho0, mo.mean, std::sqrt(mo.variance));
      c.at = climbed(l)(c.point);
      c.from_moments = true;
    }
    if (!c.at.finite) {
      // A robust start: symmetric shapes of a few tail weights about the median, with the
      // standard deviation of the normal whose median absolute deviation the data have. Where
      // most values (nearly) tie, that deviation is (nearly) 0, and the sample's own is tried.
      const double median = median_of(y);
      std::vector<double> deviation(y.size());
      for (std::size_t i = 0; i < y.size(); ++i) deviation[i] = std::fabs(y[i] - median);
      const double robust_sd = 1.482602218505602 * median_of(deviation);
      for (double sd : {robust_sd, std::sqrt(mo.variance)}) {
        for (double a : {1.0, 4.0, 16.0, 64.0}) {
          if (options.poll) options.poll();
          // Within the scales whose values the caller's units hold.
          const double within = std::min(sd, 0.5 * coordinates.scale_high / std::sqrt(a));
          const Vector candidate = start_point(a, 0.0, median, within);
          const Evaluation e = climbed(l)(candidate);
          if (e.finite && (!c.at.finite || e.value > c.at.value)) {
            c.at = e;
            c.point = candidate;
          }
        }
        if (c.at.finite) break;
      }
    }
    if (!c.at.finite) return c;
    climb(c, climbed(l), climbed_valid(), free, enough(y.size()), max_iterations, options.poll,
          never);
    return c;
  }

  // With the scale held, climbs in the held scale's coordinates, ended in phi: from the
  // moments' v, from the v that matches the sd and the excess kurtosis 3 (1 + 4 tanh^2 v) /
  // gamma (gamma = cosh^2 v / sd^2) and, for a scale below the data's sd, from |v| = 14. Below
  // it there are two basins: heavy tails at small v and the near-normal shapes at large |v|,
  // where the sample's kurtosis is noise.
  std::vector<Climb> held_scale_climbs(Likelihood& l, const std::vector<double>& y) {
    const Moments mo = moments_of(y, options.poll);
    const double sd = std::sqrt(mo.variance);
    double a0, rho0 = 0;
    if (!moment_start(mo, a0, rho0)) rho0 = 0;
    const double kurtosis = std::max(mo.excess_kurtosis, 1e-4);
    const double sd2 = sd * sd;
    const double root = std::sqrt(std::max(225 * sd2 * sd2 - 48 * kurtosis * sd2, 0.0));
    const double cosh2 = (15 * sd2 + root) / (2 * kurtosis);
    const double v =
        std::copysign(std::min(std::acosh(std::sqrt(std::max(cosh2, 1.0))), 14.0), mo.skewness);
    std::vector<double> starts{std::atanh(rho0)};
    for (double w : {v, sd > 1 ? std::copysign(14.0, mo.skewness) : v})
      if (std::fabs(w - starts.back()) > 0.5 && std::fabs(w - starts.front()) > 0.5)
        starts.push_back(w);
    std::vector<Climb> climbs;
    for (double w : starts) {
      if (options.poll) options.poll();
      Climb c;
      c.point = {std::log(sd), w, mo.mean / unit, 0.0};
      c.at = held(l)(c.point);
      if (!c.at.finite) continue;
      climb(c, held(l), held_valid(), free, enough(y.size()), max_iterations, options.poll, never,
            true);
      c.point = phi_of_held_scale(c.point, unit);
      c.at = l.at(c.point);
      c.held = true;
      if (c.at.finite) climbs.push_back(c);
    }
    return climbs;
  }

  // Shapes from near-normal to one-sided, leaning the way the data do, each with the loc and
  // scale that give it the data's median and interquartile range, in phi.
  std::vector<Vector> spread_starts(const std::vector<double>& y) const {
    const double median = quantile_of(y, 0.5);
    double iqr = quantile_of(y, 0.75) - quantile_of(y, 0.25);
    if (!(iqr > 0)) iqr = std::sqrt(moments_of(y).variance);
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    const double lean = mean >= median ? 1.0 : -1.0;
    std::vector<Vector> starts;
    for (double a : {0.5, 3.0}) {
      for (double v : {0.0, 1.5, 4.0, 8.0, 12.0}) {
        if (options.fa) a = *options.fa;
        double b = a * std::tanh(lean * v);
        if (options.fb) {
          b = *options.fb;
          if (!options.fa) a = std::fabs(b) + a * (v == 0 ? 1 : std::exp(-2 * v));
        }
        const double gamma = numerics::gamma_of_roots(a, b);
        // The mixing inverse Gaussian V (mean 1 / gamma, shape 1): its median and interquartile
        // range between those of its limits, the Levy law (gamma -> 0) and the normal.
        const double median_v = 1 / (gamma + 1 / 2.198);
        const double iqr_v = 1 / (1 / 9.1 + std::pow(gamma, 1.5) / 1.349);
        const double standard_iqr = std::fabs(b) * iqr_v + 1.349 * std::sqrt(median_v);
        double scale = options.fscale ? 1
                                      : std::clamp(iqr / standard_iqr, 2 * coordinates.scale_low,
                                                   0.5 * coordinates.scale_high);
        double loc = options.floc ? 0 : median - scale * b * median_v;
        Vector theta{std::log(a), std::atanh(b / a), loc, std::log(scale)};
        if (options.fb) theta = {std::log(gamma), 0, loc, std::log(scale)};
        starts.push_back(theta);
        if (options.fa && (options.fb || v > 0)) break;
      }
      if (options.fa) break;
    }
    return starts;
  }

  // Newton's steps from the method of moments that converge within `crawl` steps started in
  // the quadratic region of a maximum whose basin holds the moments: on every data set whose
  // spread climbs found a better maximum (heavy, one-sided, mixtures), the first climb took
  // 11 steps or more, and on the others the spread climbs joined its basin.
  // Measured where nothing is held.
  bool settled(const Climb& c) const {
    return moments && c.from_moments && c.converged && c.iterations <= crawl;
  }

  // The climbs of the global step on y: the first, in the coordinates of the moments where
  // those are climbed, then climbs from the `count` best of spread_starts, in phi.
  std::vector<Climb> global_climbs(Likelihood& l, const std::vector<double>& y,
                                   std::size_t count) {
    std::vector<Climb> climbs{first_climb(l, y)};
    if (settled(climbs[0])) return climbs;
    const Vector first = to_phi(climbs[0].point);
    if (held_scale)
      for (const Climb& c : held_scale_climbs(l, y)) climbs.push_back(c);
    struct Ranked {
      double value;
      Vector point;
      Evaluation at;
    };
    std::vector<Ranked> ranked;
    for (const Vector& s : spread_starts(y)) {
      if (options.poll) options.poll();
      const Evaluation e = l.at(s);
      if (e.finite) ranked.push_back({e.value, s, e});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked& x, const Ranked& z) { return x.value > z.value; });
    for (std::size_t k = 0; k < std::min(count, ranked.size()); ++k) {
      Climb c;
      c.point = ranked[k].point;
      c.at = ranked[k].at;
      Crawl crawling;
      bool joined = false;
      auto ends = [&first, &crawling, &joined](const Climb& climbing) {
        joined = true;
        for (int i = 0; i < 4; ++i)
          if (!(std::fabs(climbing.point[i] - first[i]) < same_basin)) joined = false;
        return crawling(climbing) || joined;
      };
      climb(c, plain(l), plain_valid(), free, enough(y.size()), max_iterations, options.poll,
            ends);
      c.joined = joined;
      climbs.push_back(c);
    }
    return climbs;
  }

  // The index of the best of the values: the first climb's is kept unless another is clearly
  // better, as near the normal limit where all crawl to about the same value and only the
  // first crawls fast on all the data. With the scale held the climbs in its coordinates
  // reach the near-normal maxima that the first crawls towards: there the best is kept.
  std::size_t best_of(const std::vector<double>& values) const {
    std::size_t best = 0;
    for (std::size_t k = 1; k < values.size(); ++k) {
      const double margin = !std::isfinite(values[best]) ? -INFINITY
                            : held_scale ? values[best]
                                         : values[best] + 1e-6 * std::fabs(values[best]) + 1e-3;
      if (values[k] > margin || (!std::isfinite(values[best]) && std::isfinite(values[k])))
        best = k;
    }
    if (!std::isfinite(values[best])) throw std::invalid_argument(no_start);
    return best;
  }

  // The climb on all the data from a subsample's maximum: in the coordinates climbed from the
  // moments for the first, in the held scale's for its climbs, in phi for the others.
  void finish(Likelihood& all, Climb& c, bool first) {
    const double n = static_cast<double>(st.y.size());
    if (c.converged) return;
    if (first) {
      climb(c, climbed(all), climbed_valid(), free, gain_per_value * n, max_iterations,
            options.poll, Crawl{});
    } else if (c.held) {
      Climb h = c;
      h.point = held_scale_of_phi(c.point, unit);
      h.at = held(all)(h.point);
      if (!h.at.finite) return;
      climb(h, held(all), held_valid(), free, gain_per_value * n, max_iterations, options.poll,
            Crawl{}, true);
      const Vector phi = phi_of_held_scale(h.point, unit);
      const Evaluation e = all.at(phi);
      if (e.finite && e.value > c.at.value) {
        c.point = phi;
        c.at = e;
        c.iterations = h.iterations;
        c.converged = h.converged;
      }
    } else {
      climb(c, plain(all), plain_valid(), free, gain_per_value * n, max_iterations, options.poll,
            Crawl{});
    }
  }

 public:
  NigFit run() {
    const std::vector<double>& y = st.y;
    const std::size_t n = y.size();
    Likelihood all(y, options.parallel, coordinates, options.poll);
    NigFit fit{};
    Climb best;
    bool from_moments;
    if (n <= subsample_length) {
      std::vector<Climb> climbs = global_climbs(all, y, spread_climbs);
      std::vector<double> values;
      for (const Climb& c : climbs) values.push_back(c.at.finite ? c.at.value : -INFINITY);
      const std::size_t k = best_of(values);
      best = climbs[k];
      from_moments = reparametrised() && k == 0;
    } else {
      // The subsample finds the basins; all the data judge them at one pass each, at the
      // subsample's maximum in each (the heaviest values, which a subsample misses, can decide
      // between basins), and the best climbs on. A climb that joined the first one's basin
      // needs no judging.
      const std::vector<double> sub = strided_subsample(y);
      Likelihood part(sub, false, coordinates, options.poll);
      std::vector<Climb> climbs = global_climbs(part, sub, 2 * spread_climbs);
      std::vector<double> values;
      for (std::size_t k = 0; k < climbs.size(); ++k) {
        Climb& c = climbs[k];
        if ((k > 0 && c.joined) || !c.at.finite) {
          values.push_back(-INFINITY);
          continue;
        }
        c.iterations = 0;
        c.converged = false;
        c.at = k == 0 ? climbed(all)(c.point) : all.at(c.point);
        values.push_back(c.at.finite ? c.at.value : -INFINITY);
      }
      const std::size_t k = best_of(values);
      from_moments = reparametrised() && k == 0;
      best = climbs[k];
      finish(all, best, k == 0);
      if (held_scale) {
        // One pass per basin does not tell the held scale's valleys apart: the first climb
        // and the best of the held scale's climbs are finished too, and the best kept.
        std::size_t h = 0;
        for (std::size_t j = 1; j < climbs.size(); ++j)
          if (climbs[j].held && (h == 0 || values[j] > values[h])) h = j;
        for (std::size_t j : {std::size_t{0}, h}) {
          if (j == k || !std::isfinite(values[j])) continue;
          Climb other = climbs[j];
          finish(all, other, j == 0);
          if (other.at.finite && other.at.value > best.at.value) {
            best = other;
            from_moments = reparametrised() && j == 0;
          }
        }
      }
    }
    const Vector theta = from_moments ? to_phi(best.point) : best.point;
    const Shape p = shape_at(theta, coordinates);
    fit.a = options.fa ? *options.fa : p.a;
    fit.b = options.fb ? *options.fb : p.b;
    fit.loc = options.floc ? *options.floc : st.location(p.loc);
    fit.scale = options.fscale ? *options.fscale : st.spread(p.scale);
    fit.iterations = best.iterations;
    fit.converged = best.converged;
    if (!(std::isfinite(fit.loc) && fit.scale >= 0x1p-1022 && fit.scale < INFINITY))
      throw std::invalid_argument(out_of_range);
    fit.nobs = n;
    fit.free_parameters = static_cast<int>(free.size());
    if (options.information) add_information(all, theta, fit);
    return fit;
  }

  // The log-likelihood, the covariance in the caller's units and the normal fit.
  void add_information(Likelihood& all, const Vector& theta, NigFit& fit) const {
    const double m = static_cast<double>(st.y.size());
    // log of the spread, mantissa 2^exponent: the standardised log-likelihood less m times it.
    const double log_spread = std::log(st.mantissa) + st.exponent * 0.6931471805599453;
    const Evaluation e = all.at(theta);
    fit.log_likelihood = e.finite ? e.value - m * log_spread : NAN;
    // The information on the free parameters, inverted by Cholesky column by column; loc and
    // scale carry the spread: d/d(loc) in the caller's units is d/d(loc) here over the spread.
    const int k = static_cast<int>(free.size());
    Matrix information{};
    for (int i = 0; i < k; ++i)
      for (int j = 0; j < k; ++j) information[i][j] = -e.parameter_hessian[free[i]][free[j]];
    for (auto& row : fit.covariance) row.fill(0);
    bool definite = e.finite;
    for (int j = 0; j < k && definite; ++j) {
      Vector unit{}, column{};
      unit[j] = 1;
      definite = cholesky_solve(information, unit, k, column);
      for (int i = 0; i < k && definite; ++i) {
        double v = column[i];
        // Standardised to the caller's units: times the spread for each of loc and scale.
        int power = 0;
        if (free[i] >= 2) power += 1;
        if (free[j] >= 2) power += 1;
        for (int q = 0; q < power; ++q) v = std::ldexp(v * st.mantissa, st.exponent);
        fit.covariance[free[i]][free[j]] = v;
      }
    }
    if (!definite)
      for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) fit.covariance[free[i]][free[j]] = NAN;
    const Moments mo = moments_of(st.y, options.poll);
    const double sd = std::sqrt(mo.variance);
    fit.normal_mean = st.location(mo.mean);
    fit.normal_sd = st.spread(sd);
    fit.normal_log_likelihood =
        -0.5 * m * (std::log(2 * pi) + 2 * (std::log(sd) + log_spread) + 1);
    // No more than a rounding's gain over the normal fit, or a shape whose excess kurtosis
    // 3 (1 + 4 rho^2) / gamma is below near_normal: the steps ran towards the normal limit
    // (a -> infinity, also with b -> a, where gamma grows like sqrt(a (a - b))).
    const double rho = fit.b / fit.a;
    const double gamma = numerics::gamma_of_roots(fit.a, fit.b);
    fit.normal_limit = !(fit.log_likelihood > fit.normal_log_likelihood +
                                                  1e-9 * std::fabs(fit.normal_log_likelihood) +
                                                  1e-6 * m) ||
                       3 * (1 + 4 * rho * rho) / gamma < near_normal;
  }

 private:
  const FitOptions& options;
  Standardised st;
  Coordinates coordinates;
  bool moments, held_scale;
  double unit = 1;  // the data's sd, where the scale is held
  std::vector<int> free;
};

}  // namespace

void check_fit_options(const FitOptions& options) {
  if (options.floc && !std::isfinite(*options.floc)) throw std::invalid_argument(bad_floc);
  if (options.fscale && !(std::isfinite(*options.fscale) && *options.fscale > 0))
    throw std::invalid_argument(bad_fscale);
  if (options.fa && !(std::isfinite(*options.fa) && *options.fa > 0))
    throw std::invalid_argument(bad_fa);
  if (options.fb && !std::isfinite(*options.fb)) throw std::invalid_argument(bad_fb);
  if (options.fa && options.fb && !(std::fabs(*options.fb) < *options.fa))
    throw std::invalid_argument(bad_fa_fb);
  if (options.fa && options.fb && options.floc && options.fscale)
    throw std::invalid_argument(all_held);
}

NigFit fit_nig(const std::vector<double>& data, const FitOptions& options) {
  if (data.size() < 4) throw std::invalid_argument(too_few_values);
  polled_loop(data.size(), options.poll, [&](std::size_t i) {
    if (!std::isfinite(data[i])) throw std::invalid_argument(non_finite_data);
  });
  check_fit_options(options);
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  if (*low == *high) throw std::invalid_argument(equal_data);
  return Fit(data, options).run();
}
