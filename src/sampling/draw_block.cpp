// Compiled with -fno-math-errno and -fno-trapping-math (CMakeLists.txt), so that the square
// roots and the choice of the inverse Gaussian's root vectorize; neither changes a value.
#include "sampling/draw_block.hpp"

#include <cmath>

#include <boost/random/detail/int_float_pair.hpp>

namespace {

// Hands Boost's ziggurat a word already drawn from the element's stream.
struct DrawnWord {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type{0}; }
  result_type operator()() const { return word; }
  std::uint64_t word;
};

// The first step of Boost's ziggurat on one word, taken as its unit normal takes it (its own
// split of the word into a layer, a sign and a fraction, and its own table): the point is
// accepted where it lies inside the layer's rectangle, about 99% of the time, and only then
// is the value what Boost's normal_distribution returns for a stream whose next word it is.
struct ZigguratStep {
  double value;
  bool inside;
};

inline ZigguratStep ziggurat_step(std::uint64_t word) {
  const double* edge = boost::random::detail::normal_table<double>::table_x;
  DrawnWord drawn{word};
  const std::pair<double, int> split =
      boost::random::detail::generate_int_float_pair<double, 8>(drawn);
  const int layer = split.second >> 1;
  const double x = split.first * edge[layer];
  // normal_distribution returns unit * sigma + mean, with sigma 1 and mean 0: a zero comes out
  // positive.
  return {x * ((split.second & 1) * 2 - 1) + 0.0, x < edge[layer + 1]};
}

// Three passes over the block: the streams' words, the ziggurat's first steps, and the
// mixture's square roots, quotients and choices; the first and the last vectorize. Where a
// normal was not accepted at the first step (about 2.7% of them), Boost's normal_distribution
// draws it from the element's stream in between, and the numbers after it move on as
// draw_element's do, so every element has the bits of draw_element.
[[gnu::always_inline]] inline void draw_block_body(const DrawShape& shape, std::uint64_t key,
                                                   std::uint64_t first, int count, double* out) {
  if (!shape.valid) {
    for (int j = 0; j < count; ++j) out[j] = NAN;
    return;
  }
  // The words of the first normal, the uniform and the second normal, where draw_element
  // takes them when both normals are accepted at once.
  std::uint64_t words[3][draw_block];
  for (int j = 0; j < draw_block; ++j) {
    auto stream = element_stream(key, first + j);
    words[0][j] = stream();
    words[1][j] = stream();
    words[2][j] = stream();
  }
  double nu[draw_block], u[draw_block], normal[draw_block];
  // The elements to finish, listed without a branch.
  int chi_again[draw_block], mixing_again[draw_block];
  int chi_count = 0, mixing_count = 0;
  for (int j = 0; j < count; ++j) {
    const ZigguratStep chi = ziggurat_step(words[0][j]);
    const ZigguratStep mixing = ziggurat_step(words[2][j]);
    nu[j] = chi.value;
    u[j] = uniform_53(words[1][j]);
    normal[j] = mixing.value;
    chi_again[chi_count] = j;
    chi_count += !chi.inside;
    mixing_again[mixing_count] = j;
    mixing_count += chi.inside & !mixing.inside;
  }
  boost::random::normal_distribution<double> boost_normal;
  // The first normal took more words: the element's numbers are all draw_element's.
  for (int k = 0; k < chi_count; ++k) {
    const int j = chi_again[k];
    auto stream = element_stream(key, first + j);
    nu[j] = boost_normal(stream);
    u[j] = uniform_53(stream);
    normal[j] = boost_normal(stream);
  }
  // Only the second did: it starts at the third word.
  for (int k = 0; k < mixing_count; ++k) {
    const int j = mixing_again[k];
    auto stream = element_stream(key, first + j);
    stream.discard(2);
    normal[j] = boost_normal(stream);
  }
  const DrawShape local = shape;  // a copy, which no store to `out` can change
  for (int j = 0; j < count; ++j) out[j] = mixture_draw(local, nu[j], u[j], normal[j]);
}

}  // namespace

namespace portable {
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out) {
  draw_block_body(shape, key, first, count, out);
}
}  // namespace portable

#if defined(__x86_64__) || defined(_M_X64)
// Only this function holds AVX2 instructions: what it calls out of line (draw_element, Boost's
// ziggurat) is compiled for the base instruction set.
namespace with_avx2 {
__attribute__((target("avx2"))) void draw_block_of(const DrawShape& shape, std::uint64_t key,
                                                   std::uint64_t first, int count, double* out) {
  draw_block_body(shape, key, first, count, out);
}
}  // namespace with_avx2

void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  (has_avx2 ? with_avx2::draw_block_of : portable::draw_block_of)(shape, key, first, count, out);
}
#else
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out) {
  portable::draw_block_of(shape, key, first, count, out);
}
#endif
