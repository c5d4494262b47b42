// The history line's writer, inside Gateway.Event.Line (see Event/Line.hpp): an event's line
// object and its bytes (a question's lines by a writer of their own), the lines of many events,
// and those that borrow a large question's texts. Reading lines is Event/Line/Read.cpp's; what
// both use is Event/Line/Shared.hpp's.

#include "Gateway/Event/Line.hpp"

#include "Gateway/Config/Write.hpp"
#include "Gateway/Event/Json.hpp"
#include "Gateway/Event/Line/Shared.hpp"
#include "Llm/Json.hpp"
#include "Support/Bytes16.hpp"
#include "Support/Overloaded.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace gateway {

using llm::Json;
using llm::JsonArray;
using llm::JsonObject;
using namespace linekeys;

namespace {

Json timeJson(const UtcTime &time) {
  std::string text;
  text.reserve(32);
  appendUtcTimeText(text, time);
  return Json(std::move(text));
}

Json labelsToJson(const std::vector<BackendLabel> &labels) {
  JsonArray array;
  array.reserve(labels.size());
  for (const BackendLabel &label : labels)
    array.emplace_back(label.text);
  return Json(std::move(array));
}

LinePairs ownPairs(const Event &event) {
  return std::visit(
      llm::overloaded{
          [](const ConfigLoaded &e) -> LinePairs {
            return {{sourceKey, sourceToJson(e.source)}, {configKey, configToJson(*e.config)}};
          },
          [](const ConfigRejected &e) -> LinePairs {
            return {{sourceKey, sourceToJson(e.source)}, {whyKey, Json(e.why)}};
          },
          [](const RequestAdmitted &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {backendKey_, Json(e.backend.text)},
                    {scopeKey_, Json(e.scope.text)},
                    {runsKey, llm::profileRefToJson(e.runs)}};
          },
          [](const RequestRefused &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {backendKey_, Json(e.backend.text)},
                    {reasonKey, Json(refusalWord(e.reason))}};
          },
          [](const RequestFinished &e) -> LinePairs {
            LinePairs pairs{{originKey_, Json(e.origin.text())},
                            {backendKey_, Json(e.backend.text)},
                            {askedKey, Json(e.asked)},
                            {answeredKey, Json(e.answered)},
                            {millisKey, Json(e.millis)}};
            if (const auto *failed = std::get_if<Failed>(&e.outcome)) {
              pairs.emplace_back(outcomeKey, Json(failedWord));
              pairs.emplace_back(kindKey_, Json(failed->kind));
            } else {
              pairs.emplace_back(outcomeKey, Json(answeredWord));
            }
            return pairs;
          },
          [](const AccessGranted &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {grantKey, grantToJson(e.grant)},
                    {lastingKey, lastingToJson(e.lasting)}};
          },
          [](const AccessRefused &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())}, {whyKey, Json(e.why)}};
          },
          [](const AccessRevoked &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())}, {lastingKey, lastingToJson(e.lasting)}};
          },
          [](const AccessBlocked &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())}, {lastingKey, lastingToJson(e.lasting)}};
          },
          [](const AccessRequested &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {backendsKey_, labelsToJson(e.backends)},
                    {powersKey, llm::powersToJson(e.powers)}};
          },
          [](const AccessUnservable &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {backendsKey_, labelsToJson(e.backends)},
                    {powersKey, llm::powersToJson(e.powers)},
                    {whyKey, Json(e.why)}};
          },
          [](const AccessLapsed &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())}};
          },
          [](const BackendsAdded &e) -> LinePairs {
            return {{backendsKey_, backendsToJson(e.backends)}};
          },
          [](const BackendsRefused &e) -> LinePairs {
            return {{whyKey, Json(e.why)}};
          },
          [](const ScopeSet &e) -> LinePairs {
            return {{nameKey, Json(e.name.text)}, {scopeKey_, scopeToJson(e.scope)}};
          },
          [](const ScopeRemoved &e) -> LinePairs {
            return {{nameKey, Json(e.name.text)}};
          },
          [](const ScopeRefused &e) -> LinePairs {
            return {{whyKey, Json(e.why)}};
          },
          [](const ConfigProbed &e) -> LinePairs {
            LinePairs pairs{{pathKey, Json(e.path)}};
            if (const auto *unwritable = std::get_if<Unwritable>(&e.writability)) {
              pairs.emplace_back(writableKey, Json(false));
              pairs.emplace_back(whyKey, Json(unwritable->why));
            } else {
              pairs.emplace_back(writableKey, Json(true));
            }
            return pairs;
          },
          [](const ConfigWritten &e) -> LinePairs {
            return {{pathKey, Json(e.path)}};
          },
          [](const ConfigWriteFailed &e) -> LinePairs {
            return {{pathKey, Json(e.path)}, {whyKey, Json(e.why)}};
          },
          [](const RequestJudged &e) -> LinePairs {
            const Screening &s = e.screening;
            LinePairs pairs{{originKey_, Json(e.origin.text())},
                            {backendKey_, Json(e.backend.text)},
                            {scopeKey_, Json(s.screeningScope.text)},
                            {refKey, Json(s.screeningRef.text)},
                            {conversationKey, conversationToJson(*s.screeningConversation)},
                            {findingsKey, findingsToJson(s.screeningFindings)}};
            if (s.screeningPolicy)
              pairs.emplace_back(policyKey_, Json(*s.screeningPolicy));
            return pairs;
          },
          [](const AskAnswered &e) -> LinePairs {
            return {{originKey_, Json(e.origin.text())},
                    {refKey, Json(e.ref.text)},
                    {answerKey, answerToJson(e.answer)}};
          },
          [](const AttemptRefused &e) -> LinePairs {
            return {{attemptKey, attemptToJson(e.attempt)}};
          },
          [](const Summarized &e) -> LinePairs {
            return {{toKey, timeJson(e.to)},
                    {classKey, eventClassToJson(e.eventClass)},
                    {countKey, Json(e.count)}};
          },
          [](const GatewayStarted &e) -> LinePairs {
            if (!e.build)
              return {};
            return {{programKey, Json(e.build->buildProgram)},
                    {defaultsKey, limitsToJson(e.build->buildDefaults)}};
          },
      },
      event);
}

} // namespace

