#pragma once

// The strict JSON reading helpers: closed word sets and allowed keys. The wording their
// refusals share (quotedText, alternatives, wordRefusal) is in Support and comes with them.

#include "Json.hpp"
#include "Support/Quote.hpp"
#include "Support/Words.hpp"
#include "Json/Read.hpp"

#include <expected>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace llm {

// A closed word set is given as its values in declaration order and a word function (value to
// text), e.g. `enumFromJson("the protocol", protocols, protocolWord, cursor)` with
// `constexpr std::array protocols{Protocol::OllamaChat, Protocol::OpenAIChat}`.

// The first value whose word is the text.
template <class Values, class Word, class E = std::ranges::range_value_t<Values>>
std::optional<E> enumFromWord(const Values &values, Word word, std::string_view text) {
  for (const E &v : values)
    if (std::string_view(word(v)) == text)
      return v;
  return std::nullopt;
}

// The value whose word is the JSON string, or the sentence of the refusal: "parsing " + label
// + " failed, expected String, but encountered ..." for a value that is no string, else the
// word refusal.
template <class Values, class Word, class E = std::ranges::range_value_t<Values>>
[[nodiscard]] std::expected<E, std::string>
enumFromJson(std::string_view label, const Values &values, Word word, const Json &value) {
  const std::string *text = value.asString();
  if (!text)
    return std::unexpected(mismatchMessage(label, "String", value));
  if (auto v = enumFromWord(values, word, *text))
    return *v;
  // Owned copies: a word function may give its words as new strings.
  std::vector<std::string> owned;
  for (const E &v : values)
    owned.emplace_back(word(v));
  const std::vector<std::string_view> words(owned.begin(), owned.end());
  return std::unexpected(wordRefusal(label, words, *text));
}

// The same as a reader: the failure stands at the cursor's place.
template <class Values, class Word, class E = std::ranges::range_value_t<Values>>
[[nodiscard]] JsonResult<E> enumFromJson(std::string_view label, const Values &values, Word word,
                                         const JsonCursor &c) {
  auto v = enumFromJson(label, values, word, c.json());
  if (!v)
    return std::unexpected(c.fail(std::move(v.error())));
  return *v;
}

// Nothing when every key of the object is allowed; otherwise label + " has no " + the refused
// keys quoted, in ascending order, + "; it has " + the allowed keys as given.
[[nodiscard]] std::optional<std::string> onlyKeysProblem(std::string_view label,
                                                         std::span<const std::string_view> allowed,
                                                         const JsonObject &object);

// The check as a step of a reader, the failure at the object's place. A value that is no
// object passes (its reader's object check refuses it first).
[[nodiscard]] JsonResult<void> onlyKeys(std::string_view label,
                                        std::span<const std::string_view> allowed,
                                        const JsonCursor &object);
[[nodiscard]] JsonResult<void> onlyKeys(std::string_view label,
                                        std::initializer_list<std::string_view> allowed,
                                        const JsonCursor &object);

} // namespace llm
