#pragma once

// The tails of the standard NIG beyond a point z, by quadrature outward from z: where the
// tails' table starts at the window's ends, and beyond them.
namespace nig_tails {

// The Mills ratio tail / density at z, on the lower side (F / f) or the upper one (S / f);
// log_f is the log density at z. NaN where the log density does not fall outward.
double mills_ratio(double a, double b, double z, bool lower_side, double log_f);

// The mean distance from z of the mass beyond z, outward on the given side: the first moment
// of the tail over the tail.
double mean_distance_beyond(double a, double b, double z, bool lower_side);

}  // namespace nig_tails
