// Element types of tensor values and the basic index types of the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/kind_list.hpp"

namespace morvex {

// Position of a node in its graph's node list.
using NodeId = std::size_t;

// Row-major extents; the empty list is a scalar.
using Shape = std::vector<std::size_t>;

// The codes are part of the Python surface (dtype objects hold them), so the order is
// fixed: float32 0, float64 1, bool 2. A code from outside becomes a dtype through
// `kind_from_code<TensorDType>`.
#define MORVEX_DTYPES(X) \
  X(F32, "f32")          \
  X(F64, "f64")          \
  X(Bool, "bool")
MORVEX_DEFINE_KIND(TensorDType, MORVEX_DTYPES)
static_assert(static_cast<int>(TensorDType::F32) == 0 && static_cast<int>(TensorDType::F64) == 1 &&
              static_cast<int>(TensorDType::Bool) == 2);

// "f32", "f64", "bool": the form used in messages.
constexpr std::string_view dtype_name(TensorDType dtype) { return kind_name(dtype); }

// "F32", "F64", "Bool": the form used inside debug text.
constexpr std::string_view dtype_debug_name(TensorDType dtype) { return kind_debug_name(dtype); }

constexpr bool is_float(TensorDType dtype) { return dtype != TensorDType::Bool; }

inline void append_display(std::string& out, TensorDType dtype) { out += dtype_name(dtype); }

}  // namespace morvex
