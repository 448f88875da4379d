/*
 * Keeps each thread's cache of fused composite kernels and builds the Tensor composite operations
 * on it. run_composite asks run_cached_composite first, which searches this thread's entries
 * newest first and runs a matching kernel. On a miss, the formula is evaluated through the eager
 * bridge, and insert_composite stores any kernel that evaluation produced. Each try_* function
 * pairs a CompositeKey with a formula from python/composite. relu of a plain float64 tensor skips
 * both the cache and the graph through a direct lane loop.
 */
#include "python/eager/composite_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "python/composite/composite.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::py {
namespace {

// Oldest first: insert_composite appends and evicts from the front, and lookups never reorder
// entries.
thread_local std::vector<CompositeKernel> cache;

bool carries_number(CompositeKind kind) {
  // Only these two kinds read the key's number; for the others matches ignores it.
  return kind == CompositeKind::MaximumScalar || kind == CompositeKind::MinimumScalar;
}

bool matches(const CompositeKernel& entry, const CompositeKey& key, std::span<const PyTensor* const> operands) {
  if (entry.key.kind != key.kind) return false;
  // Comparing bits keeps 0.0 and -0.0 as separate keys and lets a NaN constant match its own bits,
  // which == would not.
  if (carries_number(key.kind) && std::bit_cast<std::uint64_t>(entry.key.scalar) != std::bit_cast<std::uint64_t>(key.scalar)) {
    return false;
  }
  // The signature is checked operand by operand on shape, dtype and weak flag only; storage is not
  // part of it because the kernel reads it on each run.
  if (entry.operands.size() != operands.size()) return false;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const OperandSignature& s = entry.operands[i];
    const PyTensor& t = *operands[i];
    if (s.shape != t.shape || s.dtype != t.dtype || s.weak != t.weak) return false;
  }
  return true;
}


// A one-operand composite: the formula of the operand's tracer.
template <class Formula>
Result<PyTensor> unary_composite(CompositeKey key, const PyTensor& x, Formula formula) {
  // std::array{&x} gives the pointer span run_composite expects; the lambda hands the formula the
  // first tracer.
  return run_composite(key, std::array{&x}, [&](std::span<const TraceTensor> t) { return formula(t[0]); });
}

template <class Formula>
Result<PyTensor> binary_composite(CompositeKey key, const PyTensor& a, const PyTensor& b, Formula formula) {
  return run_composite(key, std::array{&a, &b}, [&](std::span<const TraceTensor> t) { return formula(t[0], t[1]); });
}

}  // namespace

std::span<const CompositeKernel> composite_cache_entries() { return cache; }

std::optional<Result<std::optional<PyTensor>>> run_cached_composite(const CompositeKey& key,
                                                                    std::span<const PyTensor* const> operands) {
  // Searching from the back lets the newest of several matching entries win; insert_composite does
  // not remove duplicates.
  const auto newest_first = std::ranges::find_if(cache.rbegin(), cache.rend(), [&](const CompositeKernel& entry) {
    return matches(entry, key, operands);
  });
  if (newest_first == cache.rend()) return std::nullopt;
  const CompositeKernel& entry = *newest_first;
  Result<std::optional<DynamicTensor>> run = run_fused_kernel(entry.kernel, operands);
  if (!run) return Result<std::optional<PyTensor>>(fail(std::move(run).error()));
  // The kernel declined: an engaged Result with an empty optional tells run_composite to evaluate
  // the unfused graph.
  if (!*run) return Result<std::optional<PyTensor>>(std::optional<PyTensor>());
  // The weak flag comes from the entry, as recorded from the formula's graph, not from the
  // operands.
  return Result<std::optional<PyTensor>>(PyTensor::from_dynamic(std::move(**run), entry.weak));
}

void insert_composite(const CompositeKey& key, std::span<const PyTensor* const> operands, FusedKernel kernel,
                      bool weak) {
  std::vector<OperandSignature> signatures;
  signatures.reserve(operands.size());
  for (const PyTensor* t : operands) signatures.push_back({t->shape, t->dtype, t->weak});
  // With capacity 64, the 65th insertion erases the first entry and shifts the remaining 63
  // forward.
  if (cache.size() >= kCompositeCacheCapacity) cache.erase(cache.begin());
  cache.push_back(CompositeKernel{std::move(kernel), key, std::move(signatures), weak});
}

Result<PyTensor> try_abs(const PyTensor& x) { return unary_composite({CompositeKind::Abs}, x, composite::abs); }

namespace {

// relu of a float64 tensor in one lane loop over its storage, the same bits as the
// formula's fused kernel without its three passes. Other dtypes, weak operands and storage
// that does not match the shape take the formula.
std::optional<PyTensor> relu_float64(const PyTensor& x) {
  // Each failing condition returns nullopt, so try_relu falls back to the cached composite.
  if (x.dtype != TensorDType::F64 || x.weak || x.storage.kind() != StorageKind::F64) return std::nullopt;
  const Result<std::size_t> count = element_count(x.shape);
  // A shape whose element count fails, or disagrees with the storage size, also falls back.
  if (!count || *count != x.storage.size()) return std::nullopt;
  const MaybeOwned<double> input = x.storage.to_f64();
  // The result copies the input shape and is always non-weak, like the input accepted above.
  return PyTensor{eager::relu_f64_lanes(input.span()), x.shape, false, TensorDType::F64};
}

}  // namespace

Result<PyTensor> try_relu(const PyTensor& x) {
  // The direct path neither reads nor fills the cache.
  if (std::optional<PyTensor> direct = relu_float64(x)) return std::move(*direct);
  return unary_composite({CompositeKind::Relu}, x, composite::relu);
}
Result<PyTensor> try_sigmoid(const PyTensor& x) {
  return unary_composite({CompositeKind::Sigmoid}, x, composite::sigmoid);
}
Result<PyTensor> try_softplus(const PyTensor& x) {
  return unary_composite({CompositeKind::Softplus}, x, composite::softplus);
}
Result<PyTensor> try_maximum(const PyTensor& a, const PyTensor& b) {
  return binary_composite({CompositeKind::Maximum}, a, b, composite::maximum);
}
Result<PyTensor> try_minimum(const PyTensor& a, const PyTensor& b) {
  return binary_composite({CompositeKind::Minimum}, a, b, composite::minimum);
}
Result<PyTensor> try_maximum_scalar(const PyTensor& x, double c) {
  // c is part of the key, so each distinct constant gets its own kernel, and the formula captures
  // the same c.
  return unary_composite({CompositeKind::MaximumScalar, c}, x,
                         [c](const TraceTensor& t) { return composite::maximum_scalar(t, c); });
}
Result<PyTensor> try_minimum_scalar(const PyTensor& x, double c) {
  return unary_composite({CompositeKind::MinimumScalar, c}, x,
                         [c](const TraceTensor& t) { return composite::minimum_scalar(t, c); });
}

}  // namespace morvex::py
