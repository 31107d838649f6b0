#pragma once

#include "fit/likelihood.hpp"

namespace nig_fit {

// The moment coordinates (log a, atanh(b / a), mean, log sd) of a point phi = (log a,
// atanh(b / a), loc, log scale): mean = loc + scale sinh(v) and sd = scale cosh(v)^(3/2) /
// sqrt(a), v = atanh(b / a). The family's normal limit is a -> infinity at fixed mean and sd:
// a straight line here, a curved valley in phi, along which Newton's steps crawl.
Vector phi_of(const Vector& theta);

// The value, gradient and Hessian at theta, in the moment coordinates, from those at
// phi_of(theta), by the chain rule.
Evaluation in_moment_coordinates(const Evaluation& e, const Vector& theta);

// With the scale held, the family tends to the normal as a -> infinity at fixed mean and sd
// too, but a alone sets the sd there: in phi that valley is a ridge of a against loc, whose
// curvatures (n against n a) leave Newton's Hessian indefinite and its steps crawling. The
// coordinates (log sd, atanh(b / a), mean / unit, log scale) make the limit a straight line:
// log a = 2 (log scale - log sd) + 3 log cosh v and loc = mean - scale sinh v, with the mean in
// units of the data's sd so that its curvature is of the order of the others'. The mean's
// offset scale b / gamma is that of the doubles a and b shape_at forms: at large v, a - |b| keeps
// few digits, and sinh v in its place would move the mean by ~ eps cosh^3 v scales.
Vector phi_of_held_scale(const Vector& theta, double unit);

// The inverse of phi_of_held_scale, to rounding.
Vector held_scale_of_phi(const Vector& phi, double unit);

// The value, gradient and Hessian at theta, in the held scale's coordinates, from those at
// phi_of_held_scale(theta, unit), by the chain rule.
Evaluation in_held_scale_coordinates(const Evaluation& e, const Vector& theta, double unit);

}  // namespace nig_fit
