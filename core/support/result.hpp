// Result type of every fallible operation of the core, the one macro that passes a
// failure on, and the internal assertion.
//
// A failure is the finished message text (`Result<T>`), or a typed error where its kind
// decides how the caller reports it (`Result<T, UnsupportedOperation>`, `Result<T,
// Failure>`; see failure.hpp). No error codes are carried around. An internal assertion
// guards an invariant that valid input cannot break; it throws `InternalError`, which the
// Python binding turns into `RuntimeError` instead of ending the process.
#pragma once

#include <concepts>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace morvex {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// The failure value of a `Result`: `return fail("node 3 does not exist");`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The failure value of a typed error: `return fail(UnsupportedOperation{...});`.
template <class E>
  requires(!std::convertible_to<E, std::string>)
std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void raise_internal_error(const char* file, int line, const std::string& what);

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace morvex

// Evaluates a `Result` expression; on failure returns its error, of the callee's own
// type, from the enclosing function (whose error type must be constructible from it),
// otherwise yields the value (nothing for `Result<void>`).
#define MORVEX_TRY(...)                                                          \
  ({                                                                             \
    auto morvex_try_result_ = (__VA_ARGS__);                                     \
    if (!morvex_try_result_.has_value())                                         \
      return ::std::unexpected(std::move(morvex_try_result_).error());           \
    ::morvex::detail::take_value(std::move(morvex_try_result_));                 \
  })

// Checks an internal invariant; the message is built only when the check fails.
#define MORVEX_ASSERT(condition, message)                                        \
  do {                                                                           \
    if (!(condition)) [[unlikely]]                                               \
      ::morvex::raise_internal_error(__FILE__, __LINE__, (message));             \
  } while (false)

// Marks a point that valid input cannot reach (after an exhaustive switch, say); reaching
// it throws `InternalError` like a failed assertion. An expression that does not return.
#define MORVEX_UNREACHABLE(message) ::morvex::raise_internal_error(__FILE__, __LINE__, (message))
