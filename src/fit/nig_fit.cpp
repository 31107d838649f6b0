#include "fit/nig_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "distribution/log_density.hpp"
#include "distribution/scaled_k1_table.hpp"
#include "parallel/chunk_loop.hpp"

namespace {

constexpr const char* too_few_values = "fit needs at least 4 values";
constexpr const char* non_finite_data = "fit needs finite data: NaN or infinity found";
constexpr const char* equal_data = "fit needs data that are not all equal";
constexpr const char* bad_floc = "floc must be finite";
constexpr const char* bad_fscale = "fscale must be positive and finite";
constexpr const char* no_start = "fit found no start at which the likelihood is finite";

constexpr double pi = 3.141592653589793;
// The data are summed in blocks of this many values, each block in order and the blocks in
// order, whichever thread summed which: the result does not depend on the thread count.
constexpr std::int64_t block_length = 1024;
// Fewer blocks go on the calling thread alone: a pass over 10^4 values takes ~0.5 ms, too
// little to pay for waking the worker team (see binding/element_cost.hpp).
constexpr std::size_t parallel_blocks = 16;
// Newton's method converges quadratically from a start inside the basin; the cap only ends
// walks towards the family's limits (the normal one, a -> infinity), where each step gains
// about a factor e in a and the likelihood is flat to within its own rounding long before.
constexpr int max_iterations = 200;
constexpr int max_halvings = 60;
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
// log a beyond which the tails are nearly normal (a = 1000: excess kurtosis 0.003 or less).
constexpr double light_tails = 6.9;

using Vector = std::array<double, 4>;
using Matrix = std::array<Vector, 4>;

// The parameters at the unconstrained point theta, with what the derivatives need.
struct Shape {
  double a, b, gamma, loc, scale;
  double rho, sech2;  // b / a = tanh(theta[1]) and its derivative
  bool valid;
};

Shape shape_at(const Vector& theta) {
  Shape p;
  p.a = std::exp(theta[0]);
  p.rho = std::tanh(theta[1]);
  const double c = std::cosh(theta[1]);
  p.sech2 = 1 / (c * c);
  p.b = p.a * p.rho;
  p.gamma = p.a / c;  // a sqrt(1 - rho^2), without the cancellation as |rho| -> 1
  p.loc = theta[2];
  p.scale = std::exp(theta[3]);
  // The fit returns (a, b), from which the density takes gamma as sqrt(a^2 - b^2): they must
  // give this gamma, or they describe another distribution (none at all where b rounds to
  // +-a, as towards the family's one-sided limits). That keeps |b| / a below ~1 - 5e-7.
  const double gamma_of_ab = std::sqrt(std::fma(p.a, p.a, -(p.b * p.b)));
  // Far inside the double range, so that a s, the standardised values and K1 stay finite.
  // a up to 1e12: normal to 1e-12, and the exponent keeps its digits there.
  p.valid = p.a > 1e-200 && p.a < 1e12 && p.gamma > 1e-200 && p.scale > 1e-200 && p.scale < 1e200 &&
            std::isfinite(p.loc) && std::isfinite(p.sech2) &&
            std::fabs(gamma_of_ab - p.gamma) <= 1e-10 * p.gamma;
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
  bool finite;
};

class Likelihood {
 public:
  Likelihood(const std::vector<double>& x, bool parallel, const std::function<void()>& poll)
      : x(x),
        partial((x.size() + block_length - 1) / block_length),
        parallel(parallel && partial.size() >= parallel_blocks),
        poll(poll) {}

