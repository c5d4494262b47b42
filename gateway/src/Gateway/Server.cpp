/*
 * Turns a public request and a `State` snapshot into decisions and ready answers, without changing
 * the state or sending anything. A request passes `intake` for its origin, then `routePublic` for
 * its route, and each route's helpers produce either a value to go on with or a finished refusal.
 * The access route's helpers add the cross-origin headers themselves, while other answers come
 * back without them. A question goes on through `verdictOf` and, when a person must be asked,
 * `verdictOfAnswer`. Data kept between calls is limited to the fixed answers and a per-thread
 * memory of the last Origin header.
 */
#include "Gateway/Server.hpp"

#include "Gateway/Build.hpp"
#include "Gateway/Config/Limits.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Llm/Backend.hpp"
#include "Support/Ascii.hpp"
#include "Support/PerThread.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace gateway::server {

namespace bridge = llm::bridge;

// ---- Answers ----------------------------------------------------------------------------

std::string_view reasonPhrase(int status) {
  // The phrases are literals, so the view stays valid for the whole run. A status newly passed to
  // `plainAnswer` needs a case here, or its answer goes out with an empty phrase.
  switch (status) {
  case 200:
    return "OK";
  case 204:
    return "No Content";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 413:
    return "Request Entity Too Large";
  case 503:
    return "Service Unavailable";
  default:
    return "";
  }
}

Answer plainAnswer(int status, std::string_view text) {
  return Answer{status,
                std::string(reasonPhrase(status)),
                {{"Content-Type", "text/plain; charset=utf-8"}},
                std::string(text)};
}

Answer jsonAnswer(const llm::HttpResponse &response) {
  // The braces make a temporary copy, which selects the overload that moves the body. Passing
  // `response` itself would call this same overload again without end.
  return jsonAnswer(llm::HttpResponse{response});
}

Answer jsonAnswer(llm::HttpResponse &&response) {
  return Answer{static_cast<int>(response.resStatus),
                "",
                {{"Content-Type", "application/json"}},
                std::move(response.resBody)};
}

// Takes the answer by value, so passing one of the shared fixed answers adds headers to a copy and
// leaves the shared one as it was.
Answer withCorsHeaders(const Origin &origin, Answer answer) {
  // Room for exactly the five headers below; change the number together with the list.
  answer.headers.reserve(answer.headers.size() + 5);
  answer.headers.emplace_back("Access-Control-Allow-Origin", origin.text());
  // The header above differs from origin to origin, so a cache must not hand one site's answer to
  // another.
  answer.headers.emplace_back("Vary", "Origin");
  // A JSON content type is outside what browsers send across origins unasked, so the preflight has
  // to allow this header by name.
  answer.headers.emplace_back("Access-Control-Allow-Headers", "content-type");
  answer.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
  // Browsers that guard local addresses want this permission before a page from a public address
  // may reach a loopback server.
  answer.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  return answer;
}

Answer preflightAnswer() { return Answer{204, std::string(reasonPhrase(204)), {}, ""}; }

// A local static is built on the first call, and threads arriving meanwhile wait for it, so no
// start-up order between source files matters. The reference is to one shared object; callers copy
// it into their result.
#define MV_FIXED_ANSWER(name, status, text)                                                        \
  const Answer &name() {                                                                           \
    static const Answer answer = plainAnswer(status, text);                                        \
    return answer;                                                                                 \
  }

MV_FIXED_ANSWER(notLoopbackAnswer, 403, notLoopbackText)
MV_FIXED_ANSWER(noOriginAnswer, 403, noOriginText)
MV_FIXED_ANSWER(notAnOriginAnswer, 403, notAnOriginText)
MV_FIXED_ANSWER(unknownSiteAnswer, 403, unknownSiteText)
MV_FIXED_ANSWER(cannotRecordAnswer, 503, cannotRecordText)
MV_FIXED_ANSWER(noSuchPathAnswer, 404, noSuchPathText)
MV_FIXED_ANSWER(questionTooLargeAnswer, 413, questionTooLargeText)
MV_FIXED_ANSWER(noSuchBackendAnswer, 404, noSuchBackendText)
MV_FIXED_ANSWER(notGrantedAnswer, 403, notGrantedText)
MV_FIXED_ANSWER(requestTooLargeAnswer, 413, requestTooLargeText)
MV_FIXED_ANSWER(notAccessRequestAnswer, 400, notAccessRequestText)
MV_FIXED_ANSWER(nothingOnOfferAnswer, 400, nothingOnOfferText)

