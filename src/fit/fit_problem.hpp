#pragma once

#include <cstddef>
#include <vector>

#include "fit/climb_coordinates.hpp"
#include "fit/fit_preparation.hpp"
#include "fit/likelihood.hpp"
#include "fit/newton_climb.hpp"

namespace nig_fit {

// One fit: its data in standard units, what is held, the coordinates each climb takes.
struct FitProblem {
  FitProblem(const std::vector<double>& data, const FitOptions& options);

  const FitOptions& options;
  Standardised st;
  Coordinates coordinates;
  // The first climb takes the moment coordinates; the held scale's climbs run too.
  bool moments, held_scale;
  double unit = 1;        // the data's sd, where the scale is held
  std::vector<int> free;  // the coordinates climbed: 0 to 3 for a, b, loc, scale

  double enough(std::size_t n) const { return gain_per_value * static_cast<double>(n); }

  // The likelihood at a point, and whether the point names a distribution: in phi, in the
  // first climb's coordinates, in the held scale's.
  auto plain(Likelihood& l) const {
    return [&l](const Vector& point) { return l.at(point); };
  }
  auto plain_valid() const {
    return [this](const Vector& point) { return shape_at(point, coordinates).valid; };
  }
  // The first climb's coordinates: the moments' or phi.
  bool reparametrised() const { return moments; }
  Vector to_phi(const Vector& point) const { return moments ? phi_of(point) : point; }
  auto climbed(Likelihood& l) const {
    return [this, &l](const Vector& point) {
      if (moments) return in_moment_coordinates(l.at(phi_of(point)), point);
      return l.at(point);
    };
  }
  auto climbed_valid() const {
    return [this](const Vector& point) { return shape_at(to_phi(point), coordinates).valid; };
  }
  auto held(Likelihood& l) const {
    return [this, &l](const Vector& point) {
      return in_held_scale_coordinates(l.at(phi_of_held_scale(point, unit)), point, unit);
    };
  }
  auto held_valid() const {
    return [this](const Vector& point) {
      return shape_at(phi_of_held_scale(point, unit), coordinates).valid;
    };
  }
};

}  // namespace nig_fit
