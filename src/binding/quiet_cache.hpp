#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "distribution/nig.hpp"

// The quiet NIG objects of the parameter sets seen last, at most `capacity` of them, the least
// recently used evicted first. Parameter arrays repeat a few sets over many elements, and each
// set's tails table costs a couple of hundred microseconds to build: a set seen again is served
// from its table. A call holds the objects it uses, so an eviction during it frees nothing it
// reads. Used under the interpreter lock only.
class QuietCache {
 public:
  struct Key {
    std::uint64_t bits[4];
    bool operator==(const Key& other) const {
      return std::memcmp(bits, other.bits, sizeof bits) == 0;
    }
  };

  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t h = 0x9e3779b97f4a7c15ULL;
      for (const std::uint64_t word : key.bits) h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };

  static Key key_of(double a, double b, double loc, double scale) {
    Key key;
    const double values[4] = {a, b, loc, scale};
    std::memcpy(key.bits, values, sizeof key.bits);
    return key;
  }

  explicit QuietCache(std::size_t capacity) : capacity(capacity) {}

  std::shared_ptr<const NIG> get(double a, double b, double loc, double scale) {
    const Key key = key_of(a, b, loc, scale);
    const auto found = index.find(key);
    if (found != index.end()) {
      order.splice(order.begin(), order, found->second);
      return found->second->second;
    }
    auto made = std::make_shared<const NIG>(a, b, loc, scale, spline_points, Face::quiet);
    order.emplace_front(key, made);
    index.emplace(key, order.begin());
    if (order.size() > capacity) {
      index.erase(order.back().first);
      order.pop_back();
    }
    return made;
  }

  std::size_t size() const { return order.size(); }

 private:
  using Entry = std::pair<Key, std::shared_ptr<const NIG>>;

  // The NIG class's default; the drop-in has no mapping, so its spline is never built.
  static constexpr std::size_t spline_points = 200;
  const std::size_t capacity;
  std::list<Entry> order;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index;
};
