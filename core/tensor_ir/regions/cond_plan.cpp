// The conditional plan: two branches that take the same named inputs and return values of
// one shape and one float dtype.
#include "support/format.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

// Wraps each plan in a region, then checks in order: output shapes, capture sets, a non-bool true
// dtype, equal output dtypes and each capture's input dtype. The first failure is returned and no
// plan is built.
Result<TensorCondExecutionPlan> TensorCondExecutionPlan::make(TensorExecutionPlan on_true,
                                                              TensorExecutionPlan on_false) {
  TensorRegion true_region = TensorRegion::make(std::move(on_true));
  TensorRegion false_region = TensorRegion::make(std::move(on_false));
  const Shape true_shape = MORVEX_TRY(true_region.output_shape());
  const Shape false_shape = MORVEX_TRY(false_region.output_shape());
  if (true_shape != false_shape) {
    return fail(format("conditional branch output shapes differ: {} versus {}", true_shape, false_shape));
  }
  if (true_region.captures != false_region.captures) {
    return fail("conditional branches must capture identical named inputs and shapes");
  }
  const TensorDType true_dtype = MORVEX_TRY(true_region.plan.output_dtype());
  // Only the true dtype is tested for Bool; a bool false branch beside a float true branch fails
  // the equality check below instead, with the dtype-mismatch message.
  if (true_dtype == TensorDType::Bool) {
    return fail(
        format("conditional branches must return a floating dtype, got {}; convert bool results explicitly "
               "with astype",
               true_dtype));
  }
  const TensorDType false_dtype = MORVEX_TRY(false_region.plan.output_dtype());
  if (true_dtype != false_dtype) {
    return fail(format("conditional branch output dtypes differ: {} versus {}", true_dtype, false_dtype));
  }
  // Walking the true branch's captures covers both branches, since the check above made the two
  // capture sets equal.
  for (const auto& [name, shape] : true_region.captures) {
    const TensorDType in_true = MORVEX_TRY(true_region.plan.input_dtype(name));
    const TensorDType in_false = MORVEX_TRY(false_region.plan.input_dtype(name));
    if (in_true != in_false) {
      return fail(format("conditional branches capture {} with different dtypes", quoted_name(name)));
    }
  }
  return TensorCondExecutionPlan{std::move(true_region), std::move(false_region)};
}

// Either branch would do, because make rejected differing output shapes.
Result<Shape> TensorCondExecutionPlan::output_shape() const { return on_true.output_shape(); }

}  // namespace morvex