#undef MV_FIXED_ANSWER

// ---- Intake -----------------------------------------------------------------------------

std::optional<std::string_view> firstHeader(const HeaderList &headers, std::string_view name) {
  // Binds by reference because the returned view points into `headers`: a copied pair would leave
  // it dangling. The caller must keep the list alive as long as it uses the view.
  for (const auto &[key, value] : headers)
    if (llm::ascii::equalIgnoringCase(key, name))
      return std::string_view(value);
  return std::nullopt;
}

bool hostIsLoopback(std::optional<std::string_view> host, std::int64_t port) {
  if (!host)
    return false;
  // The longest 64-bit number takes 20 characters with its sign, so the conversion cannot run out
  // of room. `to_chars` writes no terminator; the length comes from its end pointer.
  char digits[24];
  const std::string_view portText(digits,
                                  std::to_chars(digits, digits + sizeof digits, port).ptr - digits);
  // The exact length is tested first, which keeps the index of the colon in range and leaves no
  // room for extra characters. With port 7878, "localhost:7878" must be 9 + 1 + 4 = 14 bytes, so
  // "localhost:78780" fails on length alone.
  for (const std::string_view name : {loopbackHost, localhostName})
    if (host->size() == name.size() + 1 + portText.size() && host->starts_with(name) &&
        (*host)[name.size()] == ':' && host->ends_with(portText))
      return true;
  return false;
}

std::optional<Origin> decodeOriginHeader(std::string_view bytes) {
  // The last header decoded on this thread and what it came to: a page sends the same origin
  // with every request, and a connection stays on its thread.
  struct Last {
    std::string bytes;
    std::optional<Origin> origin;
    bool known = false;
  };
  // Without a per-thread slot the header is simply decoded afresh. A header that failed is
  // remembered too, as an empty origin, so repeating it skips the parsing and fails again.
  Last *last = llm::PerThread<Last>::get();
  if (last && last->known && bytes == last->bytes)
    return last->origin;
  std::optional<Origin> decoded;
  if (llm::utf8::valid(bytes))
    if (auto origin = parseOrigin(bytes))
      decoded = std::move(*origin);
  if (last) {
    // If copying the bytes or the origin throws, the slot stays marked unknown, and new bytes are
    // never paired with an old origin.
    last->known = false; // until both are set
    last->bytes.assign(bytes);
    last->origin = decoded;
    last->known = true;
  }
  return decoded;
}

std::expected<Origin, IntakeRefusal> intake(const HeaderList &headers, std::int64_t port) {
  // A missing Host gives an empty optional, which `hostIsLoopback` refuses, so it gets the same
  // answer as a wrong name.
  if (!hostIsLoopback(firstHeader(headers, hostHeader), port))
    return std::unexpected(IntakeRefusal{BadHost{}, notLoopbackAnswer()});
  const auto header = firstHeader(headers, originHeader);
  if (!header)
    return std::unexpected(IntakeRefusal{NoOrigin{}, noOriginAnswer()});
  auto origin = decodeOriginHeader(*header);
  if (!origin)
    return std::unexpected(IntakeRefusal{MalformedOrigin{}, notAnOriginAnswer()});
  return std::move(*origin);
}

// ---- References and outcomes --------------------------------------------------------------

Ref requestReference(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string text = "r-";
  // High half first, leading zeros kept: the bytes 0x0A 0xF3 give "r-0af3". The length is
  // therefore 2 plus twice the number of bytes, and different byte strings of one length never
  // share a reference.
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return Ref{std::move(text)};
}

