/*
 * Binds one plan node's operand buffers as kernel arguments, picks its launch shape and queues its
 * generated kernel, or hands a Matmul to cuBLAS when a handle is present. `kernel_operands` maps
 * each operation to the ids its kernel reads, and it also decides whether the operation has a
 * kernel at all. `node_arguments` appends those buffers, the output and one trailing size.
 * `launch_shape` picks one of the launch_config.hpp shapes from the operation and its sizes.
 * `launch_node` runs these steps in order: the refusal, the library product, the reduced count,
 * the arguments, the shape, the grid check and then the launch.
 */
#include "cuda/backend/node_launch.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <variant>
#include <vector>

#include "cuda/backend/blas_products.hpp"
#include "cuda/backend/launch_config.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// The operand ids a node kernel reads, in its parameter order: up to three of the node's
// own fields, or a Concat's list.
class KernelOperands {
 public:
  // The fixed form stores its ids inline, and `count_` records how many entries of `fixed_` are in
  // use.
  KernelOperands(std::initializer_list<NodeId> ids) : count_(ids.size()) {
    std::ranges::copy(ids, fixed_.begin());
  }
  // The list form keeps only a pointer to the Concat's vector, so that vector must outlive this
  // object. The operation referenced by the launch provides that.
  explicit KernelOperands(const std::vector<NodeId>& list) : list_(&list) {}

  // The list wins when set; otherwise only the first `count_` entries of `fixed_` are used, for
  // example two for an Add and three for a Where.
  std::span<const NodeId> ids() const {
    return list_ != nullptr ? std::span<const NodeId>(*list_) : std::span<const NodeId>(fixed_).first(count_);
  }

 private:
  std::array<NodeId, 3> fixed_{};
  std::size_t count_ = 0;
  const std::vector<NodeId>* list_ = nullptr;
};

// Nothing for an operation that has no kernel of its own.
std::optional<KernelOperands> kernel_operands(const TensorOp& op) {
  using Operands = std::optional<KernelOperands>;
  // `std::visit` needs a callable for every alternative, so a new operation must join one of these
  // groups or the code will not compile. An empty operand list, as for ScalarConstant, is still a
  // kernel: one that reads only its output and count.
  return std::visit(
      Overloaded{
          [](const ops::ScalarConstant&) -> Operands { return KernelOperands{}; },
          []<OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Compare, ops::BinaryMath,
                   ops::Matmul>
                 O>(const O& o) -> Operands {
            // lhs before rhs, matching the kernel's parameter order.
            return KernelOperands{o.lhs, o.rhs};
          },
          [](const ops::Where& o) -> Operands {
            return KernelOperands{o.condition, o.on_true, o.on_false};
          },
          []<OneOf<ops::Sum, ops::Mean, ops::SumAxis, ops::ExtremumAxis, ops::MeanAxis, ops::Cholesky,
                   ops::Triangular, ops::Sqrt, ops::SqrtDerivative, ops::Powi, ops::UnaryMath, ops::CumSum,
                   ops::Transpose, ops::Slice, ops::PadSlice, ops::Gather, ops::Broadcast>
                 O>(const O& o) -> Operands { return KernelOperands{o.input}; },
          [](const ops::Concat& o) -> Operands { return KernelOperands(o.inputs); },
          [](const ops::ScatterAdd& o) -> Operands {
            return KernelOperands{o.base, o.updates};
          },
          // Bound, uploaded or copied by the interpreter, run by other parts of it, or
          // handed to the solver library.
          []<OneOf<ops::Input, ops::Constant, ops::Cast, ops::Region, ops::Solve, ops::CholeskyAd,
                   ops::Linalg, ops::Reshape, ops::StopGradient, ops::Custom>
                 O>(const O&) -> Operands { return std::nullopt; },
      },
      op);
}

// Only the whole-tensor Sum and Mean count as full reductions; the per-axis forms go through
// `reduced_extent`.
bool is_full_reduction(const TensorOp& op) {
  return std::holds_alternative<ops::Sum>(op) || std::holds_alternative<ops::Mean>(op);
}

