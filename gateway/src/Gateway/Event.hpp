#pragma once

// The values the gateway's history records: every event with the small values it carries,
// the 29 event kinds and their words, the enumeration of kinds, answers, speakers and
// lastings, the accessors, the stripping of page text, equality, the two orderings and the
// debugging text forms. Pure values; the JSON of a history line is in Gateway.Event.Json.
//
// The history's `Turn` (a speaker and a text) is not the LLM library's `llm::Turn`.

#include "Gateway/Build.hpp"
#include "Gateway/Config/Retention.hpp"
#include "Gateway/Config/Shape.hpp"
#include "Gateway/Event/Time.hpp"
#include "Gateway/Origin.hpp"
#include "Gateway/Policy.hpp"
#include "Llm.hpp"
#include "Llm/Profile.hpp"
#include "Support/Enumeration.hpp"
#include "Support/Show.hpp"

#include <boost/describe/enum.hpp>

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gateway {

// ---- Small values -----------------------------------------------------------------------

// Why the decider refused a request for a backend.
enum class Refusal : std::uint8_t {
  NotConfigured,
  UnknownSite,
  Blocked,
  NotGranted,
  NeedsAcceptance
};
BOOST_DESCRIBE_ENUM(Refusal, NotConfigured, UnknownSite, Blocked, NotGranted, NeedsAcceptance)

// How long a grant, revocation or block holds.
enum class Lasting : std::uint8_t { ThisRun, Persisted };
BOOST_DESCRIBE_ENUM(Lasting, ThisRun, Persisted)

// A person's answer to a question about a screened request.
enum class AskAnswer : std::uint8_t { AskAllowed, AskDenied, AskLapsed };
BOOST_DESCRIBE_ENUM(AskAnswer, AskAllowed, AskDenied, AskLapsed)

// Who spoke a turn of a recorded conversation.
enum class Speaker : std::uint8_t { SystemSpeaker, UserSpeaker, AssistantSpeaker };
BOOST_DESCRIBE_ENUM(Speaker, SystemSpeaker, UserSpeaker, AssistantSpeaker)

// How a request that was turned away without being considered came. Ordered by alternative,
// then by origin.
struct FromOrigin {
  Origin origin;
  auto operator<=>(const FromOrigin &) const = default;
};
struct NoOrigin {
  auto operator<=>(const NoOrigin &) const = default;
};
struct BadHost {
  auto operator<=>(const BadHost &) const = default;
};
struct MalformedOrigin {
  auto operator<=>(const MalformedOrigin &) const = default;
};
struct AskedForNothing {
  Origin origin;
  auto operator<=>(const AskedForNothing &) const = default;
};
using Attempt = std::variant<FromOrigin, NoOrigin, BadHost, MalformedOrigin, AskedForNothing>;

// How an admitted request ended; a failure carries its short kind word.
struct Answered {
  bool operator==(const Answered &) const = default;
};
struct Failed {
  std::string kind;
  bool operator==(const Failed &) const = default;
};
using Outcome = std::variant<Answered, Failed>;

// Whether the configuration file can be written, and if not, why (a short lower-case clause:
// "it is a symbolic link", "the file is read-only", "its directory is not writable").
struct Writable {
  bool operator==(const Writable &) const = default;
};
struct Unwritable {
  std::string why;
  bool operator==(const Unwritable &) const = default;
};
using Writability = std::variant<Writable, Unwritable>;

// Where a configuration came from (not the credential reference `llm::FromFile`).
struct FromFile {
  std::string path;
  bool operator==(const FromFile &) const = default;
};
struct BuiltIn {
  bool operator==(const BuiltIn &) const = default;
};
using Source = std::variant<FromFile, BuiltIn>;

// One message of a recorded conversation.
struct Turn {
  Speaker turnSpeaker = Speaker::UserSpeaker;
  std::string turnContent;
  bool operator==(const Turn &) const = default;
};

// The reference of a screened request; ordered by its bytes, shorter first.
struct Ref {
  std::string text;
  auto operator<=>(const Ref &) const = default;
};

// ---- A large value held shared ---------------------------------------------------------

// An immutable value behind a shared pointer, so that an event carrying a whole
// configuration stays small and copies cheaply; equality and text form are the value's.
template <class T> class Shared {
public:
  Shared() : value_(empty()) {}
  Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  // A list held shared is written as the list.
  template <class U = T>
  requires requires { typename U::value_type; }
  Shared(std::initializer_list<typename U::value_type> items) : Shared(T(items)) {}
  const T &get() const { return *value_; }
  const T &operator*() const { return *value_; }
  const T *operator->() const { return value_.get(); }
  bool operator==(const Shared &other) const {
    return value_ == other.value_ || *value_ == *other.value_;
  }

private:
  static const std::shared_ptr<const T> &empty() {
    static const std::shared_ptr<const T> value = std::make_shared<const T>();
    return value;
  }
  std::shared_ptr<const T> value_;
};

template <class T> void showsPrec(std::string &out, int level, const Shared<T> &value) {
  using llm::showsPrec;
  showsPrec(out, level, *value);
}

// What a screening saw and found.
struct Screening {
  Ref screeningRef;
  ScopeName screeningScope;
  std::optional<std::string> screeningPolicy;
  // Shared: the judgement's command and its event hold one copy of a large question's texts.
  Shared<std::vector<Turn>> screeningConversation;
  Findings screeningFindings;
  bool operator==(const Screening &) const = default;
};

// ---- Events -----------------------------------------------------------------------------

struct ConfigLoaded {
  UtcTime at;
  Source source;
  Shared<Config> config;
  bool operator==(const ConfigLoaded &) const = default;
};
struct ConfigRejected {
  UtcTime at;
  Source source;
  std::string why;
  bool operator==(const ConfigRejected &) const = default;
};
struct RequestAdmitted {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  ScopeName scope;
  llm::ProfileRef runs;
  bool operator==(const RequestAdmitted &) const = default;
};
struct RequestRefused {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  Refusal reason = Refusal::NotConfigured;
  bool operator==(const RequestRefused &) const = default;
};
struct RequestFinished {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  Outcome outcome;
  std::int64_t asked = 0;    // characters of the question
  std::int64_t answered = 0; // characters of the answer
  std::int64_t millis = 0;
  bool operator==(const RequestFinished &) const = default;
};
struct AccessGranted {
  UtcTime at;
  Origin origin;
  Grant grant;
  Lasting lasting = Lasting::ThisRun;
  bool operator==(const AccessGranted &) const = default;
};
struct AccessRefused {
  UtcTime at;
  Origin origin;
  std::string why;
  bool operator==(const AccessRefused &) const = default;
};
struct AccessRevoked {
  UtcTime at;
  Origin origin;
  Lasting lasting = Lasting::ThisRun;
  bool operator==(const AccessRevoked &) const = default;
};
struct AccessBlocked {
  UtcTime at;
  Origin origin;
  Lasting lasting = Lasting::ThisRun;
  bool operator==(const AccessBlocked &) const = default;
};
struct AccessRequested {
  UtcTime at;
  Origin origin;
  std::vector<BackendLabel> backends;
  std::vector<llm::Power> powers;
  bool operator==(const AccessRequested &) const = default;
};
struct AccessUnservable {
  UtcTime at;
  Origin origin;
  std::vector<BackendLabel> backends;
  std::vector<llm::Power> powers;
  std::string why;
  bool operator==(const AccessUnservable &) const = default;
};
struct AccessLapsed {
  UtcTime at;
  Origin origin;
  bool operator==(const AccessLapsed &) const = default;
};
struct BackendsAdded {
  UtcTime at;
  std::vector<BackendSpec> backends;
  bool operator==(const BackendsAdded &) const = default;
};
struct BackendsRefused {
  UtcTime at;
  std::string why;
  bool operator==(const BackendsRefused &) const = default;
};
struct ScopeSet {
  UtcTime at;
  ScopeName name;
  Scope scope;
  bool operator==(const ScopeSet &) const = default;
};
struct ScopeRemoved {
  UtcTime at;
  ScopeName name;
  bool operator==(const ScopeRemoved &) const = default;
};
struct ScopeRefused {
  UtcTime at;
  std::string why;
  bool operator==(const ScopeRefused &) const = default;
};
struct ConfigProbed {
  UtcTime at;
  std::string path;
  Writability writability;
  bool operator==(const ConfigProbed &) const = default;
};
struct ConfigWritten {
  UtcTime at;
  std::string path;
  bool operator==(const ConfigWritten &) const = default;
};
struct ConfigWriteFailed {
  UtcTime at;
  std::string path;
  std::string why;
  bool operator==(const ConfigWriteFailed &) const = default;
};
struct RequestJudged {
  UtcTime at;
  Origin origin;
  BackendLabel backend;
  Ruling ruling = Ruling::Allowed;
  Screening screening;
  bool operator==(const RequestJudged &) const = default;
};
struct AskAnswered {
  UtcTime at;
  Origin origin;
  Ref ref;
  AskAnswer answer = AskAnswer::AskAllowed;
  bool operator==(const AskAnswered &) const = default;
};
struct AttemptRefused {
  UtcTime at;
  Attempt attempt;
  bool operator==(const AttemptRefused &) const = default;
};
// Only compaction makes one: `at` is the earliest and `to` the latest time it stands for.
struct Summarized {
  UtcTime at;
  UtcTime to;
  EventClass eventClass = EventClass::Conversations;
  std::int64_t count = 0;
  bool operator==(const Summarized &) const = default;
};
struct GatewayStarted {
  UtcTime at;
  std::optional<Build> build;
  bool operator==(const GatewayStarted &) const = default;
};

// Everything the history records, in this order; `at` is every alternative's first field.
using Event =
    std::variant<ConfigLoaded, ConfigRejected, RequestAdmitted, RequestRefused, RequestFinished,
                 AccessGranted, AccessRefused, AccessRevoked, AccessBlocked, AccessRequested,
                 AccessUnservable, AccessLapsed, BackendsAdded, BackendsRefused, ScopeSet,
                 ScopeRemoved, ScopeRefused, ConfigProbed, ConfigWritten, ConfigWriteFailed,
                 RequestJudged, AskAnswered, AttemptRefused, Summarized, GatewayStarted>;

// ---- Kinds ------------------------------------------------------------------------------

// The kind under which an event is recorded. Not in the order of the events after the
// twentieth, and the judged kinds not in the order of `Ruling`: positions come from this
// declaration only.
enum class Kind : std::uint8_t {
  KConfigLoaded,
  KConfigRejected,
  KRequestAdmitted,
  KRequestRefused,
  KRequestFinished,
  KAccessGranted,
  KAccessRefused,
  KAccessRevoked,
  KAccessBlocked,
  KAccessRequested,
  KAccessUnservable,
  KAccessLapsed,
  KBackendsAdded,
  KBackendsRefused,
  KScopeSet,
  KScopeRemoved,
  KScopeRefused,
  KConfigProbed,
  KConfigWritten,
  KConfigWriteFailed,
  KAttemptRefused,
  KSummarized,
  KGatewayStarted,
  KAskAnswered,
  KScreened,
  KWarned,
  KAsked,
  KFlagged,
  KUnscreened,
};
BOOST_DESCRIBE_ENUM(Kind, KConfigLoaded, KConfigRejected, KRequestAdmitted, KRequestRefused,
                    KRequestFinished, KAccessGranted, KAccessRefused, KAccessRevoked,
                    KAccessBlocked, KAccessRequested, KAccessUnservable, KAccessLapsed,
                    KBackendsAdded, KBackendsRefused, KScopeSet, KScopeRemoved, KScopeRefused,
                    KConfigProbed, KConfigWritten, KConfigWriteFailed, KAttemptRefused, KSummarized,
                    KGatewayStarted, KAskAnswered, KScreened, KWarned, KAsked, KFlagged,
                    KUnscreened)

// ---- The enumeration of kinds, answers, speakers and lastings ---------------------------

} // namespace gateway

