// The operations of the tensor graph.
//
// `TensorOp` is a variant of 39 operation records in a fixed order; each record holds
// its operand node ids and attributes. The order, the printed names and the operand
// lists derive from one list, MORVEX_TENSOR_OPS, so passes that dispatch over the
// variant (with `std::visit` and no catch-all) fail to compile when an operation is
// missing. An operand id always refers to an earlier node of the same graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor_ir/cholesky/cholesky_kind.hpp"
#include "tensor_ir/dtype.hpp"
#include "tensor_ir/elementwise.hpp"
#include "tensor_ir/extremum/extremum.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/linalg/linalg_kind.hpp"
#include "tensor_ir/regions/region_node.hpp"

namespace morvex {

// The data of an embedded constant: one host tensor, never written after creation.
struct TensorConstantData {
  DynamicTensor tensor;
};

// Shared, immutable handle to a constant's data; copies share it.
class TensorConstant {
 public:
  explicit TensorConstant(DynamicTensor tensor)
      : data_(std::make_shared<const TensorConstantData>(TensorConstantData{std::move(tensor)})) {}
  const DynamicTensor& tensor() const { return data_->tensor; }
  const TensorConstantData* get() const { return data_.get(); }

 private:
  std::shared_ptr<const TensorConstantData> data_;
};

// "TensorConstant(tensor<2x3xf32>)".
std::string debug_string(const TensorConstant& constant);

// Static positions of gathers and scatters, shared between clones of an operation.
using IndexList = std::shared_ptr<const std::vector<std::size_t>>;

// A user-defined differentiation rule. The graph only shares the handle; the rule's
// contents belong to the differentiation transforms.
class TensorCustomRule;
using CustomRuleHandle = std::shared_ptr<const TensorCustomRule>;

// A value that lives on the heap but copies like a value (deep copy), keeping large
// rarely used payloads out of the variant's inline size.
template <class T>
class Boxed {
 public:
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// The operation list: variant name and printed name (empty where the name depends on
// the operation's kind). The order is the variant order.
#define MORVEX_TENSOR_OPS(X)        \
  X(Input, "input")                 \
  X(ScalarConstant, "constant")     \
  X(Constant, "tensor_constant")    \
  X(Cast, "cast")                   \
  X(Add, "add")                     \
  X(Sub, "sub")                     \
  X(Div, "div")                     \
  X(Mul, "mul")                     \
  X(Greater, "greater")             \
  X(Compare, "")                    \
  X(Where, "where")                 \
  X(Region, "")                     \
  X(Sum, "sum")                     \
  X(SumAxis, "sum_axis")            \
  X(ExtremumAxis, "")               \
  X(Matmul, "matmul")               \
  X(Solve, "solve")                 \
  X(Cholesky, "cholesky")           \
  X(CholeskyAd, "cholesky_ad")      \
  X(Triangular, "triangular")       \
  X(Linalg, "")                     \
  X(Sqrt, "sqrt")                   \
  X(SqrtDerivative, "sqrt_derivative") \
  X(Reshape, "reshape")             \
  X(Mean, "mean")                   \
  X(MeanAxis, "mean_axis")          \
  X(Powi, "powi")                   \
  X(Transpose, "transpose")         \
  X(UnaryMath, "")                  \
  X(BinaryMath, "")                 \
  X(StopGradient, "stop_gradient")  \
  X(CumSum, "cumsum")               \
  X(Concat, "concat")               \
  X(Slice, "slice")                 \
  X(PadSlice, "pad_slice")          \
  X(Gather, "gather")               \
  X(ScatterAdd, "scatter_add")      \
  X(Broadcast, "broadcast")         \
  X(Custom, "custom")

// Each record lists its operands through `each_operand(self, fn)`, which works on const
// and non-const records alike (rewrites replace ids in place through it).
#define MORVEX_OPERANDS(...)                                  \
  template <class Self, class Fn>                             \
  static void each_operand([[maybe_unused]] Self& self, [[maybe_unused]] Fn&& fn) { \
    __VA_ARGS__                                               \
  }

namespace ops {

struct Input {
  std::string name;
  MORVEX_OPERANDS()
};
struct ScalarConstant {
  double value;
  MORVEX_OPERANDS()
};
struct Constant {
  TensorConstant value;
  MORVEX_OPERANDS()
};
struct Cast {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Add {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Sub {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Div {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Mul {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
// Float result (1 or 0) in the operands' dtype, unlike `Compare`, which is bool.
struct Greater {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Compare {
  NodeId lhs, rhs;
  TensorComparison kind;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Where {
  NodeId condition, on_true, on_false;
  MORVEX_OPERANDS(fn(self.condition); fn(self.on_true); fn(self.on_false);)
};
struct Region {
  Boxed<RegionNode> node;
  MORVEX_OPERANDS(RegionNode::each_operand(*self.node, fn);)
};
struct Sum {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct SumAxis {
  NodeId input;
  std::size_t axis;
  MORVEX_OPERANDS(fn(self.input);)
};
struct ExtremumAxis {
  NodeId input;
  std::size_t axis;
  TensorExtremum kind;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Matmul {
  NodeId lhs, rhs;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct Solve {
  NodeId matrix, rhs;
  MORVEX_OPERANDS(fn(self.matrix); fn(self.rhs);)
};
struct Cholesky {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct CholeskyAd {
  std::vector<NodeId> inputs;
  CholeskyAdKind kind;
  MORVEX_OPERANDS(for (auto& id : self.inputs) fn(id);)
};
struct Triangular {
  NodeId input;
  bool lower;  // true keeps the lower triangle
  MORVEX_OPERANDS(fn(self.input);)
};
struct Linalg {
  NodeId input;
  LinalgKind kind;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Sqrt {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct SqrtDerivative {
  NodeId input;
  std::uint32_t order;
  MORVEX_OPERANDS(fn(self.input);)
};
// The target shape is the node's shape.
struct Reshape {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Mean {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct MeanAxis {
  NodeId input;
  std::size_t axis;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Powi {
  NodeId input;
  std::uint32_t exponent;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Transpose {
  NodeId input;
  std::vector<std::size_t> axes;  // a permutation
  MORVEX_OPERANDS(fn(self.input);)
};
struct UnaryMath {
  NodeId input;
  UnaryMathKind kind;
  MORVEX_OPERANDS(fn(self.input);)
};
struct BinaryMath {
  NodeId lhs, rhs;
  BinaryMathKind kind;
  MORVEX_OPERANDS(fn(self.lhs); fn(self.rhs);)
};
struct StopGradient {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
struct CumSum {
  NodeId input;
  std::size_t axis;
  bool reverse;
  MORVEX_OPERANDS(fn(self.input);)
};
struct Concat {
  std::vector<NodeId> inputs;
  std::size_t axis;
  MORVEX_OPERANDS(for (auto& id : self.inputs) fn(id);)
};
struct Slice {
  NodeId input;
  std::size_t axis, start, length;
  MORVEX_OPERANDS(fn(self.input);)
};
// The padded target shape is the node's shape.
struct PadSlice {
  NodeId input;
  std::size_t axis, start;
  MORVEX_OPERANDS(fn(self.input);)
};
// The indices are static data, never operands.
struct Gather {
  NodeId input;
  IndexList indices;
  std::size_t axis;
  MORVEX_OPERANDS(fn(self.input);)
};
struct ScatterAdd {
  NodeId base, updates;
  IndexList indices;
  std::size_t axis;
  MORVEX_OPERANDS(fn(self.base); fn(self.updates);)
};
// The broadcast target is the node's shape.
struct Broadcast {
  NodeId input;
  MORVEX_OPERANDS(fn(self.input);)
};
// One output of one call of a custom differentiation rule: `value` computes the primal
// value, `operands` are the call's arguments, `output` is the output's position and
// `group` the id of the call's first Custom node.
struct Custom {
  NodeId value;
  std::vector<NodeId> operands;
  CustomRuleHandle rule;
  std::size_t output;
  NodeId group;
  MORVEX_OPERANDS(fn(self.value); for (auto& id : self.operands) fn(id);)
};

}  // namespace ops

#undef MORVEX_OPERANDS

using TensorOp = std::variant<
    ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Add, ops::Sub, ops::Div,
    ops::Mul, ops::Greater, ops::Compare, ops::Where, ops::Region, ops::Sum, ops::SumAxis,
    ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular,
    ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Reshape, ops::Mean, ops::MeanAxis, ops::Powi,
    ops::Transpose, ops::UnaryMath, ops::BinaryMath, ops::StopGradient, ops::CumSum, ops::Concat,
    ops::Slice, ops::PadSlice, ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom>;

// Operation codes in variant order.
enum class TensorOpCode : std::uint8_t {
#define MORVEX_OP_CODE(name, printed) name,
  MORVEX_TENSOR_OPS(MORVEX_OP_CODE)
#undef MORVEX_OP_CODE
};
inline constexpr std::size_t kTensorOpCount = std::variant_size_v<TensorOp>;

#define MORVEX_OP_CHECK(name, printed)                                                      \
  static_assert(std::is_same_v<std::variant_alternative_t<                                \
                                   static_cast<std::size_t>(TensorOpCode::name), TensorOp>, \
                               ops::name>);
MORVEX_TENSOR_OPS(MORVEX_OP_CHECK)
#undef MORVEX_OP_CHECK

inline TensorOpCode op_code(const TensorOp& op) { return static_cast<TensorOpCode>(op.index()); }

// Calls fn(id) for every operand id of `op`, in `tensor_op_inputs` order. With a
// non-const op the ids are passed by reference and may be replaced.
template <class Op, class Fn>
  requires std::same_as<std::remove_const_t<Op>, TensorOp>
void for_each_operand(Op& op, Fn&& fn) {
  std::visit([&](auto& record) { std::remove_cvref_t<decltype(record)>::each_operand(record, fn); },
             op);
}

// The operand ids of `op`, in order (value first for Custom; the region payload's
// operand list for Region; none for inputs and constants).
std::vector<NodeId> tensor_op_inputs(const TensorOp& op);

// The printed name of `op` ("add", "not_equal", "min_axis", "svd_vh", "fori", ...).
std::string_view tensor_op_name(const TensorOp& op);

// The variant name with its fields in declared order, for assertion messages.
std::string debug_string(const TensorOp& op);

}  // namespace morvex
