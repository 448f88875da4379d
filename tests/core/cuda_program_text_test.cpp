// The CUDA program of a plan as text: which nodes get kernels and under which names, the
// template forms the launchers and the float64 rewrite rely on byte for byte (constant
// literals, the two endings of a full sum, index tables, concat bounds, batch offsets),
// every refusal, and the float64 rewrite of program texts.
#include "cuda/text/node_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "cuda/backend/real.hpp"
#include "cuda/text/preamble.hpp"
#include "cuda_text_checks.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex::cuda::text {
namespace cuda_program_text_test_local {

using namespace cuda_text_test;

// Every test tensor here is float32 unless the rewrite changes it.
constexpr TensorDType F32 = TensorDType::F32;

// Inputs named x0, x1, … occupy ids 0 to n−1, so the nodes in `rest` refer to them by those ids.
NodeList inputs_then(std::vector<Shape> inputs, std::vector<TensorNode> rest) {
  NodeList nodes;
  for (std::size_t i = 0; i < inputs.size(); ++i) nodes.push_back(typed(ops::Input{format("x{}", i)}, inputs[i], F32));
  for (TensorNode& node : rest) nodes.push_back(std::move(node));
  return nodes;
}

// Kernel text for a single node under the name the program gives it. On error it records a failure
// and returns an empty string, so the checks that follow also fail.
std::string node_text(const NodeList& nodes, NodeId id) {
  const Result<std::string> text = node_kernel_source(nodes, id, format("morvex_node_{}", id));
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Casts to the same type, reshapes and stop-gradients generate no kernels, so the program is the
// preamble alone.
TEST(CudaProgramSource, APlanOfBindingsAndAliasesIsExactlyThePreamble) {
  const NodeList nodes = inputs_then({{2, 3}}, {typed(ops::Cast{0}, {2, 3}, F32), typed(ops::Reshape{1}, {6}, F32),
                                                typed(ops::StopGradient{2}, {6}, F32)});
  const Result<std::string> text = program_source(plan_of(nodes), {});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, preamble());
}

TEST(CudaProgramSource, ThePreambleDefinesItsPiecesInOrder) {
  const std::string& whole = preamble();
  std::size_t last = 0;
  // Each name must occur at or after the previous one, which fixes the preamble's order.
  for (const std::string_view name :
       {"morvex_powi(", "morvex_transpose_copy(", "morvex_lu_slogdet(", "morvex_symmetric_part(",
        "morvex_eigenvector_signs(", "morvex_column_major_load(", "morvex_qr_signs(", "morvex_qr_r(", "morvex_qr_q(",
        "morvex_svd_signs("}) {
    const std::size_t at = whole.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at + 1, last) << name;
    last = at;
  }
  // The only spellings of NaN and minus infinity the float64 rewrite knows.
  EXPECT_TRUE(contains(whole, "__int_as_float(0x7fc00000)"));
  EXPECT_TRUE(contains(whole, "-__int_as_float(0x7f800000)"));
}

TEST(CudaProgramSource, NodesGetKernelsNamedByIdInIdOrder) {
  // The second input, "z", sits at id 3. It must get no kernel, and the kernels for ids 2, 4 and 5
  // must follow in that order.
  const NodeList nodes = inputs_then({{4}, {4}}, {typed(ops::Add{0, 1}, {4}, F32), typed(ops::Input{"z"}, {4}, F32),
                                                  typed(ops::Mul{2, 3}, {4}, F32), typed(ops::Sum{4}, {}, F32)});
  const std::string text = program_source(plan_of(nodes), {}).value();
  ASSERT_TRUE(text.starts_with(preamble()));
  const std::string rest = text.substr(preamble().size());
  const std::size_t add = rest.find("void morvex_node_2(");
  const std::size_t mul = rest.find("void morvex_node_4(");
  const std::size_t sum = rest.find("void morvex_node_5(");
  ASSERT_NE(add, std::string::npos);
  EXPECT_LT(add, mul);
  EXPECT_LT(mul, sum);
  EXPECT_FALSE(contains(rest, "morvex_node_3"));
  EXPECT_TRUE(contains(rest, "out[index] = (lhs[index] + rhs[index]);"));
}

