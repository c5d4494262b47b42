/*
 * Turns the gateway's HTTP answers into text for the client, and builds the queries and JSON
 * bodies that the client sends. An answer comes in as a status and a body; a reader checks the
 * status, parses the body into a typed view and renders it, so that the caller gets either a
 * finished value or a failure text. Answers with an unexpected status go through one fallback,
 * which prefers the gateway's own error text. The functions keep no state between calls, so they
 * need no set order, though a plan read from one answer later supplies the body of an allow
 * request.
 */
#include "Gateway/ClientText.hpp"

#include "Gateway/Config/Write.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Explain.hpp"
#include "Gateway/Narrate.hpp"
#include "Gateway/Permissions.hpp"
#include "Json/Read.hpp"

#include <algorithm>

namespace gateway::client {

namespace {

// A save that failed is told as a refusal too: the change it was due to keep is not made.
bool isRefusalEvent(const Event &event) {
  // changeOutcome makes the whole answer a failure when one event is of these kinds, so a kind
  // left out here is reported as a success.
  return std::holds_alternative<ConfigRejected>(event) ||
         std::holds_alternative<ConfigWriteFailed>(event) ||
         std::holds_alternative<AccessRefused>(event) ||
         std::holds_alternative<BackendsRefused>(event) ||
         std::holds_alternative<ScopeRefused>(event);
}

// DEL is one byte; the C1 controls are C2 80 to C2 9F in UTF-8. Both only occur inside JSON
// strings, where a \u escape stands for the same character. The line was appended to `out` from
// `from`; most lines hold neither byte that can start an escape, and are left where they stand.
void escapeRawControlsFrom(std::string &out, std::size_t from) {
  static constexpr char hex[] = "0123456789abcdef";
  // This view points into `out`, so it must not be read once `out` is resized or appended to
  // below.
  const std::string_view written = std::string_view(out).substr(from);
  // npos is the largest value, so the minimum is the earlier of the two hits, and npos only when
  // neither byte occurs. C2 also begins ordinary characters, such as C2 A9, so a hit may still
  // lead to no escape.
  const std::size_t first = std::min(written.find('\x7F'), written.find('\xC2'));
  if (first == std::string_view::npos)
    return;
  // The tail is copied before `out` is cut back, because each escape is longer than what it
  // replaces and is written over the same place.
  const std::string line(written.substr(first));
  out.resize(from + first);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    // 0x100 is above every byte value, so it can mark a byte that is copied unchanged.
    unsigned code = 0x100;
    if (byte == 0x7F)
      code = 0x7F;
    else if (byte == 0xC2 && i + 1 < line.size()) {
      const auto next = static_cast<unsigned char>(line[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // For a character led by C2 the code point equals its second byte: C2 85 gives (2 << 6) |
        // 5 = 0x85. Stepping `i` past that byte keeps it from being copied after the escape.
        code = next;
        ++i;
      }
    }
    if (code == 0x100) {
      out.push_back(line[i]);
      continue;
    }
    out += "\\u00";
    out.push_back(hex[code >> 4]);
    out.push_back(hex[code & 0xF]);
  }
}

void appendJsonLine(std::string &out, const Event &event) {
  // The length is taken before the event is appended, so only this event's line is scanned and
  // earlier lines are not escaped again.
  const std::size_t from = out.size();
  appendEncodedEvent(out, event);
  escapeRawControlsFrom(out, from);
  out += '\n';
}

} // namespace

// ---- Readers --------------------------------------------------------------------------------

llm::JsonResult<Compacted> parseCompacted(const llm::JsonCursor &value) {
  // The object is read only for its error; the two counts are then read from `value` itself, and
  // the first one that fails ends the parse.
  if (auto object = llm::readObject(value, "Compacted"); !object)
    return std::unexpected(std::move(object.error()));
  auto before = llm::readRequired(value, "before", llm::readInt64);
  if (!before)
    return std::unexpected(std::move(before.error()));
  auto after = llm::readRequired(value, "after", llm::readInt64);
  if (!after)
    return std::unexpected(std::move(after.error()));
  return Compacted{*before, *after};
}

llm::JsonResult<std::vector<std::string>> parseChanges(const llm::JsonCursor &value) {
  if (auto object = llm::readObject(value, "Changes"); !object)
    return std::unexpected(std::move(object.error()));
  // The key must be there even when nothing differs; checkOutcome tells an empty list from an
  // answer it couldn't read.
  return llm::readRequired(value, "changes", [](const llm::JsonCursor &c) {
    return llm::readList<std::string>(c, llm::readText);
  });
}

llm::JsonResult<std::string> parseErrorAnswer(const llm::JsonCursor &value) {
  if (auto object = llm::readObject(value, "Error"); !object)
    return std::unexpected(std::move(object.error()));
  return llm::requiredTextKey(value, "error");
}

// The body's own error text comes first. When the body can't be read as such an answer, only the
// status is told, so a 502 with an HTML page becomes "The gateway answered 502."
std::string answerFailure(std::int64_t status, std::string_view body) {
  if (auto error = readAnswerBody(body, parseErrorAnswer))
    return *error;
  return "The gateway answered " + numberText(status) + ".";
}

// ---- Lines ------------------------------------------------------------------------------

std::string textLines(const std::vector<std::string> &texts) {
  // The last text gets its line break too, which acceptQuestion relies on to put its question on a
  // line of its own; no texts give an empty string.
  std::string out;
  for (const auto &text : texts) {
    out += text;
    out += '\n';
  }
  return out;
}

std::string eventsInWords(const std::vector<Event> &events) {
  std::string out;
  for (const auto &event : events) {
    out += shownEventSentence(event);
    out += '\n';
  }
  return out;
}

std::string eventsAsJsonLines(const std::vector<Event> &events) {
  std::string out;
  for (const auto &event : events)
    appendJsonLine(out, event);
  return out;
}

// ---- Readings ---------------------------------------------------------------------------

namespace {

// Only 200 is read; anything else is the answer's failure.
template <class F>
auto viewOutcome(std::int64_t status, std::string_view body, F &&reader) -> decltype(reader(body)) {
  // The return type is the reader's own, so the same check serves readers that give text and those
  // that give a typed value. The reader never sees a body that came with another status.
  if (status != 200)
    return std::unexpected(answerFailure(status, body));
  return reader(body);
}

} // namespace

// Both 200 and 422 may carry a list of events, so the status alone doesn't decide: a refusal among
// the events makes a failure even with 200. A body that doesn't parse as events falls back to
// answerFailure.
Outcome changeOutcome(std::int64_t status, std::string_view body) {
  if (status != 200 && status != 422)
    return std::unexpected(answerFailure(status, body));
  auto events = readAnswerBody(body, control::parseEventsAnswer);
  if (!events)
    return std::unexpected(answerFailure(status, body));
  if (events->empty())
    return std::string(nothingToChange);
  // All events are put in words before the search for a refusal, so a failure also tells the
  // changes that stand beside it.
  std::string told = eventsInWords(*events);
  for (const auto &event : *events)
    if (isRefusalEvent(event))
      return std::unexpected(std::move(told));
  return told;
}

Outcome statusOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto view = readAnswerBody(b, control::parseStatus);
    if (!view)
      return std::unexpected(view.error());
    return statusText(*view);
  });
}

