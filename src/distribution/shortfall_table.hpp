#pragma once

#include <vector>

// The own window of the expected shortfall, in standard units: its cuts (ascending, through
// 0), and on either side of each cut the mass and the first moment, the integral of z f(z).
// Every shape in the domain gets one, the fixed-window shapes too. It reaches further into
// the lower tail than the distribution function's window, so that the shortfall holds for
// probabilities far below any a risk measure asks for.
struct ShortfallTable {
  std::vector<double> cuts;
  std::vector<double> mass_below;
  std::vector<double> mass_above;
  std::vector<double> moment_below;
  std::vector<double> moment_above;
};