TEST(CudaProgramSource, HostDrivenNodesAreSkippedWithoutTheExtentCheck) {
  // Node 1 has a zero extent. Passing id 1 as host-driven skips both its kernel and its extent
  // check, while node 2 still gets a kernel.
  const NodeList nodes = inputs_then({{3}}, {typed(ops::Sqrt{0}, {0}, F32), typed(ops::Sqrt{0}, {3}, F32)});
  EXPECT_EQ(program_source(plan_of(nodes), {}).error(), "tensor extents must be greater than zero");
  const std::string text = program_source(plan_of(nodes), {1}).value();
  EXPECT_FALSE(contains(text, "morvex_node_1("));
  EXPECT_TRUE(contains(text, "morvex_node_2("));
}

TEST(CudaProgramSource, RefusalsNameTheirCase) {
  struct Case {
    const char* what;
    NodeList nodes;
    std::string message;
  };
  // Both infinity and NaN constants must be refused with the same message.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"zero extent of an input", inputs_then({{2, 0}}, {}), "tensor extents must be greater than zero"},
      {"infinite constant", {typed(ops::ScalarConstant{inf}, {}, F32)},
       "CUDA device program does not support non-finite constants"},
      {"NaN constant", {typed(ops::ScalarConstant{std::nan("")}, {}, F32)},
       "CUDA device program does not support non-finite constants"},
      {"axis sum of the wrong shape", inputs_then({{2, 3}}, {typed(ops::SumAxis{0, 1}, {3}, F32)}),
       "CUDA axis reduction node 1 has shape [3], expected [2]"},
      {"axis beyond the rank", inputs_then({{2, 3}}, {typed(ops::MeanAxis{0, 2}, {2}, F32)}),
       "CUDA axis reduction node 1 has an invalid axis"},
      {"repeated transpose axis", inputs_then({{2, 2}}, {typed(ops::Transpose{0, {0, 0}}, {2, 2}, F32)}),
       "CUDA transpose node 1 has invalid axes [0, 0]"},
      {"three axes on a matrix", inputs_then({{2, 3}}, {typed(ops::Transpose{0, {0, 1, 2}}, {2, 3}, F32)}),
       "CUDA transpose node 1 has incompatible rank"},
      {"transpose of the wrong shape", inputs_then({{2, 3}}, {typed(ops::Transpose{0, {1, 0}}, {2, 3}, F32)}),
       "CUDA transpose node 1 has shape [2, 3], expected axes [1, 0] of [2, 3]"},
      {"cumsum axis", inputs_then({{4}}, {typed(ops::CumSum{0, 1, false}, {4}, F32)}),
       "CUDA cumsum node 1 has an invalid shape or axis"},
      {"unary changing the count", inputs_then({{4}}, {typed(ops::Sqrt{0}, {2}, F32)}),
       "CUDA unary node 1 changes element count without reshape"},
      {"matmul of a vector", inputs_then({{3}, {3, 2, 2}}, {typed(ops::Matmul{0, 1}, {3, 2, 2}, F32)}),
       "CUDA matmul lhs input must have rank at least two"},
      {"matmul batch too long", inputs_then({{2, 2}, {5, 2, 2}}, {typed(ops::Matmul{0, 1}, {2, 2}, F32)}),
       "CUDA matmul rhs batch rank exceeds output batch rank"},
      {"gather index beyond u32", inputs_then({{3}}, {typed(ops::Gather{0, std::make_shared<const IndexSequence>(
                                                                                std::vector<std::size_t>{1, 4294967296ULL}),
                                                                            0},
                                                                 {2}, F32)}),
       "CUDA index table entry 4294967296 exceeds u32"},
  };
  // Each case must fail with its exact message, and the `what` label names the case on failure.
  for (const Case& c : cases) {
    const Result<std::string> text = program_source(plan_of(c.nodes), {});
    ASSERT_FALSE(text.has_value()) << c.what;
    EXPECT_EQ(text.error(), c.message) << c.what;
  }
}

