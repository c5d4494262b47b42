// The history line's reader, inside Gateway.Event.Line (see Event/Line.hpp): the line's objects
// read back into events with the exact order of checks and messages, and the bytes of a whole
// history. Writing lines is Event/Line.cpp's; what both use is Event/Line/Shared.hpp's.

#include "Gateway/Event/Line.hpp"

#include "Gateway/Config/Read.hpp"
#include "Gateway/Event/Json.hpp"
#include "Gateway/Event/Line/Shared.hpp"
#include "Llm/Json.hpp"
#include "Support/Try.hpp"
#include "Json/Bytes.hpp"

#include <cstdint>

namespace gateway {

using llm::Json;
using llm::JsonArray;
using llm::JsonCursor;
using llm::JsonFailure;
using llm::JsonObject;
using llm::JsonResult;
using namespace linekeys;

// ---- Reading ----------------------------------------------------------------------------

namespace {

// The keys of one line object. Well-formed values are taken straight from the object; a
// place is built only for a nested reader or a failure.
struct Line {
  const JsonCursor &cursor;
  const JsonObject &object;
  // Set when the line's value is the reader's own and dropped after the read: its texts are
  // then moved into the event rather than copied.
  bool owned = false;

  std::string take(const std::string &text) const {
    // The value is not const (the history reader owns it); only this view of it is.
    return owned ? std::move(const_cast<std::string &>(text)) : text;
  }

  const Json *find(std::string_view key) const {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  }
  JsonFailure missing(std::string_view key) const { return llm::requiredKey(cursor, key).error(); }
  JsonCursor at(std::string_view key, const Json &member) const { return cursor.at(key, member); }

  JsonResult<std::string> text(std::string_view key) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    if (const std::string *s = member->asString())
      return take(*s);
    return llm::readText(at(key, *member));
  }

  // A path's failure names no reader.
  JsonResult<std::string> path(std::string_view key) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    if (const std::string *s = member->asString())
      return *s;
    return std::unexpected(at(key, *member)
                               .fail("expected String, but encountered " +
                                     std::string(llm::jsonTypeWord(member->type()))));
  }

  JsonResult<Origin> origin(std::string_view key = originKey_) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    if (const std::string *s = member->asString()) {
      auto o = originOfText(*s);
      if (o)
        return std::move(*o);
      return std::unexpected(at(key, *member).fail(std::move(o.error())));
    }
    return parseOriginValue(at(key, *member));
  }

  JsonResult<std::int64_t> count(std::string_view key) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    if (const llm::JsonNumber *n = member->asNumber())
      if (auto v = n->toInt64())
        return *v;
    return llm::readInt64(at(key, *member));
  }

  JsonResult<UtcTime> time(std::string_view key) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    const std::string *s = member->asString();
    if (!s)
      return std::unexpected(
          at(key, *member).fail(llm::mismatchMessage("UTCTime", "String", *member)));
    auto t = parseUtcTime(*s);
    if (!t)
      return std::unexpected(at(key, *member).fail("could not parse date: " + t.error()));
    return *t;
  }

  // The conversation, its contents taken when the value is owned.
  JsonResult<std::vector<Turn>> conversation() const {
    const Json *member = find(conversationKey);
    if (!member)
      return std::unexpected(missing(conversationKey));
    if (const JsonArray *array = member->asArray(); array && owned) {
      std::vector<Turn> turns;
      turns.reserve(array->size());
      for (const Json &element : *array) {
        const JsonObject *turn = element.asObject();
        const Json *role = turn ? findIn(*turn, roleKey) : nullptr;
        const Json *content = turn ? findIn(*turn, contentKey) : nullptr;
        const std::string *word = role ? role->asString() : nullptr;
        const std::string *text = content ? content->asString() : nullptr;
        std::optional<Speaker> speaker;
        if (word)
          for (Speaker s :
               {Speaker::SystemSpeaker, Speaker::UserSpeaker, Speaker::AssistantSpeaker})
            if (speakerText(s) == *word)
              speaker = s;
        if (!speaker || !text)
          return parseConversation(at(conversationKey, *member)); // for its failure
        turns.push_back(Turn{*speaker, take(*text)});
      }
      return turns;
    }
    return parseConversation(at(conversationKey, *member));
  }

  static const Json *findIn(const JsonObject &object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  }

  // A required word: the reader is given a place only when the word is not one of its own.
  template <class F> auto word(std::string_view key, F reader) const -> decltype(reader(cursor)) {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    if (auto value = reader(JsonCursor(*member)))
      return value;
    return reader(at(key, *member));
  }

  // A required key read by another module's reader.
  template <class F> auto nested(std::string_view key, F reader) const -> decltype(reader(cursor)) {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    return reader(at(key, *member));
  }

  JsonResult<std::vector<BackendLabel>> labels(std::string_view key) const {
    const Json *member = find(key);
    if (!member)
      return std::unexpected(missing(key));
    const JsonArray *array = member->asArray();
    if (!array)
      return std::unexpected(llm::readArray(at(key, *member)).error());
    std::vector<BackendLabel> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      const std::string *s = (*array)[i].asString();
      if (!s)
        return std::unexpected(llm::readText(at(key, *member).at(i, (*array)[i])).error());
      out.push_back(BackendLabel{*s});
    }
    return out;
  }
};

