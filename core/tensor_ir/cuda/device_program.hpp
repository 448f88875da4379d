// The device interpreter's entry: a compiled plan run node by node on the GPU, for plans
// that neither whole-plan fast road serves.
//
// A run hands it the plan, the host inputs, what it needs of the compiled plan (the
// context below), the plan's slots and pool, the retained input names and whether to read
// the output back. It checks the inputs (against `captures` for a Cond branch), binds the
// inputs, uploads each Constant node once, runs the nodes in id order writing each value
// into the buffer already in its slot or one taken from the pool, releases each value
// after its last use and, when asked, returns the output as a host tensor. Values of
// outputs, Constant nodes and retained inputs stay in their slots.
//
// This build has no node-by-node device run yet: the entry fails with "CUDA device
// interpreter is not available yet".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cuda/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/cuda/buffer_pool.hpp"
#include "tensor_ir/cuda/cuda_plan.hpp"

namespace morvex {

inline constexpr std::string_view kCudaInterpreterUnavailable =
    "CUDA device interpreter is not available yet";

template <class T>
struct CudaInterpreterContext {
  std::shared_ptr<const cuda::CudaStream> stream;
  std::shared_ptr<const cuda::CudaModule> module;
  const std::map<NodeId, CudaCondBranches<T>>* cond_branches = nullptr;
  // Device values of the enclosing plan by input name; empty except for a Cond branch.
  std::map<std::string, const cuda::DeviceBuffer<T>*, std::less<>> captures;
  std::shared_ptr<std::atomic<std::uint64_t>> constant_uploads;
  std::optional<cuda::SharedBlasHandle> blas;
  std::optional<SharedCudaSolver> solver;
  // Set by callers that have checked the inputs themselves.
  bool inputs_validated = false;
};

template <class T>
Result<std::optional<DynamicTensor>> execute_cuda_device_program(
    const TensorExecutionPlan& plan, const TensorInputs& inputs, const CudaInterpreterContext<T>& context,
    CudaSlots<T>& slots, CudaBufferPool<T>& pool, const RetainedInputs& retained, bool readback);

}  // namespace morvex
