/*
 * Moves endpoints and labelled connections between JSON and C++ values, and renders them as record
 * text in Haskell's show style. Reading checks the shape first, then takes the members one after
 * another and returns the first failure. Both JSON writers draw on serverEndpointPairs, so an
 * endpoint has the same members alone and inside a connection. The showsPrec and PrintTo overloads
 * at the end forward to the text builders above and add no format of their own.
 */
#include "Llm/Connection.hpp"

#include "Llm/Json.hpp"

#include <ostream>

namespace llm {
namespace {

// Precedence 11 is that of a function argument, where a record needs parentheses. With 11 the body
// "R {}" becomes "(R {})"; with 10 or less it stays bare.
std::string parenthesised(int precedence, std::string body) {
  return precedence >= 11 ? "(" + body + ")" : body;
}

// The value lands right after "Just ", so show has to render at argument precedence itself;
// nothing is wrapped here.
template <class T, class F> std::string showMaybe(const std::optional<T> &value, F show) {
  return value ? "Just " + show(*value) : "Nothing";
}

// A minus sign needs parentheses only above precedence 6: -5 gives "(-5)" at 11 and "-5" at 6,
// while 5 stays "5" at both.
std::string showInt(int precedence, std::int64_t n) {
  std::string digits = std::to_string(n);
  return n < 0 && precedence > 6 ? "(" + digits + ")" : digits;
}

} // namespace

// Any value other than OllamaChat takes the second word, so a new protocol needs its own case here
// and in protocolName, or it would be written as "openai".
std::string_view protocolWord(Protocol protocol) {
  return protocol == Protocol::OllamaChat ? protocolOllamaWord : protocolOpenAIWord;
}

std::string_view protocolName(Protocol protocol) {
  return protocol == Protocol::OllamaChat ? "OllamaChat" : "OpenAIChat";
}

Json protocolToJson(Protocol protocol) { return Json(protocolWord(protocol)); }

// Reading goes through protocolWord too, so the words accepted cannot drift from those
// protocolToJson writes.
JsonResult<Protocol> parseProtocol(const JsonCursor &value) {
  return enumFromJson("the protocol", allProtocols, protocolWord, value);
}

// Memberwise through the defaulted operator: two empty options are equal, and an empty one differs
// from a set one.
bool eqServerEndpoint(const ServerEndpoint &a, const ServerEndpoint &b) { return a == b; }

std::string showsPrecServerEndpoint(int precedence, const ServerEndpoint &e) {
  std::string body = "ServerEndpoint {endpointProtocol = ";
  body += protocolName(e.endpointProtocol);
  body += ", endpointUrl = " + quotedText(e.endpointUrl);
  body += ", endpointCredential = " + showMaybe(e.endpointCredential, [](const CredentialRef &r) {
            return showsPrecCredentialRef(11, r);
          });
  body += ", endpointDefaultModel = " +
          showMaybe(e.endpointDefaultModel, [](const std::string &m) { return quotedText(m); });
  body += ", endpointContext = " +
          showMaybe(e.endpointContext, [](std::int64_t n) { return showInt(11, n); });
  body += "}";
  return parenthesised(precedence, std::move(body));
}

JsonResult<ServerEndpoint> parseServerEndpoint(const JsonCursor &value) {
  // Only the success of this read matters; the members are fetched through the cursor below.
  auto object = readObject(value, "server");
  if (!object)
    return std::unexpected(object.error());

  ServerEndpoint e;
  auto protocolMember = requiredKey(value, protocolKey);
  if (!protocolMember)
    return std::unexpected(protocolMember.error());
  auto protocol = parseProtocol(*protocolMember);
  if (!protocol)
    return std::unexpected(protocol.error());
  e.endpointProtocol = *protocol;

  auto urlMember = requiredKey(value, urlKey);
  if (!urlMember)
    return std::unexpected(urlMember.error());
  auto url = readText(*urlMember);
  if (!url)
    return std::unexpected(url.error());
  e.endpointUrl = std::move(*url);

  // An absent credential leaves the option empty, but one that is present and malformed fails the
  // whole endpoint.
  if (auto member = optionalKey(value, credentialKey)) {
    auto ref = parseCredentialRef(*member);
    if (!ref)
      return std::unexpected(ref.error());
    e.endpointCredential = std::move(*ref);
  }

  // The result wraps an optional, which keeps a failed read apart from an absent key.
  auto model = optionalTextKey(value, modelKey);
  if (!model)
    return std::unexpected(model.error());
  e.endpointDefaultModel = std::move(*model);

  if (auto member = optionalKey(value, contextKey)) {
    auto n = readInt64(*member);
    if (!n)
      return std::unexpected(n.error());
    e.endpointContext = *n;
  }
  return e;
}

// An empty option yields no pair rather than a null member. The keys are string views, whose
// conversion to std::string is explicit, so the pairs are built in place with emplace_back.
std::vector<std::pair<std::string, Json>> serverEndpointPairs(const ServerEndpoint &e) {
  std::vector<std::pair<std::string, Json>> pairs;
  pairs.emplace_back(protocolKey, protocolToJson(e.endpointProtocol));
  pairs.emplace_back(urlKey, Json(e.endpointUrl));
  if (e.endpointCredential)
    pairs.emplace_back(credentialKey, credentialRefToJson(*e.endpointCredential));
  if (e.endpointDefaultModel)
    pairs.emplace_back(modelKey, Json(*e.endpointDefaultModel));
  if (e.endpointContext)
    pairs.emplace_back(contextKey, Json(*e.endpointContext));
  return pairs;
}

Json serverEndpointToJson(const ServerEndpoint &e) {
  JsonObject object;
  for (auto &[key, value] : serverEndpointPairs(e))
    object.emplace(std::move(key), std::move(value));
  return Json(std::move(object));
}

bool eqConnectionSpec(const ConnectionSpec &a, const ConnectionSpec &b) { return a == b; }

std::string showsPrecConnectionSpec(int precedence, const ConnectionSpec &c,
                                    std::string_view following) {
  // The endpoint follows an equals sign inside a record, so it is shown at precedence 0 and stays
  // without parentheses.
  std::string body = "ConnectionSpec {connLabel = " + quotedText(c.connLabel) +
                     ", connEndpoint = " + showsPrecServerEndpoint(0, c.connEndpoint) + "}";
  std::string out = parenthesised(precedence, std::move(body));
  // Added after the closing parenthesis, so the following text never ends up inside it.
  out += following;
  return out;
}

JsonResult<ConnectionSpec> parseConnectionSpec(const JsonCursor &value) {
  // Checked before the endpoint is read, so a non-object fails as a "connection" and not as the
  // "server" that parseServerEndpoint would name.
  auto object = readObject(value, "connection");
  if (!object)
    return std::unexpected(object.error());
  auto labelMember = requiredKey(value, labelKey);
  if (!labelMember)
    return std::unexpected(labelMember.error());
  auto label = readText(*labelMember);
  if (!label)
    return std::unexpected(label.error());
  // The same cursor is passed on, because the endpoint's members lie beside the label and not in a
  // nested object.
  auto endpoint = parseServerEndpoint(value);
  if (!endpoint)
    return std::unexpected(endpoint.error());
  return ConnectionSpec{std::move(*label), std::move(*endpoint)};
}

Json connectionSpecToJson(const ConnectionSpec &c) {
  JsonObject object;
  // No endpoint key equals "label", so the members added below cannot collide with this one.
  object.emplace(std::string(labelKey), Json(c.connLabel));
  for (auto &[key, value] : serverEndpointPairs(c.connEndpoint))
    object.emplace(std::move(key), std::move(value));
  return Json(std::move(object));
}

// A bare constructor name needs no parentheses at any precedence, so the argument is ignored.
void showsPrec(std::string &out, int, Protocol protocol) { out += protocolName(protocol); }
void showsPrec(std::string &out, int precedence, const ServerEndpoint &endpoint) {
  out += showsPrecServerEndpoint(precedence, endpoint);
}
void showsPrec(std::string &out, int precedence, const ConnectionSpec &spec) {
  out += showsPrecConnectionSpec(precedence, spec);
}

void PrintTo(Protocol protocol, std::ostream *os) { *os << protocolName(protocol); }
void PrintTo(const ServerEndpoint &endpoint, std::ostream *os) {
  *os << showsPrecServerEndpoint(0, endpoint);
}
void PrintTo(const ConnectionSpec &spec, std::ostream *os) {
  *os << showsPrecConnectionSpec(0, spec);
}

} // namespace llm
