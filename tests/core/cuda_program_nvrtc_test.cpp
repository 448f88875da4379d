// Whole CUDA programs of random plans through NVRTC, as float32 text and after the float64
// rewrite: every program compiles, and its PTX declares exactly the kernels the launchers
// look up, with the parameter counts of the launch tables, the shared memory of the
// reduction trees and the tiled product, and index tables and partial arrays of the
// expected sizes. A float64 program computes nothing in single precision.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "cuda/backend/real.hpp"
#include "cuda/text/cholesky_ad.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_ptx.hpp"
#include "cuda_text_checks.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {
namespace cuda_program_nvrtc_test_local {

constexpr TensorDType F32 = TensorDType::F32;

// Facts one PTX entry must show. Aggregate initialisation such as {3} sets only the parameter
// count and leaves both shared sizes at zero.
struct EntryFacts {
  std::size_t params = 0;
  // Shared bytes of a float32 program and of its float64 rewrite.
  std::size_t shared32 = 0, shared64 = 0;
};

// Expected kernel entries keyed by PTX entry name, plus module-level arrays keyed by variable
// name.
struct ProgramFacts {
  std::map<std::string, EntryFacts> entries;
  // Module-level arrays: name -> (float32 bytes, float64 bytes).
  std::map<std::string, std::pair<std::size_t, std::size_t>> globals;
};

// What the launchers rely on for every kernel of the program of `nodes`.
ProgramFacts expected_facts(const NodeList& nodes) {
  ProgramFacts facts;
  // Kernels that every program carries whatever its nodes, with their parameter counts and no
  // shared memory.
  for (const auto& [name, params] : std::initializer_list<std::pair<const char*, std::size_t>>{
           {"morvex_transpose_copy", 5}, {"morvex_lu_slogdet", 6}, {"morvex_symmetric_part", 4},
           {"morvex_eigenvector_signs", 3}, {"morvex_column_major_load", 6}, {"morvex_qr_signs", 6},
           {"morvex_qr_r", 8}, {"morvex_qr_q", 8}, {"morvex_svd_signs", 8}}) {
    facts.entries[name] = {params, 0, 0};
  }
  // The optimizer's kernels: the two norm passes reduce in double through 256 shared
  // doubles whatever the element type.
  facts.entries["morvex_global_norm_partials"] = {6, 2048, 2048};
  // The partials pass and the reduce pass reserve the same 2048 bytes in both precisions.
  facts.entries["morvex_global_norm_reduce"] = {5, 2048, 2048};
  facts.entries["morvex_device_sgd"] = {6, 0, 0};
  facts.entries["morvex_device_adam"] = {16, 0, 0};
  // Each node's kernel is named by its id. Nodes that match no case below, such as inputs, add no
  // entry, so the exact entry count in expect_program_matches also proves they get no kernel.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    const std::string name = format("morvex_node_{}", id);
    // Extent of `input` along `axis`, used to decide whether an axis reduction takes the block
    // form.
    const auto in_extent = [&](NodeId input, std::size_t axis) { return nodes[input].shape[axis]; };
    std::visit(Overloaded{
                   [&](const ops::ScalarConstant&) { facts.entries[name] = {2}; },
                   [&]<OneOf<ops::Add, ops::Sub, ops::Mul, ops::Div, ops::Greater, ops::Compare, ops::BinaryMath> R>(
                       const R&) { facts.entries[name] = {4}; },
                   [&](const ops::Where&) { facts.entries[name] = {5}; },
                   [&]<OneOf<ops::Sqrt, ops::SqrtDerivative, ops::Powi, ops::UnaryMath, ops::Broadcast,
                             ops::Cholesky, ops::Triangular, ops::Transpose, ops::CumSum, ops::Slice,
                             ops::PadSlice>
                           R>(const R&) { facts.entries[name] = {3}; },
                   [&]<OneOf<ops::Sum, ops::Mean> R>(const R& o) {
                     // The block-stage thresholds below depend on the input's element count, not
                     // on the output's.
                     const std::size_t n = element_count(nodes[o.input].shape).value();
                     // 1024 bytes is 256 floats and 2048 bytes is 256 doubles.
                     facts.entries[name] = {3, 1024, 2048};
                     // Above 256 elements a second `_blocks` kernel and one partial per
                     // 256-element block appear. For example, 257 elements give blocks = 2, so 8
                     // bytes in float32 and 16 in float64.
                     if (n > 256) {
                       facts.entries[name + "_blocks"] = {2, 2048, 2048};
                       const std::size_t blocks = (n + 255) / 256;
                       facts.globals[name + "_partials"] = {4 * blocks, 8 * blocks};
                     }
                   },
                   [&]<OneOf<ops::SumAxis, ops::MeanAxis> R>(const R& o) {
                     // An extent of 256 or more selects the block form. Its shared size is the
                     // same in both precisions.
                     const bool wide = in_extent(o.input, o.axis) >= 256;
                     facts.entries[name] = {3, wide ? 2052u : 0u, wide ? 2052u : 0u};
                   },
                   [&](const ops::ExtremumAxis& o) {
                     const bool wide = in_extent(o.input, o.axis) >= 256;
                     // Unlike the axis sums, the extremum's shared size doubles with the element
                     // width.
                     facts.entries[name] = {3, wide ? 1024u : 0u, wide ? 2048u : 0u};
                   },
                   [&](const ops::Matmul& o) {
                     const Shape& l = nodes[o.lhs].shape;
                     const Shape& r = nodes[o.rhs].shape;
                     // Tiling needs all three shapes to be matrices with lhs rows, inner extent
                     // and rhs columns each at least 32. A single 31 falls back to the untiled
                     // kernel with no shared memory.
                     const bool tiled = node.shape.size() == 2 && l.size() == 2 && r.size() == 2 && l[0] >= 32 &&
                                        l[1] >= 32 && r[1] >= 32;
                     facts.entries[name] = {6, tiled ? 8192u : 0u, tiled ? 16384u : 0u};
                   },
                   [&](const ops::Concat& o) { facts.entries[name] = {o.inputs.size() + 2}; },
                   [&](const ops::CholeskyAd& o) {
                     // The reverse kinds keep one Jet in shared memory.
                     const bool reverse = o.kind == CholeskyAdKind::Vjp || o.kind == CholeskyAdKind::VjpJvp;
                     // Forward kinds get zero shared bytes. Reverse kinds get one jet of jet_width
                     // elements in the element type.
                     const std::size_t jet = reverse ? cuda::text::cholesky_backend::jet_width(o.kind) : 0;
                     facts.entries[name] = {o.inputs.size() + 2, 4 * jet, 8 * jet};
                   },
                   [&](const ops::Gather& o) {
                     facts.entries[name] = {3};
                     // The index table holds 32-bit unsigned entries, so its size is the same in
                     // both precisions.
                     facts.globals[name + "_indices"] = {4 * o.indices->size(), 4 * o.indices->size()};
                   },
                   [&](const ops::ScatterAdd& o) {
                     facts.entries[name] = {4};
                     // One offset per base row plus one end marker. For example, a 4-row base
                     // gives 5 offsets.
                     const std::size_t rows = node.shape[o.axis] + 1;
                     facts.globals[name + "_offsets"] = {4 * rows, 4 * rows};
                     // One source entry per update row.
                     facts.globals[name + "_sources"] = {4 * o.indices->size(), 4 * o.indices->size()};
                   },
                   [](const auto&) {},
               },
               node.op);
  }
  return facts;
}

