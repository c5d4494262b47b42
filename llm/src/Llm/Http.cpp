/*
 * Turns a schema and a conversation into a request value, has a carrier passed in by the caller
 * perform it, and sorts the answer into decoded content or a typed error. A provider pairs the
 * building of the request with the reading of its response, and askHttpProvider runs the two
 * around the carrier. On the reading side, providerJson settles status, syntax and reported errors
 * before a protocol looks at the JSON, and checkCompletion judges the content that came out. The
 * functions share no mutable state, and failures travel as LlmError values.
 */
#include "Llm/Http.hpp"

#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <algorithm>

namespace llm {

void showsPrec(std::string &out, int d, const Secret &secret) { out += showsPrecSecret(d, secret); }

namespace {

// A byte string shown as a quoted literal of one character per byte.
struct ShownBytes {
  // A view into the response's own body, so it may be used only while that response lives.
  std::string_view bytes;
};

void showsPrec(std::string &out, int, const ShownBytes &b) { out += quotedBytes(b.bytes); }

} // namespace

void showsPrec(std::string &out, int d, const HttpResponse &response) {
  showRecord(out, d, "HttpResponse", ShowField{"resStatus", response.resStatus},
             ShowField{"resBody", ShownBytes{response.resBody}});
}

void PrintTo(const HttpResponse &response, std::ostream *os) { printShown(os, show(response)); }
void PrintTo(const HeaderValue &value, std::ostream *os) { printShown(os, show(value)); }

HttpHeaders bearerHeader(Secret secret) {
  return {{"Authorization", Concealed{"Bearer ", std::move(secret)}}};
}

std::string headerText(const HeaderValue &value) {
  return std::visit(
      overloaded{[](const Plain &p) { return p.text; },
                 [](const Concealed &c) { return c.prefix + revealSecret(c.secret); }},
      value);
}

AskOutcome askHttpProvider(const HttpCarrier &carrier, const HttpProvider &provider,
                           const Schema &schema, const std::vector<Message> &messages) {
  auto response = carrier(provider.providerRequest(schema, messages));
  if (!response)
    return std::unexpected(std::move(response.error()));
  return provider.providerRead(*response);
}

Model httpModel(HttpCarrier carrier, HttpProvider provider) {
  // The closure owns its carrier and provider, so the Model does not depend on the caller's
  // objects. Each call builds a new request from the arguments it is given.
  return {[carrier = std::move(carrier), provider = std::move(provider)](
              const Schema &schema, const std::vector<Message> &messages) {
    return askHttpProvider(carrier, provider, schema, messages);
  }};
}

ModelsOutcome runModelLister(const HttpCarrier &carrier, const ModelLister &lister) {
  auto response = carrier(lister.listerRequest);
  if (!response)
    return std::unexpected(std::move(response.error()));
  return lister.listerRead(*response);
}

WireCodec<HttpRequest, HttpResponse> providerCodec(HttpProvider provider) {
  // The builder is copied out of the provider and only the reader is moved. The wrapper exists for
  // its return type: a codec's request step may fail, while this one always yields a request.
  return {[request = provider.providerRequest](const Schema &schema,
                                               const std::vector<Message> &messages)
              -> std::expected<HttpRequest, LlmError> { return request(schema, messages); },
          std::move(provider.providerRead)};
}

ProviderRequest
requestWithBody(std::string url, HttpHeaders headers,
                std::function<Json(const Schema &, const std::vector<Message> &)> makeBody) {
  return [url = std::move(url), headers = std::move(headers), makeBody = std::move(makeBody)](
             const Schema &schema, const std::vector<Message> &messages) {
    // The url and headers are copied into each request, because the function may be called many
    // times and has to keep its own. The body is made anew from that call's arguments.
    return HttpRequest{url, headers, writeJson(makeBody(schema, messages))};
  };
}

HttpRequest requestWithoutBody(std::string url, HttpHeaders headers) {
  return {std::move(url), std::move(headers), std::nullopt};
}

std::string joinUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + path.size());
  out += base;
  out += path;
  return out;
}

Json turnObject(std::string_view role, std::string_view content,
                const std::optional<Json> &replay) {
  JsonObject members{{"role", Json(role)}, {"content", Json(content)}};
  // A replay that is not an object adds nothing. The order matters: role and content are in the
  // map first, and insert leaves an existing key alone.
  if (replay)
    if (const JsonObject *extra = replay->asObject())
      for (const auto &member : *extra)
        members.insert(member); // the turn's own keys stay
  return Json(std::move(members));
}

std::optional<std::string> textMember(std::string_view name, const JsonObject &members) {
  const auto it = members.find(name);
  if (it == members.end())
    return std::nullopt;
  if (const std::string *text = it->second.asString())
    return *text;
  return std::nullopt;
}

std::optional<Turn> messageTurn(const Message &message) {
  // Each lambda spells out its return type because std::visit needs the same type from all of
  // them, and nullopt, UserTurn and AssistantTurn differ.
  return std::visit(
      overloaded{[](const System &) -> std::optional<Turn> { return std::nullopt; },
                 [](const User &m) -> std::optional<Turn> { return UserTurn{m.text}; },
                 [](const Assistant &m) -> std::optional<Turn> {
                   return AssistantTurn{m.text, m.replay};
                 }},
      message);
}