std::string policyDeclinedText(const Ref &ref) {
  return "This gateway's policy declined the request (reference " + ref.text + ").";
}

llm::HttpResponse policyDeclinedAnswer(const Ref &ref) {
  return bridge::errorAnswer(403, policyDeclinedText(ref));
}

std::string cannotScreenText(const Ref &ref) {
  return "This gateway could not screen the request, so it was not asked (reference " + ref.text +
         "). Try again.";
}

llm::HttpResponse cannotScreenAnswer(const Ref &ref) {
  return bridge::errorAnswer(503, cannotScreenText(ref));
}

std::int64_t askedCharacters(const std::vector<llm::Message> &messages) {
  std::int64_t count = 0;
  for (const auto &message : messages) {
    count += static_cast<std::int64_t>(llm::codePointCount(llm::messageText(message)));
  }
  return count;
}

// ---- Backends ----------------------------------------------------------------------------

bridge::BackendInfo backendInfo(const BackendSpec &spec) {
  const llm::BackendFacts facts = llm::backendFacts(spec.specKind);
  // The label comes from the configuration, the default model and the session flag from the facts
  // of the backend's kind.
  return bridge::BackendInfo{spec.specLabel.text, facts.factsDefaultModel,
                             facts.factsMemory == llm::ConversationMemory::KeepsSession};
}

std::vector<BackendSpec> usableBackends(const State &state, const Origin &origin) {
  std::vector<BackendSpec> out;
  if (!state.stConfig)
    return out;
  const std::vector<BackendLabel> usable = usableGrants(state, origin);
  // Walks the configuration rather than the grants: this gives the configuration's order and drops
  // a granted label that no backend carries.
  for (const BackendSpec &spec : state.stConfig->cfgBackends)
    if (std::ranges::find(usable, spec.specLabel) != usable.end())
      out.push_back(spec);
  return out;
}

llm::HttpResponse backendsResponse(const State &state, const Origin &origin) {
  std::vector<bridge::BackendInfo> infos;
  for (const BackendSpec &spec : usableBackends(state, origin))
    infos.push_back(backendInfo(spec));
  return bridge::backendsAnswer(infos);
}

std::optional<BackendSpec> configuredBackend(const State &state, std::string_view name) {
  if (!state.stConfig)
    return std::nullopt;
  for (const BackendSpec &spec : state.stConfig->cfgBackends)
    if (spec.specLabel.text == name)
      return spec;
  return std::nullopt;
}

std::expected<BackendSpec, Answer> modelListBackend(const State &state, const Origin &origin,
                                                    std::string_view name) {
  // The name is looked up before the grants, so an unconfigured name gives 404 and 403 is left for
  // a backend that exists but is not usable by this site.
  auto spec = configuredBackend(state, name);
  if (!spec)
    return std::unexpected(noSuchBackendAnswer());
  const std::vector<BackendLabel> usable = usableGrants(state, origin);
  if (std::ranges::find(usable, spec->specLabel) == usable.end())
    return std::unexpected(notGrantedAnswer());
  return std::move(*spec);
}

std::int64_t effectiveMaxBody(const State &state) {
  // The body's limit alone, as the effective limits have it: every request reads it, and the
  // other limits hold durations of unbounded width.
  const std::optional<std::int64_t> &configured =
      state.stConfig ? state.stConfig->cfgLimits.setBody : emptyPartialLimits.setBody;
  // The result is held between 1 and the maximum: a configured 0 or negative number gives 1, and
  // anything above the maximum gives the maximum. The defaults' own value is held the same way.
  const std::int64_t value = configured ? *configured : state.stDefaults.maxBody;
  if (value >= maximumLimits.maxBody)
    return maximumLimits.maxBody;
  return std::max<std::int64_t>(value, 1);
}

std::optional<std::string> readBodyLimited(std::size_t limit,
                                           const std::function<std::string()> &reader) {
  std::string body;
  for (;;) {
    std::string chunk = reader();
    // Tested before appending, so `body` itself never grows past the limit. With a limit of 10,
    // chunks of 6 and 4 pass and the next, empty chunk ends the body; chunks of 6 and 5 give
    // nothing.
    if (body.size() + chunk.size() > limit)
      return std::nullopt;
    if (chunk.empty())
      return body;
    body += chunk;
  }
}

