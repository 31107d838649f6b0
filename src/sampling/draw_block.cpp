// Compiled with -fno-math-errno and -fno-trapping-math (CMakeLists.txt), so that the square
// roots and the choice of the inverse Gaussian's root vectorize; neither changes a value.
#include "sampling/draw_block.hpp"

#include <cmath>

#include <boost/random/detail/int_float_pair.hpp>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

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

// A block's random numbers where draw_element takes them when both normals are accepted at
// once (the first normal, the uniform, the second normal), and, one bit per element, the
// elements whose first normal was refused, and those whose first was accepted and second not.
constexpr int mask_bits = 64;
static_assert(draw_block % mask_bits == 0, "the refusal masks cover whole blocks");
struct FirstSteps {
  double nu[draw_block], u[draw_block], normal[draw_block];
  std::uint64_t chi_again[draw_block / mask_bits], mixing_again[draw_block / mask_bits];
};

inline void first_steps_portable(std::uint64_t key, std::uint64_t first, FirstSteps& steps) {
  std::uint64_t words[3][draw_block];
  for (int j = 0; j < draw_block; ++j) {
    auto stream = element_stream(key, first + j);
    words[0][j] = stream();
    words[1][j] = stream();
    words[2][j] = stream();
  }
  for (int m = 0; m < draw_block / mask_bits; ++m) {
    std::uint64_t chi_again = 0, mixing_again = 0;
    for (int k = 0; k < mask_bits; ++k) {
      const int j = m * mask_bits + k;
      const ZigguratStep chi = ziggurat_step(words[0][j]);
      const ZigguratStep mixing = ziggurat_step(words[2][j]);
      steps.nu[j] = chi.value;
      steps.u[j] = uniform_53(words[1][j]);
      steps.normal[j] = mixing.value;
      chi_again |= std::uint64_t(!chi.inside) << k;
      mixing_again |= std::uint64_t(chi.inside && !mixing.inside) << k;
    }
    steps.chi_again[m] = chi_again;
    steps.mixing_again[m] = mixing_again;
  }
}

// Where a normal was not accepted at the first step (about 2.7% of them), Boost's
// normal_distribution draws it from the element's stream, and the numbers after it move on as
// draw_element's do, so every element has the bits of draw_element. Then the mixture, once
// for every element.
[[gnu::always_inline]] inline void finish_block(const DrawShape& shape, std::uint64_t key,
                                                std::uint64_t first, int count, FirstSteps& steps,
                                                double* out) {
  boost::random::normal_distribution<double> boost_normal;
  for (int m = 0; m < draw_block / mask_bits; ++m) {
    // The first normal took more words: the uniform and the second normal come after them.
    for (std::uint64_t again = steps.chi_again[m]; again != 0; again &= again - 1) {
      const int j = m * mask_bits + __builtin_ctzll(again);
      auto stream = element_stream(key, first + j);
      steps.nu[j] = boost_normal(stream);
      steps.u[j] = uniform_53(stream);
      auto before = stream;
      const ZigguratStep mixing = ziggurat_step(stream());
      steps.normal[j] = mixing.inside ? mixing.value : boost_normal(before);
    }
    // Only the second did: it starts at the third word.
    for (std::uint64_t again = steps.mixing_again[m]; again != 0; again &= again - 1) {
      const int j = m * mask_bits + __builtin_ctzll(again);
      auto stream = element_stream(key, first + j);
      stream.discard(2);
      steps.normal[j] = boost_normal(stream);
    }
  }
  const DrawShape local = shape;  // a copy, which no store to `out` can change
  for (int j = 0; j < count; ++j)
    out[j] = mixture_draw(local, steps.nu[j], steps.u[j], steps.normal[j]);
}

}  // namespace

namespace portable {
void draw_block_of(const DrawShape& shape, std::uint64_t key, std::uint64_t first, int count,
                   double* out) {
  if (!shape.valid) {
    for (int j = 0; j < count; ++j) out[j] = NAN;
    return;
  }
  FirstSteps steps;
  first_steps_portable(key, first, steps);
  finish_block(shape, key, first, count, steps, out);
}
}  // namespace portable

