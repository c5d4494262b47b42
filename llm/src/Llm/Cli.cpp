/*
 * Reduces a conversation to the prompt and system text that a command-line agent takes, and a set
 * of granted places to the one folder it works in. A reach goes through `singlePlaceReach`, which
 * leaves at most one place, before `reachFolder` turns it into a path; `reachFolder` itself looks
 * only at the first place.
 */
#include "Llm/Cli.hpp"

#include "Llm/Http.hpp"
#include "Support/Overloaded.hpp"

#include <variant>

namespace llm {

std::string renderTranscript(const std::vector<Message> &conversation) {
  std::vector<const Message *> turns;
  for (const auto &m : conversation)
    if (!std::holds_alternative<System>(m))
      turns.push_back(&m);
  // A lone assistant message falls through and keeps its "[Assistant]" header; only a lone user
  // message goes out bare. With no turns at all the result is the empty string.
  if (turns.size() == 1)
    if (const auto *user = std::get_if<User>(turns.front()))
      return user->text;

  std::string out;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0)
      out += blankLine;
    std::visit(overloaded{
                   [&](const User &u) { out += "[User]\n" + u.text; },
                   [&](const Assistant &a) { out += "[Assistant]\n" + a.text; },
                   [](const System &) {},
               },
               *turns[i]);
  }
  return out;
}

std::vector<std::string> systemTexts(const std::vector<Message> &conversation) {
  std::vector<std::string> texts;
  for (const auto &m : conversation)
    if (const auto *s = std::get_if<System>(&m))
      texts.push_back(s->text);
  return texts;
}

std::optional<std::string> systemText(const std::vector<Message> &conversation) {
  const auto texts = systemTexts(conversation);
  // The test is on the number of system messages, not their text: one empty system message gives
  // an empty string, not nothing.
  if (texts.empty())
    return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0)
      joined += blankLine;
    joined += texts[i];
  }
  return joined;
}

LlmError programFailureError(const ProgramError &error) {
  return LlmError{Transport{}, describeProgramError(error)};
}

LlmError outOfMemoryError() { return LlmError{Transport{}, outOfMemoryText}; }

std::optional<std::string> namedModel(std::string_view word, std::string_view defaultWord) {
  if (word == defaultWord)
    return std::nullopt;
  return std::string(word);
}

Reach singlePlaceReach(const std::vector<CliTool> &tools, const std::vector<Power> &granted) {
  const Reach reach = reachOf(tools, granted);
  const auto *within = std::get_if<Within>(&reach);
  if (!within)
    return Anywhere{};
  if (within->withinPlaces.empty())
    return Within{{workdirPlace}};
  // One enclosing place can cover more than the places granted. It is the narrowest answer for an
  // agent that takes a single folder.
  if (auto enclosing = commonPlace(within->withinPlaces))
    return Within{{std::move(*enclosing)}};
  return Anywhere{};
}

std::string reachFolder(std::string_view home, std::string_view work, const Reach &reach) {
  const auto *within = std::get_if<Within>(&reach);
  if (!within)
    return "/";
  if (within->withinPlaces.empty())
    return std::string(work);
  return placePath(home, work, within->withinPlaces.front());
}

} // namespace llm