std::pair<std::optional<std::string>, std::vector<Turn>>
splitConversation(const std::vector<Message> &messages) {
  std::optional<std::string> system;
  std::vector<Turn> turns;
  for (const auto &message : messages) {
    if (const auto *s = std::get_if<System>(&message)) {
      // System texts are gathered wherever they stand: System "a", User "b", System "c" gives
      // "a\n\nc" and one turn. The test is on presence, not on length, so an empty first system
      // text still counts and is followed by the blank line.
      if (system)
        *system += "\n\n" + s->text;
      else
        system = s->text;
    } else if (auto turn = messageTurn(message)) {
      turns.push_back(std::move(*turn));
    }
  }
  return {std::move(system), std::move(turns)};
}

AskOutcome checkCompletion(bool cutOff, std::string content, std::optional<std::string> reasoning,
                           std::optional<Json> replay) {
  // The cut-off is tested first, so an answer that hit the limit before any content appeared is
  // reported as Truncated, with the advice to raise the limit, and not as merely empty.
  if (cutOff)
    return std::unexpected(LlmError{Truncated{}, "Response was cut off by a length limit (raise "
                                                 "the max tokens or the context size). Partial "
                                                 "content: " +
                                                     excerpt(content)});
  if (isBlank(content))
    return std::unexpected(
        LlmError{Malformed{}, reasoning ? "Provider returned empty content (reasoning was "
                                          "present; the output may have been cut off while "
                                          "thinking)."
                                        : "Provider returned empty content."});
  return Decoded{std::move(content), std::move(reasoning), std::move(replay)};
}

std::optional<std::string> errorMemberMessage(const Json &value) {
  // An "error" without usable text counts as no message: {"error": {"code": 5}} gives nothing, and
  // providerJson then hands the value on to the protocol's reader.
  const Json *error = value.find("error");
  if (!error)
    return std::nullopt;
  if (const std::string *text = error->asString())
    return *text;
  if (const Json *message = error->find("message"))
    if (const std::string *text = message->asString())
      return *text;
  return std::nullopt;
}

// The extern declaration in the header gives this constant external linkage; a namespace-level
// const would otherwise be private to its source file.
const LlmError noContentError{Malformed{},
                              "Provider response contained neither structured content nor an "
                              "error."};

std::optional<Json> pickMembers(const std::vector<std::string> &names, const JsonObject &members) {
  JsonObject kept;
  for (const auto &name : names)
    if (const auto it = members.find(name); it != members.end())
      kept.insert(*it);
  // An empty selection becomes nullopt and not an empty object, so callers can test for presence
  // alone.
  std::optional<Json> picked;
  if (!kept.empty())
    picked.emplace(std::move(kept));
  return picked;
}

std::string webPageMessage(std::string_view page) {
  static constexpr std::string_view head = "a web page, not an API: ";
  static constexpr std::string_view tag = "<title>";
  std::string message(head);
  // The tag is matched exactly, so "<TITLE>" or a title tag with attributes counts as untitled.
  const auto at = page.find(tag);
  if (at == std::string_view::npos) {
    message += "untitled";
    return message;
  }
  std::string_view title = page.substr(at + tag.size());
  // Without a following '<', find gives npos and the rest of the page is taken as the title. For
  // "<title> Not Found </title>" the trimmed result is "Not Found".
  title = title.substr(0, title.find('<'));
  message += trim(title);
  return message;
}

std::string errorBodyMessage(std::string_view body) {
  // JSON without an error message is not final here: it falls through and is quoted whole at the
  // end. The UTF-8 test comes before any part of the body is put into a message, so a web page in
  // another encoding gets the fixed text too.
  if (auto json = parseJson(body))
    if (auto message = errorMemberMessage(*json))
      return std::move(*message);
  if (!utf8::valid(body))
    return "HTTP error with non-JSON body";
  if (trimStart(body).starts_with('<'))
    return webPageMessage(body);
  return std::string(body);
}

std::expected<Json, LlmError> providerJson(const HttpResponse &response) {
  // The status decides before the body is parsed. With {"error": "no model"}, a 404 becomes
  // HttpStatus 404 with the text "no model", while a 200 becomes ApiError with the same text.
  // Redirects such as 301 are failures as well.
  if (response.resStatus < 200 || response.resStatus >= 300)
    return std::unexpected(
        LlmError{HttpStatus{response.resStatus}, errorBodyMessage(response.resBody)});
  auto json = parseJson(response.resBody);
  if (!json)
    return std::unexpected(
        LlmError{Malformed{}, "Provider returned malformed JSON: " + json.error().message});
  if (auto message = errorMemberMessage(*json))
    return std::unexpected(LlmError{ApiError{}, std::move(*message)});
  return std::move(*json);
}

LlmError unexpectedShape(const JsonFailure &failure) {
  return {Malformed{}, "Provider response has an unexpected shape: " + failure.text()};
}

} // namespace llm
