// Result type of every fallible operation of the core, the one macro that passes a
// failure on, and the internal assertion.
//
// A failure is the finished message text: callers either show it or return it
// unchanged, so no error codes are carried around. An internal assertion guards an
// invariant that valid input cannot break; it throws `InternalError`, which the Python
// binding turns into `RuntimeError` instead of ending the process.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace morvex {

template <class T>
using Result = std::expected<T, std::string>;

// The failure value of a `Result`: `return fail("node 3 does not exist");`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void raise_internal_error(const char* file, int line, const std::string& what);

namespace detail {
template <class T>
T take_value(std::expected<T, std::string>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, std::string>&&) {}
}  // namespace detail

}  // namespace morvex

// Evaluates a `Result` expression; on failure returns its message from the enclosing
// function, otherwise yields the value (nothing for `Result<void>`).
#define MORVEX_TRY(...)                                                          \
  ({                                                                             \
    auto morvex_try_result_ = (__VA_ARGS__);                                     \
    if (!morvex_try_result_.has_value())                                         \
      return ::std::unexpected<::std::string>(std::move(morvex_try_result_).error()); \
    ::morvex::detail::take_value(std::move(morvex_try_result_));                 \
  })

// Checks an internal invariant; the message is built only when the check fails.
#define MORVEX_ASSERT(condition, message)                                        \
  do {                                                                           \
    if (!(condition)) [[unlikely]]                                               \
      ::morvex::raise_internal_error(__FILE__, __LINE__, (message));             \
  } while (false)
