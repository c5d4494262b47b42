#pragma once

// Asking in lines of text: the question and its replies written under it, one typed line
// read back as the key. The terminal channel is this over the console; tests drive it with
// scripted lines.

#include "Gateway/Person.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gateway::person {

// Writes a text followed by one line break; also the channel's tell.
using ShowLine = std::function<std::expected<void, llm::IoFailure>(const std::string &text)>;

// The next line without its line break, or nothing at the end of input.
using ReadLine = std::function<std::expected<std::optional<std::string>, llm::IoFailure>()>;

// Drops the complete lines already waiting, without waiting for more.
using DiscardPending = std::function<std::expected<void, llm::IoFailure>()>;

// Under every question, after the replies; always means "not now" (`Unheard`), even where a
// reply has the key "s".
inline constexpr std::string_view notNowKey = "s";
inline constexpr std::string_view notNowLabel = "not now";
inline constexpr std::string_view lineHint = "Type one of the letters above, then Enter.";

// How many columns the lines are drawn in, asked before each question.
using Columns = std::function<std::size_t()>;
// Where that is not known.
inline constexpr std::size_t usualColumns = 80;

// The text shown for one pass: the question, then "  key  label" per reply and
// "  s  not now", each line ending in a line break. The question is shown with its control
// characters escaped, in lines of `columns` that set apart what a page said (`linesOfWidth`).
std::string replyLines(const std::string &question, const std::vector<Reply> &replies,
                       std::size_t columns = usualColumns);

// Asks by showing `replyLines`, discarding what was typed before, reading one line and
// trimming it: "s" is `Unheard`, a key equal byte for byte is `Chose`, the end of input is
// `Unheard`; anything else shows the hint and asks again, without limit. Never `Dismissed`.
// Without `columns`, the lines are `usualColumns` wide.
PersonChannel lineChannel(ShowLine show, ReadLine read, DiscardPending discard,
                          Columns columns = {});

} // namespace gateway::person