// What each of the four enumerations is: its name in failure messages and its last position;
// their failures stop the program behind this module's name.
template <> struct llm::Enumeration<gateway::AskAnswer> {
  static constexpr std::string_view name = "AskAnswer";
  static constexpr std::int64_t last = 2;
  static constexpr std::string_view where = "Gateway.Event";
};
template <> struct llm::Enumeration<gateway::Speaker> {
  static constexpr std::string_view name = "Speaker";
  static constexpr std::int64_t last = 2;
  static constexpr std::string_view where = "Gateway.Event";
};
template <> struct llm::Enumeration<gateway::Lasting> {
  static constexpr std::string_view name = "Lasting";
  static constexpr std::int64_t last = 1;
  static constexpr std::string_view where = "Gateway.Event";
};
template <> struct llm::Enumeration<gateway::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::int64_t last = 28;
  static constexpr std::string_view where = "Gateway.Event";
};

namespace gateway {

template <class E> using EventEnumeration = llm::Enumeration<E>;

template <class E>
concept EventEnum = std::same_as<E, AskAnswer> || std::same_as<E, Speaker> ||
    std::same_as<E, Lasting> || std::same_as<E, Kind>;

// The failures at the edges are program errors that no input reaches: they stop the program
// with the messages
// "Enum.succ{Kind}: tried to take `succ' of last tag in enumeration",
// "Enum.pred{Kind}: tried to take `pred' of first tag in enumeration" and
// "Enum.toEnum{Kind}: tag (29) is outside of enumeration's range (0,28)".
std::string enumSuccMessage(std::string_view type);
std::string enumPredMessage(std::string_view type);
std::string enumRangeMessage(std::string_view type, std::int64_t position, std::int64_t last);

// firstValue, lastValue, valueAt, positionOf, nextValue and previousValue are the shared
// ones, brought into this namespace by Gateway/Config/Shape.hpp.

template <EventEnum E> E enumValueAt(std::int64_t position) {
  return llm::enumeration::at<E>(position);
}

// The listings: produced element by element, so a listing with a step of 0 repeats its value
// without end and is never held whole.
using llm::EnumListing;

template <EventEnum E> EnumListing<E> valuesFrom(E from) {
  return llm::enumeration::listFrom(from);
}
template <EventEnum E> EnumListing<E> valuesFromTo(E from, E to) {
  return llm::enumeration::listFromTo(from, to);
}
template <EventEnum E> EnumListing<E> valuesFromThenTo(E from, E then, E to) {
  return llm::enumeration::listFromThenTo(from, then, to);
}
template <EventEnum E> EnumListing<E> valuesFromThen(E from, E then) {
  return llm::enumeration::listFromThen(from, then);
}

// Every value of the type in declared order: what the JSON readers of words list.
template <EventEnum E> std::vector<E> allValues() { return llm::enumeration::all<E>(); }

// ---- Kinds and their words --------------------------------------------------------------

// The 29 kinds in declared order, each made by `valueAt` of its position, made once.
const std::array<Kind, 29> &allKinds();
// The kinds from a position (0 to 28) to the last.
std::span<const Kind> kindsFrom(std::size_t position);

// "config-loaded" ... "screen-unavailable"; the same constant on every call.
std::string_view kindWord(Kind kind);
// The first kind whose word is exactly the text (same bytes; nothing trimmed or folded).
std::optional<Kind> kindFromWord(std::string_view word);

// The kind of a judged request by its ruling, and back (nothing for the other 24 kinds).
Kind judgedKind(Ruling ruling);
std::optional<Ruling> kindRuling(Kind kind);

// The kind of an event: by its alternative, a judged request's by its ruling.
Kind eventKind(const Event &event);

// The same under the names other parts use.
inline std::string_view kindName(Kind kind) { return kindWord(kind); }
inline std::optional<Kind> kindFromName(std::string_view word) { return kindFromWord(word); }
inline Kind rulingKind(Ruling ruling) { return judgedKind(ruling); }

// ---- Accessors --------------------------------------------------------------------------

const UtcTime &eventAt(const Event &event);

// The site the event is about: the origin of the request, access, judged and answer events
// and of an attempt that names one; nothing for the others.
std::optional<Origin> eventOrigin(const Event &event);

// A chat message as a recorded turn (an assistant's replay data has no place in a turn), and
// back (an assistant message without replay data). Texts are copied unchanged.
Turn turnFromMessage(const llm::Message &message);
llm::Message turnMessage(const Turn &turn);
// How a turn's text is copied, where the caller chooses the memory.
using TextCopy = std::string (*)(const std::string &text);
Turn turnFromMessage(const llm::Message &message, TextCopy copy);

// ---- Stripping page text ----------------------------------------------------------------

// The same turns, speakers and order, every content empty.
std::vector<Turn> conversationWithoutText(const std::vector<Turn> &conversation);
// The same screening with its conversation stripped.
Screening screeningWithoutText(const Screening &screening);
// A judged request with its screening stripped; every other event unchanged.
Event eventWithoutText(const Event &event);

// ---- Equality and the two orderings -----------------------------------------------------

// Structural and exact: alternatives first, then fields in order; texts by their bytes and
// times to the picosecond. The records' own == is this equality.
inline bool equalEvent(const Event &a, const Event &b) { return a == b; }
inline bool equalScreening(const Screening &a, const Screening &b) { return a == b; }
inline bool equalTurn(const Turn &a, const Turn &b) { return a == b; }
inline bool equalBuild(const Build &a, const Build &b) { return a == b; }
inline bool equalAttempt(const Attempt &a, const Attempt &b) { return a == b; }
inline bool equalOutcome(const Outcome &a, const Outcome &b) { return a == b; }
inline bool equalWritability(const Writability &a, const Writability &b) { return a == b; }
inline bool equalSource(const Source &a, const Source &b) { return a == b; }
inline bool equalRef(const Ref &a, const Ref &b) { return a == b; }

// Alternatives in declared order, then origins by their text; references by their bytes.
inline std::strong_ordering compareAttempt(const Attempt &a, const Attempt &b) { return a <=> b; }
inline std::strong_ordering compareRef(const Ref &a, const Ref &b) { return a <=> b; }
// Of two equal values the larger is the second and the smaller the first.
inline const Attempt &largerAttempt(const Attempt &a, const Attempt &b) { return a > b ? a : b; }
inline const Attempt &smallerAttempt(const Attempt &a, const Attempt &b) { return a > b ? b : a; }
inline const Ref &largerRef(const Ref &a, const Ref &b) { return a > b ? a : b; }
inline const Ref &smallerRef(const Ref &a, const Ref &b) { return a > b ? b : a; }

// ---- Text forms, for inspection only ----------------------------------------------------

// Values without fields are their bare names; a constructor with fields is its name and its
// fields at precedence 11, in parentheses at 11 or more; records are "Name {field = value}";
// texts are quoted. An event is its name, its time in the form "2026-03-01 09:05:07 UTC" and
// its other fields. `llm::show(value)` gives the plain form, `llm::show(list)` the list.
MV_SHOW_CONSTRUCTOR(FromOrigin, (origin))
MV_SHOW_CONSTRUCTOR(NoOrigin, ())
MV_SHOW_CONSTRUCTOR(BadHost, ())
MV_SHOW_CONSTRUCTOR(MalformedOrigin, ())
MV_SHOW_CONSTRUCTOR(AskedForNothing, (origin))
MV_SHOW_CONSTRUCTOR(Answered, ())
MV_SHOW_CONSTRUCTOR(Failed, (kind))
MV_SHOW_CONSTRUCTOR(Writable, ())
MV_SHOW_CONSTRUCTOR(Unwritable, (why))
MV_SHOW_CONSTRUCTOR(FromFile, (path))
MV_SHOW_CONSTRUCTOR(BuiltIn, ())
MV_SHOW_CONSTRUCTOR(Turn, (turnSpeaker, turnContent))
MV_SHOW_CONSTRUCTOR(Ref, (text))
MV_SHOW_RECORD(Screening, (screeningRef, screeningScope, screeningPolicy, screeningConversation,
                           screeningFindings))

// "Build {buildProgram = \"0.0.0.0\", buildDefaults = Limits {askTtl = 120s, ...}}".
void showsPrec(std::string &out, int level, const Build &build);
void PrintTo(const Build &build, std::ostream *os);

MV_SHOW_CONSTRUCTOR(ConfigLoaded, (at, source, config))
MV_SHOW_CONSTRUCTOR(ConfigRejected, (at, source, why))
MV_SHOW_CONSTRUCTOR(RequestAdmitted, (at, origin, backend, scope, runs))
MV_SHOW_CONSTRUCTOR(RequestRefused, (at, origin, backend, reason))
MV_SHOW_CONSTRUCTOR(RequestFinished, (at, origin, backend, outcome, asked, answered, millis))
MV_SHOW_CONSTRUCTOR(AccessGranted, (at, origin, grant, lasting))
MV_SHOW_CONSTRUCTOR(AccessRefused, (at, origin, why))
MV_SHOW_CONSTRUCTOR(AccessRevoked, (at, origin, lasting))
MV_SHOW_CONSTRUCTOR(AccessBlocked, (at, origin, lasting))
MV_SHOW_CONSTRUCTOR(AccessRequested, (at, origin, backends, powers))
MV_SHOW_CONSTRUCTOR(AccessUnservable, (at, origin, backends, powers, why))
MV_SHOW_CONSTRUCTOR(AccessLapsed, (at, origin))
MV_SHOW_CONSTRUCTOR(BackendsAdded, (at, backends))
MV_SHOW_CONSTRUCTOR(BackendsRefused, (at, why))
MV_SHOW_CONSTRUCTOR(ScopeSet, (at, name, scope))
MV_SHOW_CONSTRUCTOR(ScopeRemoved, (at, name))
MV_SHOW_CONSTRUCTOR(ScopeRefused, (at, why))
MV_SHOW_CONSTRUCTOR(ConfigProbed, (at, path, writability))
MV_SHOW_CONSTRUCTOR(ConfigWritten, (at, path))
MV_SHOW_CONSTRUCTOR(ConfigWriteFailed, (at, path, why))
MV_SHOW_CONSTRUCTOR(RequestJudged, (at, origin, backend, ruling, screening))
MV_SHOW_CONSTRUCTOR(AskAnswered, (at, origin, ref, answer))
MV_SHOW_CONSTRUCTOR(AttemptRefused, (at, attempt))
MV_SHOW_CONSTRUCTOR(Summarized, (at, to, eventClass, count))
MV_SHOW_CONSTRUCTOR(GatewayStarted, (at, build))

// The event at a precedence level; the plain form; the list form "[a,b]".
std::string showEvent(int level, const Event &event);
std::string eventText(const Event &event);
std::string showEventList(const std::vector<Event> &events);

void PrintTo(const Event &event, std::ostream *os);
void PrintTo(Kind kind, std::ostream *os);
void PrintTo(Lasting value, std::ostream *os);
void PrintTo(AskAnswer value, std::ostream *os);
void PrintTo(Speaker value, std::ostream *os);
void PrintTo(Refusal value, std::ostream *os);

} // namespace gateway
