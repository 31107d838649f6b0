#pragma once

// The density of the standard NIG at a collocation node of the tails' table, in the forms the
// node values are built from.
namespace nig_tails {

// a e^t K1(t) / (pi s) (NaN where that is not normal) times e^exponent, its log, and the slope
// of its log, from one K0 and one K1: the formulas of log_density.hpp.
struct NodeDensity {
  double factor;
  double exponent;
  double log_density;
  double slope;
};

NodeDensity node_density(double a, double b, double gamma, double z);

}  // namespace nig_tails
