#pragma once

// The enumeration of a closed choice by position: the value at a position, the next and the
// previous value, and the listings from one value onwards, to another and by a step. One
// family serves every module's choices; each module keeps its own names for it as thin
// wrappers and picks the form its callers need: nothing at an edge (`find...`), the standard
// failure text as a value (`try...`) or a stop (`at`, `next`, `previous`, `whole`).
//
// A choice takes part by a specialisation of `llm::Enumeration` (like std::hash) that names
// the type in failure texts and gives its last position; positions run from 0 to it, in
// declaration order. An optional `where` puts the failure texts behind that module name when
// the program stops.

#include "Support/Fatal.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace llm {

// `name` (std::string_view), `last` (std::int64_t) and optionally `where` (std::string_view).
template <class E> struct Enumeration;

template <class E>
concept Enumerated = std::is_enum_v<E> && requires {
  { Enumeration<E>::name } -> std::convertible_to<std::string_view>;
  { Enumeration<E>::last } -> std::convertible_to<std::int64_t>;
};

// A failure at an edge as the program states it when it stops: `head` first, then `detail`.
struct EnumFailure {
  std::string head;
  std::string detail;
  std::string text() const { return head + ": " + detail; }
};

// "Enum.toEnum{T}: tag (n) is outside of enumeration's range (0,last)".
EnumFailure enumRangeFailure(std::string_view type, std::int64_t position, std::int64_t last);
// "Enum.succ{T}: tried to take `succ' of last tag in enumeration".
EnumFailure enumSuccFailure(std::string_view type);
// "Enum.pred{T}: tried to take `pred' of first tag in enumeration".
EnumFailure enumPredFailure(std::string_view type);
// "Enum.enumFromThenTo{T}: a step of 0 never ends".
EnumFailure enumStepFailure(std::string_view type);

// A listing by positions, produced element by element, so a listing with a step of 0 repeats
// its value without end and is never held whole.
template <Enumerated E> class EnumListing {
public:
  struct Sentinel {};
  class Iterator {
  public:
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(std::int64_t at, std::int64_t step, std::int64_t bound)
        : at_(at), step_(step), bound_(bound) {}
    E operator*() const { return static_cast<E>(at_); }
    Iterator &operator++() {
      at_ += step_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(Sentinel) const { return step_ >= 0 ? at_ > bound_ : at_ < bound_; }

  private:
    std::int64_t at_ = 0, step_ = 1, bound_ = -1;
  };

  EnumListing(std::int64_t from, std::int64_t step, std::int64_t bound)
      : from_(from), step_(step), bound_(bound) {}
  Iterator begin() const { return {from_, step_, bound_}; }
  Sentinel end() const { return {}; }

  // Whether the listing repeats its first value without end.
  bool endless() const { return step_ == 0 && !(begin() == end()); }

  // The whole listing, for one known to end.
  std::vector<E> toVector() const {
    std::vector<E> out;
    for (E e : *this)
      out.push_back(e);
    return out;
  }

private:
  std::int64_t from_, step_, bound_;
};

namespace enumeration {

template <Enumerated E> constexpr std::int64_t lastPosition = Enumeration<E>::last;

template <Enumerated E> constexpr std::int64_t position(E value) {
  return static_cast<std::int64_t>(value);
}

template <Enumerated E> constexpr bool holds(std::int64_t p) {
  return p >= 0 && p <= lastPosition<E>;
}

// Stops the program with the failure, behind the type's module name where it has one.
template <Enumerated E> [[noreturn]] void stop(const EnumFailure &failure) {
  if constexpr (requires { Enumeration<E>::where; })
    fatal(Enumeration<E>::where, failure.text());
  else
    fatal(failure.head, failure.detail);
}

// ---- Nothing at an edge

template <Enumerated E> constexpr std::optional<E> find(std::int64_t p) {
  if (!holds<E>(p))
    return std::nullopt;
  return static_cast<E>(p);
}
template <Enumerated E> constexpr std::optional<E> findNext(E value) {
  return find<E>(position(value) + 1);
}
template <Enumerated E> constexpr std::optional<E> findPrevious(E value) {
  return find<E>(position(value) - 1);
}

// ---- The standard failure text as a value

template <Enumerated E> std::expected<E, std::string> tryAt(std::int64_t p) {
  if (auto value = find<E>(p))
    return *value;
  return std::unexpected(enumRangeFailure(Enumeration<E>::name, p, lastPosition<E>).text());
}
template <Enumerated E> std::expected<E, std::string> tryNext(E value) {
  if (auto next = findNext(value))
    return *next;
  return std::unexpected(enumSuccFailure(Enumeration<E>::name).text());
}
template <Enumerated E> std::expected<E, std::string> tryPrevious(E value) {
  if (auto previous = findPrevious(value))
    return *previous;
  return std::unexpected(enumPredFailure(Enumeration<E>::name).text());
}

// ---- A stop at an edge: the edges are program errors that no input reaches

template <Enumerated E> constexpr E firstOf() { return static_cast<E>(0); }
template <Enumerated E> constexpr E lastOf() { return static_cast<E>(lastPosition<E>); }

template <Enumerated E> E at(std::int64_t p) {
  if (auto value = find<E>(p))
    return *value;
  stop<E>(enumRangeFailure(Enumeration<E>::name, p, lastPosition<E>));
}
template <Enumerated E> E next(E value) {
  if (auto next = findNext(value))
    return *next;
  stop<E>(enumSuccFailure(Enumeration<E>::name));
}
template <Enumerated E> E previous(E value) {
  if (auto previous = findPrevious(value))
    return *previous;
  stop<E>(enumPredFailure(Enumeration<E>::name));
}

// ---- Listings

template <Enumerated E> EnumListing<E> listFrom(E from) {
  return {position(from), 1, lastPosition<E>};
}
template <Enumerated E> EnumListing<E> listFromTo(E from, E to) {
  return {position(from), 1, position(to)};
}
template <Enumerated E> EnumListing<E> listFromThenTo(E from, E then, E to) {
  return {position(from), position(then) - position(from), position(to)};
}
// Towards the last value when `then` does not come before `from`, else towards the first.
template <Enumerated E> EnumListing<E> listFromThen(E from, E then) {
  const bool up = position(from) <= position(then);
  return {position(from), position(then) - position(from), up ? lastPosition<E> : 0};
}

// The listing held whole; one that would never end stops instead.
template <Enumerated E> std::vector<E> whole(const EnumListing<E> &listing) {
  if (listing.endless())
    stop<E>(enumStepFailure(Enumeration<E>::name));
  return listing.toVector();
}

// Every value in declared order.
template <Enumerated E> std::vector<E> all() { return listFrom(firstOf<E>()).toVector(); }

} // namespace enumeration

// The names the modules share for the stopping form.
template <Enumerated E> constexpr E firstValue() { return enumeration::firstOf<E>(); }
template <Enumerated E> constexpr E lastValue() { return enumeration::lastOf<E>(); }
template <Enumerated E> E valueAt(std::int64_t position) { return enumeration::at<E>(position); }
template <Enumerated E> constexpr std::int64_t positionOf(E value) {
  return enumeration::position(value);
}
template <Enumerated E> E nextValue(E value) { return enumeration::next(value); }
template <Enumerated E> E previousValue(E value) { return enumeration::previous(value); }

} // namespace llm
