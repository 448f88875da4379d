#include "tensor_ir/host_storage/strided_copy.hpp"

#include <bit>

#include "support/isa.hpp"

namespace morvex {

namespace {

// The quieting loop, written once; each variant is this loop compiled for its vectors.
[[gnu::always_inline]] inline void quieted_f32(const std::byte* from, std::size_t len, float* out) {
  for (std::size_t i = 0; i < len; ++i) {
    float value;
    std::memcpy(&value, from + i * sizeof(float), sizeof(value));
    // An unordered comparison finds the NaNs in one instruction per vector.
    const std::uint32_t quiet = value != value ? 0x0040'0000u : 0u;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value) | quiet;
    std::memcpy(out + i, &bits, sizeof(bits));
  }
}

void quieted_f32_portable(const std::byte* from, std::size_t len, float* out) { quieted_f32(from, len, out); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void quieted_f32_avx2(const std::byte* from, std::size_t len, float* out) {
  quieted_f32(from, len, out);
}
#endif

}  // namespace

void copy_quieted_f32(const std::byte* from, std::size_t len, float* out, simd::Isa isa) {
#if defined(__x86_64__)
  if (isa >= simd::Isa::Avx2) {
    // A vector store that straddles two cache lines costs about twice an aligned one, and a
    // result block is only as aligned as the allocator makes it: the elements before the
    // first 32-byte boundary of `out` are copied first, so every vector store is aligned
    // (about a third off an in-cache copy whose `out` is 16 bytes off that boundary).
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(out) % 32;
    const std::size_t head = std::min(len, (32 - misaligned) % 32 / sizeof(float));
    quieted_f32_avx2(from, head, out);
    return quieted_f32_avx2(from + head * sizeof(float), len - head, out + head);
  }
#endif
  quieted_f32_portable(from, len, out);
}

MergedAxes::MergedAxes(const StridedSource& source)
    : extents(std::max<std::size_t>(source.extents.size(), 1)),
      steps(std::max<std::size_t>(source.extents.size(), 1)) {
  for (std::size_t axis = 0; axis < source.extents.size(); ++axis) {
    const std::size_t extent = source.extents[axis];
    const std::ptrdiff_t step = source.steps[axis];
    if (extent == 1) continue;
    std::ptrdiff_t span = 0;
    if (rank > 0 && !__builtin_mul_overflow(step, static_cast<std::ptrdiff_t>(extent), &span) &&
        span == steps[rank - 1]) {
      extents[rank - 1] *= extent;
      steps[rank - 1] = step;
      continue;
    }
    extents[rank] = extent;
    steps[rank] = step;
    ++rank;
  }
  if (rank == 0) {
    extents[0] = 1;
    steps[0] = 0;
    rank = 1;
  }
}

}  // namespace morvex