std::expected<void, std::string> checkLineFormat(const Json &value) {
  const JsonObject *object = value.asObject();
  if (!object)
    return {};
  const auto v = object->find(vKey);
  if (v == object->end())
    return std::unexpected("a line with no format version");
  const llm::JsonNumber *number = v->second.asNumber();
  static const llm::JsonNumber version(lineFormatVersion);
  if (number && *number == version)
    return {};
  if (number && *number > version)
    return std::unexpected("a line in format " + number->printed() +
                           ", which a newer gateway wrote");
  return std::unexpected("a line in a format this gateway does not know");
}

// ---- Writing ----------------------------------------------------------------------------

Json eventEnvelope(Kind kind, const UtcTime &at, LinePairs own) {
  JsonObject object;
  object.emplace(vKey, Json(lineFormatVersion));
  object.emplace(eventKey, Json(kindWord(kind)));
  object.emplace(atKey, timeJson(at));
  for (auto &[key, value] : own)
    object.insert_or_assign(std::string(key), std::move(value));
  return Json(std::move(object));
}

Json eventToJson(const Event &event) {
  return eventEnvelope(eventKind(event), eventAt(event), ownPairs(event));
}

namespace {

#if defined(__SSE2__)
using llm::bytes16::escapeMask16;
using llm::bytes16::load16;
using llm::bytes16::store16;
#endif

// The text copied to `d` when none of its bytes needs an escape; false (and `d` left with
// bytes of no meaning) otherwise. Nothing past the text's length is read or written.
inline bool copyPlain(char *d, const char *p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen at a time, the last sixteen overlapping those already copied.
    const char *const last = p + n - 16;
    for (; p < last; p += 16, d += 16) {
      const __m128i v = load16(p);
      if (escapeMask16(v))
        return false;
      store16(d, v);
    }
    const __m128i v = load16(last);
    if (escapeMask16(v))
      return false;
    store16(d - (p - last), v);
    return true;
  }
  // Fewer: the first and the last half (or quarter) of a word, overlapping, in one vector.
  std::uint64_t first, end;
  unsigned mask;
  if (n >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&end, p + n - 8, 8);
    mask = 0xffff;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    first = a | std::uint64_t{b} << 32;
    end = 0;
    mask = 0xff;
  } else if (n > 0) {
    // The first, the middle and the last byte cover one to three.
    first = static_cast<unsigned char>(p[0]) |
            std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
            std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
    end = 0;
    mask = 0x7;
  } else {
    return true;
  }
  if (escapeMask16(_mm_set_epi64x(static_cast<long long>(end), static_cast<long long>(first))) &
      mask)
    return false;
  if (n >= 8) {
    std::memcpy(d, &first, 8);
    std::memcpy(d + n - 8, &end, 8);
  } else if (n >= 4) {
    std::memcpy(d, &first, 4);
    std::memcpy(d + n - 4, reinterpret_cast<const char *>(&first) + 4, 4);
  } else {
    d[0] = p[0];
    d[n / 2] = p[n / 2];
    d[n - 1] = p[n - 1];
  }
  return true;
