#pragma once

#include <limits>
#include <type_traits>

#include <boost/math/policies/policy.hpp>

// The two ways the density evaluates K1.
//
// The integrals of an object with a window of its own take K1 in double precision: within a
// few ulp of the default (3 ulp over (1e-3, 705]), at a fifth of its cost, and their digits are
// held by accuracy scans, not by recorded bits.
using integrand_policy =
    boost::math::policies::policy<boost::math::policies::promote_double<false>>;

// `pdf` and the fixed-window shapes keep Boost.Math's default policy, which promotes a double
// argument to long double, where that is the x87 80-bit format (x86-64 Linux, GCC or clang
// alike): every density the module has ever returned carries its digits. Elsewhere long double
// is IEEE binary128 done in software (aarch64 Linux: 170-260 times the cost of double per pdf
// and cdf element) or double itself (Apple arm64, Windows), and no result there could match
// x86-64's bits anyway, so K1 is taken in double everywhere, held to the same accuracy targets.
constexpr bool x87_long_double = std::numeric_limits<long double>::digits == 64;
using density_policy =
    std::conditional_t<x87_long_double, boost::math::policies::policy<>, integrand_policy>;