std::int64_t gatewayPortFor(std::optional<std::int64_t> option, const State &state) {
  // Presence decides, not value: an option of 0 is still taken over the configured port.
  if (option)
    return *option;
  if (state.stConfig && state.stConfig->cfgPort)
    return *state.stConfig->cfgPort;
  return defaultGatewayPort;
}

// ---- Routes -----------------------------------------------------------------------------

PublicRoute routePublic(std::string_view method, const std::vector<std::string> &segments,
                        const State &gate, const Origin &origin) {
  using Path = std::vector<std::string>;
  // Must come before the site check, since a site not yet known has to be able to ask for access
  // here. The method is left to `accessMethod`.
  if (segments == Path{"v1", "access"})
    return AccessRoute{};
  // Stands before the OPTIONS case, so an unknown site gets no successful preflight outside the
  // access path.
  if (!isKnownSite(gate, origin))
    return RefuseUnknownSite{};
  if (method == "OPTIONS")
    return FixedRoute{preflightAnswer()};
  if (method == "GET") {
    if (segments == Path{"v1", "backends"})
      return BackendListRoute{};
    // The segment count is tested first, which keeps the three indexes in range.
    if (segments.size() == 3 && segments[0] == "v1" && segments[1] == "models")
      return ModelListRoute{segments[2]};
  }
  if (method == "POST" && segments == Path{"v1", "ask"})
    return QuestionRoute{};
  return FixedRoute{noSuchPathAnswer()};
}

// ---- Status and access ------------------------------------------------------------------

bridge::Condition conditionOf(const Standing &standing) {
  // Every standing other than these two counts as serving, so a new alternative of `Standing`
  // needs its own case here if it means something else.
  if (std::holds_alternative<StandingBusy>(standing))
    return bridge::Condition::Busy;
  if (std::holds_alternative<StandingUnconfigured>(standing))
    return bridge::Condition::Unconfigured;
  return bridge::Condition::Serving;
}

std::vector<bridge::Offering>
offeringList(const std::vector<std::pair<BackendLabel, bridge::BackendStanding>> &pairs) {
  std::vector<bridge::Offering> out;
  out.reserve(pairs.size());
  for (const auto &[label, standing] : pairs)
    out.push_back(bridge::Offering{label.text, standing});
  return out;
}

bridge::GatewayStatus accessStatus(const State &state, const Origin &origin,
                                   const std::vector<llm::Power> &powers, const UtcTime &now) {
  // The condition and the offerings use the same state and the same `now`, so a lapse falling
  // between two clock readings cannot make them disagree.
  return bridge::GatewayStatus{std::string(gatewayName), std::string(programVersion),
                               bridge::protocolNumber,
                               conditionOf(siteStanding(state, origin, now)),
                               offeringList(backendStatuses(state, origin, powers, now))};
}

Answer accessStatusAnswer(const State &state, const Origin &origin,
                          const std::vector<llm::Power> &powers, const UtcTime &now) {
  return withCorsHeaders(
      origin, jsonAnswer(bridge::statusAnswer(accessStatus(state, origin, powers, now))));
}

AccessMethod accessMethod(std::string_view method) {
  // The access route takes any method, so this has to sort them all. The comparison is by exact
  // bytes: "get" and "HEAD" both come out as `Other`.
  if (method == "OPTIONS")
    return AccessMethod::Preflight;
  if (method == "GET")
    return AccessMethod::Look;
  if (method == "POST")
    return AccessMethod::Ask;
  return AccessMethod::Other;
}

std::vector<bridge::QueryItem>
accessQuery(const std::vector<std::pair<std::string, std::optional<std::string>>> &decoded) {
  std::vector<bridge::QueryItem> out;
  out.reserve(decoded.size());
  for (const auto &[key, value] : decoded)
    out.push_back(bridge::QueryItem{key, value});
  return out;
}

