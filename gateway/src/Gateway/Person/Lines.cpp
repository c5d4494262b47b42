/*
 * Puts a question to a person as lines of text and reads typed lines until one names a reply or
 * declines. The text is laid out once per question, so every pass shows the same lines. Showing,
 * reading and discarding are functions the caller hands in; a failure from one of them ends the
 * question and is passed back.
 */
#include "Gateway/Person/Lines.hpp"

#include "Gateway/Person/DialogTool.hpp"

#include "Support/Text.hpp"
#include "Support/Try.hpp"

namespace gateway::person {

namespace {

constexpr std::string_view indent = "  ";

std::expected<Heard, llm::IoFailure> askInLines(const ShowLine &show, const ReadLine &read,
                                                const DiscardPending &discard,
                                                const Columns &columns, const std::string &question,
                                                const std::vector<Reply> &replies) {
  const std::string text = replyLines(question, replies, columns ? columns() : usualColumns);
  for (;;) {
    MV_TRY_VOID(show(text));
    // Runs after the text is shown, on each pass, so a line already waiting cannot answer a
    // question the person had not yet seen.
    MV_TRY_VOID(discard());
    MV_TRY(line, read());
    // A failure has already returned above; an empty optional is the end of input, where asking
    // again would loop forever.
    if (!*line)
      return Unheard{};
    const std::string_view answer = llm::trim(**line);
    if (answer == notNowKey)
      return Unheard{};
    for (const Reply &reply : replies)
      if (reply.replyKey == answer)
        return Chose{reply.replyKey};
    MV_TRY_VOID(show(std::string(lineHint)));
  }
}

} // namespace

std::string replyLines(const std::string &question, const std::vector<Reply> &replies,
                       std::size_t columns) {
  std::string text = linesOfWidth(shownToPerson(question), columns);
  text += '\n';
  const auto line = [&](std::string_view key, std::string_view label) {
    text += indent;
    text += key;
    text += indent;
    text += label;
    text += '\n';
  };
  for (const Reply &reply : replies)
    line(reply.replyKey, reply.replyLabel);
  line(notNowKey, notNowLabel);
  return text;
}

PersonChannel lineChannel(ShowLine show, ReadLine read, DiscardPending discard, Columns columns) {
  PersonChannel channel;
  // Copies `show` before the next statement moves from it.
  channel.channelTell = show;
  channel.channelAsk = [show = std::move(show), read = std::move(read),
                        discard = std::move(discard), columns = std::move(columns)](
                           const std::string &question, const std::vector<Reply> &replies) {
    return askInLines(show, read, discard, columns, question, replies);
  };
  return channel;
}

} // namespace gateway::person
