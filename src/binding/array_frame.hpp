#pragma once

#include <cstdint>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "binding/element_loop.hpp"

using Array = pybind11::array_t<double, pybind11::array::forcecast>;

constexpr const char* not_one_dimensional = "Input should be a 1-D NumPy array";

// The frame every array method shares: demand one dimension, allocate the result, run
// `prepare(n)` (integrator levels, the first-use spline build), then apply `kernel` to every element.
// Chunk lengths for the element loop: kernels of nanoseconds and of milliseconds.
constexpr std::int64_t fast_kernel = 1024;
constexpr std::int64_t slow_kernel = 1;

template <class Kernel, class Prepare>
Array map_elements(const Array& input, std::int64_t chunk, Kernel kernel, Prepare prepare) {
  const pybind11::buffer_info info = input.request();
  if (info.ndim != 1) throw std::runtime_error(not_one_dimensional);
  const pybind11::ssize_t n = info.shape[0];
  Array result(n);
  const auto in = input.unchecked<1>();
  auto out = result.mutable_unchecked<1>();
  prepare(n);
  for_each_element(n, chunk, [&](std::int64_t i) { out(i) = kernel(in(i)); });
  return result;
}

template <class Kernel>
Array map_elements(const Array& input, std::int64_t chunk, Kernel kernel) {
  return map_elements(input, chunk, kernel, [](pybind11::ssize_t) {});
}
