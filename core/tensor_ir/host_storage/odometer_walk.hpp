// Incremental source offsets of several operands for an output walked in row-major order.
//
// Every operand's flat offset advances like an odometer instead of being recomputed
// from the flat output index: when an output axis steps, each operand adds its step for
// that axis; when the axis wraps, each subtracts (extent - 1) steps and the next axis to
// the left moves. Under broadcasting an axis that an operand lacks, or on which its
// extent is 1, has step 0 for that operand.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "support/interrupt.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex {

template <std::size_t N>
class OdometerWalk {
 public:
  using Offsets = std::array<std::size_t, N>;

  // Right-aligned NumPy broadcasting of the operand shapes to `out_shape`, which the
  // caller has already checked.
  OdometerWalk(std::span<const std::size_t> out_shape,
               const std::array<std::span<const std::size_t>, N>& operand_shapes)
      : extents_(out_shape.begin(), out_shape.end()), steps_(out_shape.size()) {
    const std::size_t rank = out_shape.size();
    for (std::size_t k = 0; k < N; ++k) {
      const auto shape = operand_shapes[k];
      const auto strides = contiguous_strides(shape);
      for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        steps_[rank - shape.size() + i][k] = strides[i];
      }
    }
  }

  // Explicit steps per output axis (steps[axis][k] for operand k).
  OdometerWalk(std::span<const std::size_t> out_shape, std::vector<Offsets> steps)
      : extents_(out_shape.begin(), out_shape.end()), steps_(std::move(steps)) {}

  // Calls fn(offsets) for each of the `count` output elements in row-major order, and
  // checks for a stop request after each `interrupt::kCheckedItems` of them.
  template <class Fn>
  void run(std::size_t count, Fn&& fn) const {
    Offsets offsets{};
    if (extents_.empty()) {
      if (count > 0) fn(offsets);
      return;
    }
    const std::size_t rank = extents_.size();
    const std::size_t last_extent = extents_[rank - 1];
    const Offsets last_step = steps_[rank - 1];
    std::vector<std::size_t> index(rank, 0);
    std::size_t produced = 0;
    // The count at which the walk next stops: the end, or the next check.
    std::size_t pause = std::min(count, interrupt::kCheckedItems);
    while (produced < count) {
      // The innermost axis runs as a plain loop; its wrap happens with the carry below.
      for (std::size_t i = 0;; ++i) {
        fn(offsets);
        if (++produced == pause) [[unlikely]] {
          if (produced == count) return;
          interrupt::check();
          pause = std::min(count, produced + interrupt::kCheckedItems);
        }
        if (i + 1 == last_extent) break;
        for (std::size_t k = 0; k < N; ++k) offsets[k] += last_step[k];
      }
      for (std::size_t k = 0; k < N; ++k) offsets[k] -= (last_extent - 1) * last_step[k];
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        const Offsets& step = steps_[axis];
        if (index[axis] + 1 < extents_[axis]) {
          ++index[axis];
          for (std::size_t k = 0; k < N; ++k) offsets[k] += step[k];
          break;
        }
        index[axis] = 0;
        for (std::size_t k = 0; k < N; ++k) offsets[k] -= (extents_[axis] - 1) * step[k];
      }
    }
  }

 private:
  std::vector<std::size_t> extents_;
  // steps_[axis][k]: how far operand k's offset moves when the axis steps by one.
  std::vector<Offsets> steps_;
};

}  // namespace morvex
