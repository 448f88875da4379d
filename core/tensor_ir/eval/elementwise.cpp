// The evaluator's in-place shortcuts: a node computed in the storage of an operand read
// there for the last time, each element by the same scalar function (elementwise/scalar.hpp) as the
// host operation that computes it out of place (the math kinds through vector_math, as there).
//
// A shortcut takes the operand's value out of the table and writes its vector through
// the copy-on-write accessors, so a vector that anyone else still holds (the caller's
// input, a constant of the plan, another node's value sharing it) is copied first and
// never changed. Float32 storage stays float32, each result rounded as the store step
// would round it, so the outcome equals the out-of-place computation bit for bit.
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/shape/shape.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

namespace morvex::eval_detail {

namespace {

DynamicTensor take(ValueTable& values, NodeId x) {
  DynamicTensor value = std::move(*values[x]);
  values[x].reset();
  return value;
}

double store_as(double value, double) { return value; }
float store_as(double value, float) { return round_to_f32(value); }

// Reshape and StopGradient: the value itself under the node's shape.
Result<std::optional<DynamicTensor>> reuse_reshaped(const TensorNode& node, NodeId x, ValueTable& values) {
  const DynamicTensor* held = MORVEX_TRY(operand(values, x));
  const std::size_t count = MORVEX_TRY(element_count(node.shape));
  if (count != held->storage.size()) {
    return fail(format("cannot reshape tensor with {} elements to shape {}", held->storage.size(), node.shape));
  }
  DynamicTensor value = take(values, x);
  value.shape = node.shape;
  return value;
}

Result<std::optional<DynamicTensor>> reuse_unary_math(const TensorNode& node, NodeId x, scalar::unary::Math op,
                                                      ValueTable& values) {
  MORVEX_TRY(operand(values, x));
  DynamicTensor value = take(values, x);
  switch (value.storage.kind()) {
    case StorageKind::F64: {
      std::vector<double>& elements = value.storage.f64_mut();
      vector_math::evaluate(op.kind, elements, elements);
      break;
    }
    case StorageKind::F32: {
      std::vector<float>& elements = value.storage.f32_mut();
      vector_math::evaluate(op.kind, elements, elements);
      break;
    }
    case StorageKind::Bool: {
      // Bool storage cannot hold the results: a new float64 vector replaces it.
      const auto& bytes = *value.storage.bools();
      std::vector<double> out(bytes.size());
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = read_f64(bytes[k]);
      vector_math::evaluate(op.kind, out, out);
      value.storage = HostTensorStorage::from_f64(std::move(out), TensorDType::F64);
      value.dtype = TensorDType::F64;
      break;
    }
  }
  value.shape = node.shape;
  return value;
}

// out[k] = op(out[k], rhs[k]) (rhs[0] for a one-element rhs), or op(out[k], out[k]) when
// both operands are the same node.
template <class T, class Op>
void combine_in_place(std::vector<T>& out, const HostTensorStorage* rhs, Op op) {
  const auto f = [op](double a, double b) { return scalar::apply(scalar::kHostF64, op, a, b); };
  if (rhs == nullptr) {
    for (T& e : out) e = store_as(f(read_f64(e), read_f64(e)), T{});
    return;
  }
  rhs->visit([&](auto b) {
    if (b.size() == out.size()) {
      for (std::size_t k = 0; k < out.size(); ++k) out[k] = store_as(f(read_f64(out[k]), read_f64(b[k])), T{});
    } else {
      const double y = read_f64(b[0]);
      for (T& e : out) e = store_as(f(read_f64(e), y), T{});
    }
  });
}

// The left operand dies here (read once, or twice when it is also the right one).
template <class Op>
Result<std::optional<DynamicTensor>> reuse_binary(const TensorNode& node, NodeId l, NodeId r,
                                                  ValueTable& values, Op op) {
  const DynamicTensor* lhs = MORVEX_TRY(operand(values, l));
  const DynamicTensor* rhs = MORVEX_TRY(operand(values, r));
  if (lhs->shape != node.shape || (rhs->shape != node.shape && !rhs->shape.empty()) ||
      lhs->storage.kind() == StorageKind::Bool) {
    return std::nullopt;
  }
  MORVEX_ASSERT(rhs->storage.size() == lhs->storage.size() || rhs->storage.size() == 1,
                "in-place operands hold element counts that do not match their shapes");
  // r's table entry keeps its storage alive and counted while l's vector is written, so
  // a vector the two share is copied by the write access below, never overwritten.
  const HostTensorStorage* other = l == r ? nullptr : &rhs->storage;
  DynamicTensor value = take(values, l);
  if (value.storage.kind() == StorageKind::F64) {
    combine_in_place(value.storage.f64_mut(), other, op);
  } else {
    combine_in_place(value.storage.f32_mut(), other, op);
  }
  return value;
}

}  // namespace

Result<std::optional<DynamicTensor>> reuse_forward(const NodeList& nodes, NodeId id, ValueTable& values) {
  using R = Result<std::optional<DynamicTensor>>;
  const TensorNode& node = nodes[id];
  // Only the operations listed here have a shortcut; every other node is computed anew.
  return std::visit(
      Overloaded{
          [&](const ops::Reshape& o) -> R { return reuse_reshaped(node, o.input, values); },
          [&](const ops::StopGradient& o) -> R { return reuse_reshaped(node, o.input, values); },
          [&](const ops::UnaryMath& o) -> R {
            return reuse_unary_math(node, o.input, scalar_op_of(o), values);
          },
          [&](const OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul> auto& o) -> R {
            return reuse_binary(node, o.lhs, o.rhs, values, scalar_op_of(o));
          },
          // Every other operation is computed into new storage.
          [](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Greater,
                         ops::Compare, ops::Where, ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis,
                         ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular,
                         ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Mean, ops::MeanAxis, ops::Powi,
                         ops::Transpose, ops::BinaryMath, ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice,
                         ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom> auto&) -> R {
            return std::nullopt;
          },
      },
      node.op);
}

}  // namespace morvex::eval_detail
