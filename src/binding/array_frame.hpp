#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#include "binding/element_loop.hpp"

using Array = pybind11::array_t<double, pybind11::array::forcecast>;

constexpr const char* not_one_dimensional = "Input should be a 1-D NumPy array";

// The frame every array method shares: demand one dimension, allocate the result, run
// `prepare(n)` (integrator levels, the first-use spline build), then `run(input, result, n)`.
template <class Prepare, class Run>
Array array_frame(const Array& input, Prepare prepare, Run run) {
  const pybind11::buffer_info info = input.request();
  if (info.ndim != 1) throw std::runtime_error(not_one_dimensional);
  const pybind11::ssize_t n = info.shape[0];
  Array result(n);
  prepare(n);
  run(input, result, n);
  return result;
}

// The n contiguous values at data, or, for a view at an odd byte offset (which NumPy passes on
// as it is), the same values copied into `copy`, so that they can be read as doubles.
inline const double* aligned_values(const double* data, std::int64_t n, std::vector<double>& copy) {
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) return data;
  copy.resize(static_cast<std::size_t>(n));
  std::memcpy(copy.data(), static_cast<const void*>(data), copy.size() * sizeof(double));
  return copy.data();
}

// Applies a scalar kernel to every element in the shared element loop.
template <class Kernel, class Prepare>
Array map_elements(const Array& input, ElementCost cost, Kernel kernel, Prepare prepare) {
  return array_frame(input, prepare, [&](const Array& in_array, Array& out_array, std::int64_t n) {
    const auto* base = reinterpret_cast<const char*>(in_array.data());
    const std::ptrdiff_t stride = in_array.strides(0);
    auto out = out_array.mutable_unchecked<1>();
    for_each_element(n, cost,
                     [&](std::int64_t i) { out(i) = kernel(read_element(base, stride, i)); });
  });
}

template <class Kernel>
Array map_elements(const Array& input, ElementCost cost, Kernel kernel) {
  return map_elements(input, cost, kernel, [](pybind11::ssize_t) {});
}