  Evaluation at(const Vector& theta) {
    Evaluation e{};
    const Shape p = shape_at(theta);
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

    // To theta = (log a, atanh(b / a), loc, log scale): J[i][k] = d(param i) / d(theta k).
    Matrix jac{};
    jac[0][0] = a;
    jac[1][0] = b;
    jac[1][1] = a * p.sech2;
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
    e.hessian[0][0] += grad[0] * a + grad[1] * b;
    e.hessian[0][1] += grad[1] * a * p.sech2;
    e.hessian[1][0] += grad[1] * a * p.sech2;
    e.hessian[1][1] += grad[1] * (-2 * a * p.rho * p.sech2);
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

struct Moments {
  double mean, variance, skewness, excess_kurtosis;
};

Moments moments_of(const std::vector<double>& y) {
  const double m = static_cast<double>(y.size());
  double sum = 0;
  for (double v : y) sum += v;
  const double mean = sum / m;
  double m2 = 0, m3 = 0, m4 = 0;
  for (double v : y) {
    const double d = v - mean, d2 = d * d;
    m2 += d2;
    m3 += d2 * d;
    m4 += d2 * d2;
  }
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

}  // namespace

NigFit fit_nig(const std::vector<double>& data, const FitOptions& options) {
  const std::size_t n = data.size();
  if (n < 4) throw std::invalid_argument(too_few_values);
  for (double v : data)
    if (!std::isfinite(v)) throw std::invalid_argument(non_finite_data);
  if (options.floc && !std::isfinite(*options.floc)) throw std::invalid_argument(bad_floc);
  if (options.fscale && !(std::isfinite(*options.fscale) && *options.fscale > 0))
    throw std::invalid_argument(bad_fscale);
  const auto [low, high] = std::minmax_element(data.begin(), data.end());
  if (*low == *high) throw std::invalid_argument(equal_data);

  // Standardised data: the fit works in units where the values are of order 1, so that no
  // location or scale of the caller's (prices, basis points, fractions) reaches its steps.
  // First an exact power of two brings the largest value near 1, so that no sum of squares
  // or fourth powers overflows or underflows, whatever the data's magnitude.
  const int power = std::ilogb(std::max(std::fabs(*low), std::fabs(*high)));
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = std::ldexp(data[i], -power);
  const Moments raw = moments_of(y);
  double spread = std::sqrt(raw.variance);
  if (!(spread > 0)) spread = std::ldexp(*high, -power) - std::ldexp(*low, -power);
  double center = options.floc ? std::ldexp(*options.floc, -power) : raw.mean;
  if (options.fscale) spread = std::ldexp(*options.fscale, -power);
  for (double& v : y) v = (v - center) / spread;
  center = std::ldexp(center, power);
  spread = std::ldexp(spread, power);

  // With loc and scale free the steps are taken in the moment coordinates; holding either
  // fixed is a constraint on phi itself, so there the steps are taken in phi.
  const bool moments = !options.floc && !options.fscale;
  std::vector<int> free{0, 1};
  if (!options.floc) free.push_back(2);
  if (!options.fscale) free.push_back(3);
  Likelihood likelihood(y, options.parallel, options.poll);
  auto evaluate = [&](const Vector& point) {
    if (!moments) return likelihood.at(point);
    return in_moment_coordinates(likelihood.at(phi_of(point)), point);
  };

  // Starts, as points of the coordinates in use.
  auto start_point = [&](double a, double rho, double mean, double sd) {
    const double v = std::atanh(rho);
    Vector theta{std::log(a), v, mean, std::log(sd)};
    if (moments) return theta;
    Vector phi = phi_of(theta);
    if (options.floc) phi[2] = 0;
    if (options.fscale) phi[3] = 0;
    return phi;
  };
  const Moments mo = moments_of(y);
  Vector point{};
  Evaluation e{};
  double a0, rho0;
  if (moment_start(mo, a0, rho0)) {
    point = start_point(a0, rho0, mo.mean, std::sqrt(mo.variance));
    e = evaluate(point);
  }
  if (!e.finite) {
    // A robust start: symmetric shapes of a few tail weights about the median, with the
    // standard deviation of the normal whose median absolute deviation the data have. Where
    // most values (nearly) tie, that deviation is (nearly) 0, and the sample's own is tried.
    const double median = median_of(y);
    std::vector<double> deviation(n);
    for (std::size_t i = 0; i < n; ++i) deviation[i] = std::fabs(y[i] - median);
    const double robust_sd = 1.482602218505602 * median_of(deviation);
    for (double sd : {robust_sd, std::sqrt(mo.variance)}) {
      for (double a : {1.0, 4.0, 16.0, 64.0}) {
        if (options.poll) options.poll();
        const Vector candidate = start_point(a, 0.0, median, sd);
        const Evaluation c = evaluate(candidate);
        if (c.finite && (!e.finite || c.value > e.value)) {
          e = c;
          point = candidate;
        }
      }
      if (e.finite) break;
    }
  }
  if (!e.finite) throw std::runtime_error(no_start);

  int iterations = 0;
  const double enough = gain_per_value * static_cast<double>(n);
  while (iterations < max_iterations) {
    if (options.poll) options.poll();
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
        if (shape_at(moments ? phi_of(last) : last).valid) point = last;
      }
      break;
    }
    if (longest > max_step) {
      for (double& v : d) v *= max_step / longest;
      slope *= max_step / longest;
    }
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
    // No step gains what the model promises: the rest is below the likelihood's rounding.
    if (accepted == 0) break;
    ++iterations;
    // Towards the normal limit the likelihood is L - c / a, on which a Newton step only
    // multiplies a by e: where a full step raised a beyond light tails, longer ones are tried
    // while they gain.
    if (accepted == 1 && d[0] > 0 && point[0] > light_tails) {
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
  }

  const Shape p = shape_at(moments ? phi_of(point) : point);
  NigFit fit;
  fit.a = p.a;
  fit.b = p.b;
  fit.loc = options.floc ? *options.floc : center + spread * p.loc;
  fit.scale = options.fscale ? *options.fscale : spread * p.scale;
  fit.iterations = iterations;
  return fit;
}
