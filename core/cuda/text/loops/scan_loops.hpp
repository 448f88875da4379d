// Scans as single device kernels: which bodies lower, and the kernel of the forward scan.
//
// A scan body lowers when it is lane-wise: each thread owns one lane, keeps the carry in a
// register and walks every step itself, writing its lane of each step's output into the
// row of that step, so the whole scan is one launch. The per-step output may have more
// lanes than the carry when the carry broadcasts onto it: a thread below the output's lane
// count keeps its own copy of the carry element that broadcasts to its lane
// (`output_carry`) and advances it with the next-carry expression evaluated in the
// output's layout, so no thread reads another's carry.
//
// A carry whose first extent is 2 may be a packed pair of halves that the body splits
// (Slice of length 1 on axis 0) and joins again (Concat on axis 0): then each thread holds
// both halves of its position within a half and computes the next pair from the old one.
//
// Every function returns the text (or success) or a finished message; the texts are
// float32 and a float64 program is their rewrite.
#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::text {

// Success when the scan body runs lane-wise in one kernel, else the first rule broken:
// the carry shape's failure, "Scan body output is missing", "Scan body output shape {}
// must broadcast the carry shape {}", "Scan capture {} shape {} cannot broadcast to carry
// shape {}" / "... to output shape {}", then node by node "Scan body input {} is not a
// declared capture", the array-constant message, the reshape message and "Scan body node
// {} uses unsupported {} operation with shape {}: {}".
Result<void> scan_body_is_lowerable(const TensorScanExecutionPlan& plan);

// Whether the body splits and joins a packed pair of halves (holds a Concat or a Slice).
bool scan_uses_packed_halves(const TensorScanExecutionPlan& plan);

// The kernel "morvex_node_{id}" of a Scan node over `captures`; parameters
// `scan_kernel_parameters(ScanKernel::Forward, n)`; the packed-halves form when the body
// uses one. lower == upper copies the initial carry and writes no output.
Result<std::string> scan_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                            const std::vector<CaptureBinding>& captures);

}  // namespace morvex::cuda::text