std::expected<std::vector<llm::Power>, Answer>
accessPowers(const Origin &origin, const std::vector<bridge::QueryItem> &query) {
  auto powers = bridge::parsePowerText(query);
  if (!powers)
    return std::unexpected(withCorsHeaders(origin, plainAnswer(400, powers.error())));
  return std::move(*powers);
}

bool asksToWait(const std::vector<bridge::QueryItem> &query) {
  return std::ranges::any_of(
      query, [](const bridge::QueryItem &item) { return item.key == bridge::waitParam; });
}

std::expected<bridge::Asking, Answer> accessBody(const Origin &origin, std::string_view body,
                                                 bool tooLarge) {
  // Size goes before decoding: a body cut at the limit would probably fail to decode and be
  // answered 400 instead of 413. Exactly 4096 bytes still pass.
  if (tooLarge || body.size() > accessBodyLimit)
    return std::unexpected(withCorsHeaders(origin, requestTooLargeAnswer()));
  auto asking = bridge::decodeAccessRequest(body);
  if (!asking)
    return std::unexpected(withCorsHeaders(origin, notAccessRequestAnswer()));
  return std::move(*asking);
}

Answer accessRequestAnswer(const State &before, const State &after, const Origin &origin,
                           const bridge::Asking &asking, const UtcTime &now) {
  std::vector<BackendLabel> asked;
  asked.reserve(asking.accessBackends.size());
  for (const std::string &name : asking.accessBackends)
    asked.push_back(BackendLabel{name});
  // One offered name is enough to go on; names not on offer beside it cause no refusal. `before`
  // is used because the request itself may have changed what `after` says.
  if (offeredBackends(before, asked).empty())
    return withCorsHeaders(origin, nothingOnOfferAnswer());
  return accessStatusAnswer(after, origin, asking.accessPowers, now);
}

