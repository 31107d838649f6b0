#pragma once

#include <boost/math/policies/policy.hpp>

// The two ways the density evaluates K1.
//
// `pdf` keeps Boost.Math's default policy, which promotes a double argument to long double:
// on x86-64 that is the x87 80-bit format, and every density the module has ever returned
// carries its digits. The integrals of an object with a window of its own take K1 in double
// precision: within a few ulp of the default (3 ulp over (1e-3, 705]), at a fifth of its cost,
// and their digits are held by accuracy scans, not by recorded bits.
using density_policy = boost::math::policies::policy<>;
using integrand_policy =
    boost::math::policies::policy<boost::math::policies::promote_double<false>>;
