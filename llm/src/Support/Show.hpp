#pragma once

// The text form of values for debugging: a constructor's name followed by its fields, a
// record as "Name {field = value, ...}", an argument of another value in parentheses, texts
// in their quoted form, lists in brackets. A type opts in with MV_SHOW_RECORD or
// MV_SHOW_CONSTRUCTOR beside its definition; a type with a form of its own adds an overload
// of `showsPrec` in its namespace.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// Precedence of an argument of a constructor: values with blanks of their own are put in
// parentheses there. Fields of records, list elements and values standing alone use 0.
inline constexpr int argPrec = 11;

enum class ShowStyle { Record, Constructor };

template <class T>
concept Showable = requires(const T *p) {
  { showName(p) } -> std::convertible_to<std::string_view>;
  { showStyle(p) } -> std::same_as<ShowStyle>;
};

template <class E>
concept ShowableEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

void showsPrec(std::string &out, int d, std::string_view text);
void showsPrec(std::string &out, int d, const std::string &text);
void showsPrec(std::string &out, int d, const char *text);
template <std::same_as<bool> B> void showsPrec(std::string &out, int d, B b);
template <class I>
requires std::integral<I> &&
    (!std::same_as<I, bool>)&&(!std::same_as<I, char>)void showsPrec(std::string &out, int d, I n);
template <class T> void showsPrec(std::string &out, int d, const std::optional<T> &v);
template <class T> void showsPrec(std::string &out, int d, const std::vector<T> &v);
template <class A, class B> void showsPrec(std::string &out, int d, const std::pair<A, B> &v);
template <class... Ts> void showsPrec(std::string &out, int d, const std::variant<Ts...> &v);
template <Showable T> void showsPrec(std::string &out, int d, const T &v);
template <ShowableEnum E> void showsPrec(std::string &out, int d, E e);

template <class T> std::string show(const T &v) {
  std::string out;
  showsPrec(out, 0, v);
  return out;
}

// The form as an argument of another value.
template <class T> std::string showArg(const T &v) {
  std::string out;
  showsPrec(out, argPrec, v);
  return out;
}

// "Name a b": each argument at argument precedence; no parentheses without arguments.
template <class... Args>
void showConstructor(std::string &out, int d, std::string_view name, const Args &...args) {
  const bool paren = d >= argPrec && sizeof...(Args) > 0;
  if (paren)
    out += '(';
  out += name;
  ((out += ' ', showsPrec(out, argPrec, args)), ...);
  if (paren)
    out += ')';
}

// One field of a record: its name and its value.
template <class T> struct ShowField {
  std::string_view name;
  const T &value;
};

// "Name {a = x, b = y}".
template <class... Ts>
void showRecord(std::string &out, int d, std::string_view name, const ShowField<Ts> &...fields) {
  const bool paren = d >= argPrec;
  if (paren)
    out += '(';
  out += name;
  out += " {";
  bool first = true;
  ((out += first ? "" : ", ", first = false, out += fields.name, out += " = ",
    showsPrec(out, 0, fields.value)),
   ...);
  out += '}';
  if (paren)
    out += ')';
}

// A byte string as a quoted literal, each byte standing for the character of the same code.
std::string quotedBytes(std::string_view bytes);

// Writes a shown value to a test failure's stream.
void printShown(std::ostream *os, const std::string &text);

template <std::same_as<bool> B> void showsPrec(std::string &out, int, B b) {
  out += b ? "True" : "False";
}

template <class I>
requires std::integral<I> &&
    (!std::same_as<I, bool>)&&(!std::same_as<I, char>)void showsPrec(std::string &out, int d, I n) {
  const bool paren = n < 0 && d > 6;
  if (paren)
    out += '(';
  out += std::to_string(n);
  if (paren)
    out += ')';
}

template <class T> void showsPrec(std::string &out, int d, const std::optional<T> &v) {
  if (!v) {
    out += "Nothing";
    return;
  }
  if (d >= argPrec)
    out += '(';
  out += "Just ";
  showsPrec(out, argPrec, *v);
  if (d >= argPrec)
    out += ')';
}

template <class T> void showsPrec(std::string &out, int, const std::vector<T> &v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      out += ',';
    showsPrec(out, 0, v[i]);
  }
  out += ']';
}

template <class A, class B> void showsPrec(std::string &out, int, const std::pair<A, B> &v) {
  out += '(';
  showsPrec(out, 0, v.first);
  out += ',';
  showsPrec(out, 0, v.second);
  out += ')';
}

template <class... Ts> void showsPrec(std::string &out, int d, const std::variant<Ts...> &v) {
  std::visit([&](const auto &alt) { showsPrec(out, d, alt); }, v);
}

template <Showable T> void showsPrec(std::string &out, int d, const T &v) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr bool record = showStyle(static_cast<const T *>(nullptr)) == ShowStyle::Record;
  constexpr bool hasFields = boost::mp11::mp_size<Members>::value > 0;
  const bool paren = d >= argPrec && (record || hasFields);
  if (paren)
    out += '(';
  out += showName(static_cast<const T *>(nullptr));
  if constexpr (record) {
    out += " {";
    bool first = true;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (!first)
        out += ", ";
      first = false;
      out += member.name;
      out += " = ";
      showsPrec(out, 0, v.*member.pointer);
    });
    out += '}';
  } else {
    boost::mp11::mp_for_each<Members>([&](auto member) {
      out += ' ';
      showsPrec(out, argPrec, v.*member.pointer);
    });
  }
  if (paren)
    out += ')';
}

template <ShowableEnum E> void showsPrec(std::string &out, int, E e) {
  bool found = false;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto en) {
    if (!found && en.value == e) {
      out += en.name;
      found = true;
    }
  });
  if (!found)
    out += std::to_string(static_cast<std::underlying_type_t<E>>(e));
}

} // namespace llm

// Describes a record (shown with its field names) or a constructor (shown with its fields in
// order) for the text form and for test failures. Use in the type's own namespace.
#define MV_SHOW_AS(T, Members, Style)                                                              \
  BOOST_DESCRIBE_STRUCT(T, (), Members)                                                            \
  constexpr std::string_view showName(const T *) { return #T; }                                    \
  constexpr ::llm::ShowStyle showStyle(const T *) { return ::llm::ShowStyle::Style; }              \
  inline void PrintTo(const T &v, std::ostream *os) { ::llm::printShown(os, ::llm::show(v)); }

#define MV_SHOW_RECORD(T, Members) MV_SHOW_AS(T, Members, Record)
#define MV_SHOW_CONSTRUCTOR(T, Members) MV_SHOW_AS(T, Members, Constructor)