Outcome noGatewayStatusOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto view = readAnswerBody(b, control::parseStatus);
    if (!view)
      return std::unexpected(view.error());
    // A status that was read well still goes out on the failure side, because the text says that
    // no gateway is running.
    return std::unexpected(noGatewayText(*view));
  });
}

Outcome permissionsOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto view = readPermissionsAnswer(b);
    if (!view)
      return std::unexpected(view.error());
    return renderPermissions(shownPermissions(std::move(*view)));
  });
}

Outcome logOutcome(std::int64_t status, std::string_view body, bool asLines) {
  return viewOutcome(status, body, [asLines](std::string_view b) -> Outcome {
    // Each event read straight from the body and let go once written: the answer is held
    // once as bytes and once as lines, and a question's texts go from the one to the other.
    std::string out;
    // Both branches report through this flag. If reading stops midway, the lines already in `out`
    // are dropped and only the failure is returned.
    bool read = false;
    if (asLines) {
      // The lines take no more than the body (but for a few bytes escaped), and a line's writer
      // asks for a little room ahead of what it writes: with that, the room is made once.
      out.reserve(b.size() + 256);
      // The callback gets the offset where the line just written begins. The escaping must come
      // before the line break, as it rewrites the end of `out` from that offset.
      read = control::readEventsAnswerLines(b, out, [&](std::size_t from) {
        escapeRawControlsFrom(out, from);
        out += '\n';
      });
    } else {
      read = control::readEventsAnswer(b, [&](Event &&event) {
        out += shownEventSentence(event);
        out += '\n';
      });
    }
    if (!read)
      return std::unexpected(std::string(unreadableAnswer));
    return out;
  });
}

