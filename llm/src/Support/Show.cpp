#include "Support/Show.hpp"

#include "Llm/Json.hpp"
#include "Support/Utf8.hpp"

#include <ostream>

namespace llm {

void showsPrec(std::string &out, int, std::string_view text) { out += quotedText(text); }
void showsPrec(std::string &out, int, const std::string &text) { out += quotedText(text); }
void showsPrec(std::string &out, int, const char *text) { out += quotedText(text); }

namespace {

void showNumber(std::string &out, const JsonNumber &n) {
  if (n.negative())
    out += '-';
  out += n.digits();
  if (n.exponent() != 0) {
    out += 'e';
    out += std::to_string(n.exponent());
  }
}

} // namespace

// JSON-like, with texts in their quoted form; never needs parentheses.
void showJson(std::string &out, const Json &json) {
  std::visit(
      [&](const auto &v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, JsonNumber>) {
          showNumber(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += quotedText(v);
        } else if constexpr (std::is_same_v<V, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
              out += ',';
            showJson(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto &[key, member] : v) {
            if (!first)
              out += ',';
            first = false;
            out += quotedText(key);
            out += ':';
            showJson(out, member);
          }
          out += '}';
        }
      },
      json.value());
}

std::string quotedBytes(std::string_view bytes) {
  std::string chars;
  chars.reserve(bytes.size());
  for (const char c : bytes)
    utf8::append(chars, static_cast<unsigned char>(c));
  return quotedText(chars);
}

void printShown(std::ostream *os, const std::string &text) { *os << text; }

} // namespace llm