#if defined(__x86_64__) || defined(_M_X64)
// Only this namespace holds AVX2 instructions: what it calls out of line (Boost's ziggurat) is
// compiled for the base instruction set. Four elements to a vector, in 64-bit lanes.
namespace with_avx2 {
namespace {

#define NIG_AVX2 [[gnu::always_inline]] __attribute__((target("avx2"))) inline

// The high 32 bits of each lane in its low 32, where _mm256_mul_epu32 reads: a shuffle, which
// leaves the vector shifts to splitmix64's own.
NIG_AVX2 __m256i high_halves(__m256i a) { return _mm256_shuffle_epi32(a, 0b10110001); }

// The lanes times a constant modulo 2^64, from 32-bit products: AVX2 has no 64-bit multiply,
// and the compiler's stand-in multiplies lane by lane.
NIG_AVX2 __m256i times(__m256i a, std::uint64_t c) {
  const __m256i c_low = _mm256_set1_epi64x(static_cast<std::int64_t>(c & 0xFFFFFFFF));
  const __m256i c_high = _mm256_set1_epi64x(static_cast<std::int64_t>(c >> 32));
  const __m256i cross =
      _mm256_add_epi64(_mm256_mul_epu32(high_halves(a), c_low), _mm256_mul_epu32(a, c_high));
  return _mm256_add_epi64(_mm256_mul_epu32(a, c_low), _mm256_slli_epi64(cross, 32));
}

// splitmix64's output for the states reached by one more step of its Weyl sequence.
NIG_AVX2 __m256i mix(__m256i z) {
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), UINT64_C(0xBF58476D1CE4E5B9));
  z = times(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), UINT64_C(0x94D049BB133111EB));
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// Words to the nearest double, as a scalar conversion rounds them: the high and the low 32
// bits each exact under the exponent of a constant, then one rounding sum.
NIG_AVX2 __m256d to_double(__m256i v) {
  const __m256i high_bits = _mm256_set1_epi64x(0x4530000000000000);  // 2^84
  const __m256i low_bits = _mm256_set1_epi64x(0x4330000000000000);   // 2^52
  const __m256d high =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_blend_epi32(high_bits, high_halves(v), 0b01010101)),
                    _mm256_set1_pd(0x1p84 + 0x1p52));
  const __m256d low = _mm256_castsi256_pd(_mm256_blend_epi32(low_bits, v, 0b01010101));
  return _mm256_add_pd(high, low);
}

struct Steps {
  __m256d value;
  int inside;  // one bit per lane
};

// ziggurat_step on four words. generate_int_float_pair's fraction is the word's top 56 bits,
// less the one Boost clears (bit 11 of the word), over 2^56: the word with its low 8 bits and
// that one cleared, over 2^64, rounds to the same double. Each layer's two edges come by one
// 16-byte load, which on Zen 2 is faster than gathering them.
NIG_AVX2 Steps ziggurat_steps(__m256i word) {
  const double* edge = boost::random::detail::normal_table<double>::table_x;
  const __m256i fraction = _mm256_andnot_si256(_mm256_set1_epi64x(0xFF | 1 << 11), word);
  const __m256d unit = _mm256_mul_pd(to_double(fraction), _mm256_set1_pd(0x1p-64));
  const auto layer = [&](std::uint64_t w) { return edge + ((w >> 1) & 127); };
  const __m128i words01 = _mm256_castsi256_si128(word);
  const __m128i words23 = _mm256_extracti128_si256(word, 1);
  const double* edge0 = layer(static_cast<std::uint64_t>(_mm_cvtsi128_si64(words01)));
  const double* edge1 = layer(static_cast<std::uint64_t>(_mm_extract_epi64(words01, 1)));
  const double* edge2 = layer(static_cast<std::uint64_t>(_mm_cvtsi128_si64(words23)));
  const double* edge3 = layer(static_cast<std::uint64_t>(_mm_extract_epi64(words23, 1)));
  const __m256d edges02 =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(edge0)), _mm_loadu_pd(edge2), 1);
  const __m256d edges13 =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(edge1)), _mm_loadu_pd(edge3), 1);
  const __m256d x = _mm256_mul_pd(unit, _mm256_unpacklo_pd(edges02, edges13));
  const int inside =
      _mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_unpackhi_pd(edges02, edges13), _CMP_LT_OQ));
  // An even word is negative: x * -1 + 0, as normal_distribution adds its mean of 0, is 0 - x
  // (a zero comes out positive). blendv reads the top bit, where the word's bit 0 goes.
  return {_mm256_blendv_pd(_mm256_sub_pd(_mm256_setzero_pd(), x), x,
                           _mm256_castsi256_pd(_mm256_slli_epi64(word, 63))),
          inside};
}

