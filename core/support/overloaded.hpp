// Builds one visitor out of several lambdas for `std::visit`, and `OneOf`, which lets one
// lambda name several alternatives explicitly (`[](const OneOf<A, B> auto&) {...}`), so
// that a visit stays exhaustive without a catch-all.
#pragma once

#include <concepts>

namespace morvex {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

}  // namespace morvex
