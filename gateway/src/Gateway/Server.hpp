#pragma once

// The pure half of the public API on 127.0.0.1: its answers, the five cross-origin headers,
// the intake's Host and Origin checks, request references, the route table with the site gate,
// the status answer and the access route's readings. Nothing here records or waits: the
// service side runs the commands these decisions name, then sends the answers.
//
// Aliases: textAnswer = plainAnswer, withCors = withCorsHeaders, refText = requestReference,
// backendInfoOf = backendInfo, toOfferings = offeringList, declinedAnswer =
// policyDeclinedAnswer, unscreenedAnswer = cannotScreenAnswer, readBodyUpTo =
// readBodyLimited, statusResponse = accessStatusAnswer.

#include "Gateway/Config/Shape.hpp"
#include "Gateway/Decider/State.hpp"
#include "Gateway/Event.hpp"
#include "Gateway/Origin.hpp"
#include "Llm.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/Http.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gateway::server {

// ---- Answers ----------------------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the HTTP server sends: the reason phrase is always given (empty for the JSON answers).
struct Answer {
  int status = 200;
  std::string reason;
  HeaderList headers;
  std::string body;
  bool operator==(const Answer &) const = default;
};

// The standard phrase of the statuses this API sends; "" for any other.
std::string_view reasonPhrase(int status);

// The status with its standard phrase, one "Content-Type: text/plain; charset=utf-8", the
// text's bytes as the body, no line end added.
Answer plainAnswer(int status, std::string_view text);
inline Answer textAnswer(int status, std::string_view text) { return plainAnswer(status, text); }

// A protocol answer: the status with an empty phrase, one "Content-Type: application/json".
Answer jsonAnswer(const llm::HttpResponse &response);
Answer jsonAnswer(llm::HttpResponse &&response); // the body moved in

// The answer's own headers, then the five cross-origin headers, in their fixed order; nothing
// is merged, so a second "Vary" may appear.
Answer withCorsHeaders(const Origin &origin, Answer answer);
inline Answer withCors(const Origin &origin, Answer answer) {
  return withCorsHeaders(origin, std::move(answer));
}

// 204 "No Content", no headers, no body; sent only through `withCorsHeaders`.
Answer preflightAnswer();

// ---- Names and fixed texts --------------------------------------------------------------

inline constexpr std::string_view hostHeader = "host";
inline constexpr std::string_view originHeader = "origin";
inline constexpr std::string_view loopbackHost = "127.0.0.1";
inline constexpr std::string_view localhostName = "localhost";
inline constexpr std::size_t accessBodyLimit = 4096;
inline constexpr std::string_view gatewayName = "marrowvane-gateway";
inline constexpr std::int64_t defaultGatewayPort = 7878;
// Five minutes in microseconds: the longest time limit a screener's own timeout can give.
inline constexpr std::int64_t screenTimeCap = 300'000'000;

inline constexpr std::string_view declinedKind = "declined";
inline constexpr std::string_view unscreenedKind = "unscreened";
inline constexpr std::string_view exceptionKind = "exception";

inline constexpr std::string_view notLoopbackText = "Not a loopback name.";
inline constexpr std::string_view noOriginText = "A request from a page carries its origin.";
inline constexpr std::string_view notAnOriginText = "That is not an origin.";
inline constexpr std::string_view cannotRecordText =
    "This gateway cannot record what it does just now, so it does nothing.";
inline constexpr std::string_view noSuchPathText = "No such path.";
inline constexpr std::string_view questionTooLargeText = "The question is too large.";
inline constexpr std::string_view noSuchBackendText = "No such backend.";
inline constexpr std::string_view requestTooLargeText = "The request is too large.";
inline constexpr std::string_view notAccessRequestText = "That is not a request for backends.";
inline constexpr std::string_view nothingOnOfferText = "None of those backends is on offer.";

// The fixed answers, built once. None carries cross-origin headers of its own.
const Answer &notLoopbackAnswer();
const Answer &noOriginAnswer();
const Answer &notAnOriginAnswer();
const Answer &unknownSiteAnswer();
const Answer &cannotRecordAnswer();
const Answer &noSuchPathAnswer();
const Answer &questionTooLargeAnswer();
const Answer &noSuchBackendAnswer();
const Answer &notGrantedAnswer();
const Answer &requestTooLargeAnswer();
const Answer &notAccessRequestAnswer();
const Answer &nothingOnOfferAnswer();

// ---- Intake -----------------------------------------------------------------------------

// The value of the first header of that name, names compared without ASCII case.
std::optional<std::string_view> firstHeader(const HeaderList &headers, std::string_view name);

// Byte for byte "127.0.0.1:<port>" or "localhost:<port>"; nothing else, no Host at all
// included. The defence against pages of other names reached through DNS rebinding.
bool hostIsLoopback(std::optional<std::string_view> host, std::int64_t port);

