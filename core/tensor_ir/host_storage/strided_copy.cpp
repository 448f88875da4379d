#include "tensor_ir/host_storage/strided_copy.hpp"

namespace morvex {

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
