// The device-loop decision of one plan node: whether a loop region becomes one device
// kernel that carries the whole loop, or runs from the host, which launches its body's
// programs once per step.
//
// The decision is asked once per plan (the set of host-driven nodes, backend/host_loops)
// and that one answer serves the program text, the host-driven loops and the
// interpreter. Each loop kind has its own test, one case of `fused_loop_lowering`: the
// counted-loop kinds lower when their kernel generates (`fori_loop_lowering`), with the
// generator's message as the reason when it does not; a kind whose device kernel does not
// exist yet answers with the reason "CUDA {Kind} device loops are not available yet", so
// its loops run from the host.
#pragma once

#include <string>

#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::text {

struct LoopLowering {
  enum class Outcome {
    // Not a region node, or a conditional: not a loop at all.
    NotALoop,
    // The loop runs as one device kernel.
    Lowerable,
    // The loop runs from the host; `reason` says why it cannot be one kernel.
    HostDriven,
  };
  Outcome outcome = Outcome::NotALoop;
  std::string reason;

  static LoopLowering not_a_loop() { return {}; }
  static LoopLowering lowerable() { return {Outcome::Lowerable, {}}; }
  static LoopLowering host_driven(std::string reason) { return {Outcome::HostDriven, std::move(reason)}; }
  bool is_host_driven() const { return outcome == Outcome::HostDriven; }
};

// The decision for a node's operation. A While loop is always host-driven ("while_loop
// has a data-dependent trip count"); never fails.
LoopLowering fused_loop_lowering(const TensorOp& op);

}  // namespace morvex::cuda::text