#else
  for (std::size_t i = 0; i < n; ++i)
    if (const auto c = static_cast<unsigned char>(p[i]); c < 0x20 || c == '"' || c == '\\')
      return false;
  std::memcpy(d, p, n);
  return true;
#endif
}

// Whether the compact writer writes the text as it is, with no escape.
bool needsNoEscape(std::string_view text) {
  const char *p = text.data();
  std::size_t n = text.size();
#if defined(__SSE2__)
  for (; n >= 16; p += 16, n -= 16)
    if (escapeMask16(load16(p)))
      return false;
#endif
  for (; n > 0; ++p, --n)
    if (const auto c = static_cast<unsigned char>(*p); c < 0x20 || c == '"' || c == '\\')
      return false;
  return true;
}

// A line written through a cursor into room made in the string ahead of it: each piece makes
// sure of its room with one comparison, and the string is cut to what was written when the
// writer goes. Values of no fixed form are written by the compact writer itself. Given where,
// it leaves large texts that need no escape where they are (`BorrowedText`).
class LineOut {
public:
  explicit LineOut(std::string &s, std::vector<BorrowedText> *borrowed = nullptr)
      : s_(s), borrowed_(borrowed) {
    d_ = s_.data() + s_.size();
    end_ = d_;
    grow(256);
  }
  LineOut(const LineOut &) = delete;
  LineOut &operator=(const LineOut &) = delete;
  ~LineOut() {
    if (!direct_)
      s_.resize(used());
  }

  template <std::size_t N> void raw(const char (&bytes)[N]) {
    room(N - 1);
    std::memcpy(d_, bytes, N - 1);
    d_ += N - 1;
  }
  void raw(std::string_view bytes) {
    room(bytes.size());
    std::memcpy(d_, bytes.data(), bytes.size());
    d_ += bytes.size();
  }
  void raw(char c) {
    room(1);
    *d_++ = c;
  }

  // A string literal as the compact writer writes it.
  void text(std::string_view text) {
    if (borrowed_ && text.size() >= borrowedTextBytes && borrowed_->size() < mostBorrowed &&
        needsNoEscape(text))
      return borrow(text);
    room(text.size() + 2);
    *d_ = '"';
    if (!copyPlain(d_ + 1, text.data(), text.size()))
      return escaped(text);
    d_ += 1 + text.size();
    *d_++ = '"';
  }

  void whole(std::int64_t value) {
    room(20);
    d_ = std::to_chars(d_, d_ + 20, value).ptr;
  }

  // The time's text between quotes.
  void time(const UtcTime &time) {
    room(utcTimeTextRoom + 2);
    *d_++ = '"';
    d_ = putUtcTimeText(d_, time);
    *d_++ = '"';
  }

  void json(const Json &value) {
    handOver();
    llm::writeJson(s_, value);
    resume();
  }

private:
  std::string &s_;
  std::vector<BorrowedText> *borrowed_;
  char *d_;
  char *end_;
  bool direct_ = false;

  [[gnu::noinline]] void borrow(std::string_view text) {
    raw('"');
    borrowed_->push_back(BorrowedText{used(), text});
    raw('"');
  }

  std::size_t used() const { return static_cast<std::size_t>(d_ - s_.data()); }
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - d_) < n)
      grow(n);
  }
  // The room the string holds is taken first; past it the string at least doubles. The new
  // bytes are left as they are: each is written before the string is cut to them.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = this->used();
    const std::size_t need = used + n;
    const std::size_t size =
        need <= s_.capacity() ? s_.capacity() : std::max(need + 256, 2 * s_.capacity());
    s_.resize_and_overwrite(size, [](char *, std::size_t size) { return size; });
    d_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  // A text with bytes to escape, by the compact writer itself: apart, so that the plain way
  // stays short.
  [[gnu::noinline]] void escaped(std::string_view text) {
    handOver();
    llm::writeJsonString(s_, text);
    resume();
  }
  // Before the string is written to directly: cut to what was written, and so left should
  // the writing throw.
  void handOver() {
    s_.resize(used());
    direct_ = true;
  }
  // After it.
  void resume() {
    d_ = s_.data() + s_.size();
    end_ = d_;
    direct_ = false;
  }
};

