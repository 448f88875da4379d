#include "tensor_ir/host_storage/strided_copy.hpp"

namespace morvex {

MergedAxes merged_axes(const StridedSource& source) {
  const std::size_t room = std::max<std::size_t>(source.extents.size(), 1);
  MergedAxes merged{0, AxisValues<std::size_t>(room), AxisValues<std::ptrdiff_t>(room)};
  std::size_t& rank = merged.rank;
  for (std::size_t axis = 0; axis < source.extents.size(); ++axis) {
    const std::size_t extent = source.extents[axis];
    const std::ptrdiff_t step = source.steps[axis];
    if (extent == 1) continue;
    std::ptrdiff_t span = 0;
    if (rank > 0 && !__builtin_mul_overflow(step, static_cast<std::ptrdiff_t>(extent), &span) &&
        span == merged.steps[rank - 1]) {
      merged.extents[rank - 1] *= extent;
      merged.steps[rank - 1] = step;
      continue;
    }
    merged.extents[rank] = extent;
    merged.steps[rank] = step;
    ++rank;
  }
  if (rank == 0) {
    merged.extents[0] = 1;
    merged.steps[0] = 0;
    rank = 1;
  }
  return merged;
}

}  // namespace morvex
