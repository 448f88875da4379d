// An allocation that the memory could not satisfy, with a message naming what was asked
// for (element count and dtype). It is a `std::bad_alloc`, so code that only knows
// allocation failures still catches it; the Python layer raises MemoryError with its
// message.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace morvex {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace morvex