TEST(CudaProgramSource, AConstantKernelWritesTheLiteralOfItsValue) {
  const struct {
    double value;
    const char* literal;
  } cases[] = {{0.5, "0.5f"}, {-0.0, "-0.0f"}, {0.1, "((float)0.1)"}, {1e-7, "((float)1e-7)"}};
  for (const auto& c : cases) {
    const std::string text = node_text({typed(ops::ScalarConstant{c.value}, {3}, F32)}, 0);
    // The whole kernel is compared byte for byte: one thread per element, guarded by index <
    // count.
    EXPECT_EQ(text, format("extern \"C\" __global__ void morvex_node_0(float* out, unsigned long long count) {\n"
                           "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
                           "    if (index < count) out[index] = {};\n}\n",
                           c.literal));
  }
}

TEST(CudaProgramSource, FullSumsEndInOneKernelUpTo256ElementsAndInTwoAbove) {
  const std::string small = node_text(inputs_then({{256}}, {typed(ops::Sum{0}, {}, F32)}), 1);
  // 256 elements still fit one block, so the kernel writes the result directly and has no partials
  // array.
  EXPECT_TRUE(contains(small, "    if (thread == 0U) out[0] = 0.0f + partial[0];\n"));
  EXPECT_FALSE(contains(small, "_partials"));
  const std::string mean = node_text(inputs_then({{255}}, {typed(ops::Mean{0}, {}, F32)}), 1);
  EXPECT_TRUE(contains(mean, "out[0] = 0.0f + partial[0] / (float)count;"));

  const std::string large = node_text(inputs_then({{3, 343}}, {typed(ops::Mean{0}, {}, F32)}), 1);
  // 1029 elements: five blocks, each partial divided by the count in the first stage.
  EXPECT_TRUE(large.starts_with("__device__ float morvex_node_1_partials[5];\n"));
  EXPECT_TRUE(contains(large, "    if (thread == 0U) morvex_node_1_partials[blockIdx.x] = partial[0] / (float)count;\n"));
  EXPECT_TRUE(contains(large, "void morvex_node_1_blocks(float* out, unsigned long long count) {"));
  // The second stage accumulates the 5 partials in double, with a stride of 256 threads.
  EXPECT_TRUE(contains(large, "k < 5ULL; k += 256ULL) value += (double)morvex_node_1_partials[base + k];"));
  EXPECT_TRUE(contains(large, "out[index] = (float)partial[0];"));
  const std::string at257 = node_text(inputs_then({{257}}, {typed(ops::Sum{0}, {}, F32)}), 1);
  // 257 elements need ⌈257/256⌉ = 2 partials.
  EXPECT_TRUE(at257.starts_with("__device__ float morvex_node_1_partials[2];\n"));
}

