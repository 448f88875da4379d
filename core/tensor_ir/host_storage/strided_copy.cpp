#include "tensor_ir/host_storage/strided_copy.hpp"

namespace morvex {

StridedSource merged_axes(const StridedSource& source) {
  StridedSource merged{source.first, {}, {}};
  for (std::size_t axis = 0; axis < source.extents.size(); ++axis) {
    const std::size_t extent = source.extents[axis];
    const std::ptrdiff_t step = source.steps[axis];
    if (extent == 1) continue;
    std::ptrdiff_t span = 0;
    if (!merged.extents.empty() &&
        !__builtin_mul_overflow(step, static_cast<std::ptrdiff_t>(extent), &span) &&
        span == merged.steps.back()) {
      merged.extents.back() *= extent;
      merged.steps.back() = step;
      continue;
    }
    merged.extents.push_back(extent);
    merged.steps.push_back(step);
  }
  if (merged.extents.empty()) {
    merged.extents.push_back(1);
    merged.steps.push_back(0);
  }
  return merged;
}

}  // namespace morvex
