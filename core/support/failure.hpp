// Typed errors for failures whose kind decides how the caller reports them.
//
// Most core failures are a finished message (`Result<T>`, shown as `ValueError` at the
// Python boundary). Two kinds carry more: an operation that a target, device or transform
// does not support (`UnsupportedOperation`, with the refused op and the device), and a
// failure that belongs to a specific boundary class (`BoundaryError`: a wrong argument
// type, an index out of range, a buffer that cannot be exported, a tracer misused).
// `Failure` lets one function fail with any of them; it is constructible from each, so
// `MORVEX_TRY` passes a narrower error on from a function returning `Result<T, Failure>`.
// Nothing here knows Python: the binding layer alone chooses the exception class.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "support/overloaded.hpp"

namespace morvex {

struct UnsupportedOperation {
  std::string message;
  std::string op;
  std::optional<std::string> device;
};

// The boundary class a `BoundaryError` is raised as.
enum class BoundaryKind {
  kTypeError,
  kIndexError,
  kBufferError,
  kOverflowError,
  kTracerError,
};

struct BoundaryError {
  BoundaryKind kind;
  std::string message;
};

// A plain message, a boundary error or an unsupported operation.
using Failure = std::variant<std::string, BoundaryError, UnsupportedOperation>;

inline const std::string& message_of(const Failure& failure) {
  return std::visit(Overloaded{
                        [](const std::string& message) -> const std::string& { return message; },
                        [](const BoundaryError& error) -> const std::string& { return error.message; },
                        [](const UnsupportedOperation& error) -> const std::string& {
                          return error.message;
                        },
                    },
                    failure);
}

}  // namespace morvex
