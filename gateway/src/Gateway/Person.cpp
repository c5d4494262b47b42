/*
 * Holds a person's answer to the replies offered with the question, and prepares texts for
 * display; the channel wrapper judges each chosen key by the exact key lookup.
 */
#include "Gateway/Person.hpp"

#include "Support/Text.hpp"

namespace gateway::person {

std::optional<std::string> replyByKey(const std::vector<Reply> &replies, std::string_view key) {
  for (const Reply &reply : replies)
    if (reply.replyKey == key)
      return std::string(key);
  return std::nullopt;
}

PersonChannel onlyOfferedReplies(PersonChannel channel) {
  // The closure owns the moved inner operation, so it stays usable after the channel passed in is
  // gone.
  AskOperation ask =
      [inner = std::move(channel.channelAsk)](
          const std::string &question,
          const std::vector<Reply> &replies) -> std::expected<Heard, llm::IoFailure> {
    auto heard = inner(question, replies);
    // A failure holds no value to inspect, so it skips the check.
    if (heard)
      if (const auto *chose = std::get_if<Chose>(&*heard);
          chose && !replyByKey(replies, chose->key))
        return Heard(Unheard{});
    return heard;
  };
  return PersonChannel{std::move(ask), std::move(channel.channelTell)};
}

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Output is never scanned again, so "<" gives "&lt;" and not "&amp;lt;".
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

std::string shownToPerson(std::string_view text) {
  return llm::shownEscaped(text, llm::LineBreaks::Kept);
}

void PrintTo(const Heard &heard, std::ostream *os) { llm::printShown(os, llm::show(heard)); }

} // namespace gateway::person