// The reduced axis's extent of an axis reduction; nothing for other operations.
std::optional<std::size_t> reduced_extent(const NodeList& nodes, const TensorOp& op) {
  // The extent is read from the operand's shape, because the reduced axis no longer exists in the
  // node's own output shape.
  const auto extent = [&](NodeId input, std::size_t axis) -> std::optional<std::size_t> {
    return nodes[input].shape.at(axis);
  };
  if (const auto* o = std::get_if<ops::SumAxis>(&op)) return extent(o->input, o->axis);
  if (const auto* o = std::get_if<ops::MeanAxis>(&op)) return extent(o->input, o->axis);
  if (const auto* o = std::get_if<ops::ExtremumAxis>(&op)) return extent(o->input, o->axis);
  return std::nullopt;
}

struct MatmulSizes {
  std::uint64_t rows = 0;
  std::uint64_t inner = 0;
  std::uint64_t cols = 0;
};

// rows come from the output's second-to-last dimension, inner from lhs's last and cols from the
// output's last. For lhs [8,64,32] and output [8,64,16] this gives rows 64, inner 32 and cols 16.
// The output must have rank two or more.
MatmulSizes matmul_sizes(const NodeList& nodes, const ops::Matmul& op, std::span<const std::size_t> shape) {
  return {shape[shape.size() - 2], nodes[op.lhs].shape.back(), shape.back()};
}

bool all_rank_two(const NodeList& nodes, const ops::Matmul& op, std::span<const std::size_t> shape) {
  return nodes[op.lhs].shape.size() == 2 && nodes[op.rhs].shape.size() == 2 && shape.size() == 2;
}

// The operation's launch shape over its kernel (the reduced count of a full reduction is
// `reduced`).
template <class T>
Result<driver::LaunchConfig> launch_shape(const NodeLaunch<T>& launch, std::uint64_t reduced) {
  const NodeList& nodes = *launch.plan.nodes;
  const std::string_view name = cuda_op_name(launch.op);
  if (is_full_reduction(launch.op)) {
    // The grid is sized from `reduced`, the operand's length, and not from `launch.count`, which
    // counts the node's own outputs.
    return fixed_block_launch(launch.function, MORVEX_TRY(full_reduction_shape(reduced)), name);
  }
  if (const std::optional<std::size_t> extent = reduced_extent(nodes, launch.op)) {
    // A 256-thread block per output is used only from an extent of 256 upward. For example,
    // reducing an axis of 1000 into 50 outputs runs 50 blocks of 256 threads. An axis of 100 runs
    // one thread per output instead.
    if (*extent > 255) {
      return fixed_block_launch(launch.function, block_per_output_shape(launch.count32), name);
    }
    return elementwise_launch(launch.function, launch.count32);
  }
  if (const auto* matmul = std::get_if<ops::Matmul>(&launch.op)) {
    const Shape& lhs = nodes[matmul->lhs].shape;
    const Shape& rhs = nodes[matmul->rhs].shape;
    // Tiling needs every operand at rank two and lhs rows, lhs inner and rhs cols each at least
    // 32. A 64x32 by 32x16 product has rhs cols of 16, so it falls through to one thread per
    // element.
    if (all_rank_two(nodes, *matmul, launch.shape) && lhs[0] >= 32 && lhs[1] >= 32 && rhs[1] >= 32) {
      const MatmulSizes sizes = matmul_sizes(nodes, *matmul, launch.shape);
      return fixed_block_launch(launch.function, MORVEX_TRY(tiled_matmul_shape(sizes.rows, sizes.cols)),
                                name);
    }
    return elementwise_launch(launch.function, launch.count32);
  }
  if (std::holds_alternative<ops::Cholesky>(launch.op)) {
    std::uint64_t batch = 1;
    // The batch is the product of every dimension before the last two. Shape [4,3,5,5] gives 12
    // blocks, and a single rank-2 matrix keeps the batch at 1.
    for (std::size_t d = 0; d + 2 < launch.shape.size(); ++d) batch *= launch.shape[d];
    return fixed_block_launch(launch.function, MORVEX_TRY(block_per_matrix_shape(batch)), name);
  }
  return elementwise_launch(launch.function, launch.count32);
}

