// Builds one visitor out of several lambdas for `std::visit`.
#pragma once

namespace morvex {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace morvex
