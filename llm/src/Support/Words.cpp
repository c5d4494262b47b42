/*
 * Words a choice as prose and builds on it the message that turns down a word outside it.
 */
#include "Support/Words.hpp"

#include "Support/Quote.hpp"

namespace llm {

std::string alternatives(std::span<const std::string_view> words) {
  if (words.empty())
    return "nothing";
  std::string out(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    // Only the last word is joined by " or ": three words read "a, b or c", two read "a or b".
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

} // namespace llm