// The product through cuBLAS when it is one library call; nothing when the generated
// kernel must run instead.
template <class T>
std::optional<Result<void>> library_product(const std::shared_ptr<const driver::Stream>& stream,
                                            const NodeLaunch<T>& launch, const ops::Matmul& matmul) {
  const NodeList& nodes = *launch.plan.nodes;
  // Dereferences the optional and then the shared handle; the only caller, `launch_node`, checks
  // that `launch.blas` is set first.
  auto& handle = **launch.blas;
  // The operand lookup is deferred until a library path is chosen. When the product falls back to
  // its kernel, `node_arguments` looks the operands up itself.
  const auto operands = [&]() -> Result<std::pair<driver::DevicePointer<T>, driver::DevicePointer<T>>> {
    const driver::DeviceBuffer<T>* lhs = MORVEX_TRY(slot_value<T>(launch.values, matmul.lhs));
    const driver::DeviceBuffer<T>* rhs = MORVEX_TRY(slot_value<T>(launch.values, matmul.rhs));
    return std::pair{lhs->pointer(), rhs->pointer()};
  };
  // A plain rank-2 product is always one GEMM call; only higher ranks need the batched dimension
  // check.
  if (all_rank_two(nodes, matmul, launch.shape)) {
    const auto [lhs, rhs] = MORVEX_TRY(operands());
    const MatmulSizes sizes = matmul_sizes(nodes, matmul, launch.shape);
    return launch_cublas_matmul<T>(stream, handle, lhs, rhs, launch.output.pointer(), sizes.rows, sizes.inner,
                                   sizes.cols);
  }
  const std::optional<CublasBatchedDimensions> dimensions =
      cublas_batched_matmul_dimensions(launch.plan, matmul.lhs, matmul.rhs, launch.shape);
  // When the batched layout cannot be expressed as one library call, nothing is returned and
  // `launch_node` launches the generated kernel.
  if (!dimensions) return std::nullopt;
  const auto [lhs, rhs] = MORVEX_TRY(operands());
  return launch_cublas_batched_matmul<T>(stream, handle, lhs, rhs, launch.output.pointer(), *dimensions);
}

// The reduced count of a full sum or mean: the length of its operand's buffer.
template <class T>
Result<std::uint64_t> reduced_count(const NodeLaunch<T>& launch) {
  const NodeId input = std::visit(
      [](const auto& o) -> NodeId {
        // Only Sum and Mean reach this function, and both carry an `input` field; every other
        // alternative is a branch that is never taken.
        if constexpr (requires { o.input; }) return o.input;
        MORVEX_UNREACHABLE("a full reduction reads one input");
      },
      launch.op);
  // The count is the operand buffer's length, so it follows the buffer actually bound rather than
  // any shape arithmetic.
  return MORVEX_TRY(slot_value<T>(launch.values, input))->len();
}

}  // namespace

template <class T>
Result<driver::KernelArgs> node_arguments(const NodeLaunch<T>& launch) {
  const std::optional<KernelOperands> operands = kernel_operands(launch.op);
  // The refusal comes before any operand lookup, so an operation without a kernel never reports a
  // missing buffer.
  if (!operands) return fail(format("invalid CUDA device-program op {}", cuda_op_name(launch.op)));
  driver::KernelArgs args;
  // One pointer per operand in `ids()` order; the first operand without a buffer stops the build
  // with its message.
  for (const NodeId id : operands->ids())
    args.pointer(MORVEX_TRY(slot_value<T>(launch.values, id))->address());
  args.pointer(launch.output.address());
  // Exactly one trailing size group follows the output: the reduced count, or rows/inner/cols for
  // a product, or the node's element count.
  if (is_full_reduction(launch.op)) {
    args.u64(MORVEX_TRY(reduced_count(launch)));
  } else if (const auto* matmul = std::get_if<ops::Matmul>(&launch.op)) {
    const MatmulSizes sizes = matmul_sizes(*launch.plan.nodes, *matmul, launch.shape);
    args.u64(sizes.rows).u64(sizes.inner).u64(sizes.cols);
  } else {
    args.u64(launch.count);
  }
  return args;
}