// The lines of a page's question (three of them for each question), written member by member
// in the order of their keys, as the object of the generic way would hold them.
void appendAdmitted(LineOut &o, const RequestAdmitted &e) {
  o.raw(R"({"at":)");
  o.time(e.at);
  o.raw(R"(,"backend":)");
  o.text(e.backend.text);
  o.raw(R"(,"event":"request-admitted","origin":)");
  o.text(e.origin.text());
  o.raw(R"(,"runs":)");
  if (e.runs.refPower.empty()) {
    o.raw(R"({"profile":)");
    o.text(e.runs.refProfile);
    o.raw(R"(,"version":)");
    o.whole(e.runs.refVersion);
    o.raw('}');
  } else {
    o.json(llm::profileRefToJson(e.runs));
  }
  o.raw(R"(,"scope":)");
  o.text(e.scope.text);
  o.raw(R"(,"v":1})");
}

// `content(o, i)` writes the text of the i-th turn.
template <class Content>
void appendJudgedWith(LineOut &o, const RequestJudged &e, const Content &content) {
  const Screening &s = e.screening;
  o.raw(R"({"at":)");
  o.time(e.at);
  o.raw(R"(,"backend":)");
  o.text(e.backend.text);
  o.raw(R"(,"conversation":[)");
  const std::vector<Turn> &conversation = *s.screeningConversation;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    const Turn &turn = conversation[i];
    if (i > 0)
      o.raw(',');
    o.raw(R"({"content":)");
    content(o, i);
    o.raw(R"(,"role":")");
    o.raw(speakerText(turn.turnSpeaker));
    o.raw(R"("})");
  }
  o.raw(R"(],"event":")");
  o.raw(kindWord(judgedKind(e.ruling)));
  o.raw(R"(","findings":)");
  if (s.screeningFindings.foundScores.empty() && s.screeningFindings.foundFailed.empty())
    o.raw(R"({"failed":[],"scores":[]})");
  else
    o.json(findingsToJson(s.screeningFindings));
  o.raw(R"(,"origin":)");
  o.text(e.origin.text());
  if (s.screeningPolicy) {
    o.raw(R"(,"policy":)");
    o.text(*s.screeningPolicy);
  }
  o.raw(R"(,"ref":)");
  o.text(s.screeningRef.text);
  o.raw(R"(,"scope":)");
  o.text(s.screeningScope.text);
  o.raw(R"(,"v":1})");
}

void appendJudged(LineOut &o, const RequestJudged &e) {
  appendJudgedWith(o, e, [&](LineOut &out, std::size_t i) {
    out.text((*e.screening.screeningConversation)[i].turnContent);
  });
}

} // namespace

void appendJudgedFromRead(std::string &out, const RequestJudged &e,
                          const std::function<ReadTurnText(std::size_t)> &text) {
  std::string decoded;
  LineOut o(out);
  appendJudgedWith(o, e, [&](LineOut &line, std::size_t i) {
    const ReadTurnText turn = text(i);
    if (!turn.escaped)
      return line.text(turn.body);
    decoded.clear();
    llm::appendJsonStringText(decoded, turn.body);
    line.text(decoded);
  });
}

