/*
 * Classifies events, reads the fields they share and turns them into text or into copies without
 * conversation text. `eventKind` maps each alternative of the variant to a `Kind`; a judged
 * request has no kind of its own but takes one from its ruling through `judgedKind`, which
 * `kindRuling` reverses. Words for kinds come from a table indexed by the enum's value, and
 * `kindFromWord` searches that same table, so the two directions cannot drift apart. The only
 * state kept is the list of kinds, built on first use and constant afterwards.
 */
#include "Gateway/Event.hpp"

#include "Support/Overloaded.hpp"

#include <algorithm>
#include <ostream>

namespace gateway {

// This and the next two only take the text of failures built in `llm`, so a change of wording
// belongs there.
std::string enumSuccMessage(std::string_view type) { return llm::enumSuccFailure(type).text(); }

std::string enumPredMessage(std::string_view type) { return llm::enumPredFailure(type).text(); }

std::string enumRangeMessage(std::string_view type, std::int64_t position, std::int64_t last) {
  return llm::enumRangeFailure(type, position, last).text();
}

// ---- Kinds ------------------------------------------------------------------------------

namespace {

// Entry n is the word for the `Kind` whose value is n, so the order here must follow the enum. A
// word left out would still compile and leave an empty last entry, and a repeated word would
// always read back as the first of its kinds.
constexpr std::array<std::string_view, 29> kindWords = {
    "config-loaded",     "config-rejected",  "request-admitted",  "request-refused",
    "request-finished",  "access-granted",   "access-refused",    "access-revoked",
    "access-blocked",    "access-requested", "access-unservable", "access-lapsed",
    "backends-added",    "backends-refused", "scope-set",         "scope-removed",
    "scope-refused",     "config-probed",    "config-written",    "config-write-failed",
    "attempt-refused",   "summarized",       "gateway-started",   "ask-answered",
    "request-screened",  "request-warned",   "request-asked",     "request-flagged",
    "screen-unavailable"};

} // namespace

const std::array<Kind, 29> &allKinds() {
  // Static storage keeps the returned reference, and the spans `kindsFrom` cuts from it, valid
  // after the call. Initialisation of a local static is thread-safe.
  static const std::array<Kind, 29> kinds = [] {
    std::array<Kind, 29> out{};
    for (std::int64_t i = 0; i < 29; ++i)
      out[static_cast<std::size_t>(i)] = valueAt<Kind>(i);
    return out;
  }();
  return kinds;
}

std::span<const Kind> kindsFrom(std::size_t position) {
  const auto &kinds = allKinds();
  // Clamped because `subspan` past the end is undefined; a position of 29 or more gives an empty
  // span.
  return std::span<const Kind>(kinds).subspan(std::min(position, kinds.size()));
}

// The index is not checked: `kind` must be one of the 29 values.
std::string_view kindWord(Kind kind) { return kindWords[static_cast<std::size_t>(kind)]; }

// Compares whole words exactly, case included; an unknown word gives nothing.
std::optional<Kind> kindFromWord(std::string_view word) {
  for (Kind kind : kindsFrom(0))
    if (kindWord(kind) == word)
      return kind;
  return std::nullopt;
}

// The switch has no default, so a compiler that checks switches over enums can point out a ruling
// added without a kind.
Kind judgedKind(Ruling ruling) {
  switch (ruling) {
  case Ruling::Allowed:
    return Kind::KScreened;
  case Ruling::Warned:
    return Kind::KWarned;
  case Ruling::Asked:
    return Kind::KAsked;
  case Ruling::Unscreened:
    return Kind::KUnscreened;
  case Ruling::Flagged:
    return Kind::KFlagged;
  }
  return Kind::KScreened;
}

// The inverse of `judgedKind`: a ruling for the five kinds that come from judging, nothing for the
// rest. A new ruling needs a case in both, since the default here would hide its absence.
std::optional<Ruling> kindRuling(Kind kind) {
  switch (kind) {
  case Kind::KScreened:
    return Ruling::Allowed;
  case Kind::KWarned:
    return Ruling::Warned;
  case Kind::KAsked:
    return Ruling::Asked;
  case Kind::KFlagged:
    return Ruling::Flagged;
  case Kind::KUnscreened:
    return Ruling::Unscreened;
  default:
    return std::nullopt;
  }
}

// Twenty-four alternatives have one kind each and `RequestJudged` spreads over the other five,
// which makes 29. There is no catch-all lambda, so an alternative added to `Event` has to be given
// its kind here.
Kind eventKind(const Event &event) {
  return std::visit(llm::overloaded{
                        [](const ConfigLoaded &) { return Kind::KConfigLoaded; },
                        [](const ConfigRejected &) { return Kind::KConfigRejected; },
                        [](const RequestAdmitted &) { return Kind::KRequestAdmitted; },
                        [](const RequestRefused &) { return Kind::KRequestRefused; },
                        [](const RequestFinished &) { return Kind::KRequestFinished; },
                        [](const AccessGranted &) { return Kind::KAccessGranted; },
                        [](const AccessRefused &) { return Kind::KAccessRefused; },
                        [](const AccessRevoked &) { return Kind::KAccessRevoked; },
                        [](const AccessBlocked &) { return Kind::KAccessBlocked; },
                        [](const AccessRequested &) { return Kind::KAccessRequested; },
                        [](const AccessUnservable &) { return Kind::KAccessUnservable; },
                        [](const AccessLapsed &) { return Kind::KAccessLapsed; },
                        [](const BackendsAdded &) { return Kind::KBackendsAdded; },
                        [](const BackendsRefused &) { return Kind::KBackendsRefused; },
                        [](const ScopeSet &) { return Kind::KScopeSet; },
                        [](const ScopeRemoved &) { return Kind::KScopeRemoved; },
                        [](const ScopeRefused &) { return Kind::KScopeRefused; },
                        [](const ConfigProbed &) { return Kind::KConfigProbed; },
                        [](const ConfigWritten &) { return Kind::KConfigWritten; },
                        [](const ConfigWriteFailed &) { return Kind::KConfigWriteFailed; },
                        [](const RequestJudged &e) { return judgedKind(e.ruling); },
                        [](const AskAnswered &) { return Kind::KAskAnswered; },
                        [](const AttemptRefused &) { return Kind::KAttemptRefused; },
                        [](const Summarized &) { return Kind::KSummarized; },
                        [](const GatewayStarted &) { return Kind::KGatewayStarted; },
                    },
                    event);
}

// ---- Accessors --------------------------------------------------------------------------

const UtcTime &eventAt(const Event &event) {
  // The explicit return type matters: a deduced one would copy the time, and the function would
  // return a reference to a temporary. The reference is valid only as long as `event` is, and
  // every alternative must have a member `at`.
  return std::visit([](const auto &e) -> const UtcTime & { return e.at; }, event);
}

namespace {

// False, rather than an error, for an event without the member, which lets `eventOrigin` choose
// its branch at compile time.
template <class E>
concept HasOrigin = requires(const E &e) {
  { e.origin } -> std::convertible_to<const Origin &>;
};

} // namespace

// An event added with a member `origin` is picked up without a change here; one that keeps its
// origin deeper needs its own branch, as `AttemptRefused` has.
std::optional<Origin> eventOrigin(const Event &event) {
  return std::visit(
      [](const auto &e) -> std::optional<Origin> {
        using E = std::decay_t<decltype(e)>;
        // The origin of a refused attempt sits inside the attempt, and only two kinds of attempt
        // give one; the generic lambda answers nothing for the others.
        if constexpr (std::same_as<E, AttemptRefused>) {
          return std::visit(
              llm::overloaded{
                  [](const FromOrigin &a) -> std::optional<Origin> { return a.origin; },
                  [](const AskedForNothing &a) -> std::optional<Origin> { return a.origin; },
                  [](const auto &) -> std::optional<Origin> { return std::nullopt; },
              },
              e.attempt);
        } else if constexpr (HasOrigin<E>) {
          return e.origin;
        } else {
          return std::nullopt;
        }
      },
      event);
}

Turn turnFromMessage(const llm::Message &message) {
  // The identity function keeps the text as it is.
  return turnFromMessage(message, [](const std::string &text) { return text; });
}

// The speaker follows from the message's type, and `copy` decides what text the turn holds; it is
// called once. Only the text of an assistant message is carried over, no other member.
Turn turnFromMessage(const llm::Message &message, TextCopy copy) {
  return std::visit(llm::overloaded{
                        [copy](const llm::System &m) {
                          return Turn{Speaker::SystemSpeaker, copy(m.text)};
                        },
                        [copy](const llm::User &m) {
                          return Turn{Speaker::UserSpeaker, copy(m.text)};
                        },
                        [copy](const llm::Assistant &m) {
                          return Turn{Speaker::AssistantSpeaker, copy(m.text)};
                        },
                    },
                    message);
}

// The way back from `turnFromMessage`, though not a full one: an assistant turn has nothing to
// fill the message's second member with, so that is left empty.
llm::Message turnMessage(const Turn &turn) {
  switch (turn.turnSpeaker) {
  case Speaker::SystemSpeaker:
    return llm::System{turn.turnContent};
  case Speaker::UserSpeaker:
    return llm::User{turn.turnContent};
  case Speaker::AssistantSpeaker:
    // Leaves the switch for the return below, which also gives the function a result on every
    // path.
    break;
  }
  return llm::Assistant{turn.turnContent, std::nullopt};
}

// ---- Stripping --------------------------------------------------------------------------

std::vector<Turn> conversationWithoutText(const std::vector<Turn> &conversation) {
  std::vector<Turn> out;
  out.reserve(conversation.size());
  // One turn out for each turn in, with the speaker kept and the content empty, so the number and
  // order of turns can still be read.
  for (const Turn &turn : conversation)
    out.push_back(Turn{turn.turnSpeaker, {}});
  return out;
}

// Only the conversation is replaced; the reference, scope, policy and findings are copied
// unchanged. The conversation is dereferenced without a check, so it must be present.
Screening screeningWithoutText(const Screening &screening) {
  return Screening{screening.screeningRef, screening.screeningScope, screening.screeningPolicy,
                   conversationWithoutText(*screening.screeningConversation),
                   screening.screeningFindings};
}

// Judged requests are the only events altered; any other is returned as a full copy. Kind, time
// and origin stay the same, since the ruling is kept as well.
Event eventWithoutText(const Event &event) {
  if (const auto *judged = std::get_if<RequestJudged>(&event))
    return RequestJudged{judged->at, judged->origin, judged->backend, judged->ruling,
                         screeningWithoutText(judged->screening)};
  return event;
}

// ---- Text forms -------------------------------------------------------------------------

namespace {

// Writes the record as `Limits {name = value, ...}`, with durations in the form of `durationText`,
// such as "120s", and the other fields as plain numbers.
void showsLimits(std::string &out, int level, const Limits &limits) {
  // `level` tells how tightly the surroundings bind: from `argPrec` up, the record stands as an
  // argument and needs parentheses.
  const bool paren = level >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Limits {askTtl = " + durationText(limits.askTtl);
  out += ", pendingTtl = " + durationText(limits.pendingTtl);
  out += ", maxPending = " + std::to_string(limits.maxPending);
  out += ", maxBody = " + std::to_string(limits.maxBody);
  out += ", screenLimit = " + std::to_string(limits.screenLimit);
  out += ", screenTimeout = " + durationText(limits.screenTimeout);
  out += ", discoveryTimeout = " + durationText(limits.discoveryTimeout);
  out += ", logLines = " + std::to_string(limits.logLines) + "}";
  if (paren)
    out += ')';
}

} // namespace

void showsPrec(std::string &out, int level, const Build &build) {
  const bool paren = level >= llm::argPrec;
  if (paren)
    out += '(';
  out += "Build {buildProgram = ";
  // Fields are shown at level 0, because the commas and braces already set them apart and no
  // parentheses are needed.
  llm::showsPrec(out, 0, build.buildProgram);
  out += ", buildDefaults = ";
  showsLimits(out, 0, build.buildDefaults);
  out += '}';
  if (paren)
    out += ')';
}

void PrintTo(const Build &build, std::ostream *os) { llm::printShown(os, llm::show(build)); }

// Appends to an empty string at the caller's level; `eventText` passes 0, for an event that stands
// alone.
std::string showEvent(int level, const Event &event) {
  std::string out;
  llm::showsPrec(out, level, event);
  return out;
}

std::string eventText(const Event &event) { return showEvent(0, event); }

std::string showEventList(const std::vector<Event> &events) { return llm::show(events); }

// GoogleTest finds `PrintTo` by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print.
void PrintTo(const Event &event, std::ostream *os) { llm::printShown(os, eventText(event)); }
void PrintTo(Kind kind, std::ostream *os) { *os << llm::show(kind); }
void PrintTo(Lasting value, std::ostream *os) { *os << llm::show(value); }
void PrintTo(AskAnswer value, std::ostream *os) { *os << llm::show(value); }
void PrintTo(Speaker value, std::ostream *os) { *os << llm::show(value); }
void PrintTo(Refusal value, std::ostream *os) { *os << llm::show(value); }

} // namespace gateway