// uniform_53 on four words: the top 53 bits, exact in a double, over 2^53.
NIG_AVX2 __m256d uniforms(__m256i word) {
  return _mm256_mul_pd(to_double(_mm256_andnot_si256(_mm256_set1_epi64x(0x7FF), word)),
                       _mm256_set1_pd(0x1p-64));
}

// first_steps_portable, four elements at a time. The states of consecutive elements differ by
// one constant, 2^20 G. Boost seeds a state of 0 as another (element_stream.hpp): such an
// element, one in 2^64, is left to finish_block, whose streams Boost seeds.
NIG_AVX2 void first_steps(std::uint64_t key, std::uint64_t first, FirstSteps& steps) {
  constexpr std::uint64_t element_step = weyl_increment << element_counter_bits;
  const std::uint64_t state0 = key + first * element_step;
  __m256i state = _mm256_add_epi64(_mm256_set1_epi64x(static_cast<std::int64_t>(state0)),
                                   _mm256_set_epi64x(static_cast<std::int64_t>(3 * element_step),
                                                     static_cast<std::int64_t>(2 * element_step),
                                                     static_cast<std::int64_t>(element_step), 0));
  const __m256i four_elements = _mm256_set1_epi64x(static_cast<std::int64_t>(4 * element_step));
  const __m256i g = _mm256_set1_epi64x(static_cast<std::int64_t>(weyl_increment));
  for (int m = 0; m < draw_block / mask_bits; ++m) {
    std::uint64_t chi_again = 0, mixing_again = 0;
    for (int k = 0; k < mask_bits; k += 4) {
      const int j = m * mask_bits + k;
      const int zero_state = _mm256_movemask_pd(
          _mm256_castsi256_pd(_mm256_cmpeq_epi64(state, _mm256_setzero_si256())));
      const __m256i weyl1 = _mm256_add_epi64(state, g);
      const __m256i weyl2 = _mm256_add_epi64(weyl1, g);
      const Steps chi = ziggurat_steps(mix(weyl1));
      const Steps mixing = ziggurat_steps(mix(_mm256_add_epi64(weyl2, g)));
      _mm256_storeu_pd(steps.nu + j, chi.value);
      _mm256_storeu_pd(steps.u + j, uniforms(mix(weyl2)));
      _mm256_storeu_pd(steps.normal + j, mixing.value);
      chi_again |= std::uint64_t((~chi.inside | zero_state) & 0xF) << k;
      mixing_again |= std::uint64_t(chi.inside & ~mixing.inside & ~zero_state) << k;
      state = _mm256_add_epi64(state, four_elements);
    }
    steps.chi_again[m] = chi_again;
    steps.mixing_again[m] = mixing_again;
  }
}

#undef NIG_AVX2

}  // namespace

__attribute__((target("avx2"))) void draw_block_of(const DrawShape& shape, std::uint64_t key,
                                                   std::uint64_t first, int count, double* out) {
  if (!shape.valid) {
    for (int j = 0; j < count; ++j) out[j] = NAN;
    return;
  }
  FirstSteps steps;
  first_steps(key, first, steps);
  finish_block(shape, key, first, count, steps, out);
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