JsonResult<Outcome> readOutcome(const Line &line) {
  MV_TRY(word, line.text(outcomeKey));
  if (*word == answeredWord)
    return Answered{};
  if (*word == failedWord) {
    MV_TRY(kind, line.text(kindKey_));
    return Failed{std::move(*kind)};
  }
  return std::unexpected(line.cursor.fail("unknown outcome " + llm::quotedText(*word)));
}

JsonResult<Event> readOwnKeys(const Line &line, Kind kind, const UtcTime &at) {
  switch (kind) {
  case Kind::KConfigLoaded: {
    MV_TRY(source, line.nested(sourceKey, parseSource));
    MV_TRY(config, line.nested(configKey, parseConfig));
    return ConfigLoaded{at, std::move(*source), std::move(*config)};
  }
  case Kind::KConfigRejected: {
    MV_TRY(source, line.nested(sourceKey, parseSource));
    MV_TRY(why, line.text(whyKey));
    return ConfigRejected{at, std::move(*source), std::move(*why)};
  }
  case Kind::KRequestAdmitted: {
    MV_TRY(origin, line.origin());
    MV_TRY(backend, line.text(backendKey_));
    MV_TRY(scope, line.text(scopeKey_));
    MV_TRY(runs, line.nested(runsKey, llm::parseProfileRef));
    return RequestAdmitted{at, std::move(*origin), BackendLabel{std::move(*backend)},
                           ScopeName{std::move(*scope)}, std::move(*runs)};
  }
  case Kind::KRequestRefused: {
    MV_TRY(origin, line.origin());
    MV_TRY(backend, line.text(backendKey_));
    MV_TRY(word, line.text(reasonKey));
    auto reason = refusalFromWord(*word);
    if (!reason)
      return std::unexpected(line.cursor.fail("unknown reason " + llm::quotedText(*word)));
    return RequestRefused{at, std::move(*origin), BackendLabel{std::move(*backend)}, *reason};
  }
  case Kind::KRequestFinished: {
    MV_TRY(origin, line.origin());
    MV_TRY(backend, line.text(backendKey_));
    MV_TRY(outcome, readOutcome(line));
    MV_TRY(asked, line.count(askedKey));
    MV_TRY(answered, line.count(answeredKey));
    MV_TRY(millis, line.count(millisKey));
    return RequestFinished{at,
                           std::move(*origin),
                           BackendLabel{std::move(*backend)},
                           std::move(*outcome),
                           *asked,
                           *answered,
                           *millis};
  }
  case Kind::KAccessGranted: {
    MV_TRY(origin, line.origin());
    MV_TRY(grant, line.nested(grantKey, parseGrant));
    MV_TRY(lasting, line.word(lastingKey, parseLasting));
    return AccessGranted{at, std::move(*origin), std::move(*grant), *lasting};
  }
  case Kind::KAccessRefused: {
    MV_TRY(origin, line.origin());
    MV_TRY(why, line.text(whyKey));
    return AccessRefused{at, std::move(*origin), std::move(*why)};
  }
  case Kind::KAccessRevoked: {
    MV_TRY(origin, line.origin());
    MV_TRY(lasting, line.word(lastingKey, parseLasting));
    return AccessRevoked{at, std::move(*origin), *lasting};
  }
  case Kind::KAccessBlocked: {
    MV_TRY(origin, line.origin());
    MV_TRY(lasting, line.word(lastingKey, parseLasting));
    return AccessBlocked{at, std::move(*origin), *lasting};
  }
  case Kind::KAccessRequested: {
    MV_TRY(origin, line.origin());
    MV_TRY(backends, line.labels(backendsKey_));
    MV_TRY(powers, line.nested(powersKey, llm::parsePowerList));
    return AccessRequested{at, std::move(*origin), std::move(*backends), std::move(*powers)};
  }
  case Kind::KAccessUnservable: {
    MV_TRY(origin, line.origin());
    MV_TRY(backends, line.labels(backendsKey_));
    MV_TRY(powers, line.nested(powersKey, llm::parsePowerList));
    MV_TRY(why, line.text(whyKey));
    return AccessUnservable{at, std::move(*origin), std::move(*backends), std::move(*powers),
                            std::move(*why)};
  }
  case Kind::KAccessLapsed: {
    MV_TRY(origin, line.origin());
    return AccessLapsed{at, std::move(*origin)};
  }
  case Kind::KBackendsAdded: {
    MV_TRY(backends, line.nested(backendsKey_, parseBackends));
    return BackendsAdded{at, std::move(*backends)};
  }
  case Kind::KBackendsRefused: {
    MV_TRY(why, line.text(whyKey));
    return BackendsRefused{at, std::move(*why)};
  }
  case Kind::KScopeSet: {
    MV_TRY(name, line.text(nameKey));
    MV_TRY(scope, line.nested(scopeKey_, parseScope));
    return ScopeSet{at, ScopeName{std::move(*name)}, std::move(*scope)};
  }
  case Kind::KScopeRemoved: {
    MV_TRY(name, line.text(nameKey));
    return ScopeRemoved{at, ScopeName{std::move(*name)}};
  }
  case Kind::KScopeRefused: {
    MV_TRY(why, line.text(whyKey));
    return ScopeRefused{at, std::move(*why)};
  }
  case Kind::KConfigProbed: {
    MV_TRY(path, line.path(pathKey));
    MV_TRY(writable, line.nested(writableKey, llm::readBool));
    if (*writable)
      return ConfigProbed{at, std::move(*path), Writable{}};
    MV_TRY(why, line.text(whyKey));
    return ConfigProbed{at, std::move(*path), Unwritable{std::move(*why)}};
  }
  case Kind::KConfigWritten: {
    MV_TRY(path, line.path(pathKey));
    return ConfigWritten{at, std::move(*path)};
  }
  case Kind::KConfigWriteFailed: {
    MV_TRY(path, line.path(pathKey));
    MV_TRY(why, line.text(whyKey));
    return ConfigWriteFailed{at, std::move(*path), std::move(*why)};
  }
  case Kind::KAttemptRefused: {
    MV_TRY(attempt, line.nested(attemptKey, parseAttempt));
    return AttemptRefused{at, std::move(*attempt)};
  }
  case Kind::KSummarized: {
    MV_TRY(to, line.time(toKey));
    MV_TRY(eventClass, line.nested(classKey, parseEventClass));
    MV_TRY(count, line.count(countKey));
    return Summarized{at, *to, *eventClass, *count};
  }
  case Kind::KGatewayStarted: {
    std::optional<std::string> program;
    if (const Json *member = line.find(programKey); member && !member->isNull()) {
      if (const std::string *s = member->asString())
        program = *s;
      else
        return std::unexpected(llm::readText(line.at(programKey, *member)).error());
    }
    std::optional<Limits> defaults;
    if (const Json *member = line.find(defaultsKey); member && !member->isNull()) {
      MV_TRY(limits, parseLimits(line.at(defaultsKey, *member)));
      defaults = std::move(*limits);
    }
    if (program.has_value() != defaults.has_value())
      return std::unexpected(
          line.cursor.fail("a start records the program and its defaults, or neither"));
    if (!program)
      return GatewayStarted{at, std::nullopt};
    return GatewayStarted{at, Build{std::move(*program), std::move(*defaults)}};
  }
  case Kind::KAskAnswered: {
    MV_TRY(origin, line.origin());
    MV_TRY(ref, line.text(refKey));
    MV_TRY(answer, line.word(answerKey, parseAnswer));
    return AskAnswered{at, std::move(*origin), Ref{std::move(*ref)}, *answer};
  }
  case Kind::KScreened:
  case Kind::KWarned:
  case Kind::KAsked:
  case Kind::KFlagged:
  case Kind::KUnscreened: {
    MV_TRY(origin, line.origin());
    MV_TRY(backend, line.text(backendKey_));
    MV_TRY(ref, line.text(refKey));
    MV_TRY(scope, line.text(scopeKey_));
    std::optional<std::string> policy;
    if (const Json *member = line.find(policyKey_); member && !member->isNull()) {
      if (const std::string *s = member->asString())
        policy = *s;
      else
        return std::unexpected(llm::readText(line.at(policyKey_, *member)).error());
    }
    MV_TRY(conversation, line.conversation());
    MV_TRY(findings, line.nested(findingsKey, parseFindings));
    return RequestJudged{
        at, std::move(*origin), BackendLabel{std::move(*backend)}, *kindRuling(kind),
        Screening{Ref{std::move(*ref)}, ScopeName{std::move(*scope)}, std::move(policy),
                  std::move(*conversation), std::move(*findings)}};
  }
  }
  return std::unexpected(line.cursor.fail("unknown event"));
}