TEST(CudaProgramSource, AxisReductionsSwitchToBlocksAtExtent256) {
  const std::string serial = node_text(inputs_then({{3, 255}}, {typed(ops::MeanAxis{0, 1}, {3}, F32)}), 1);
  // Axis 1 of 3×255 stays serial. Output row r starts at r·255, and the mean divides by the baked
  // extent 255.
  EXPECT_TRUE(contains(serial, "unsigned long long base = ((index / 1ULL) % 3ULL) * 255ULL; float value = 0.0f;"));
  EXPECT_TRUE(contains(serial, "value += input[base + k * 1ULL];"));
  EXPECT_TRUE(contains(serial, "out[index] = value / 255.0f;"));
  const std::string wide = node_text(inputs_then({{256, 3}}, {typed(ops::SumAxis{0, 0}, {3}, F32)}), 1);
  // Axis 0 of 256×3 uses the block form. Output column c starts at c·1, and the lanes step through
  // the rows.
  EXPECT_TRUE(contains(wide, "unsigned long long base = ((index / 1ULL) % 3ULL) * 1ULL;"));
  // The overflow guard compares each lane with the float maximum divided by the extent.
  EXPECT_TRUE(contains(wide, "fabsf(lane) > 3.4028234663852886e38f / (float)256ULL) atomicExch(&extreme, 1U);"));
  EXPECT_TRUE(contains(wide, "out[index] = (float)(partial[0]);"));
  const std::string extremum =
      node_text(inputs_then({{2, 3, 4}}, {typed(ops::ExtremumAxis{0, 1, TensorExtremum::Min}, {2, 4}, F32)}), 1);
  // For axis 1 of 2×3×4, the outer coordinate steps 12 = 3·4 elements and the inner coordinate
  // steps 1.
  EXPECT_TRUE(contains(extremum, "((index / 4ULL) % 2ULL) * 12ULL + ((index / 1ULL) % 4ULL) * 1ULL"));
}

TEST(CudaProgramSource, ExtremumFoldsLetNaNWinAndOrderSignedZeros) {
  // A NaN lane always replaces the running value. For equal values, max moves from −0 to +0 and
  // min moves from +0 to −0.
  EXPECT_EQ(extremum_fold(TensorExtremum::Max, "v", "l"),
            "v = (isnan(l) || l > v || (l == v && signbit(v) && !signbit(l))) ? l : v;");
  EXPECT_EQ(extremum_fold(TensorExtremum::Min, "v", "l"),
            "v = (isnan(l) || l < v || (l == v && !signbit(v) && signbit(l))) ? l : v;");
}

TEST(CudaProgramSource, MatmulIsTiledFrom32AndBatchedBelowWithBroadcastBatches) {
  // 32×32 by 32×32 is the smallest tiled product.
  const std::string tiled = node_text(inputs_then({{32, 32}, {32, 32}}, {typed(ops::Matmul{0, 1}, {32, 32}, F32)}), 2);
  EXPECT_TRUE(contains(tiled, "__shared__ float lhs_tile[32][32];"));
  EXPECT_TRUE(contains(tiled, "void morvex_node_2(const float* lhs"));
  EXPECT_FALSE(contains(tiled, "MORVEX_MATMUL_FUNCTION"));
  const std::string naive = node_text(inputs_then({{31, 32}, {32, 32}}, {typed(ops::Matmul{0, 1}, {31, 32}, F32)}), 2);
  EXPECT_FALSE(contains(naive, "lhs_tile"));
  // With 31 rows the product is untiled, and the guard bound is 31·32 = 992 output elements.
  EXPECT_TRUE(contains(naive, "if (index >= 992ULL) return;"));

  const Shape out{3, 4, 2, 2};
  // Batch coordinates are peeled from the last batch axis. The lhs batch {1,4} adds only
  // coordinate 1, because its extent-1 axis broadcasts.
  EXPECT_EQ(matmul_batch_offset_source("lhs", out, 2, Shape{1, 4, 2, 2}).value(),
            "unsigned long long lhs_remaining = batch_index; unsigned long long lhs_batch = 0ULL; "
            "unsigned long long lhs_coordinate_1 = lhs_remaining % 4ULL; lhs_remaining /= 4ULL; "
            "lhs_batch += lhs_coordinate_1 * 1ULL; "
            "unsigned long long lhs_coordinate_0 = lhs_remaining % 3ULL; lhs_remaining /= 3ULL;");
  // The rhs batch {3,1} adds only coordinate 0 and skips the broadcast axis 1.
  EXPECT_EQ(matmul_batch_offset_source("rhs", out, 2, Shape{3, 1, 2, 2}).value(),
            "unsigned long long rhs_remaining = batch_index; unsigned long long rhs_batch = 0ULL; "
            "unsigned long long rhs_coordinate_1 = rhs_remaining % 4ULL; rhs_remaining /= 4ULL; "
            "unsigned long long rhs_coordinate_0 = rhs_remaining % 3ULL; rhs_remaining /= 3ULL; "
            "rhs_batch += rhs_coordinate_0 * 1ULL;");
}

