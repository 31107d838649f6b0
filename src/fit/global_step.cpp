#include "fit/global_step.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "fit/crawl.hpp"
#include "fit/fit_start.hpp"
#include "fit/held_scale_climbs.hpp"
#include "fit/one_sided_limit.hpp"
#include "numerics/shape_gamma.hpp"

namespace nig_fit {

namespace {

constexpr const char* no_start = "fit found no start at which the likelihood is finite";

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

// Shapes from near-normal to one-sided, leaning the way the data do, each with the loc and
// scale that give it the data's median and interquartile range, in phi.
std::vector<Vector> spread_starts(const FitProblem& problem, const std::vector<double>& y) {
  const FitOptions& options = problem.options;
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
      double scale = options.fscale
                         ? 1
                         : std::clamp(iqr / standard_iqr, 2 * problem.coordinates.scale_low,
                                      0.5 * problem.coordinates.scale_high);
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
bool settled(const FitProblem& problem, const Climb& c) {
  return problem.moments && c.from_moments && c.converged && c.iterations <= crawl;
}

// The climbs of the global step on y: the first, in the coordinates of the moments where
// those are climbed, then climbs from the `count` best of spread_starts, in phi.
std::vector<Climb> global_climbs(const FitProblem& problem, Likelihood& l,
                                 const std::vector<double>& y, std::size_t count) {
  const FitOptions& options = problem.options;
  std::vector<Climb> climbs{first_climb(problem, l, y)};
  if (settled(problem, climbs[0])) return climbs;
  const Vector first = problem.to_phi(climbs[0].point);
  if (problem.held_scale)
    for (const Climb& c : held_scale_climbs(problem, l, y)) climbs.push_back(c);
  struct Ranked {
    double value;
    Vector point;
    Evaluation at;
  };
  std::vector<Ranked> ranked;
  for (const Vector& s : spread_starts(problem, y)) {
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
    climb(c, problem.plain(l), problem.plain_valid(), problem.free, problem.enough(y.size()),
          max_iterations, options.poll, ends);
    c.joined = joined;
    climbs.push_back(c);
  }
  return climbs;
}

// The index of the best of the values: the first climb's is kept unless another is clearly
// better, as near the normal limit where all crawl to about the same value and only the
// first crawls fast on all the data. With the scale held the climbs in its coordinates
// reach the near-normal maxima that the first crawls towards: there the best is kept.
std::size_t best_of(const FitProblem& problem, const std::vector<double>& values) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < values.size(); ++k) {
    const double margin = !std::isfinite(values[best]) ? -INFINITY
                          : problem.held_scale
                              ? values[best]
                              : values[best] + 1e-6 * std::fabs(values[best]) + 1e-3;
    if (values[k] > margin || (!std::isfinite(values[best]) && std::isfinite(values[k]))) best = k;
  }
  if (!std::isfinite(values[best])) throw std::invalid_argument(no_start);
  return best;
}

// The climb on all the data from a subsample's maximum: in the coordinates climbed from the
// moments for the first, in the held scale's for its climbs, in phi for the others. True where
// the first's point is now in phi.
bool finish(const FitProblem& problem, Likelihood& all, Climb& c, bool first) {
  const FitOptions& options = problem.options;
  const double n = static_cast<double>(problem.st.y.size());
  if (c.converged) return false;
  if (first) {
    // The moment coordinates follow the valley to the one-sided limit only by crawling (lognormal
    // data, 10^6 values: 200 steps of about 1 each, to the cap); where the climb has run `crawl`
    // steps and lies in that valley, it goes on in phi, where 5 to 11 steps end it.
    Crawl crawling;
    auto ends = [&crawling, &problem](const Climb& climbing) {
      return crawling(climbing) || (problem.moments && climbing.iterations >= crawl &&
                                    in_one_sided_valley(problem, problem.to_phi(climbing.point)));
    };
    climb(c, problem.climbed(all), problem.climbed_valid(), problem.free, gain_per_value * n,
          max_iterations, options.poll, ends);
    if (c.converged || !problem.moments || !in_one_sided_valley(problem, problem.to_phi(c.point)))
      return false;
    c.point = problem.to_phi(c.point);
    c.at = all.at(c.point);
    if (c.at.finite)
      climb(c, problem.plain(all), problem.plain_valid(), problem.free, gain_per_value * n,
            c.iterations + max_iterations, options.poll, Crawl{});
    return true;
  } else if (c.held) {
    Climb h = c;
    h.point = held_scale_of_phi(c.point, problem.unit);
    h.at = problem.held(all)(h.point);
    if (!h.at.finite) return false;
    climb(h, problem.held(all), problem.held_valid(), problem.free, gain_per_value * n,
          max_iterations, options.poll, Crawl{}, true);
    const Vector phi = phi_of_held_scale(h.point, problem.unit);
    const Evaluation e = all.at(phi);
    if (e.finite && e.value > c.at.value) {
      c.point = phi;
      c.at = e;
      c.iterations = h.iterations;
      c.converged = h.converged;
    }
  } else {
    climb(c, problem.plain(all), problem.plain_valid(), problem.free, gain_per_value * n,
          max_iterations, options.poll, Crawl{});
  }
  return false;
}

// On data of up to subsample_length values: the global step's climbs on all of them.
BestClimb best_on_all_data(const FitProblem& problem, Likelihood& all) {
  const std::vector<double>& y = problem.st.y;
  Climb best;
  bool from_moments;
  std::vector<Climb> climbs = global_climbs(problem, all, y, spread_climbs);
  std::vector<double> values;
  for (const Climb& c : climbs) values.push_back(c.at.finite ? c.at.value : -INFINITY);
  const std::size_t k = best_of(problem, values);
  best = climbs[k];
  from_moments = problem.reparametrised() && k == 0;
  return {best, from_moments};
}

// Beyond: the global step's climbs on a strided subsample, judged and finished on all the data.
BestClimb best_from_subsample(const FitProblem& problem, Likelihood& all) {
  const FitOptions& options = problem.options;
  const std::vector<double>& y = problem.st.y;
  Climb best;
  bool from_moments;
  // The subsample finds the basins; all the data judge them at one pass each, at the
  // subsample's maximum in each (the heaviest values, which a subsample misses, can decide
  // between basins), and the best climbs on. A climb that joined the first one's basin
  // needs no judging.
  const std::vector<double> sub = strided_subsample(y);
  Likelihood part(sub, false, problem.coordinates, options.poll);
  std::vector<Climb> climbs = global_climbs(problem, part, sub, 2 * spread_climbs);
  std::vector<double> values;
  for (std::size_t k = 0; k < climbs.size(); ++k) {
    Climb& c = climbs[k];
    if ((k > 0 && c.joined) || !c.at.finite) {
      values.push_back(-INFINITY);
      continue;
    }
    c.iterations = 0;
    c.converged = false;
    c.at = k == 0 ? problem.climbed(all)(c.point) : all.at(c.point);
    values.push_back(c.at.finite ? c.at.value : -INFINITY);
  }
  const std::size_t k = best_of(problem, values);
  from_moments = problem.reparametrised() && k == 0;
  best = climbs[k];
  if (finish(problem, all, best, k == 0)) from_moments = false;
  if (problem.held_scale) {
    // One pass per basin does not tell the held scale's valleys apart: the first climb
    // and the best of the held scale's climbs are finished too, and the best kept.
    std::size_t h = 0;
    for (std::size_t j = 1; j < climbs.size(); ++j)
      if (climbs[j].held && (h == 0 || values[j] > values[h])) h = j;
    for (std::size_t j : {std::size_t{0}, h}) {
      if (j == k || !std::isfinite(values[j])) continue;
      Climb other = climbs[j];
      const bool phi = finish(problem, all, other, j == 0);
      if (other.at.finite && other.at.value > best.at.value) {
        best = other;
        from_moments = problem.reparametrised() && j == 0 && !phi;
      }
    }
  }
  return {best, from_moments};
}

}  // namespace

BestClimb global_step(const FitProblem& problem, Likelihood& all) {
  BestClimb best = problem.st.y.size() <= subsample_length ? best_on_all_data(problem, all)
                                                           : best_from_subsample(problem, all);
  Climb& c = best.climb;
  if (best.from_moments && in_one_sided_valley(problem, problem.to_phi(c.point))) {
    c.point = problem.to_phi(c.point);  // its value is the same in either coordinates
    best.from_moments = false;
  }
  if (!best.from_moments)
    climb_to_one_sided_limit(problem, all, c, problem.enough(problem.st.y.size()));
  return best;
}

}  // namespace nig_fit