JsonResult<Event> readEvent(const JsonCursor &value, bool owned) {
  if (auto gate = checkLineFormat(value.json()); !gate)
    return std::unexpected(value.fail(std::move(gate.error())));
  MV_TRY(object, llm::readObject(value, "event"));
  const Line line{value, **object, owned};
  MV_TRY(word, line.text(eventKey));
  MV_TRY(at, line.time(atKey));
  const auto kind = kindFromWord(*word);
  if (!kind)
    return std::unexpected(value.fail("unknown event " + llm::quotedText(*word) +
                                      "; was this log written by a newer gateway?"));
  return readOwnKeys(line, *kind, *at);
}

// A long line read straight from its bytes: its object made as the parser makes it (the first of
// several members with one name counting, the same bound on nesting), but for the texts of its
// conversation's turns, which are checked where they stand and put in only when the event is to
// carry them. False wherever the walk would part from the parser; the line is then read the
// whole way, which also gives a line that does not read its sentence.
class LineBytes : llm::JsonBytes {
public:
  // `levels`: how deep the line's object may nest, itself counted (a line alone is the top of
  // its document).
  explicit LineBytes(std::string_view bytes, std::size_t levels = llm::jsonMaxDepth)
      : JsonBytes(bytes), depth(levels - 1) {}

