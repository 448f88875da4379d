// The vector kernels of the elementary functions against the running C library, bit for
// bit: the special values, windows of arguments around every point where the library's
// code changes branch, ten million pseudo-random arguments and bit patterns per
// function, and float32 arguments. The kernel chosen for each function is checked, and
// so is every other kernel of the same build of the library (the widths give the same
// bits). CTest runs the suite a second time with the library's builds without fused
// multiply-adds (GLIBC_TUNABLES), so both kinds of kernel are held to the library.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/isa.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

namespace morvex {
namespace vector_math_test_local {

using vector_math::Kernel;
using K = UnaryMathKind;

constexpr K kVectorised[] = {K::Exp, K::Log, K::Log1p, K::Expm1, K::Tanh, K::Sinh, K::Cosh, K::Arctanh};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
double high_word(std::uint32_t high) { return from_bits(std::uint64_t{high} << 32); }
double library(K kind, double x) { return scalar::kHostUnaryMath[static_cast<std::size_t>(kind)](x); }

bool fused(Kernel kernel) { return kernel == Kernel::Avx2Fma || kernel == Kernel::Avx512Fma; }

// The kernels that must give the library's bits for `kind`: the chosen one and its
// other widths.
std::vector<Kernel> kernels_to_check(K kind) {
  const Kernel chosen = vector_math::kernel_of(kind);
  if (chosen == Kernel::Scalar) return {};
  std::vector<Kernel> out;
  for (const Kernel k : {Kernel::Avx2, Kernel::Avx2Fma, Kernel::Avx512, Kernel::Avx512Fma}) {
    if (fused(k) == fused(chosen) && vector_math::candidate(kind, k) != nullptr) out.push_back(k);
  }
  return out;
}

// Every kernel to check and `evaluate` itself (in place, too) over `inputs`, against the
// library call; the first few differences are reported.
void expect_library_bits(K kind, const std::vector<double>& inputs, const std::string& what) {
  std::vector<double> expected(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) expected[i] = library(kind, inputs[i]);
  auto compare = [&](const std::vector<double>& got, const std::string& evaluator) {
    int reported = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (bits(got[i]) == bits(expected[i])) continue;
      ++differing;
      if (reported++ < 5) {
        ADD_FAILURE() << kind_name(kind) << " " << what << " on " << evaluator << ": x = " << std::hexfloat << inputs[i]
                      << " gives " << got[i] << ", the library " << expected[i];
      }
    }
    EXPECT_EQ(differing, 0u) << kind_name(kind) << " " << what << " on " << evaluator;
  };
  std::vector<double> got(inputs.size());
  for (const Kernel kernel : kernels_to_check(kind)) {
    vector_math::candidate(kind, kernel)(inputs.data(), got.data(), inputs.size());
    compare(got, std::string(kind_name(kernel)));
  }
  vector_math::evaluate(kind, inputs, got);
  compare(got, "evaluate");
  got = inputs;
  vector_math::evaluate(kind, got, got);
  compare(got, "evaluate in place");
}

// ---- arguments --------------------------------------------------------------------------

std::vector<double> special_values() {
  using L = std::numeric_limits<double>;
  std::vector<double> out;
  for (const double x : {0.0, L::denorm_min(), 3 * L::denorm_min(), 0x1.fffffffffffffp-1023, L::min(), 0x1p-1000,
                         0x1p-100, 0x1p-56, 0x1p-55, 0x1p-30, 0x1p-28, 0x1p-20, 0.25, 0.5, 0.75, 1.0, 2.0, 20.0,
                         22.0, 40.0, 100.0, 500.0, 700.0, 709.0, 710.0, 745.0, 746.0, 1000.0, 0x1p52, 0x1p53,
                         0x1p60, 1e300, L::max(), L::infinity()}) {
    out.push_back(x);
    out.push_back(-x);
  }
  for (const std::uint64_t b : {0x7ff8'0000'0000'0000ull, 0xfff8'0000'0000'0000ull, 0x7ff8'0000'0000'0001ull,
                                0x7fff'ffff'ffff'ffffull, 0xfffc'0000'1234'5678ull, 0x7ff0'0000'0000'0001ull,
                                0xfff4'0000'0000'0000ull, 0x7ff7'ffff'ffff'ffffull}) {
    out.push_back(from_bits(b));
  }
  return out;
}

// `width` arguments on each side of x and of -x, one unit in the last place apart.
void add_window(std::vector<double>& out, double x, int width) {
  for (const double centre : {x, -x}) {
    double below = centre;
    double above = centre;
    out.push_back(centre);
    for (int i = 0; i < width; ++i) {
      below = std::nextafter(below, -std::numeric_limits<double>::infinity());
      above = std::nextafter(above, std::numeric_limits<double>::infinity());
      out.push_back(below);
      out.push_back(above);
    }
  }
}

// The points where the library's code of each function changes branch (its thresholds
// on the high word of |x| and on x, the boundaries of its table subintervals and of its
// reduction steps), each with a window of arguments around it.
std::vector<double> boundary_windows(K kind) {
  constexpr int kWide = 20000;
  constexpr int kNarrow = 40;
  constexpr double kLn2 = 0x1.62e42fefa39efp-1;
  std::vector<double> out;
  auto wide = [&](std::initializer_list<double> points) {
    for (const double p : points) add_window(out, p, kWide);
  };
  switch (kind) {
    case K::Exp:
      wide({0x1p-54, 512.0, 1024.0, 0x1.62e42fefa39efp9, 0x1.6232bdd7abcd2p9, 0x1.74910d52d3051p9});
      for (int k = -10; k <= 10; ++k) add_window(out, (k + 0.5) * kLn2 / 128, kNarrow);
      break;
    case K::Log:
      wide({1.0 - 0x1p-4, 1.0 + 0x1.09p-4, 1.0, 0x1p-1022});
      // The 128 table subintervals of [0x1.6p-1, 0x1.6p0), and a few binades away.
      for (int i = 0; i < 128; ++i) {
        const double z = from_bits(0x3fe6'0000'0000'0000ull + (std::uint64_t{static_cast<unsigned>(i)} << 45));
        for (const double scale : {1.0, 0x1p-600, 0x1p700}) add_window(out, z * scale, kNarrow);
      }
      break;
    case K::Expm1:
      wide({high_word(0x40862E42), high_word(0x4043687A), high_word(0x3c900000), high_word(0x3fd62e43),
            high_word(0x3FF0A2B2), 0x1.62e42fefa39efp9, kLn2 - 0.25});
      // Where k steps, up to beyond 56.
      for (int k = 1; k <= 60; ++k) add_window(out, (k + 0.5) * kLn2, kNarrow);
      break;
    case K::Log1p:
      wide({high_word(0x3FDA827A), high_word(0x3fd2bec4), high_word(0x3e200000), high_word(0x3c900000), 1.0, 0x1p53});
      // 1 + x at powers of two (f = 0), at sqrt(2) times them (the normalisation) and
      // just around them (|f| < 2^-20).
      for (int k = -4; k <= 60; ++k) {
        add_window(out, std::ldexp(1.0, k) - 1.0, kNarrow);
        add_window(out, std::ldexp(0x1.6a09ep0, k) - 1.0, kNarrow);
        add_window(out, std::ldexp(1.0 + 0x1p-21, k) - 1.0, kNarrow);
      }
      break;
    case K::Tanh: wide({22.0, 1.0, 0x1p-55, 0.0}); break;
    case K::Sinh: wide({0x1p-28, 1.0, 22.0, 512.0, high_word(0x40862e42), from_bits(0x408633ce8fb9f87dull)}); break;
    case K::Cosh:
      wide({0x1p-55, high_word(0x3fd62e43), 22.0, 512.0, high_word(0x40862e42), from_bits(0x408633ce8fb9f87dull)});
      break;
    case K::Arctanh: wide({0x1p-28, 0.5, 1.0}); break;
    default: break;
  }
  return out;
}

// A range most arguments of the function come from.
std::uniform_real_distribution<double> working_range(K kind) {
  switch (kind) {
    case K::Exp: return std::uniform_real_distribution<double>(-745.0, 710.0);
    case K::Log: return std::uniform_real_distribution<double>(0.0, 16.0);
    case K::Log1p: return std::uniform_real_distribution<double>(-1.0, 16.0);
    case K::Expm1: return std::uniform_real_distribution<double>(-45.0, 45.0);
    case K::Tanh: return std::uniform_real_distribution<double>(-23.0, 23.0);
    case K::Arctanh: return std::uniform_real_distribution<double>(-1.0, 1.0);
    default: return std::uniform_real_distribution<double>(-30.0, 30.0);
  }
}

// Ten million arguments: the working range, [-3, 3] where the builds differ most, and
// raw bit patterns.
std::vector<double> random_arguments(K kind) {
  std::mt19937_64 generator(0x5eed + static_cast<unsigned>(kind));
  auto range = working_range(kind);
  std::uniform_real_distribution<double> near(-3.0, 3.0);
  std::vector<double> out(10'000'000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    switch (i % 3) {
      case 0: out[i] = range(generator); break;
      case 1: out[i] = near(generator); break;
      default: out[i] = from_bits(generator()); break;
    }
  }
  return out;
}

// ---- tests ------------------------------------------------------------------------------------

// On this machine's kind of system (the C library the kernels know, a processor with
// AVX2) every function has a vector kernel; elsewhere each keeps the library call.
TEST(VectorMath, EveryFunctionGetsAKernelWhereTheLibraryIsKnown) {
  for (const K kind : kVectorised) {
    const Kernel chosen = vector_math::kernel_of(kind);
    if (vector_math::known_library() && simd::supported(simd::Isa::Avx2)) {
      EXPECT_NE(chosen, Kernel::Scalar) << kind_name(kind);
      const Kernel widest_fused = simd::best_isa() == simd::Isa::Avx512 ? Kernel::Avx512Fma : Kernel::Avx2Fma;
      const Kernel widest_plain = simd::best_isa() == simd::Isa::Avx512 ? Kernel::Avx512 : Kernel::Avx2;
      EXPECT_TRUE(chosen == widest_fused || chosen == widest_plain) << kind_name(kind) << ": " << kind_name(chosen);
    } else {
      EXPECT_EQ(chosen, Kernel::Scalar) << kind_name(kind);
    }
    EXPECT_EQ(vector_math::batch_of(kind) == nullptr, chosen == Kernel::Scalar);
  }
  EXPECT_EQ(vector_math::kernel_of(K::Sin), Kernel::Scalar);
  EXPECT_EQ(vector_math::batch_of(K::Erf), nullptr);
}

// Arguments where the library's builds with and without fused multiply-adds differ, with
// both results: whichever the running library gives decides which kernels may serve.
struct Separating {
  K kind;
  double x;
  double with_fma;
  double without_fma;
};
constexpr Separating kSeparating[] = {
    {K::Exp, -0x1.6aca86a4f9bb2p+1, 0x1.e15b368494db1p-5, 0x1.e15b368494db2p-5},
    {K::Log, 0x1.5a92721afb768p+2, 0x1.b06fe9ca574f9p+0, 0x1.b06fe9ca574f8p+0},
    {K::Log1p, 0x1.ffaf77eb3fa2ap-3, 0x1.c8bf0e98d3b04p-3, 0x1.c8bf0e98d3b03p-3},
    {K::Expm1, -0x1.27ef723553a3dp-2, -0x1.0102d13351f29p-2, -0x1.0102d13351f2ap-2},
    {K::Tanh, 0x1.880eb536ac94p+0, 0x1.d244330540317p-1, 0x1.d244330540318p-1},
    {K::Sinh, 0x1.6feae41ce551dp+2, 0x1.39c86e6b656b7p+7, 0x1.39c86e6b656b6p+7},
    {K::Cosh, 0x1.42041412b6a1p+2, 0x1.32568079923d3p+6, 0x1.32568079923d2p+6},
    {K::Arctanh, 0x1.617bc90a491eep-1, 0x1.b28ac3f5aef64p-1, 0x1.b28ac3f5aef65p-1},
};

TEST(VectorMath, ChoosesTheKernelOfTheBuildTheLibraryRuns) {
  for (const Separating& s : kSeparating) {
    const Kernel chosen = vector_math::kernel_of(s.kind);
    if (chosen == Kernel::Scalar) continue;
    const double from_library = library(s.kind, s.x);
    ASSERT_TRUE(bits(from_library) == bits(s.with_fma) || bits(from_library) == bits(s.without_fma))
        << kind_name(s.kind) << " is neither build's: " << std::hexfloat << from_library;
    EXPECT_EQ(fused(chosen), bits(from_library) == bits(s.with_fma)) << kind_name(s.kind);
    // And a kernel of the other build really differs there.
    for (const Kernel other : {Kernel::Avx2, Kernel::Avx2Fma}) {
      if (fused(other) == fused(chosen) || vector_math::candidate(s.kind, other) == nullptr) continue;
      double y = 0.0;
      vector_math::candidate(s.kind, other)(&s.x, &y, 1);
      EXPECT_NE(bits(y), bits(from_library)) << kind_name(s.kind);
    }
  }
}

TEST(VectorMath, SpecialValuesHaveTheLibrarysBits) {
  for (const K kind : kVectorised) expect_library_bits(kind, special_values(), "special values");
}

TEST(VectorMath, WindowsAroundEveryBranchBoundaryHaveTheLibrarysBits) {
  for (const K kind : kVectorised) expect_library_bits(kind, boundary_windows(kind), "boundary windows");
}

TEST(VectorMath, TenMillionRandomArgumentsHaveTheLibrarysBits) {
  for (const K kind : kVectorised) expect_library_bits(kind, random_arguments(kind), "random arguments");
}

// Arrays of every length up to a few vectors, at every offset: whole vectors, the padded
// last vector and rare lanes in any position.
TEST(VectorMath, EveryLengthAndPositionOfRareLanes) {
  const std::vector<double> pattern = {0.5, -1.5, std::numeric_limits<double>::quiet_NaN(), 2.0, 800.0, -0.0, 1e-300,
                                       -3.0, 0.75, -1.0, 1.0, 30.0, 0x1p-1070, 4.0, -0.25, 7.0, 0.1, 0.9, -0.9};
  for (const K kind : kVectorised) {
    for (std::size_t length = 0; length <= 19; ++length) {
      for (std::size_t start = 0; start + length <= pattern.size(); ++start) {
        std::vector<double> in(pattern.begin() + start, pattern.begin() + start + length);
        std::vector<double> out(length, 12345.0);
        vector_math::evaluate(kind, in, out);
        for (std::size_t i = 0; i < length; ++i) {
          EXPECT_EQ(bits(out[i]), bits(library(kind, in[i]))) << kind_name(kind) << " " << in[i];
        }
      }
    }
  }
}

// float32: the float64 function of the widened value, rounded once.
TEST(VectorMath, Float32ArgumentsAreWidenedAndTheResultRoundedOnce) {
  std::mt19937 generator(17);
  std::vector<float> in(400'000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = i % 2 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(generator()))
                       : std::uniform_real_distribution<float>(-20.0f, 20.0f)(generator);
  }
  std::vector<float> out(in.size());
  for (const K kind : kVectorised) {
    vector_math::evaluate(kind, in, out);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const float expected = round_to_f32(library(kind, static_cast<double>(in[i])));
      if (std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(expected)) ++differing;
    }
    EXPECT_EQ(differing, 0u) << kind_name(kind);
  }
}

// The choice is made once; threads asking at the same time see the same kernels.
TEST(VectorMath, ConcurrentCallersSeeOneChoice) {
  std::vector<std::thread> threads;
  std::vector<std::vector<Kernel>> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> values(1000, 0.25);
      for (const K kind : kVectorised) {
        vector_math::evaluate(kind, values, values);
        seen[t].push_back(vector_math::kernel_of(kind));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& kernels : seen) EXPECT_EQ(kernels, seen[0]);
}

}  // namespace vector_math_test_local
}  // namespace morvex
