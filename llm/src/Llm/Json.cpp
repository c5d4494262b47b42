#include "Llm/Json.hpp"

#include "Support/Utf8.hpp"

#include <algorithm>
#include <array>

namespace llm {

namespace {

constexpr std::array<std::string_view, 32> controlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

} // namespace

std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = utf8::next(text, pos);
    // The first byte of what is written next decides whether `\&` must separate them.
    const auto nextIs = [&](auto pred) {
      return pos < text.size() && pred(static_cast<unsigned char>(text[pos]));
    };
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0x7F) {
      out += "\\DEL";
    } else if (cp < 0x20) {
      out.push_back('\\');
      out += controlNames[cp];
      if (cp == 0x0E && nextIs([](unsigned char c) { return c == 'H'; }))
        out += "\\&";
    } else {
      out.push_back('\\');
      out += std::to_string(static_cast<unsigned long>(cp));
      if (nextIs([](unsigned char c) { return c >= '0' && c <= '9'; }))
        out += "\\&";
    }
  }
  out.push_back('"');
  return out;
}

} // namespace llm

namespace llm {

std::string alternatives(std::span<const std::string_view> words) {
  if (words.empty())
    return "nothing";
  std::string out(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

std::string alternatives(std::initializer_list<std::string_view> words) {
  return alternatives(std::span<const std::string_view>(words.begin(), words.size()));
}

std::string wordRefusal(std::string_view label, std::span<const std::string_view> words,
                        std::string_view found) {
  std::string out(label);
  out += " is ";
  out += alternatives(words);
  out += ", not ";
  out += quotedText(found);
  return out;
}

std::optional<std::string> onlyKeysProblem(std::string_view label,
                                           std::span<const std::string_view> allowed,
                                           const JsonObject &object) {
  std::vector<std::string_view> refused;
  for (const auto &member : object)
    if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end())
      refused.push_back(member.first);
  if (refused.empty())
    return std::nullopt;
  // The map already holds its keys in byte order, which is code-point order.
  std::string out(label);
  out += " has no ";
  for (std::size_t i = 0; i < refused.size(); ++i) {
    if (i > 0)
      out.push_back(' ');
    out += quotedText(refused[i]);
  }
  out += "; it has ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0)
      out.push_back(' ');
    out += allowed[i];
  }
  return out;
}

JsonResult<void> onlyKeys(std::string_view label, std::span<const std::string_view> allowed,
                          const JsonCursor &object) {
  const auto *members = object.json().asObject();
  if (!members)
    return {};
  if (auto problem = onlyKeysProblem(label, allowed, *members))
    return std::unexpected(object.fail(std::move(*problem)));
  return {};
}

JsonResult<void> onlyKeys(std::string_view label, std::initializer_list<std::string_view> allowed,
                          const JsonCursor &object) {
  return onlyKeys(label, std::span<const std::string_view>(allowed.begin(), allowed.size()),
                  object);
}

} // namespace llm