  // The whole line.
  bool read(Json &out, LineTexts texts) { return object(out, texts) && atEnd(); }

  // The object at the front (white space before it passed over); the bytes after it are left.
  bool object(Json &out, LineTexts texts) {
    if (!bare(out))
      return false;
    const Json *event = out.find(eventKey);
    const std::string *word = event ? event->asString() : nullptr;
    if (texts == LineTexts::Kept || (word && *word == kindWord(Kind::KAsked)))
      for (const Text &text : texts_) {
        std::string decoded;
        if (text.escaped)
          llm::appendJsonStringText(decoded, text.body);
        else
          decoded.assign(text.body);
        *text.into = Json(std::move(decoded));
      }
    return true;
  }

  // The same with every turn's text left empty, for the caller to take from `turnTexts`.
  bool bare(Json &out) {
    JsonObject object;
    if (!take('{') || !members([&](std::string_view key) { return member(object, key, depth); }))
      return false;
    out = Json(std::move(object));
    return true;
  }

  // A turn's text, checked: where it goes in the object (a member's value, which stays where it
  // is as the turns grow), and its body.
  struct Text {
    Json *into;
    std::string_view body;
    bool escaped;
  };
  // The texts of the turns of the line's conversation, in their order.
  const std::vector<Text> &turnTexts() const { return texts_; }

  // The count of bytes read.
  std::size_t taken(std::string_view bytes) const { return bytes.size() - rest().size(); }

  // Any value at the front, as the parser makes it where it nests as the object may.
  bool any(Json &out) { return value(out, depth + 1); }

private:
  // How deep the object's members may nest.
  const std::size_t depth;

  std::vector<Text> texts_;