TEST(CudaProgramSource, LayoutKernelsBakeTheirBoundsAndTables) {
  const std::string concat =
      node_text(inputs_then({{2, 2}, {3, 2}, {1, 2}}, {typed(ops::Concat{{0, 1, 2}, 0}, {6, 2}, F32)}), 3);
  EXPECT_TRUE(contains(concat, "(const float* input_0, const float* input_1, const float* input_2, float* out, "
                               "unsigned long long count)"));
  // The concat bounds are the running row totals 2, 2+3 = 5 and 5+1 = 6. Input 1 is read at
  // coordinate − 2 within its own 3 rows.
  EXPECT_TRUE(contains(concat, "    if (coordinate < 2ULL) out[index] = input_0["));
  EXPECT_TRUE(contains(concat, "    else if (coordinate < 5ULL) out[index] = input_1[(outer_index * 3ULL + "
                               "(coordinate - 2ULL)) * 2ULL + inner_index];"));
  EXPECT_TRUE(contains(concat, "    else if (coordinate < 6ULL) out[index] = input_2["));

  const auto list = [](std::vector<std::size_t> v) { return std::make_shared<const IndexSequence>(v); };
  const std::string gather = node_text(inputs_then({{4, 2}}, {typed(ops::Gather{0, list({3, 0, 3}), 0}, {3, 2}, F32)}), 1);
  // The row indices are baked as a device table, and the gather reads base row indices[position]
  // of a 4-row input.
  EXPECT_TRUE(gather.starts_with("__device__ const unsigned int morvex_node_1_indices[3] = {3,0,3};\n"));
  EXPECT_TRUE(contains(gather, "out[index] = input[(outer * 4ULL + morvex_node_1_indices[position]) * 2ULL + lane];"));

  // Update rows 0..4 aimed at rows 2, 0, 2, 3, 0 of a 4-row base.
  const std::string scatter = node_text(
      inputs_then({{4, 2}, {5, 2}}, {typed(ops::ScatterAdd{0, 1, list({2, 0, 2, 3, 0}), 0}, {4, 2}, F32)}), 2);
  // Updates are grouped by target row. Row 0 takes updates 1 and 4, row 1 none, row 2 takes 0 and
  // 2, and row 3 takes 3. The offsets are the running counts 0, 2, 2, 4, 5.
  EXPECT_TRUE(scatter.starts_with("__device__ const unsigned int morvex_node_2_offsets[5] = {0,2,2,4,5};\n"
                                  "__device__ const unsigned int morvex_node_2_sources[5] = {1,4,0,2,3};\n"));
  // Each output row sums only its own listed sources, so no atomics appear.
  EXPECT_FALSE(contains(scatter, "atomic"));

  const std::string reverse = node_text(inputs_then({{3, 4}}, {typed(ops::CumSum{0, 1, true}, {3, 4}, F32)}), 1);
  // A reverse scan along axis 1 of 3×4 starts at the last column (offset 3) and steps back one
  // element.
  EXPECT_TRUE(contains(reverse, "long long position = (long long)((line / 1ULL) * 4ULL * 1ULL + line % 1ULL + 3ULL * 1ULL);"));
  EXPECT_TRUE(contains(reverse, "position += -1LL;"));
  const std::string forward = node_text(inputs_then({{3, 4}}, {typed(ops::CumSum{0, 0, false}, {3, 4}, F32)}), 1);
  // A forward scan along axis 0 starts at row 0 and steps one row, 4 elements.
  EXPECT_TRUE(contains(forward, "line % 4ULL + 0ULL);"));
  EXPECT_TRUE(contains(forward, "position += 4LL;"));

  EXPECT_EQ(index_table(std::vector<std::size_t>{}).value(), "");
  // An empty table gives an empty string. The largest u32 value is accepted as is.
  EXPECT_EQ(index_table(std::vector<std::size_t>{0, 4294967295ULL, 7}).value(), "0,4294967295,7");
}

