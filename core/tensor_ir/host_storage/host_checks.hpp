// Invariant checks shared by the host operations that index storage through a shape.
#pragma once

#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::host_detail {

// The constructors guarantee that the storage holds exactly the shape's element count;
// a value assembled by hand that breaks this is an internal error, not an out-of-bounds
// read.
inline void assert_consistent(const DynamicTensor& value) {
  const auto count = element_count(value.shape);
  MORVEX_ASSERT(count.has_value() && *count == value.storage.size(),
                "host tensor storage does not match its shape");
}

}  // namespace morvex::host_detail
