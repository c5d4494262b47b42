#pragma once

namespace llm {

// The visitor of several lambdas for std::visit.
template <class... Fs> struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs> overloaded(Fs...) -> overloaded<Fs...>;

} // namespace llm
