#pragma once

#include <cstdint>

#include <boost/random/splitmix64.hpp>

// The random numbers of element i: Boost's splitmix64 is a Weyl sequence state_j = seed + j G
// (G the golden-ratio odd constant) put through a fixed mix, so output j of the sequence is a
// pure function of its counter. Element i starts at counter i * 2^20 of the key's sequence:
// elements never share a counter (up to 2^44 elements, each using far fewer than 2^20 numbers),
// and an element's numbers depend on the key and i alone, never on the thread, the chunk or
// the process that draws it.
constexpr int element_counter_bits = 20;
constexpr std::uint64_t weyl_increment = UINT64_C(0x9E3779B97F4A7C15);

inline boost::random::splitmix64 element_stream(std::uint64_t key, std::uint64_t index) {
  // Boost maps a seed of 0 to a fixed state of its own: for one element in 2^64 the numbers
  // come from another counter, still a function of (key, i).
  return boost::random::splitmix64(key + (index << element_counter_bits) * weyl_increment);
}