TEST(CudaProgramSource, ScanLoopsAreRefusedForNow) {
  // A region node over a 3-element input, with empty fields apart from its kind.
  const auto region = [](RegionKind kind) {
    return inputs_then({{3}}, {typed(ops::Region{Boxed<RegionNode>(RegionNode{std::move(kind), {}, {}})}, {3}, F32)});
  };
  // Conditionals run their branch plans and while loops are always host-driven: no kernel.
  for (NodeList nodes : {region(region::Cond{.predicate = 0}), region(region::While{.carry = 0})}) {
    EXPECT_EQ(program_source(plan_of(nodes), {}).value(), preamble());
  }
  // A host-driven loop is not asked for a kernel.
  EXPECT_EQ(program_source(plan_of(region(region::Scan{.carry = 0})), {1}).value(), preamble());
}

// ---- float64 rewrite ----

TEST(CudaFloat64Source, RewritesTheExampleTable) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"expf(x) * 0.5f", "exp(x) * 0.5"},
      {"float v = __int_as_float(0x7f800000);", "double v = __longlong_as_double(0x7ff0000000000000LL);"},
      {"__fmaf_rn(a, b, c)", "__fma_rn(a, b, c)"},
      {"1.5e-3f and .5f", "1.5e-3 and .5"},
      {"0x7fffffff, 0X1F and 2ULL", "0x7fffffff, 0X1F and 2ULL"},
      {"__fadd_rn(a, b)", "__dadd_rn(a, b)"},
      {"__fadd_rx, sqrtf_2, floatx, make_float", "__fadd_rx, sqrtf_2, floatx, make_float"},
      {"// expf of float in a comment", "// expf of float in a comment"},
      {"sqrtf fmaf normcdfinvf __expf __log10f", "sqrt fma normcdfinv exp log10"},
      {"x = -__int_as_float(0x7fc00000); /* 3.4028234663852886e38f */ \"float\"",
       "x = -__longlong_as_double(0x7ff8000000000000LL); /* 1.7976931348623157e308 */ \"float\""},
      {"'f' \"expf\\\" float\" 2.0F", "'f' \"expf\\\" float\" 2.0"},
      {"int a = 3; unsigned long long b;", "int a = 3; unsigned long long b;"},
  };
  // The cases show that f and F suffixes are dropped, single-precision functions become their
  // double names, and hex and ULL literals stay. Whole identifiers such as __fadd_rx or floatx,
  // `//` comments and string and char literals are left unchanged.
  for (const auto& c : cases) {
    const Result<std::string> out = backend::float64_source(c.input);
    ASSERT_TRUE(out.has_value()) << c.input << ": " << out.error();
    EXPECT_EQ(*out, c.output) << c.input;
  }
}

TEST(CudaFloat64Source, RefusesSinglePrecisionIdentifiersWithoutADoubleForm) {
  // Each identifier without a double form fails with a message naming it. A bare __int_as_float
  // call is refused, while the preamble's two fixed NaN and infinity spellings are rewritten.
  for (const std::string_view id : {"FLT_MAX", "__saturatef", "__float2int_rn", "float2", "float4", "make_float4",
                                    "__int_as_float", "__uint2float_rn", "CUDART_NAN_F"}) {
    const Result<std::string> out = backend::float64_source(format("x = {}(y);", id));
    ASSERT_FALSE(out.has_value()) << id;
    EXPECT_EQ(out.error(), format("CUDA float64 lowering cannot rewrite the single-precision identifier \"{}\" of a "
                                  "generated kernel",
                                  id));
  }
}

