#pragma once

// Who the object serves. The NIG class announces each construction and keeps the fixed window's
// results for its three shapes; the other faces (the SciPy drop-in, arch's distribution) build
// silently and read the tails table for every shape.
enum class Face { nig_class, quiet };

// Where an object's cdf, ppf and quantile-table nodes take their values: chosen once, at
// construction, by window_policy, and looked at by those two kernels alone.
enum class WindowPolicy {
  // The tails table. A valid shape without one refuses, but a subnormal a integrates the fixed
  // window, as it always has.
  tails_table,
  // The fixed window [-60, 60] with its results to the bit, each integral checked against the
  // table (fixed_window.cpp).
  fixed_window,
  // The fixed window's integrals alone, with their values and errors as they have always been:
  // parameters that give no distribution.
  bare_window,
};

// The fixed window for the NIG class's three recorded shapes, matched as the exact doubles they
// are; the bare window where `valid` (the distribution exists) is false; else the tails table.
WindowPolicy window_policy(Face face, bool valid, double a, double b, double loc, double scale);
