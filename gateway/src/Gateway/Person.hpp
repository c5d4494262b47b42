#pragma once

// The person channel: how the gateway puts a question to the person at the machine and tells
// them what happens. Each form of asking (terminal, dialog program, page in the browser)
// builds one `PersonChannel`; the rest of the gateway uses only its two operations.

#include "Support/IoFailure.hpp"
#include "Support/Show.hpp"

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace gateway::person {

// One answer offered to the person: the short key that a person types, a dialog prints or a
// page posts back, and the words shown for it.
struct Reply {
  std::string replyKey;
  std::string replyLabel;
  bool operator==(const Reply &) const = default;
};
MV_SHOW_RECORD(Reply, (replyKey, replyLabel))

// The person picked the reply with this key (the key alone, never the whole reply).
struct Chose {
  std::string key;
  bool operator==(const Chose &) const = default;
};
MV_SHOW_CONSTRUCTOR(Chose, (key))

// The person closed or cancelled the question without picking a reply.
struct Dismissed {
  bool operator==(const Dismissed &) const = default;
};
MV_SHOW_CONSTRUCTOR(Dismissed, ())

// No usable answer: put aside, end of input, a failed run, an answer that names no reply.
struct Unheard {
  bool operator==(const Unheard &) const = default;
};
MV_SHOW_CONSTRUCTOR(Unheard, ())

using Heard = std::variant<Chose, Dismissed, Unheard>;

// Puts the question with its replies, in the order given, and waits for the outcome. Only a
// failure of the underlying input or output that the form does not turn into `Unheard`
// comes back as a failure (the terminal's; dialogs and pages never fail).
using AskOperation = std::function<std::expected<Heard, llm::IoFailure>(
    const std::string &question, const std::vector<Reply> &replies)>;

// Shows a text without asking and without waiting; a form with nowhere to show it does
// nothing.
using TellOperation = std::function<std::expected<void, llm::IoFailure>(const std::string &text)>;

// Never changes once built; whatever state a form needs lives inside its operations.
struct PersonChannel {
  AskOperation channelAsk;
  TellOperation channelTell;
};

// The value of the first candidate that yields one; the candidates after it are never run.
// A candidate yields `std::optional<T>`, or `std::expected<std::optional<T>, E>` when it can
// fail: a failure ends the choice with that failure, uncaught.
template <std::ranges::input_range Candidates> auto firstAvailable(const Candidates &candidates) {
  using Result = std::invoke_result_t<const std::ranges::range_value_t<Candidates> &>;
  if constexpr (requires(const Result &r) {
                  r.has_value();
                  r.value();
                  r.error();
                }) {
    for (const auto &candidate : candidates) {
      Result r = candidate();
      if (!r || r->has_value())
        return r;
    }
    return Result(std::nullopt);
  } else {
    for (const auto &candidate : candidates) {
      if (Result r = candidate())
        return r;
    }
    return Result(std::nullopt);
  }
}

// The key itself when a reply has exactly that key, byte for byte; nothing otherwise.
std::optional<std::string> replyByKey(const std::vector<Reply> &replies, std::string_view key);

// The same channel, except that a `Chose` naming none of the replies offered with that
// question comes back as `Unheard`: whatever a form lets through, the loop only ever sees an
// offered key. `Dismissed`, `Unheard`, failures and telling pass through unchanged.
PersonChannel onlyOfferedReplies(PersonChannel channel);

// The words of the reply that grants nothing, which every question of the gateway offers.
inline constexpr std::string_view declineLabel = "no";

// The title of every dialog window and of the gateway's pages.
inline constexpr std::string_view gatewayTitle = "Marrowvane gateway";
inline constexpr std::string_view settingsPageTitle = "Marrowvane gateway settings";

// One pass: "&" to "&amp;", "<" to "&lt;", ">" to "&gt;" and a backslash to two; every other
// character as it is. Both dialog programs decode backslash escapes before they read markup
// (zenity "\074" as "<", kdialog "\n" as a line break) and read two backslashes as one, so a
// text reaches the markup reader as it was written.
std::string escapeMarkup(std::string_view text);

// A text as a person is shown it in a question, over several lines: `llm::shownEscaped` with
// line feed, tab and a carriage return before a line feed kept.
std::string shownToPerson(std::string_view text);

// For test failures: "Chose \"y\"", "Dismissed", "Unheard".
void PrintTo(const Heard &heard, std::ostream *os);

} // namespace gateway::person
