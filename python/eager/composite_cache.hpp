// The composite operations of `Tensor` (abs, relu, sigmoid, softplus, and the maximum and
// minimum of two tensors or of a tensor and a number) and the per-thread cache of their
// fused kernels.
//
// Each composite is its traced formula (python/composite), the same nodes a traced
// program records. The first call for a composite kind, number and operand signature
// (shape, dtype and weak flag of every operand) records the formula on a private graph,
// evaluates it, and keeps the fused kernel the fusion planner makes of it; later calls
// with that signature run the kernel on the operands' storage and build no graph. A
// kernel that declines (its NaN watch) hands the call to the unfused bridge.
//
// The cache belongs to its thread (no lock): at most 64 entries in insertion order, the
// oldest dropped when a 65th arrives; a hit does not move its entry. Nothing a kernel run
// or a formula does can reach the cache again, so a lookup and an insertion never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "python/eager/eager_bridge.hpp"
#include "python/tensor/tensor.hpp"
#include "tensor_ir/fusion/fused_program.hpp"

namespace morvex::py {

enum class CompositeKind : std::uint8_t {
  Relu,
  Abs,
  Sigmoid,
  Softplus,
  Maximum,        // of two tensors
  Minimum,        // of two tensors
  MaximumScalar,  // of a tensor and the key's number
  MinimumScalar,
};

// The kind and, for the kinds with a number, the number (compared by its bits).
struct CompositeKey {
  CompositeKind kind;
  double scalar = 0.0;
};

struct OperandSignature {
  Shape shape;
  TensorDType dtype;
  bool weak;
};

// One cache entry.
struct CompositeKernel {
  FusedKernel kernel;
  CompositeKey key;
  std::vector<OperandSignature> operands;
  bool weak;  // of the result, as the formula's graph gave it
};

inline constexpr std::size_t kCompositeCacheCapacity = 64;

// The calling thread's entries, oldest first.
std::span<const CompositeKernel> composite_cache_entries();

// The newest entry matching the key and the operands' signatures, run on the operands:
// none on a miss; otherwise the value (with the entry's weak flag), nothing when the
// kernel declined, or its message.
std::optional<Result<std::optional<PyTensor>>> run_cached_composite(const CompositeKey& key,
                                                                    std::span<const PyTensor* const> operands);

// A new entry at the end, dropping the oldest one of a full cache first.
void insert_composite(const CompositeKey& key, std::span<const PyTensor* const> operands, FusedKernel kernel,
                      bool weak);

// The composite `formula` (tracers of the operands -> Result<TraceTensor>) on the operands,
// through the cache.
template <class Formula>
Result<PyTensor> run_composite(const CompositeKey& key, std::span<const PyTensor* const> operands, Formula&& formula) {
  if (std::optional<Result<std::optional<PyTensor>>> cached = run_cached_composite(key, operands)) {
    std::optional<PyTensor> value = MORVEX_TRY(std::move(*cached));
    if (value) return std::move(*value);
    return evaluate_eager_all(operands, formula);
  }
  FusedEvaluation evaluated = MORVEX_TRY(evaluate_eager_fused(operands, formula));
  if (evaluated.kernel) insert_composite(key, operands, std::move(*evaluated.kernel), evaluated.value.weak);
  return std::move(evaluated.value);
}

Result<PyTensor> try_abs(const PyTensor& x);
Result<PyTensor> try_relu(const PyTensor& x);
Result<PyTensor> try_sigmoid(const PyTensor& x);
Result<PyTensor> try_softplus(const PyTensor& x);
Result<PyTensor> try_maximum(const PyTensor& a, const PyTensor& b);
Result<PyTensor> try_minimum(const PyTensor& a, const PyTensor& b);
Result<PyTensor> try_maximum_scalar(const PyTensor& x, double c);
Result<PyTensor> try_minimum_scalar(const PyTensor& x, double c);

}  // namespace morvex::py