// Shared bytes of an entry: the variables in its body, and the block-scope ones NVRTC
// declares at module level under the entry's local-name mangling "_ZZ{length}{entry}E".
std::size_t entry_shared_bytes(const cuda::testing::PtxSummary& ptx, const std::string& entry) {
  // Shared variables declared inside the entry body, plus module-level ones carrying this entry's
  // local-name prefix.
  std::size_t bytes = ptx.shared_bytes(entry);
  const std::string prefix = format("_ZZ{}{}E", entry.size(), entry);
  for (const cuda::testing::PtxVariable& v : ptx.module_shared) bytes += v.name.starts_with(prefix) ? v.bytes : 0;
  return bytes;
}

// Compiles `source` through NVRTC, or skips the test when compilation is unavailable, then checks
// the PTX against `facts`. The measured shared size goes only into the slot of the precision being
// checked, and the other slot stays zero.
void expect_program_matches(const std::string& source, const ProgramFacts& facts, bool float64) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program, source);
  const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
  std::map<std::string, EntryFacts> found;
  for (const cuda::testing::PtxEntry& entry : ptx.entries) {
    const std::size_t shared = entry_shared_bytes(ptx, entry.name);
    found[entry.name] = {entry.params.size(), float64 ? 0 : shared, float64 ? shared : 0};
  }
  // Equal counts together with the containment checks below mean no kernel is missing and no extra
  // kernel exists.
  ASSERT_EQ(found.size(), facts.entries.size()) << source;
  for (const auto& [name, want] : facts.entries) {
    ASSERT_TRUE(found.contains(name)) << name;
    EXPECT_EQ(found[name].params, want.params) << name;
    EXPECT_EQ(float64 ? found[name].shared64 : found[name].shared32, float64 ? want.shared64 : want.shared32)
        << name << (float64 ? " (float64)" : "");
  }
  for (const auto& [name, bytes] : facts.globals) {
    const cuda::testing::PtxVariable* global = ptx.global(name);
    ASSERT_NE(global, nullptr) << name;
    EXPECT_EQ(global->bytes, float64 ? bytes.second : bytes.first) << name;
  }
  if (float64) {
    // After the rewrite, no PTX function may contain single-precision arithmetic.
    EXPECT_EQ(cuda::testing::functions_computing_in_f32(program.ptx), std::set<std::string>{});
  }
}

