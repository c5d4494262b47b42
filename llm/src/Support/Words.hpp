#pragma once

// Lists of words in sentences, and the refusal of a word that is none of a closed set.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace llm {

// "nothing", "a", "a or b", "a, b or c".
std::string alternatives(std::span<const std::string_view> words);
std::string alternatives(std::initializer_list<std::string_view> words);

// The refusal of a word that is none of the set's: label + " is " + alternatives + ", not " +
// the quoted word.
std::string wordRefusal(std::string_view label, std::span<const std::string_view> words,
                        std::string_view found);

} // namespace llm
