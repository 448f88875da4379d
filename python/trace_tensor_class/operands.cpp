/*
 * Coerces the Python operand of a traced operation into a tracer, then hands it to the matching
 * native operation. `traced_operand` is the single point of coercion: each other function here
 * calls it directly, through `array_operand`, or through `with_tracer_or_number`. The rules for
 * tracers of other graphs and for capturing eager tensors are therefore the same for every
 * operation. An operand that fits no accepted kind is refused with a TypeError before anything is
 * captured.
 */
#include "python/trace_tensor_class/operands.hpp"

#include <array>

#include "python/binding/errors.hpp"
#include "python/composite/composite.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor/view.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/graph_messages.hpp"

namespace morvex::py {
namespace {

// `kLeftOperand` is used when the tracer is the right operand of a reflected operator, so a left
// tracer is not among the kinds it names.
constexpr const char* kRightOperand = "expected a TraceTensor, Tensor, or numeric scalar operand";
constexpr const char* kLeftOperand = "expected a Tensor or numeric scalar as the left TraceTensor operand";

std::string_view logical_name(bool and_op) { return and_op ? "logical_and" : "logical_or"; }

// The shared dispatch of operations that take a tracer, a tensor or a number: an array
// operand goes to `with_tracer`, a number to `with_number`, anything else is refused
// with the TypeError `refused`.
template <class WithTracer, class WithNumber>
Result<Ref, Failure> with_tracer_or_number(const TraceTensor& self, PyObject* other, const char* refused,
                                           WithTracer&& with_tracer, WithNumber&& with_number) {
  // Arrays are tried before numbers, so a `Tensor` is always captured and never read as a scalar.
  // `extract_scalar` runs only when `traced_operand` gives none.
  const std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  if (operand) return make_trace_tensor(MORVEX_TRY(with_tracer(*operand)));
  if (const std::optional<double> value = extract_scalar(other)) {
    return make_trace_tensor(MORVEX_TRY(with_number(*value)));
  }
  return fail(type_error(refused));
}

}  // namespace

// A tracer of the same graph passes straight through. For a tracer of another graph, the pair is
// only checked with `ensure_liftable`, and the tracer is returned still of its own graph. A tensor
// view is first materialized into a copy and then captured like a tensor. Any other object yields
// an empty optional rather than an error, so each caller can choose its own refusal.
Result<std::optional<TraceTensor>, Failure> traced_operand(const TraceTensor& self, PyObject* other) {
  if (const TraceTensor* tracer = as_trace_tensor(other)) {
    if (tracer->graph != self.graph) {
      const std::array<TraceTensor, 2> pair{self, *tracer};
      if (Result<void> liftable = ensure_liftable(pair); !liftable) {
        // The liftability message is raised as a tracer error, not as a TypeError.
        return fail(tracer_error_of(std::move(liftable).error()));
      }
    }
    return std::optional<TraceTensor>(*tracer);
  }
  if (const PyTensor* tensor = as_tensor(other)) {
    return std::optional<TraceTensor>(MORVEX_TRY(capture_tensor(self.graph, *tensor)));
  }
  if (const PyTensorView* view = as_tensor_view(other)) {
    const PyTensor copied = MORVEX_TRY(view->materialize());
    return std::optional<TraceTensor>(MORVEX_TRY(capture_tensor(self.graph, copied)));
  }
  return std::optional<TraceTensor>();
}

// A number is refused here with the operation's name. For example, `name` "solve" gives "solve
// expects a TraceTensor or Tensor operand".
Result<TraceTensor, Failure> array_operand(const TraceTensor& self, PyObject* other, std::string_view name) {
  std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  if (!operand) return fail(type_error(format("{} expects a TraceTensor or Tensor operand", name)));
  return std::move(*operand);
}

Result<Ref, Failure> trace_tensor_or_scalar_operand(const TraceTensor& self, PyObject* other,
                                                    std::string_view name) {
  return with_tracer_or_number(
      self, other, kRightOperand, [&](const TraceTensor& operand) { return binary(self, operand, name); },
      [&](double value) { return scalar_binary(self, name, value); });
}

// A number operand goes to `compare_scalar`, and an array operand to `compare_tensor`.
Result<Ref, Failure> trace_compare_operand(const TraceTensor& self, PyObject* other, TensorComparison kind) {
  return with_tracer_or_number(
      self, other, kRightOperand,
      [&](const TraceTensor& operand) { return compare_tensor(self, operand, kind); },
      [&](double value) { return compare_scalar(self, kind, value); });
}

// The operands are swapped: the coerced `other` is on the left of `binary`. For `2 - x`, the
// number branch calls `scalar_left_binary(x, "sub", 2)`, which keeps 2 on the left.
Result<Ref, Failure> trace_scalar_left_operand(const TraceTensor& self, PyObject* other,
                                               std::string_view name) {
  return with_tracer_or_number(
      self, other, kLeftOperand, [&](const TraceTensor& operand) { return binary(operand, self, name); },
      [&](double value) { return scalar_left_binary(self, name, value); });
}

// The `maximum` flag picks between the composite formulas in both branches, for arrays and for
// numbers alike.
Result<Ref, Failure> trace_extremum_operand(const TraceTensor& self, PyObject* other, bool maximum) {
  return with_tracer_or_number(
      self, other, kRightOperand,
      [&](const TraceTensor& operand) {
        return maximum ? composite::maximum(self, operand) : composite::minimum(self, operand);
      },
      [&](double value) {
        return maximum ? composite::maximum_scalar(self, value) : composite::minimum_scalar(self, value);
      });
}

// The bool check guards only the number branch. A bool tracer with an array operand is passed to
// `binary` without being checked here.
Result<Ref, Failure> trace_math_operand(const TraceTensor& self, PyObject* other, NamedBinary op) {
  return with_tracer_or_number(
      self, other, kRightOperand,
      [&](const TraceTensor& operand) { return binary(self, operand, kind_name(op)); },
      [&](double value) -> Result<TraceTensor> {
        // Refused before the number is recorded.
        if (MORVEX_TRY(trace_dtype(self)) == TensorDType::Bool) {
          return fail(graph_messages::bool_operand(kind_name(op)));
        }
        return scalar_binary(self, kind_name(op), value);
      });
}

// There is no number branch, so `x @ 2` is a TypeError rather than a scalar product.
// `self_on_left` keeps the product's operand order for the reflected `@`.
Result<Ref, Failure> trace_matmul_operand(const TraceTensor& self, PyObject* other, bool self_on_left) {
  const std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  if (!operand) return fail(type_error("expected a TraceTensor or Tensor matmul operand"));
  return make_trace_tensor(
      MORVEX_TRY(self_on_left ? matmul_tensor(self, *operand) : matmul_tensor(*operand, self)));
}

// The operand must be an array. A Python number is refused with "logical_and expects a TraceTensor
// or Tensor operand", or with the `logical_or` variant.
Result<Ref, Failure> trace_logical_operand(const TraceTensor& self, PyObject* other, bool and_op) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self, other, logical_name(and_op)));
  return make_trace_tensor(MORVEX_TRY(logical_tensor(self, operand, and_op)));
}

// This is the reflected form: the coerced left operand comes first in `logical_tensor`.
Result<Ref, Failure> trace_logical_left_operand(const TraceTensor& self, PyObject* other, bool and_op) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self, other, logical_name(and_op)));
  return make_trace_tensor(MORVEX_TRY(logical_tensor(operand, self, and_op)));
}

}  // namespace morvex::py
