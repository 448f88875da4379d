// Element types of tensor values and the basic index types of the graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Position of a node in its graph's node list.
using NodeId = std::size_t;

// Row-major extents; the empty list is a scalar.
using Shape = std::vector<std::size_t>;

// The codes are part of the Python surface (dtype objects hold them), so the order is
// fixed: float32 0, float64 1, bool 2.
enum class TensorDType : std::uint8_t { F32 = 0, F64 = 1, Bool = 2 };

// "f32", "f64", "bool": the form used in messages.
constexpr std::string_view dtype_name(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return "f32";
    case TensorDType::F64: return "f64";
    case TensorDType::Bool: return "bool";
  }
  return "?";
}

// "F32", "F64", "Bool": the form used inside debug text.
constexpr std::string_view dtype_debug_name(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return "F32";
    case TensorDType::F64: return "F64";
    case TensorDType::Bool: return "Bool";
  }
  return "?";
}

constexpr bool is_float(TensorDType dtype) { return dtype != TensorDType::Bool; }

inline void append_display(std::string& out, TensorDType dtype) { out += dtype_name(dtype); }

}  // namespace morvex