  // A member whose key has been read (`key` lasts until the next string is read); `levels` as
  // the value may nest.
  bool member(JsonObject &object, std::string_view key, std::size_t levels) {
    auto [it, fresh] = object.try_emplace(std::string(key));
    // A later member of the same name is read and dropped: no text may be left to go into it.
    if (!fresh) {
      Json dropped;
      return value(dropped, levels);
    }
    if (levels == depth && it->first == conversationKey && next('['))
      return conversation(it->second);
    return value(it->second, levels);
  }

  bool conversation(Json &out) {
    take('[');
    JsonArray &turns = *(out = Json(JsonArray{})).asArray();
    return items(']', [&] {
      Json &turn = turns.emplace_back();
      if (!next('{'))
        return value(turn, depth - 1);
      take('{');
      JsonObject &fields = *(turn = Json(JsonObject{})).asObject();
      return members([&](std::string_view key) {
        if (key != contentKey || !next('"') || fields.contains(contentKey))
          return member(fields, key, depth - 2);
        std::string name(key);
        Text text{nullptr, {}, false};
        if (!checkedString(text.body, text.escaped))
          return false;
        // Empty until the event is known to carry it.
        text.into = &fields.try_emplace(std::move(name), std::string()).first->second;
        texts_.push_back(text);
        return true;
      });
    });
  }
};

// Lines shorter than this are read the whole way: their texts cost little to copy.
constexpr std::size_t longLine = std::size_t{64} << 10;

// Whether a kind's event is of a site, and where its line says which.
enum class SiteKey { None, TopLevel, Deeper };

SiteKey siteKeyOf(Kind kind) {
  switch (kind) {
  case Kind::KRequestAdmitted:
  case Kind::KRequestRefused:
  case Kind::KRequestFinished:
  case Kind::KAccessGranted:
  case Kind::KAccessRefused:
  case Kind::KAccessRevoked:
  case Kind::KAccessBlocked:
  case Kind::KAccessRequested:
  case Kind::KAccessUnservable:
  case Kind::KAccessLapsed:
  case Kind::KAskAnswered:
  case Kind::KScreened:
  case Kind::KWarned:
  case Kind::KAsked:
  case Kind::KFlagged:
  case Kind::KUnscreened:
    return SiteKey::TopLevel;
  case Kind::KAttemptRefused:
    return SiteKey::Deeper;
  default:
    return SiteKey::None;
  }
}

// The top-level keys of a line read before, for its "event" and "origin" alone: every other
// value is passed over, its strings checked where they stand but not decoded, nothing else of
// the event made. False wherever the walk is unsure; the line is then decoded.
class LineKeys : llm::JsonBytes {
public:
  using JsonBytes::JsonBytes;

  bool read(std::optional<Origin> &site) {
    std::optional<Kind> kind;
    std::optional<Origin> origin;
    bool done = false;
    const bool walked = take('{') && members([&](std::string_view key) {
                          if (done)
                            return false; // stopped here on purpose
                          if (named(key, eventKey)) {
                            std::string_view word;
                            if (kind || !string(word) || !(kind = kindFromWord(word)))
                              return false;
                          } else if (named(key, originKey_)) {
                            std::string_view text;
                            if (origin || !string(text))
                              return false;
                            auto parsed = originOfText(std::string(text));
                            if (!parsed)
                              return false;
                            origin = std::move(*parsed);
                          } else if (!pass(0)) {
                            return false;
                          }
                          // The first of several members with one name counts, as the parser reads
                          // it.
                          done = kind && (siteKeyOf(*kind) != SiteKey::TopLevel || origin);
                          return true;
                        });
    if (!done && !walked)
      return false;
    if (!kind || siteKeyOf(*kind) == SiteKey::Deeper)
      return false;
    if (siteKeyOf(*kind) == SiteKey::TopLevel && !origin)
      return false;
    site = siteKeyOf(*kind) == SiteKey::TopLevel ? std::move(origin) : std::nullopt;
    return true;
  }

private:
  // Far deeper than any event's value nests; a deeper one is left to the decoder.
  static constexpr std::size_t deepest = 64;