// The Origin header's bytes as an origin: strict UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF fail), then `parseOrigin`. Neither reason is kept.
std::optional<Origin> decodeOriginHeader(std::string_view bytes);

// A request turned away at the intake: record `Refuse {now, attempt}`, then send the answer
// as it stands (no cross-origin headers).
struct IntakeRefusal {
  Attempt attempt;
  Answer answer;
  bool operator==(const IntakeRefusal &) const = default;
};

// The Host check, then (only when it passed) the Origin check: the page's origin or the
// refusal.
std::expected<Origin, IntakeRefusal> intake(const HeaderList &headers, std::int64_t port);

// ---- References and outcomes --------------------------------------------------------------

// "r-" and two lower-case hexadecimal digits per byte, in order.
Ref requestReference(std::span<const std::uint8_t> bytes);
inline Ref refText(std::span<const std::uint8_t> bytes) { return requestReference(bytes); }

// 403 {"error":{"message":"This gateway's policy declined the request (reference r-…)."}}.
std::string policyDeclinedText(const Ref &ref);
llm::HttpResponse policyDeclinedAnswer(const Ref &ref);
// 503 {"error":{"message":"This gateway could not screen the request, … Try again."}}.
std::string cannotScreenText(const Ref &ref);
llm::HttpResponse cannotScreenAnswer(const Ref &ref);

// Code points of every message's text; an assistant's replay data is not counted.
std::int64_t askedCharacters(const std::vector<llm::Message> &messages);

// ---- Backends ----------------------------------------------------------------------------

llm::bridge::BackendInfo backendInfo(const BackendSpec &spec);

// The site's usable backends, in the configuration's order; none without a configuration.
std::vector<BackendSpec> usableBackends(const State &state, const Origin &origin);
// 200 {"backends":[…],"protocol":1} of the usable backends.
llm::HttpResponse backendsResponse(const State &state, const Origin &origin);

// The backend to list models of, or the refusal: 404 "No such backend." or 403 "This site
// may not use that backend.".
std::expected<BackendSpec, Answer> modelListBackend(const State &state, const Origin &origin,
                                                    std::string_view name);

// The first configured backend of that label; nothing without a configuration.
std::optional<BackendSpec> configuredBackend(const State &state, std::string_view name);

// `maxBody` of the effective limits; the defaults' own without a configuration.
std::int64_t effectiveMaxBody(const State &state);

// The body whole, or nothing as soon as the chunks read pass the limit (the rest is not
// read). An empty chunk ends the body; the limit test comes first.
std::optional<std::string> readBodyLimited(std::size_t limit,
                                           const std::function<std::string()> &reader);
inline std::optional<std::string> readBodyUpTo(std::size_t limit,
                                               const std::function<std::string()> &reader) {
  return readBodyLimited(limit, reader);
}

// The port of the run: the option, else the configuration's, else 7878.
std::int64_t gatewayPortFor(std::optional<std::int64_t> option, const State &state);

// ---- Routes -----------------------------------------------------------------------------

// What one public request comes to, before anything is run.
struct AccessRoute {
  bool operator==(const AccessRoute &) const = default;
};
// Record `Refuse {now, FromOrigin origin}`, then send `unknownSiteAnswer` without CORS.
struct RefuseUnknownSite {
  bool operator==(const RefuseUnknownSite &) const = default;
};
struct BackendListRoute {
  bool operator==(const BackendListRoute &) const = default;
};
struct ModelListRoute {
  std::string backend;
  bool operator==(const ModelListRoute &) const = default;
};
struct QuestionRoute {
  bool operator==(const QuestionRoute &) const = default;
};
// An answer known at once (the preflight, "No such path."), still without CORS.
struct FixedRoute {
  Answer answer;
  bool operator==(const FixedRoute &) const = default;
};
using PublicRoute = std::variant<AccessRoute, RefuseUnknownSite, BackendListRoute, ModelListRoute,
                                 QuestionRoute, FixedRoute>;

// Exactly ["v1","access"] goes to the access route for any origin and method; any other path
// of an origin that is no site of the state is refused; then OPTIONS on any path, GET
// /v1/backends, GET /v1/models/<one segment>, POST /v1/ask; else "No such path.". Methods and
// segments compare byte for byte.
PublicRoute routePublic(std::string_view method, const std::vector<std::string> &segments,
                        const State &gate, const Origin &origin);

// The last step of every known-site route: the cross-origin headers, added here only.
inline Answer siteAnswer(const Origin &origin, Answer answer) {
  return withCorsHeaders(origin, std::move(answer));
}

// ---- Status and access ------------------------------------------------------------------

llm::bridge::Condition conditionOf(const Standing &standing);
std::vector<llm::bridge::Offering>
offeringList(const std::vector<std::pair<BackendLabel, llm::bridge::BackendStanding>> &pairs);

