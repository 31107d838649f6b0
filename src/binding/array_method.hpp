#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "binding/array_frame.hpp"

// The one way an array method is registered on a class: `name(self, arg0)` takes a 1-D array
// and returns one of its length (the array frame). `kernel` is either a scalar kernel of the
// object, run on each element in the element loop (map_elements), or a loop of its own over
// the whole array, called as kernel(self, input, result, n) (the mapping's spline). `prepare`,
// a member or a function of the object, or none, builds what the scalar kernel reads, on the
// calling thread and for a non-empty array only. `cost` is an ElementCost, or a member or a
// function of the object that gives one.
template <auto kernel, auto prepare = nullptr, class Class, class Cost>
void def_array_method(Class& cls, const char* name, Cost cost, const char* doc = nullptr) {
  using T = typename Class::type;
  cls.def(
      name,
      [cost](const T& self, Array x) {
        const ElementCost c = [&]() -> ElementCost {
          if constexpr (std::is_invocable_v<Cost, const T&>)
            return std::invoke(cost, self);
          else
            return cost;
        }();
        if constexpr (!std::is_member_function_pointer_v<decltype(kernel)>) {
          return array_frame(x, [](pybind11::ssize_t) {},
                             [&](const Array& in, Array& out, std::int64_t n) {
                               kernel(self, in, out, n, c);
                             });
        } else if constexpr (std::is_same_v<decltype(prepare), std::nullptr_t>) {
          return map_elements(x, c, [&self](double v) { return (self.*kernel)(v); });
        } else {
          return map_elements(
              x, c, [&self](double v) { return (self.*kernel)(v); },
              [&self](pybind11::ssize_t n) {
                if (n > 0) std::invoke(prepare, self);
              });
        }
      },
      doc);
}
