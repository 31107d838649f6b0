#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "fit/likelihood.hpp"

namespace nig_fit {

// Newton's method converges quadratically from a start inside the basin; the cap only ends
// walks towards the family's limits (the normal one, a -> infinity), where each step gains
// about a factor e in a and the likelihood is flat to within its own rounding long before.
constexpr int max_iterations = 200;
constexpr int max_halvings = 60;
constexpr int crawl = 6;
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

// Solves m d = g for a symmetric positive definite m of order k by Cholesky; false if m is
// not positive definite.
bool cholesky_solve(Matrix m, const Vector& g, int k, Vector& d);

// The Newton direction on the free coordinates; where the Hessian is not negative definite
// (far from the maximum), shifted towards the gradient as Levenberg and Marquardt do.
Vector ascent_direction(const Evaluation& e, const std::vector<int>& free, bool& newton);

// Newton's method with a backtracking line search from `point`, on the free coordinates, for
// at most `limit` steps. `evaluate` gives the likelihood at a point of the coordinates climbed;
// `valid` says whether a point names a distribution.
struct Climb {
  Vector point{};
  Evaluation at{};
  int iterations = 0;
  bool converged = false;
  bool joined = false;        // ended in the first climb's basin
  bool from_moments = false;  // started at the method of moments
  bool held = false;          // climbed in the held scale's coordinates
};

// `stop(c)`, asked after each step, may end the climb there.
// `stall_ends`: a step that gains nothing ends the climb (else three in a row do).
template <class Evaluate, class Valid, class Stop>
void climb(Climb& c, Evaluate&& evaluate, Valid&& valid, const std::vector<int>& free,
           double enough, int limit, const std::function<void()>& poll, Stop&& stop,
           bool stall_ends = false) {
  Vector& point = c.point;
  Evaluation& e = c.at;
  int stalls = 0;  // steps in a row that gained nothing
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
    // is rounding (a held scale's a ~ 1e6 and beyond, whose terms cancel), or three in a row
    // gain nothing at a (gamma where b is held) below 1: steps of 2^-22 that the line search
    // takes where the promise is below the value's rounding (Pareto(0.5) data's first climb
    // towards a -> 0 took 180 such steps, 22 passes each; towards the normal limit later steps
    // still gain). The rest is below the likelihood's rounding.
    stalls = e.value > before ? 0 : stalls + 1;
    if (accepted == 0 || (stall_ends && stalls > 0) || (stalls >= 3 && point[0] < 0)) {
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

}  // namespace nig_fit
