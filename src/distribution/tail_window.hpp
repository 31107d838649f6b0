#pragma once

// The window of z over which the tails' table holds the standard NIG with shape (a, b), and the
// bound on the tail mass it is cut by.
namespace nig_tails {

// [low, high], ending where the smaller tail falls below e^-750 (beyond it F and S round to 0)
// or at +-2^1020, short of the doubles' end; cut_low and cut_high where an end stops short of
// e^-750. The table splits the window at `centre`, and near it its pieces are about `unit`
// long. `valid` is false where the window would leave the double range.
struct TailWindow {
  double low;
  double high;
  bool cut_low;
  bool cut_high;
  double centre;
  double unit;
  bool valid;
};

TailWindow tail_window(double a, double b, double gamma);

// An upper bound on the log of the mass above z of the standard density with shape (a, b),
// or +inf where the bound does not hold (z at or below the mean).
double log_mass_above(double a, double b, double gamma, double z);
// The smallest z above the mean and at least 0, or between the mean and 0 where the bound holds
// at 0 already (to a relative 2^-40), beyond which that bound is at most `log_mass`; +inf where
// the window would leave the double range.
double tail_edge(double a, double b, double gamma, double log_mass);

}  // namespace nig_tails
