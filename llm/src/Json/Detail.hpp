#pragma once

// What the JSON layer's own sources share and its users do not: values built in place by the
// parser and by the numbers' constructors (`JsonAccess`), and the bounds of the numbers' forms.
// The value types are in Json/Value.hpp; nothing here reads or writes text.

#include "Json/Value.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

namespace llm {

// Exponents are held within this bound, so that no sum of exponents and digit counts can
// overflow; the literal's own exponent saturates at a larger bound, so that every form the
// writers give reads back to the same value.
inline constexpr std::int64_t exponentCap = 1'000'000'000'000'000'000;
inline constexpr std::int64_t literalExponentCap = 4 * exponentCap;

// What the parser builds in place.
struct JsonAccess {
  // Gives a null value another kind. Null needs no destructor, so the value is made right in
  // its storage, without the variant's own emplace visiting the old alternative first.
  template <class T, class... A> static T &become(Json &json, A &&...args) {
    ::new (static_cast<void *>(&json.value_))
        Json::Value(std::in_place_type<T>, std::forward<A>(args)...);
    return *std::get_if<T>(&json.value_);
  }

  static JsonNumber make(bool negative, std::string_view whole, std::string_view fraction,
                         std::int64_t exponent) {
    JsonNumber n;
    fill(n, negative, whole, fraction, exponent);
    return n;
  }

  // `whole` and `fraction` are runs of digits (either may be empty); the value is
  // whole.fraction * 10^exponent. `n` is zero before.
  static void fill(JsonNumber &n, bool negative, std::string_view whole, std::string_view fraction,
                   std::int64_t exponent);
};

// The largest exponent that the bounded readers (durations, model sizes) accept as written.
inline constexpr std::int64_t readableExponentCap = 1024;

} // namespace llm