namespace {

void appendFinished(LineOut &o, const RequestFinished &e) {
  const auto *failed = std::get_if<Failed>(&e.outcome);
  o.raw(R"({"answered":)");
  o.whole(e.answered);
  o.raw(R"(,"asked":)");
  o.whole(e.asked);
  o.raw(R"(,"at":)");
  o.time(e.at);
  o.raw(R"(,"backend":)");
  o.text(e.backend.text);
  o.raw(R"(,"event":"request-finished")");
  if (failed) {
    o.raw(R"(,"kind":)");
    o.text(failed->kind);
  }
  o.raw(R"(,"millis":)");
  o.whole(e.millis);
  o.raw(R"(,"origin":)");
  o.text(e.origin.text());
  if (failed)
    o.raw(R"(,"outcome":"failed","v":1})");
  else
    o.raw(R"(,"outcome":"answered","v":1})");
}
static_assert(lineFormatVersion == 1);

// A question's line written by its own writer; false for every other event.
bool appendQuestionLine(LineOut &o, const Event &event) {
  if (const auto *admitted = std::get_if<RequestAdmitted>(&event))
    return appendAdmitted(o, *admitted), true;
  if (const auto *judged = std::get_if<RequestJudged>(&event))
    return appendJudged(o, *judged), true;
  if (const auto *finished = std::get_if<RequestFinished>(&event))
    return appendFinished(o, *finished), true;
  return false;
}

bool isQuestionLine(const Event &event) {
  return std::holds_alternative<RequestAdmitted>(event) ||
         std::holds_alternative<RequestJudged>(event) ||
         std::holds_alternative<RequestFinished>(event);
}

// Any other line, made the generic way: the members of the envelope and the event's own pairs,
// a later pair of the same key winning, written in the order of their keys.
void appendOtherLine(std::string &out, const Event &event) {
  const Json version(lineFormatVersion), kind(kindWord(eventKind(event))),
      at(timeJson(eventAt(event)));
  const LinePairs own = ownPairs(event);
  std::vector<std::pair<std::string_view, const Json *>> members{
      {vKey, &version}, {eventKey, &kind}, {atKey, &at}};
  members.reserve(3 + own.size());
  for (const auto &[key, value] : own) {
    const auto same =
        std::ranges::find(members, key, &std::pair<std::string_view, const Json *>::first);
    if (same != members.end())
      same->second = &value;
    else
      members.emplace_back(key, &value);
  }
  std::ranges::sort(members, {}, &std::pair<std::string_view, const Json *>::first);
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0)
      out += ',';
    llm::writeJsonString(out, members[i].first);
    out += ':';
    llm::writeJson(out, *members[i].second);
  }
  out += '}';
}

} // namespace

// The bytes of writeJson(eventToJson(event)), written without making the line's object: its
// members in the order of their keys (as the object keeps them), a later pair of the same key
// winning. Every line of the history is written here or by `encodeLines`, on the runner's way.
void appendEncodedEvent(std::string &out, const Event &event) {
  if (isQuestionLine(event)) {
    LineOut o(out);
    appendQuestionLine(o, event);
    return;
  }
  appendOtherLine(out, event);
}

std::string encodeEvent(const Event &event) {
  std::string out;
  appendEncodedEvent(out, event);
  return out;
}

namespace {

void encodeLinesInto(std::string &out, const std::vector<Event> &events,
                     std::vector<BorrowedText> *borrowed) {
  out.reserve(events.size() * 256); // a question's lines are about that long
  std::size_t i = 0;
  while (i < events.size()) {
    // A run of a question's lines through one writer.
    if (isQuestionLine(events[i])) {
      LineOut o(out, borrowed);
      for (; i < events.size() && appendQuestionLine(o, events[i]); ++i)
        o.raw('\n');
      continue;
    }
    appendOtherLine(out, events[i++]);
    out += '\n';
  }
}

} // namespace

std::string encodeLines(const std::vector<Event> &events) {
  std::string out;
  encodeLinesInto(out, events, nullptr);
  return out;
}

EncodedLines encodeLinesBorrowing(const std::vector<Event> &events) {
  EncodedLines lines;
  encodeLinesInto(lines.bytes, events, &lines.borrowed);
  return lines;
}

std::size_t EncodedLines::size() const noexcept {
  std::size_t size = bytes.size();
  for (const BorrowedText &text : borrowed)
    size += text.text.size();
  return size;
}

void EncodedLines::clear() noexcept {
  bytes.clear();
  borrowed.clear();
}

std::string EncodedLines::whole() const {
  std::string out;
  out.reserve(size());
  std::size_t from = 0;
  for (const BorrowedText &text : borrowed) {
    out.append(bytes, from, text.at - from);
    out += text.text;
    from = text.at;
  }
  out.append(bytes, from);
  return out;
}

void EncodedLines::append(const EncodedLines &more) {
  borrowed.reserve(borrowed.size() + more.borrowed.size());
  const std::size_t base = bytes.size();
  bytes += more.bytes;
  for (const BorrowedText &text : more.borrowed)
    borrowed.push_back(BorrowedText{base + text.at, text.text});
}

Json eventsToJson(const std::vector<Event> &events) {
  JsonArray array;
  array.reserve(events.size());
  for (const Event &event : events)
    array.push_back(eventToJson(event));
  return Json(std::move(array));
}

} // namespace gateway
