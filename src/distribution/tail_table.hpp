#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Both tails of the standard NIG (loc 0, scale 1) with shape (a, b), each to full relative
// precision, from one table built once per object. The window of z ends where the smaller
// tail falls below e^-750, so beyond it the distribution function and its complement
// underflow. It is cut at a split near the mean; below the split each piece holds a Chebyshev
// interpolant of log F, above it of log S (S = 1 - F), so the tail that is small is the one
// stored. The node values come from the tail's Mills ratio R = tail / density, the solution of
// a linear differential equation that is stable from the window's ends inward, solved by
// Chebyshev collocation on each piece from its outer end. Beyond the window the log tails are
// the log density plus the log of R by quadrature. Built in tail_pieces.cpp, read in
// tail_table.cpp, inverted in tail_inverse.cpp; its shortfall is in tail_shortfall.cpp.
class TailTable {
 public:
  TailTable(double a, double b, double gamma);

  // false where the window would leave the double range (a - |b| or a itself near 0).
  bool valid() const { return !pieces.empty(); }

  // F(z) and S(z); 0 and 1 beyond the window, NaN at NaN.
  double lower(double z) const;
  double upper(double z) const;
  // log F(z) and log S(z), beyond the window too.
  double log_lower(double z) const;
  double log_upper(double z) const;
  // The z at which the upper tail S (the lower tail F where `upper_tail` is false) is p, for
  // 0 < p < 1.
  double quantile(double p, bool upper_tail) const;

  // Adds to each piece the interpolant of its inverse, the first guess of quantile: one
  // evaluation and a Newton step then give the quantile. Call before a parallel loop.
  void prepare_quantiles();

  // Adds to each piece the interpolant of the mean distance of its tail's mass from z: below
  // the split Q = (integral of F up to z) / F, above it P = (integral of S from z) / S. Call
  // before a parallel loop.
  void prepare_shortfall();
  // E[Z | Z <= quantile(p)] for 0 < p < 1, after prepare_shortfall.
  double shortfall(double p) const;

 private:
  // Collocation degree of a piece; a piece whose interpolant has not converged by then is
  // retried at half the length.
  static constexpr int degree = 16;
  // The collocation system has one unknown per node but the outer one, whose value is given.
  static constexpr int unknowns = degree;
  // The interpolants' target, relative: of max(1, |log tail|) for the log tails, of the
  // largest node value for the shortfall's Q and P.
  static constexpr double interpolation_tolerance = 1e-15;

  struct Piece {
    double low;
    double high;
    double middle;
    double half;
    double inverse_half;
    // Values of the interpolant at the piece's ends, t = -1 and t = 1.
    double left_value;
    double right_value;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t derivative_offset;
    std::uint32_t derivative_length;
    // The inverse, t as a Chebyshev series in the log tail mapped onto [-1, 1]; length 0
    // until prepare_quantiles.
    std::uint32_t inverse_offset;
    std::uint32_t inverse_length;
    // The leading terms of the derivative, enough for the slope of that Newton step.
    std::uint32_t slope_length;
  };

  enum class Outcome { solved, not_converged, failed };
  // The pieces of one side of the split, from the window's end `edge` in to `centre`, outer
  // first; false where they cannot be solved.
  bool solve_side(double edge, double centre, double unit, bool lower_side,
                  std::vector<Piece>& out);
  // Solves piece [low, high] on the side of the split given by `lower_side` from its outer
  // end, where the Mills ratio is `ratio`; if its interpolant converges, appends it, sets
  // `ratio` to the ratio at its inner end and `used` to its number of coefficients.
  Outcome solve_piece(double low, double high, bool lower_side, double& ratio, int& used,
                      std::vector<Piece>& out);

  // The piece [cuts[j], cuts[j + 1]] that holds z; the end pieces take their ends.
  std::size_t locate(double z) const {
    const auto found = std::upper_bound(cuts.begin() + 1, cuts.end() - 1, z);
    return static_cast<std::size_t>(found - (cuts.begin() + 1));
  }
  double evaluate(const Piece& piece, double z) const;
  // The log tail beyond the window: log density plus log Mills ratio.
  double log_tail_beyond(double z, bool lower_side) const;
  double solve_in_piece(const Piece& piece, double y, bool increasing) const;
  // Boost's safeguarded Newton on the piece's interpolant, from `guess`.
  double newton_in_piece(const Piece& piece, double y, double guess) const;
  bool quantiles_ready = false;
  // Solves Q (or P) on piece j from its outer end, where it is `outer`, and sets its inner
  // end; false where it cannot be solved.
  bool solve_shortfall_piece(std::size_t j, double outer, double& inner);
  // Each piece's series of Q or P in coefficients; empty until prepare_shortfall.
  std::vector<std::uint32_t> shortfall_offsets;
  std::vector<std::uint32_t> shortfall_lengths;
  bool shortfall_ready = false;

  double a;
  double b;
  double gamma;
  // cuts[0] < ... < cuts[pieces.size()]; pieces [0, split) hold log F, [split, n) log S.
  std::vector<double> cuts;
  std::vector<Piece> pieces;
  std::vector<double> coefficients;
  std::size_t split = 0;
  // Whether the window stops short of where its tail falls below e^-750 (an end beyond the
  // doubles' reach): beyond such an end the tail is the far form's, not 0.
  bool cut_low = false;
  bool cut_high = false;
  // F and S at the split, each from its own side.
  double lower_at_split = 0.5;
  double upper_at_split = 0.5;
};