bool has_node_kernel(const TensorOp& op) { return kernel_operands(op).has_value(); }

template <class T>
Result<void> launch_node(const std::shared_ptr<const driver::Stream>& stream, const NodeLaunch<T>& launch) {
  if (!has_node_kernel(launch.op)) {
    return fail(format("invalid CUDA device-program op {}", cuda_op_name(launch.op)));
  }
  // The library is tried only when a cuBLAS handle exists. An empty result falls through to the
  // generated kernel, while a library error is returned as it is.
  if (const auto* matmul = std::get_if<ops::Matmul>(&launch.op); matmul != nullptr && launch.blas) {
    if (std::optional<Result<void>> done = library_product(stream, launch, *matmul)) return *done;
  }
  // A full reduction's operand is looked up first: its length sizes the grid.
  const std::uint64_t reduced = is_full_reduction(launch.op) ? MORVEX_TRY(reduced_count(launch)) : 0;
  // For a full reduction, `node_arguments` looks the operand up again to append its count, so the
  // operand is read twice but yields the same length.
  const driver::KernelArgs args = MORVEX_TRY(node_arguments(launch));
  const driver::LaunchConfig config = MORVEX_TRY(launch_shape(launch, reduced));
  // Checked before the launch, so an oversized grid is reported with this node's id instead of as
  // a driver error.
  MORVEX_TRY(grid_within_limits(config, launch.node));
  // The launch is only queued on `stream`; a failure here is the driver's refusal to enqueue it,
  // prefixed with the operation's short name.
  if (Result<void> launched = launch.function.launch(config, *stream, args); !launched) {
    return fail(format("failed to launch CUDA node {}: {}", cuda_op_name(launch.op), launched.error()));
  }
  return {};
}

template <class T>
Result<driver::KernelArgs> fusion_region_arguments(const text::TensorFusionRegion& region,
                                                   std::span<const Slot<T>> values,
                                                   const driver::DeviceBuffer<T>& output,
                                                   std::uint64_t count) {
  driver::KernelArgs args;
  // One pointer per outside input of the region, in the region's order, followed by the output and
  // the count.
  for (const NodeId input : region.inputs) args.pointer(MORVEX_TRY(slot_value<T>(values, input))->address());
  args.pointer(output.address()).u64(count);
  return args;
}

driver::KernelArgs second_stage_arguments(driver::DevicePtr output) {
  driver::KernelArgs args;
  // Binds only the output pointer and the count 1.
  args.pointer(output).u64(1);
  return args;
}

// The templates are defined in this file, so only the float and double instantiations below exist;
// any other element type fails to link.
#define MORVEX_CUDA_NODE_LAUNCH_INSTANCES(T)                                                             \
  template Result<void> launch_node(const std::shared_ptr<const driver::Stream>&, const NodeLaunch<T>&); \
  template Result<driver::KernelArgs> node_arguments(const NodeLaunch<T>&);                              \
  template Result<driver::KernelArgs> fusion_region_arguments(                                           \
      const text::TensorFusionRegion&, std::span<const Slot<T>>, const driver::DeviceBuffer<T>&,         \
      std::uint64_t);
MORVEX_CUDA_NODE_LAUNCH_INSTANCES(float)
MORVEX_CUDA_NODE_LAUNCH_INSTANCES(double)
#undef MORVEX_CUDA_NODE_LAUNCH_INSTANCES

}  // namespace morvex::cuda::backend