Outcome compactOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto counts = readAnswerBody(b, parseCompacted);
    if (!counts)
      return std::unexpected(counts.error());
    return compactionSentence(*counts);
  });
}

Outcome checkOutcome(std::int64_t status, std::string_view body) {
  // 422 is taken out before viewOutcome, which would give the same failure without the prefix
  // about the file.
  if (status == 422)
    return std::unexpected(std::string(unusableFilePrefix) + answerFailure(status, body));
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto changes = readAnswerBody(b, parseChanges);
    if (!changes)
      return std::unexpected(changes.error());
    if (changes->empty())
      return std::string(noDifference);
    return textLines(*changes);
  });
}

Outcome dumpOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    // The body is handed on byte for byte, with no parsing and no line break added, so its
    // encoding is the one thing checked.
    if (!control::isStrictUtf8(b))
      return std::unexpected(std::string(notUtf8Text));
    return std::string(b);
  });
}

Outcome explainOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto view = readExplanationAnswer(b);
    if (!view)
      return std::unexpected(view.error());
    return renderExplanation(shownExplanation(std::move(*view)));
  });
}

Outcome screenTestOutcome(std::int64_t status, std::string_view body) {
  return viewOutcome(status, body, [](std::string_view b) -> Outcome {
    auto view = readReadingAnswer(b);
    if (!view)
      return std::unexpected(view.error());
    return renderReading(*view);
  });
}

std::expected<std::vector<DiscoveryEntry>, std::string> discoveryOutcome(std::int64_t status,
                                                                         std::string_view body) {
  // The reader is passed directly, and the entries come back as data instead of text.
  return viewOutcome(status, body, readDiscoveryAnswer);
}

std::expected<GrantPlanView, std::string> planOutcome(std::int64_t status, std::string_view body) {
  // The plan stays a typed view because allowRequestBody takes its scope and accepted items from
  // it.
  return viewOutcome(status, body, [](std::string_view b) {
    return readAnswerBody(b, control::parseGrantPlanView);
  });
}

// ---- Texts ------------------------------------------------------------------------------

std::string statusText(const control::Status &status) {
  if (!status.statusConfigured)
    return "Running, with no configuration loaded: every request is refused.\n";
  return "Running, with a configuration of " + countedNoun(status.statusSites, "site") + ".\n";
}

std::string noGatewayText(const control::Status &status) {
  // Unlike statusText, both sentences end without a line break, as answerFailure's do.
  if (!status.statusConfigured)
    return "No gateway is running, and no configuration is loaded.";
  return "No gateway is running; its configuration holds " +
         countedNoun(status.statusSites, "site") + ".";
}

std::string otherConfigText(std::string_view running, std::string_view given) {
  return "The gateway that is running uses the configuration " + std::string(running) + ", not " +
         std::string(given) +
         ": leave out --config to work on it, or stop it to work on the other file.";
}