// Wraps index values into the shared immutable sequence that Gather and ScatterAdd hold.
IndexList indices_of(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

// A plan mixing every kind of node with a kernel, its shapes drawn at the thresholds of
// the templates: 255/256/257 elements and axis extents, 31/32/33 matrix extents.
TensorIr random_graph(std::mt19937_64& rng) {
  TensorIr g;
  // Uniform pick among the listed values, driven by the shared generator so each round is
  // reproducible.
  const auto pick = [&](std::initializer_list<std::size_t> values) {
    return *(values.begin() + static_cast<std::ptrdiff_t>(rng() % values.size()));
  };
  const std::size_t rows = pick({2, 3});
  // The full sum of x has rows·cols ≥ 510 elements and always takes two stages. The sum of b has
  // 255, 256 or 257 elements and crosses the threshold.
  const std::size_t cols = pick({255, 256, 257});
  const NodeId a = g.input_typed("a", {rows, cols}, F32).value();
  const NodeId b = g.input_typed("b", {cols}, F32).value();
  // A column that broadcasts along the rows of x.
  const NodeId c = g.input_typed("c", {rows, 1}, F32).value();
  // Element-wise chain with broadcasting.
  NodeId x = g.add(a, b).value();
  for (int k = 0; k < 4; ++k) {
    // Four steps, each drawing one of seven element-wise forms, so binary, ternary, unary and
    // constant kernels appear in varying mixes.
    switch (rng() % 7) {
      case 0: x = g.mul(x, c).value(); break;
      case 1: x = g.div(x, g.add(b, g.scalar_constant(2.0)).value()).value(); break;
      case 2: x = g.where_select(g.compare(x, c, TensorComparison::Less).value(), x, b).value(); break;
      case 3: x = g.exp(x).value(); break;
      case 4: x = g.powi(x, 3).value(); break;
      case 5: x = g.atan2(x, c).value(); break;
      default: x = g.sqrt_derivative(x, 2).value(); break;
    }
  }
  g.sum(x).value();
  g.mean(b).value();
  // Axis 1 has extent cols, at the block threshold. Axis 0 has extent 2 or 3 and always stays
  // serial.
  g.sum_axis(x, static_cast<std::int64_t>(rng() % 2)).value();
  g.mean_axis(x, 1).value();
  g.extremum_axis(x, static_cast<std::int64_t>(rng() % 2), rng() % 2 ? TensorExtremum::Max : TensorExtremum::Min)
      .value();
  g.cumsum(x, static_cast<std::int64_t>(rng() % 2), rng() % 2 == 0).value();
  g.transpose(x, std::nullopt).value();
  g.slice(x, 1, 3, 100).value();
  // a and x share the shape {rows, cols}, so either axis is valid.
  g.concat(std::vector<NodeId>{a, x, a}, rng() % 2 ? 0 : 1).value();
  // Row indices stay below 2, which is valid for both row counts.
  g.gather(x, indices_of({1, 0, 1, 1}), 0).value();
  const NodeId updates = g.input_typed("u", {5, cols}, F32).value();
  // Five update rows land on rows 0 and 1 of a, which exercises the offsets and sources tables.
  g.scatter_add(a, updates, indices_of({1, 0, 1, 1, 0}), 0).value();
  // Products at the tiling threshold, and batched with broadcast batches.
  const std::size_t m = pick({31, 32, 33});
  const std::size_t inner = pick({31, 32, 33});
  const NodeId lhs = g.input_typed("l", {m, inner}, F32).value();
  const NodeId rhs = g.input_typed("r", {inner, pick({31, 32, 33})}, F32).value();
  g.matmul(lhs, rhs).value();
  const NodeId bl = g.input_typed("bl", {1, 4, 3, 2}, F32).value();
  const NodeId br = g.input_typed("br", {3, 1, 2, 5}, F32).value();
  // Batch shapes {1,4} and {3,1} broadcast to {3,4}. The rank-4 operands never take the tiled
  // form.
  g.matmul(bl, br).value();
  const NodeId square = g.input_typed("s", {2, 3, 3}, F32).value();
  g.cholesky(square).value();
  g.triangular(square, rng() % 2 == 0).value();
  // The kind is drawn among the first four values of the enum.
  const CholeskyAdKind kind = static_cast<CholeskyAdKind>(rng() % 4);
  // Every direction is the same 2×3×3 input, as many as the kind's arity demands.
  std::vector<NodeId> directions(cholesky_ad_arity(kind), square);
  g.cholesky_ad(std::move(directions), kind).value();
  // A constant with no consumer still gets its own two-parameter kernel.
  g.scalar_constant(0.1);
  return g;
}

TEST(CudaProgramNvrtc, RandomPlansCompileInFloat32AndAfterTheFloat64Rewrite) {
  // A fixed seed makes the four drawn plans the same on every run.
  std::mt19937_64 rng(4711);
  for (int round = 0; round < 4; ++round) {
    const TensorIr g = random_graph(rng);
    const TensorExecutionPlan plan = cuda_text_test::plan_of_graph(g);
    const Result<std::string> source = cuda::text::program_source(plan, {});
    ASSERT_TRUE(source.has_value()) << source.error();
    const ProgramFacts facts = expected_facts(g.nodes());
    expect_program_matches(*source, facts, false);
    // Stops when NVRTC is absent or the float32 program already failed, so the float64 pass never
    // runs on a broken program.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
    const Result<std::string> doubled = cuda::backend::Real<double>::program_source(*source);
    ASSERT_TRUE(doubled.has_value()) << doubled.error();
    expect_program_matches(*doubled, facts, true);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace cuda_program_nvrtc_test_local
}  // namespace morvex