TEST(CudaFloat64Source, EveryGeneratedTemplateRewrites) {
  // 300·2 = 600 elements give a two-stage full sum. Extent 300 gives the block axis sum and the
  // block extremum, and a Cholesky kernel is added.
  const NodeList nodes = inputs_then(
      {{300, 2}, {2, 2}},
      {typed(ops::Sum{0}, {}, F32), typed(ops::SumAxis{0, 0}, {2}, F32),
       typed(ops::ExtremumAxis{0, 0, TensorExtremum::Max}, {2}, F32), typed(ops::Cholesky{1}, {2, 2}, F32)});
  const std::string text = program_source(plan_of(nodes), {}).value();
  const Result<std::string> rewritten = backend::Real<double>::program_source(text);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  // No "float" text may survive anywhere in the rewritten program.
  EXPECT_FALSE(contains(*rewritten, "float"));
  // The float overflow guard becomes the double maximum over the same extent, 300.
  EXPECT_TRUE(contains(*rewritten, "1.7976931348623157e308 / (double)300ULL"));
  // The float32 form of the rewrite returns the text unchanged.
  EXPECT_EQ(backend::Real<float>::program_source(text).value(), text);
}

// ---- host values ----

TEST(CudaRealHostValues, Float32StorageIsBorrowedUnlessItHoldsASignallingNaN) {
  // A signalling NaN pattern with the sign bit set.
  const float signalling = std::bit_cast<float>(0xff800001u);
  const HostTensorStorage plain = HostTensorStorage::of(std::vector<float>{1.5f, -0.0f});
  // Float storage without signalling NaNs is lent as is: not owned, and pointing at the same data.
  const MaybeOwned<float> borrowed = backend::Real<float>::host_values(plain);
  EXPECT_FALSE(borrowed.is_owned());
  EXPECT_EQ(borrowed.data(), plain.f32()->data());

  const HostTensorStorage with_nan = HostTensorStorage::of(std::vector<float>{1.5f, signalling});
  // A signalling NaN forces an owned copy with that value made quiet.
  const MaybeOwned<float> copied = backend::Real<float>::host_values(with_nan);
  ASSERT_TRUE(copied.is_owned());
  EXPECT_EQ(copied[0], 1.5f);
  // Quiet bit set; sign and the other mantissa bits kept.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(copied[1]), 0xffc00001u);

  const HostTensorStorage doubles = HostTensorStorage::of(std::vector<double>{0.1});
  // Double storage is lent to Real<double> as is, and narrowed for Real<float>.
  EXPECT_FALSE(backend::Real<double>::host_values(doubles).is_owned());
  EXPECT_EQ(backend::Real<float>::host_values(doubles)[0], 0.1f);
  // Widening float storage needs an owned copy, which keeps −0.0 negative.
  const MaybeOwned<double> widened = backend::Real<double>::host_values(plain);
  EXPECT_TRUE(widened.is_owned());
  EXPECT_EQ(widened[0], 1.5);
  EXPECT_TRUE(std::signbit(widened[1]));
}

TEST(CudaRealHostValues, ReadbackToBoolIsNonZeroWithNaNTrue) {
  const HostTensorStorage bools = backend::Real<float>::host_storage(
      {0.0f, -0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}, TensorDType::Bool);
  ASSERT_EQ(bools.dtype(), TensorDType::Bool);
  // Any nonzero value reads as true, NaN included, while both zeros read as false.
  EXPECT_EQ(*bools.bools(), (std::vector<std::uint8_t>{0, 0, 1, 1}));
  // Double values read back as F32 are narrowed.
  const HostTensorStorage halves = backend::Real<double>::host_storage({0.1}, TensorDType::F32);
  EXPECT_EQ((*halves.f32())[0], 0.1f);
}

}  // namespace cuda_program_text_test_local
}  // namespace morvex::cuda::text