std::string compactionSentence(const Compacted &counts) {
  const std::string before = countedNoun(counts.before, "event");
  // Equal counts are told as nothing to do; with 120 before and 80 after, the second sentence
  // names both numbers.
  if (counts.before == counts.after)
    return "The history is as the retention keeps it: " + before + ".\n";
  return "The history went from " + before + " to " + numberText(counts.after) + ".\n";
}

std::string noSuchFileText(std::string_view path) {
  return "There is no file " + std::string(path) + ".";
}

// ---- Requests -----------------------------------------------------------------------------

Query logQuery(std::optional<std::int64_t> limit, const std::optional<std::string> &site,
               bool withoutText) {
  Query query;
  // A filter that isn't set is left out of the query, not sent empty. The site travels under the
  // key "origin", and `text` is sent only to turn the texts off.
  if (limit)
    query.emplace_back("limit", numberText(*limit));
  if (site)
    query.emplace_back("origin", *site);
  if (withoutText)
    query.emplace_back("text", "no");
  return query;
}

Query planQuery(std::string_view backend, const std::vector<llm::Power> &powers,
                const std::optional<std::string> &scope) {
  Query query;
  query.emplace_back("backend", std::string(backend));
  // Each power adds its own pair under the same key, so two powers give two "with" entries, in the
  // order given.
  for (const auto &power : powers)
    query.emplace_back("with", llm::powerJsonText(power));
  if (scope)
    query.emplace_back("scope", *scope);
  return query;
}

std::string acceptQuestion(std::string_view site, const std::vector<std::string> &lines) {
  // The question ends in a space and no line break, so that the reply is typed on the same line.
  return textLines(lines) + "Accept this for " + std::string(site) + "? ";
}

std::string allowRequestBody(const Origin &origin, std::string_view backend, Lasting lasting,
                             const GrantPlanView &plan) {
  control::AllowBody body{origin, BackendLabel{std::string(backend)}, plan.planViewScope, lasting,
                          std::nullopt};
  // The accepted items are sent only when the plan says it needs them; otherwise the field stays
  // empty. The scope is likewise the plan's, not one given separately.
  if (plan.planViewNeeds)
    body.allowBodyAccepts = plan.planViewAccepts;
  return llm::writeJson(control::allowBodyToJson(body));
}

std::string siteRequestBody(const Origin &origin, Lasting lasting) {
  return llm::writeJson(control::siteBodyToJson(control::SiteBody{origin, lasting}));
}

std::string answerRequestBody(std::string_view ref, bool answer) {
  return llm::writeJson(
      control::answerBodyToJson(control::AnswerBody{Ref{std::string(ref)}, answer}));
}

std::string screenTestRequestBody(const std::optional<std::string> &scope,
                                  const std::optional<std::string> &ref,
                                  const std::optional<std::string> &text) {
  return llm::writeJson(control::testBodyToJson(control::TestBody{scope, ref, text}));
}

std::string setScopeRequestBody(std::string_view name, const std::vector<llm::Power> &rights,
                                const std::optional<std::string> &policy) {
  // Setting and removing a scope share one body type: a Scope present here sets it, while
  // removeScopeRequestBody passes nullopt in its place.
  return llm::writeJson(
      control::scopeBodyToJson(control::ScopeBody{std::string(name), Scope{rights, policy}}));
}

std::string removeScopeRequestBody(std::string_view name) {
  return llm::writeJson(
      control::scopeBodyToJson(control::ScopeBody{std::string(name), std::nullopt}));
}

std::string addBackendsBody(const std::vector<BackendSpec> &specs) {
  return llm::writeJson(control::addBodyToJson(control::AddBody{specs}));
}

std::string handAddFailure(std::string_view failure, const std::vector<BackendSpec> &specs) {
  // Only a failure whose text contains this pattern gets the backends appended, written out for
  // adding by hand; any other failure is returned unchanged. The match is on wording, so the
  // message and the pattern must change together.
  if (failure.find(unwritablePattern) == std::string_view::npos)
    return std::string(failure);
  return std::string(failure) + std::string(byHandHeading) + encodeBackendsPretty(specs);
}

} // namespace gateway::client
