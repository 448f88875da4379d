/*
 * Turns a basic-indexing key into a plan in two passes over its items. The first pass counts
 * Ellipses and axis-consuming items, so the Ellipsis's span is known in advance. The second pass
 * walks the indexed axes with `j` and the intermediate axes with `k`. For each item it emits
 * selection entries, a gather for each slice whose step is not 1, and the provisional shape.
 */
#include "python/tensor/index_plan.hpp"

#include <algorithm>

#include "python/binding/errors.hpp"
#include "python/tensor/parsing.hpp"
#include "support/format.hpp"

namespace morvex::py {

// Computed in signed arithmetic because a negative step walks downward from `first`: extent 10 and
// slice 8:2:-3 give range [5,9), first 3, offsets 3 then 0.
std::vector<std::size_t> TensorIndexGather::offsets() const {
  std::vector<std::size_t> out(length);
  for (std::size_t n = 0; n < length; ++n) {
    out[n] = static_cast<std::size_t>(static_cast<std::int64_t>(first) + static_cast<std::int64_t>(n) * step);
  }
  return out;
}

Result<TensorIndexPlan, Failure> parse_index_plan(PyObject* key, std::span<const std::size_t> shape) {
  const bool is_tuple = PyTuple_Check(key);
  // A key that is not a tuple is read as a tuple of one item, so `t[0]` and `t[(0,)]` parse alike.
  const Py_ssize_t item_count = is_tuple ? PyTuple_GET_SIZE(key) : 1;
  auto item = [&](Py_ssize_t i) { return is_tuple ? PyTuple_GET_ITEM(key, i) : key; };

  std::size_t ellipses = 0;
  std::size_t consumed = 0;
  for (Py_ssize_t i = 0; i < item_count; ++i) {
    if (item(i) == Py_Ellipsis) {
      ++ellipses;
    } else if (item(i) != Py_None) {
      ++consumed;
    }
  }
  if (ellipses > 1) return fail(index_error("an index can only have a single ellipsis ('...')"));
  const std::size_t rank = shape.size();
  if (consumed > rank) {
    return fail(index_error(format("too many indices for tensor of rank {}: got {}", rank, consumed)));
  }

  TensorIndexPlan plan;
  Shape provisional;
  bool new_axis = false;
  std::size_t j = 0;  // next axis of the indexed tensor
  std::size_t k = 0;  // next axis of the intermediate tensor
  for (Py_ssize_t i = 0; i < item_count; ++i) {
    PyObject* entry = item(i);
    if (entry == Py_None) {
      // A None adds a unit axis to the provisional shape only; neither j nor k advances, since the
      // intermediate tensor has no such axis.
      provisional.push_back(1);
      new_axis = true;
      continue;
    }
    if (entry == Py_Ellipsis) {
      // The Ellipsis takes every axis no other item consumes: rank 4 with key (0, ..., 1:3) has
      // consumed 2, so it spans axes 1 and 2 whole.
      const std::size_t spanned = rank - consumed;
      for (std::size_t r = 0; r < spanned; ++r, ++j) {
        plan.indices.push_back(TensorIndexRange{0, shape[j]});
        provisional.push_back(shape[j]);
      }
      k += spanned;
      continue;
    }
    const std::size_t extent = shape[j];
    if (const std::optional<std::int64_t> index = integer_argument(entry)) {
      const std::optional<std::size_t> position = wrap_position(*index, extent);
      if (!position) {
        return fail(index_error(
            format("index {} is out of bounds for axis {} with extent {}", *index, j, extent)));
      }
      plan.indices.push_back(TensorIndexInteger{*position});
      // An integer removes its axis from the intermediate tensor, so only j advances.
      ++j;
      continue;
    }
    if (PySlice_Check(entry)) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(entry, &start, &stop, &step) < 0) throw PythonError{};
      const Py_ssize_t length = PySlice_AdjustIndices(static_cast<Py_ssize_t>(extent), &start, &stop, step);
      if (length == 0) return fail("Tensor indexing currently rejects empty slices");
      // The last selected position and the covering range [lo, hi): slice 1:8:3 on extent 10 gives
      // length 3, last 7, range [1,8) and a gather from 0 by 3.
      const Py_ssize_t last = start + (length - 1) * step;
      const Py_ssize_t lo = std::min(start, last);
      const Py_ssize_t hi = std::max(start, last) + 1;
      plan.indices.push_back(TensorIndexRange{static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)});
      if (step != 1) {
        plan.gathers.push_back(TensorIndexGather{k, static_cast<std::size_t>(start - lo),
                                                 static_cast<std::int64_t>(step),
                                                 static_cast<std::size_t>(length)});
      }
      provisional.push_back(static_cast<std::size_t>(length));
      ++j;
      ++k;
      continue;
    }
    return fail(type_error("Tensor indexing supports integers, slices, None, and ... only"));
  }
  // Axes after the last consumed one keep their full extents and get no selection entry.
  provisional.insert(provisional.end(), shape.begin() + static_cast<std::ptrdiff_t>(j), shape.end());
  if (new_axis) plan.final_shape = std::move(provisional);
  return plan;
}

}  // namespace morvex::py