  bool pass(std::size_t level) {
    if (level > deepest)
      return false;
    if (next('"')) {
      std::string_view body;
      bool escaped = false;
      return checkedString(body, escaped);
    }
    if (next('{')) {
      take('{');
      return members([&](std::string_view) { return pass(level + 1); });
    }
    if (next('[')) {
      take('[');
      return items(']', [&] { return pass(level + 1); });
    }
    Json scalar;
    return value(scalar, 1);
  }
};

} // namespace

JsonResult<Event> parseEvent(const JsonCursor &value) { return readEvent(value, false); }

JsonResult<std::vector<Event>> parseEvents(const JsonCursor &value) {
  return llm::readList<Event>(value, parseEvent);
}

// ---- The bytes of a history -------------------------------------------------------------

std::pair<std::string_view, std::string_view> splitAtLastNewline(std::string_view bytes) {
  const auto last = bytes.rfind('\n');
  if (last == std::string_view::npos)
    return {bytes.substr(0, 0), bytes};
  return {bytes.substr(0, last + 1), bytes.substr(last + 1)};
}

std::expected<Event, std::string> decodeLogLine(std::string_view path, std::size_t number,
                                                std::string_view line, LineTexts texts) {
  if (line.size() >= longLine) {
    Json json;
    if (LineBytes(line).read(json, texts))
      if (auto event = readEvent(JsonCursor(json), true))
        return std::move(*event);
  }
  const auto problem = [&](std::string_view text) {
    std::string message(path);
    message += ", line ";
    message += std::to_string(number);
    message += ": ";
    message += text;
    return std::unexpected(std::move(message));
  };
  std::string_view rest;
  auto json = llm::parseJsonPrefix(line, &rest);
  if (!json)
    return problem(json.error().message);
  auto event = readEvent(JsonCursor(*json), true);
  if (!event)
    return problem(event.error().text());
  if (!llm::isJsonWhiteSpaceOnly(rest))
    return problem("Trailing garbage");
  return std::move(*event);
}

namespace {

// The line of an event taken, appended: the count of bytes it was read from.
std::optional<std::size_t> appendLineOf(std::string &out,
                                        std::optional<std::pair<Event, std::size_t>> taken) {
  if (!taken)
    return std::nullopt;
  appendEncodedEvent(out, taken->first);
  return taken->second;
}

} // namespace

std::optional<std::pair<Event, std::size_t>> takeEvent(std::string_view bytes, std::size_t levels) {
  Json json;
  std::size_t taken = 0;
  if (LineBytes walk(bytes, levels); walk.object(json, LineTexts::Kept)) {
    taken = walk.taken(bytes);
  } else {
    // The parser's own reading, wherever the walk parts from it.
    LineBytes whole(bytes, levels);
    if (!whole.any(json))
      return std::nullopt;
    taken = whole.taken(bytes);
  }
  auto event = readEvent(JsonCursor(json), true);
  if (!event)
    return std::nullopt;
  return std::pair(std::move(*event), taken);
}

std::optional<std::size_t> appendLineAt(std::string &out, std::string_view bytes,
                                        std::size_t levels) {
  Json json;
  LineBytes walk(bytes, levels);
  if (!walk.bare(json))
    return appendLineOf(out, takeEvent(bytes, levels)); // for the parser's own reading
  auto event = readEvent(JsonCursor(json), true);
  if (!event)
    return std::nullopt;
  const auto *judged = std::get_if<RequestJudged>(&*event);
  const auto &texts = walk.turnTexts();
  if (!judged)
    return appendLineOf(out, std::pair(std::move(*event), walk.taken(bytes)));
  // Each turn of an event that reads has its one text; should the walk part from that, the
  // event is read again with its texts.
  if (texts.size() != judged->screening.screeningConversation->size())
    return appendLineOf(out, takeEvent(bytes, levels));
  appendJudgedFromRead(out, *judged, [&texts](std::size_t i) {
    return ReadTurnText{texts[i].body, texts[i].escaped};
  });
  return walk.taken(bytes);
}

std::optional<std::optional<Origin>> lineOrigin(std::string_view line) {
  std::optional<Origin> site;
  if (!LineKeys(line).read(site))
    return std::nullopt;
  return site;
}

std::expected<std::vector<Event>, std::string> readLog(std::string_view path,
                                                       std::string_view bytes) {
  std::vector<Event> events;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos)
      end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    if (line.empty())
      continue;
    auto event = decodeLogLine(path, ++number, line);
    if (!event)
      return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

} // namespace gateway
