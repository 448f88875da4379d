// Batched region bodies: the compiled bodies of conditionals and loops re-traced through
// the batching transform so that they run once for a whole batch.
//
// A body is a compiled plan. To batch it, its nodes are re-traced (read in place, not
// copied) into a new graph whose inputs take the batched layout ([batch, *shape]) where
// their names are among the mapped names, and the result is compiled again as a region
// body. The batched body keeps the input names of its source: a body that lost or gained
// an input could no longer be bound by its region node, so that is an error, never
// patched over. A loop body whose next carry comes out mapped from an unmapped carry is
// batched a second time with the carry mapped, so the carry keeps one layout through
// every iteration. A while loop whose predicate comes out mapped becomes a masked while:
// it iterates while any member's predicate holds, and members whose predicate no longer
// holds keep their carry.
//
// Nothing here changes the plans it is given; every result is a new plan built in a new
// graph. Used by the region rules of the batching transform.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::region_batching {

using batching::BatchingError;

// Body input names, in byte-wise order.
using MappedNames = std::set<std::string, std::less<>>;

// A batched plan and, per output in output order, whether it carries the batch axis.
struct BatchedPlan {
  TensorExecutionPlan plan;
  std::vector<bool> output_mapped;
};

// A batched loop body: the plan, its output flags (entry 0: the carry) and the mapped
// names it was finally batched with (the given names, plus the carry's when the body made
// the carry mapped).
struct BatchedBody {
  TensorExecutionPlan plan;
  std::vector<bool> output_mapped;
  MappedNames mapped_inputs;
};

// `plan` re-traced with the inputs named in `mapped_names` mapped (names the plan lacks
// are ignored); output i is broadcast to the batch when it comes out unmapped and entry i
// of `force_mapped` is set (missing entries count as clear). Fails with "vmap changed the
// inputs of a region body while batching it" when the compiled result does not have
// exactly the source's input names, and with the messages of the transform and the
// plan compiler.
Result<BatchedPlan, BatchingError> batch_region_plan(const TensorExecutionPlan& plan,
                                                     const MappedNames& mapped_names, std::size_t batch,
                                                     const std::vector<bool>& force_mapped);

// A loop body (output 0 the next carry) batched with `mapped_names`: every output forced
// mapped with `force_all_mapped`, the carry output forced exactly when the carry is mapped,
// and a second pass with the carry mapped when the first makes an unmapped carry mapped.
Result<BatchedBody, BatchingError> batch_loop_body(const TensorExecutionPlan& plan,
                                                   std::string_view carry_name, MappedNames mapped_names,
                                                   std::size_t batch, bool force_all_mapped);

// The plan's input names except `name`.
MappedNames body_inputs_except(const TensorExecutionPlan& plan, std::string_view name);

// A batched while loop: the plan to run and the batched body it was made from (with a
// mapped predicate, the body before masking).
struct BatchedWhile {
  TensorWhileExecutionPlan plan;
  BatchedBody body;
};

// The while plan batched with `mapped_names`: a plain while plan when the batched
// predicate is unmapped, otherwise the masked while (the carry made mapped first). Fails
// with "batched while body lost its carry {}" when the masked graph has no input of the
// carry's name, and with the messages of the body batching, the builders and the plans.
Result<BatchedWhile, BatchingError> batch_while_plan(const TensorWhileExecutionPlan& plan,
                                                     MappedNames mapped_names, std::size_t batch);

}  // namespace morvex::region_batching
