// Subscription keys (`t[key]`) parsed against a shape, for eager and traced tensors alike.
//
// Basic indexing only: integers, slices, None (a new unit axis) and one Ellipsis, alone
// or in a tuple. A plan is applied in three steps: the strided selection of `indices`
// (one entry per consumed axis from axis 0; an integer removes its axis), then each of
// `gathers` in order on the intermediate result (the positions of a slice whose step is
// not 1, relative to the start of its range), then a reshape to `final_shape` when the
// key held a None.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "support/failure.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::py {

// One position of an axis, which the selection removes.
struct TensorIndexInteger {
  std::size_t position;
};
// Positions start <= p < end of an axis (start < end <= extent).
struct TensorIndexRange {
  std::size_t start;
  std::size_t end;
};
using TensorIndex = std::variant<TensorIndexInteger, TensorIndexRange>;

// Positions along `axis` of the intermediate tensor (after the selection, before any
// unit axis is inserted), relative to the start of the slice's range, in slice order:
// `length` of them from `first` by the slice's `step` (not 1).
struct TensorIndexGather {
  std::size_t axis;
  std::size_t first;
  std::int64_t step;
  std::size_t length;

  // The positions, in slice order.
  std::vector<std::size_t> offsets() const;
};

struct TensorIndexPlan {
  std::vector<TensorIndex> indices;
  std::vector<TensorIndexGather> gathers;
  // The complete result shape, present only when the key held a None.
  std::optional<Shape> final_shape;
};

// Parses `key` against `shape`. Failures carry their class: IndexError for a second
// Ellipsis, too many indices and an integer out of bounds, ValueError for an empty
// slice, TypeError for any other item. A slice that the interpreter cannot normalise (a
// zero step, a bound that is not an integer) raises the interpreter's own error, thrown
// as `PythonError`.
Result<TensorIndexPlan, Failure> parse_index_plan(PyObject* key, std::span<const std::size_t> shape);

}  // namespace morvex::py
