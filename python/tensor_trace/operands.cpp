/*
 * Converts the Python operand of a tracer's operator into a traced operation. `traced_operand`
 * classifies the other object: a TraceTensor is returned as is, after checking that it can be
 * lifted when its graph differs from self's. A concrete Tensor is captured into self's graph, and
 * anything else gives an empty result. The operator helpers then try the tracer path, then a
 * Python number via `extract_scalar`, and raise a TypeError otherwise. Each result is wrapped as a
 * new Python object through `make_trace_tensor`.
 */
#include "python/tensor_trace/operands.hpp"

#include <array>

#include "python/binding/errors.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor/tensor.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/tensor_trace.hpp"
#include "python/tensor_trace/trace_frames.hpp"
#include "support/format.hpp"

namespace morvex::py {
namespace {

constexpr const char* kRightOperand = "expected a TraceTensor, Tensor, or numeric scalar operand";
constexpr const char* kLeftOperand = "expected a Tensor or numeric scalar as the left TraceTensor operand";

std::string_view logical_name(bool and_op) { return and_op ? "logical_and" : "logical_or"; }

}  // namespace

Result<std::optional<TraceTensor>, Failure> traced_operand(const TraceTensor& self, PyObject* other) {
  // A tracer of another graph is only checked with `ensure_liftable` here; the operation itself
  // does the lifting.
  if (const TraceTensor* tracer = as_trace_tensor(other)) {
    if (tracer->graph != self.graph) {
      const std::array<TraceTensor, 2> pair{self, *tracer};
      if (Result<void> liftable = ensure_liftable(pair); !liftable) {
        // The lifting failure is converted into the tracer error reported to Python.
        return fail(tracer_error_of(std::move(liftable).error()));
      }
    }
    return std::optional<TraceTensor>(*tracer);
  }
  if (const PyTensor* tensor = as_tensor(other)) {
    // A concrete Tensor becomes a traced operand captured into self's graph.
    return std::optional<TraceTensor>(MORVEX_TRY(capture_tensor(self.graph, *tensor)));
  }
  // An empty optional means neither a tracer nor a Tensor, leaving the caller free to try a
  // number.
  return std::optional<TraceTensor>();
}

Result<TraceTensor, Failure> array_operand(const TraceTensor& self, PyObject* other, std::string_view name) {
  std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  // A number is refused here: the logical operations accept only tracers and Tensors.
  if (!operand) return fail(type_error(format("{} expects a TraceTensor or Tensor operand", name)));
  return std::move(*operand);
}

Result<Ref, Failure> trace_tensor_or_scalar_operand(const TraceTensor& self, PyObject* other,
                                                    std::string_view name) {
  const std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  // Order of attempts: tracer or Tensor, then a number, then a TypeError.
  if (operand) return make_trace_tensor(MORVEX_TRY(binary(self, *operand, name)));
  if (const std::optional<double> value = extract_scalar(other)) {
    return make_trace_tensor(MORVEX_TRY(scalar_binary(self, name, *value)));
  }
  return fail(type_error(kRightOperand));
}

Result<Ref, Failure> trace_compare_operand(const TraceTensor& self, PyObject* other, TensorComparison kind) {
  const std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  if (operand) return make_trace_tensor(MORVEX_TRY(compare_tensor(self, *operand, kind)));
  if (const std::optional<double> value = extract_scalar(other)) {
    return make_trace_tensor(MORVEX_TRY(compare_scalar(self, kind, *value)));
  }
  return fail(type_error(kRightOperand));
}

Result<Ref, Failure> trace_scalar_left_operand(const TraceTensor& self, PyObject* other, std::string_view name) {
  const std::optional<TraceTensor> operand = MORVEX_TRY(traced_operand(self, other));
  // For a reflected operator, the other operand goes on the left: `binary(*operand, self)`.
  if (operand) return make_trace_tensor(MORVEX_TRY(binary(*operand, self, name)));
  if (const std::optional<double> value = extract_scalar(other)) {
    // A number on the left goes through `scalar_left_binary`, which refuses operations without a
    // left-scalar form.
    return make_trace_tensor(MORVEX_TRY(scalar_left_binary(self, name, *value)));
  }
  return fail(type_error(kLeftOperand));
}

Result<Ref, Failure> trace_logical_operand(const TraceTensor& self, PyObject* other, bool and_op) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self, other, logical_name(and_op)));
  return make_trace_tensor(MORVEX_TRY(logical_tensor(self, operand, and_op)));
}

Result<Ref, Failure> trace_logical_left_operand(const TraceTensor& self, PyObject* other, bool and_op) {
  const TraceTensor operand = MORVEX_TRY(array_operand(self, other, logical_name(and_op)));
  // The reflected logical form swaps the operand order so the other operand comes first.
  return make_trace_tensor(MORVEX_TRY(logical_tensor(operand, self, and_op)));
}

}  // namespace morvex::py
