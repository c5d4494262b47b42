#include "Gateway/Person.hpp"

#include "Support/Utf8.hpp"

#include <algorithm>

namespace gateway::person {

std::optional<std::string> replyByKey(const std::vector<Reply> &replies, std::string_view key) {
  for (const Reply &reply : replies)
    if (reply.replyKey == key)
      return std::string(key);
  return std::nullopt;
}

PersonChannel onlyOfferedReplies(PersonChannel channel) {
  AskOperation ask =
      [inner = std::move(channel.channelAsk)](
          const std::string &question,
          const std::vector<Reply> &replies) -> std::expected<Heard, llm::IoFailure> {
    auto heard = inner(question, replies);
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
    default:
      out.push_back(c);
    }
  }
  return out;
}

std::string shownToPerson(std::string_view text) {
  const auto plain = [](unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t';
  };
  if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(c); }))
    return std::string(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = llm::utf8::next(text, pos);
    if (cp == '\n' || cp == '\t') {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\r') {
      // A line end written with a carriage return stays one: it can rewrite nothing.
      if (pos < text.size() && text[pos] == '\n')
        out.push_back('\r');
      else
        out += "\\r";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\u00";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 0xF]);
    } else {
      llm::utf8::append(out, cp);
    }
  }
  return out;
}

void PrintTo(const Heard &heard, std::ostream *os) { llm::printShown(os, llm::show(heard)); }

} // namespace gateway::person
