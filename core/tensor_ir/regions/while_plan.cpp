// The while-loop plan: a bool scalar predicate and a body over the carry and the external
// values, with no index and no bound on the number of iterations.
#include "support/format.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

namespace {

// Adds the captures of `region` to the loop's external captures (all but the carry); a
// name the body captures as well must have the body's shape and input dtype.
Result<void> gather_external_captures(const TensorRegion& body, const TensorRegion& region,
                                      std::string_view carry_name, CaptureShapes& externals) {
  for (const auto& [name, shape] : region.captures) {
    const auto in_body = body.captures.find(name);
    if (in_body != body.captures.end()) {
      const TensorDType body_dtype = MORVEX_TRY(body.plan.input_dtype(name));
      const TensorDType region_dtype = MORVEX_TRY(region.plan.input_dtype(name));
      if (in_body->second != shape || body_dtype != region_dtype) {
        return fail(format("while loop predicate and body capture {} with different shapes or dtypes",
                           quoted_name(name)));
      }
    }
    if (name != carry_name) externals.insert_or_assign(name, shape);
  }
  return {};
}

}  // namespace

Result<TensorWhileExecutionPlan> TensorWhileExecutionPlan::make(TensorExecutionPlan predicate,
                                                                TensorExecutionPlan body,
                                                                std::string carry_name) {
  TensorRegion predicate_region = TensorRegion::make(std::move(predicate));
  TensorRegion body_region = TensorRegion::make(std::move(body));
  const auto carry = body_region.captures.find(carry_name);
  if (carry == body_region.captures.end()) {
    return fail(format("while loop body does not capture carry {}", quoted_name(carry_name)));
  }
  const Shape output_shape = MORVEX_TRY(body_region.output_shape());
  if (output_shape != carry->second) {
    return fail(
        format("while loop body output shape {} does not match carry shape {}", output_shape, carry->second));
  }
  MORVEX_TRY(check_loop_region_inputs(body_region.plan, "while loop"));
  MORVEX_TRY(check_loop_region_inputs(predicate_region.plan, "while loop predicate"));
  MORVEX_TRY(
      check_region_output_dtype(body_region.plan, body_region.plan.output_node_id, carry_name, "while loop"));
  const Shape predicate_shape = MORVEX_TRY(predicate_region.output_shape());
  const TensorDType predicate_dtype = MORVEX_TRY(predicate_region.plan.output_dtype());
  if (!predicate_shape.empty() || predicate_dtype != TensorDType::Bool) {
    return fail(format("while loop predicate must return a scalar bool, got shape {} and dtype {}",
                       predicate_shape, predicate_dtype));
  }
  CaptureShapes externals;
  MORVEX_TRY(gather_external_captures(body_region, body_region, carry_name, externals));
  MORVEX_TRY(gather_external_captures(body_region, predicate_region, carry_name, externals));
  return TensorWhileExecutionPlan{std::move(predicate_region), std::move(body_region), std::move(carry_name),
                                  std::move(externals)};
}

}  // namespace morvex
