// The text of the Cholesky derivative kernels: one helper namespace per kernel with the
// Jet of its kind, the extent baked in, the same text for the same arguments; every kind
// through NVRTC as float32 text and after the float64 rewrite, with the parameters the
// interpreter pushes, the jet arithmetic as explicitly rounded instructions and nothing
// computed in single precision in the float64 program; the kernel in a
// plan's program under its node's name.
#include "cuda/text/cholesky_ad.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cuda/backend/real.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda_ptx.hpp"
#include "cuda_text_checks.hpp"
#include "support/format.hpp"

namespace morvex::cuda::text::cholesky_backend {
namespace cuda_cholesky_ad_text_test_local {

using cuda_text_test::plan_of;
using cuda_text_test::typed;

constexpr CholeskyAdKind kKinds[] = {CholeskyAdKind::Jvp, CholeskyAdKind::Vjp, CholeskyAdKind::Mixed,
                                     CholeskyAdKind::VjpJvp};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CholeskyAdSource, EachKindHasItsJetAndScratch) {
  struct Case {
    CholeskyAdKind kind;
    const char* jet;
    std::size_t components, scratch;
    const char* parameters;
  };
  const Case cases[] = {
      {CholeskyAdKind::Jvp, "struct Jet { float v,d; };", 2, 2,
       "const float* input,const float* other,float* out"},
      {CholeskyAdKind::Vjp, "struct Jet { float v; };", 1, 2,
       "const float* input,const float* other,float* out"},
      {CholeskyAdKind::Mixed, "struct Jet { float v,d,e,h; };", 4, 4,
       "const float* input,const float* other,const float* third,const float* fourth,float* out"},
      {CholeskyAdKind::VjpJvp, "struct Jet { float v,d; };", 2, 6,
       "const float* input,const float* other,const float* third,const float* fourth,float* out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    const std::string text = ad_source("morvex_node_7", 5, c.kind);
    EXPECT_TRUE(text.starts_with("namespace morvex_node_7_helpers {\n" + std::string(c.jet) + "\n"));
    EXPECT_TRUE(contains(
        text, format("static_assert(sizeof(Jet) == {}U * sizeof(float), \"Jet layout\");\n", c.components)));
    EXPECT_TRUE(contains(
        text, format("extern \"C\" __global__ void morvex_node_7({},float* scratch) {\n", c.parameters)));
    EXPECT_TRUE(contains(text, "    using namespace morvex_node_7_helpers;\n"));
    EXPECT_TRUE(contains(text, "    const unsigned long long n = 5ULL;\n"));
    EXPECT_EQ(jet_width(c.kind), c.components);
    EXPECT_EQ(scratch_per_element(c.kind), c.scratch);
    // Only the reverse kinds sweep back, through one block-shared Jet.
    const bool reverse = c.kind == CholeskyAdKind::Vjp || c.kind == CholeskyAdKind::VjpJvp;
    EXPECT_EQ(contains(text, "__shared__ Jet shared_reduced;"), reverse);
    // The diagonal's contribution to its own row is two rounded additions, not one of a
    // doubled product.
    EXPECT_EQ(
        occurrences(text,
                    "cotangents[j * n + k] = add(cotangents[j * n + k], mul(product, values[j * n + k]));"),
        reverse ? 2u : 0u);
    // Same arguments, same text; another kernel name, another namespace.
    EXPECT_EQ(ad_source("morvex_node_7", 5, c.kind), text);
    EXPECT_FALSE(contains(ad_source("morvex_node_8", 5, c.kind), "morvex_node_7"));
  }
}

// Every floating operation of the helpers goes through a round-to-nearest intrinsic.
TEST(CholeskyAdSource, JetArithmeticRoundsOnceAndNamesOnlyItsComponents) {
  const std::string mixed = ad_source("k", 2, CholeskyAdKind::Mixed);
  EXPECT_TRUE(contains(mixed, "__device__ float addf(float a, float b) { return __fadd_rn(a, b); }\n"));
  EXPECT_TRUE(contains(mixed, "__device__ float divf(float a, float b) { return __fdiv_rn(a, b); }\n"));
  EXPECT_TRUE(contains(
      mixed,
      "    c.h = addf(addf(mulf(a.h, b.v), mulf(a.d, b.e)), addf(mulf(a.e, b.d), mulf(a.v, b.h)));\n"));
  EXPECT_TRUE(contains(
      mixed,
      "    c.h = divf(subf(subf(subf(a.h, mulf(c.d, b.e)), mulf(c.e, b.d)), mulf(c.v, b.h)), b.v);\n"));
  const std::string vjp = ad_source("k", 2, CholeskyAdKind::Vjp);
  for (const char* absent : {".d", ".e", ".h"}) EXPECT_FALSE(contains(vjp, absent)) << absent;
  const std::string jvp = ad_source("k", 2, CholeskyAdKind::Jvp);
  for (const char* absent : {".e", ".h", "third", "fourth"}) EXPECT_FALSE(contains(jvp, absent)) << absent;
}

// Every kind through NVRTC, float32 and its float64 rewrite, for n = 1 and n = 33.
TEST(CholeskyAdSource, EveryKindCompilesInBothPrecisions) {
  for (const CholeskyAdKind kind : kKinds) {
    for (const std::size_t n : {1, 33}) {
      SCOPED_TRACE(format("{}, n = {}", kind_name(kind), n));
      const std::string text = ad_source("morvex_node_3", n, kind);
      const Result<std::string> doubled = backend::Real<double>::program_source(text);
      ASSERT_TRUE(doubled.has_value()) << doubled.error();
      for (const bool float64 : {false, true}) {
        MORVEX_COMPILE_CUDA_OR_SKIP(program, float64 ? *doubled : text);
        const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
        ASSERT_EQ(ptx.entries.size(), 1u);
        EXPECT_EQ(ptx.entries[0].name, "morvex_node_3");
        EXPECT_EQ(ptx.entries[0].params.size(), cholesky_ad_arity(kind) + 2);
        // The rounding intrinsics survive as explicitly rounded instructions, which the
        // assembler never fuses.
        EXPECT_TRUE(contains(program.ptx, float64 ? "mul.rn.f64" : "mul.rn.f32"));
        if (float64) {
          EXPECT_EQ(cuda::testing::functions_computing_in_f32(program.ptx), std::set<std::string>{});
        }
        if (const auto report = cuda::testing::run_ptxas(program.ptx)) {
          ASSERT_TRUE(report->has_value()) << report->error();
        }
      }
    }
  }
}

// In a plan's program the kernel carries the node's name and its last extent.
TEST(CholeskyAdSource, APlanProgramWritesOneKernelPerNode) {
  const NodeList nodes = {typed(ops::Input{"a"}, {2, 4, 4}, TensorDType::F32),
                          typed(ops::Input{"t"}, {2, 4, 4}, TensorDType::F32),
                          typed(ops::CholeskyAd{{0, 1}, CholeskyAdKind::Vjp}, {2, 4, 4}, TensorDType::F32)};
  const Result<std::string> text = program_source(plan_of(nodes), {});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, preamble() + ad_source("morvex_node_2", 4, CholeskyAdKind::Vjp));
}

}  // namespace cuda_cholesky_ad_text_test_local
}  // namespace morvex::cuda::text::cholesky_backend