namespace {

// days · perDay + rest, held at the bounds of 64 bits: days far apart (years of fifteen
// digits) overflow them in microseconds or milliseconds.
std::int64_t saturatedSpan(std::int64_t days, std::int64_t perDay, std::int64_t rest) {
  // Overflow needs `days` and `rest` to pull the same way, given a `rest` of about a day at most,
  // so the sign of `days` tells which bound was passed.
  std::int64_t whole = 0;
  if (!__builtin_mul_overflow(days, perDay, &whole) && !__builtin_add_overflow(whole, rest, &whole))
    return whole;
  return days < 0 ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

} // namespace

std::int64_t waitMicros(const UtcTime &lapse, const UtcTime &now) {
  // Whole days are whole microseconds; only the time of day needs rounding.
  constexpr std::int64_t perMicro = 1'000'000;
  // Negative when the lapse falls earlier in its day than `now` does in its own; the day
  // difference makes up for it in the sum.
  const std::int64_t ps = lapse.picoseconds - now.picoseconds;
  std::int64_t q = ps / perMicro;
  std::int64_t r = ps % perMicro;
  // Division truncates toward zero, so a negative remainder is turned into a floor quotient with a
  // remainder from 0 up. For -1,500,000 ps, -1 and -500,000 become -2 and 500,000; that is a tie,
  // and -2 is even, so it stays.
  if (r < 0) {
    r += perMicro;
    --q;
  }
  // Halves to the even number.
  if (2 * r > perMicro || (2 * r == perMicro && (q & 1) != 0))
    ++q;
  // A day is an even number of microseconds, so rounding the time of day alone settles ties as
  // rounding the whole span would. A lapse 2,500,000 ps ahead rounds to 2 and gives 1002; one
  // 3,500,000 ps ahead rounds to 4 and gives 1004. The added 1000 outweighs any rounding down, so
  // the waiter does not wake just short of the lapse.
  return std::min(saturatedSpan(lapse.day - now.day, picosecondsPerDay / perMicro, q + 1000),
                  foreverMicros);
}

WaitStep accessWaitStep(const State &state, const Origin &origin, const UtcTime &now) {
  const auto lapse = pendingLapsesAt(state, origin);
  if (!lapse)
    return AnswerNow{};
  // A lapse exactly at `now` has already come. Past this test the lapse lies ahead, so the wait
  // below is at least a millisecond and the caller cannot spin on zero waits.
  if (!(now < *lapse))
    return LapseNow{};
  return WaitFor{waitMicros(*lapse, now)};
}

// ---- Judging and finishing a question ---------------------------------------------------

namespace {

// The quotient rounded to the nearest integer, halves to the even one; divisor > 0.
std::int64_t roundedQuotient(std::int64_t value, std::int64_t divisor) {
  // Same floor-then-round steps as in `waitMicros`: 2,500 over 1,000 gives 2, 3,500 over 1,000
  // gives 4, and -1,500 over 1,000 gives -2.
  std::int64_t q = value / divisor;
  std::int64_t r = value % divisor;
  if (r < 0) {
    r += divisor;
    --q;
  }
  if (2 * r > divisor || (2 * r == divisor && (q & 1) != 0))
    ++q;
  return q;
}

} // namespace

std::int64_t elapsedMillis(const UtcTime &start, const UtcTime &end) {
  constexpr std::int64_t perMilli = 1'000'000'000;
  // Across midnight the two parts have opposite signs: from 23:59:59.9 to 00:00:00.1 the time of
  // day gives -86,399,800 ms and the one day 86,400,000 ms, together 200.
  return saturatedSpan(end.day - start.day, picosecondsPerDay / perMilli,
                       roundedQuotient(end.picoseconds - start.picoseconds, perMilli));
}

std::vector<Turn> conversationTurns(const std::vector<llm::Message> &messages, TextCopy copy) {
  std::vector<Turn> turns;
  turns.reserve(messages.size());
  for (const llm::Message &message : messages)
    turns.push_back(copy ? turnFromMessage(message, copy) : turnFromMessage(message));
  return turns;
}

Verdict verdictOf(std::span<const Event> events) {
  const std::vector<Ruling> rulings = judgedRulings(events);
  if (rulings.empty())
    return RefuseQuestion{unscreenedKind};
  // The first ruling alone decides; later ones are not looked at. The switch has no default, so a
  // compiler can warn when a new ruling has no case, and such a ruling would end in the refusal
  // below rather than run the question.
  switch (rulings.front()) {
  case Ruling::Allowed:
  case Ruling::Warned:
    return RunQuestion{};
  case Ruling::Asked:
    return AskPerson{};
  case Ruling::Flagged:
    return RefuseQuestion{declinedKind};
  case Ruling::Unscreened:
    break;
  }
  return RefuseQuestion{unscreenedKind};
}

Verdict verdictOfAnswer(std::optional<AskAnswer> answer) {
  // An empty optional never equals a value, so silence is refused as declined, just like a spoken
  // no.
  if (answer == AskAnswer::AskAllowed)
    return RunQuestion{};
  return RefuseQuestion{declinedKind};
}

llm::HttpResponse refusedAnswer(std::string_view kind, const Ref &ref) {
  // Compares the text of the kind, not its address. Any word other than `declinedKind` gets the
  // 503 reply.
  return kind == declinedKind ? policyDeclinedAnswer(ref) : cannotScreenAnswer(ref);
}

std::int64_t askWaitMicros(const State &state) {
  // Without a configuration the empty partial limits stand in, so the defaults go through the same
  // merging as configured values.
  return microsecondsOf(effectiveLimits(state.stDefaults, state.stConfig ? state.stConfig->cfgLimits
                                                                         : emptyPartialLimits)
                            .askTtl);
}

Outcome askOutcome(const llm::AskOutcome &result) {
  if (result)
    return Answered{};
  // Keeps the kind's word alone; the error's message does not enter the outcome.
  return Failed{std::string(bridge::errorKindWord(result.error().errorKind))};
}

std::int64_t answeredChars(const llm::AskOutcome &result) {
  return result ? static_cast<std::int64_t>(llm::codePointCount(result->dContent)) : 0;
}

} // namespace gateway::server