// The site's status at `now`, read from one state.
llm::bridge::GatewayStatus accessStatus(const State &state, const Origin &origin,
                                        const std::vector<llm::Power> &powers, const UtcTime &now);
// 200 and the status, as a JSON answer, with the cross-origin headers.
Answer accessStatusAnswer(const State &state, const Origin &origin,
                          const std::vector<llm::Power> &powers, const UtcTime &now);

enum class AccessMethod { Preflight, Look, Ask, Other };
AccessMethod accessMethod(std::string_view method);

// The query as the server decoded it (split at "&" and ";", "+" as a space, percent-decoded)
// in the protocol's items.
std::vector<llm::bridge::QueryItem>
accessQuery(const std::vector<std::pair<std::string, std::optional<std::string>>> &decoded);

// The powers of a GET, or its 400 "That is not a power: …" with the cross-origin headers.
std::expected<std::vector<llm::Power>, Answer>
accessPowers(const Origin &origin, const std::vector<llm::bridge::QueryItem> &query);
// Whether an item is named exactly "wait"; its value is never read.
bool asksToWait(const std::vector<llm::bridge::QueryItem> &query);

// A POST body, already cut at the limit (`tooLarge` when more came): the request, or 413 /
// 400 with the cross-origin headers.
std::expected<llm::bridge::Asking, Answer> accessBody(const Origin &origin, std::string_view body,
                                                      bool tooLarge);

// After `RequestAccess` ran: 400 "None of those backends is on offer." when the state read
// before it offers none of them, else the status from the state after it.
Answer accessRequestAnswer(const State &before, const State &after, const Origin &origin,
                           const llm::bridge::Asking &asking, const UtcTime &now);

// One round of a waiting GET: answer now, hand `Lapse {now}` to the runner and look again,
// or wait for the next event at most `micros`.
struct AnswerNow {
  bool operator==(const AnswerNow &) const = default;
};
struct LapseNow {
  bool operator==(const LapseNow &) const = default;
};
struct WaitFor {
  std::int64_t micros;
  bool operator==(const WaitFor &) const = default;
};
using WaitStep = std::variant<AnswerNow, LapseNow, WaitFor>;
WaitStep accessWaitStep(const State &state, const Origin &origin, const UtcTime &now);

// A wait at least this long is as good as forever (about 31 years): the waiter looks again
// when it ends. Far enough inside 64 bits that a steady clock's time plus it stays inside too.
inline constexpr std::int64_t foreverMicros = 1'000'000'000'000'000;

// (lapse − now) in microseconds, halves to even, plus one millisecond; at most
// `foreverMicros`, however far ahead the lapse.
std::int64_t waitMicros(const UtcTime &lapse, const UtcTime &now);

// ---- Judging and finishing a question ---------------------------------------------------

// How long a last answer is waited for after the question to the person has been lapsed.
inline constexpr std::int64_t lapseGraceMicros = 100'000;

// (end − start) in milliseconds, halves to even; negative when the clock went back. Held at
// the bounds of 64 bits when it does not fit.
std::int64_t elapsedMillis(const UtcTime &start, const UtcTime &end);

// The messages as the history records them, in order; their texts copied by `copy` when given.
std::vector<Turn> conversationTurns(const std::vector<llm::Message> &messages,
                                    TextCopy copy = nullptr);

// What follows a judgement: run the question, ask the person, or refuse with a kind.
struct RunQuestion {
  bool operator==(const RunQuestion &) const = default;
};
struct AskPerson {
  bool operator==(const AskPerson &) const = default;
};
struct RefuseQuestion {
  std::string_view kind; // `declinedKind` or `unscreenedKind`
  bool operator==(const RefuseQuestion &) const = default;
};
using Verdict = std::variant<RunQuestion, AskPerson, RefuseQuestion>;

// The first ruling among the events of `Judge`: `Allowed` and `Warned` run, `Asked` asks,
// `Flagged` declines; `Unscreened` and no ruling at all refuse as unscreened.
Verdict verdictOf(std::span<const Event> events);
// After the person's answer (or none): only `AskAllowed` runs.
Verdict verdictOfAnswer(std::optional<AskAnswer> answer);

// The reply of a question refused with that kind: 403 declined or 503 unscreened.
llm::HttpResponse refusedAnswer(std::string_view kind, const Ref &ref);

// How long the person is waited for: the effective `askTtl` in microseconds.
std::int64_t askWaitMicros(const State &state);

// `Answered`, or `Failed` with the error kind's word.
Outcome askOutcome(const llm::AskOutcome &result);
// Code points of the reply's content; 0 for an error.
std::int64_t answeredChars(const llm::AskOutcome &result);

} // namespace gateway::server
