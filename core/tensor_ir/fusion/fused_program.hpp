// The compiled program of one fused element-wise region.
//
// A fused region computes a chain of element-wise nodes as one register program over
// tiles of lanes, touching memory once per chain instead of once per node. Its result
// never depends on whether fusion ran: when an add or multiply meets NaN in both
// operands of a lane the run gives up (no value) and the caller computes the region's
// nodes one by one instead.
#pragma once

#include <optional>
#include <span>

#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

// The evaluator's values, one slot per node id of a plan.
using ValueTable = std::vector<std::optional<DynamicTensor>>;

class FusedProgram {
 public:
  // Runs the program with each input read from the value of its node in `values`: the
  // region's value, nothing when the run gave up, or a message ("node {} has no
  // evaluated value" for an input whose node has no value).
  Result<std::optional<DynamicTensor>> evaluate(std::span<const std::optional<DynamicTensor>> values) const;
};

}  // namespace morvex
