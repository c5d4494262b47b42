#pragma once

// How to reach a model server: its chat protocol, URL, credential reference, default model
// and context size, and the same under a label.

#include "Json.hpp"
#include "Llm/Secret.hpp"
#include "Json/Read.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace llm {

enum class Protocol { OllamaChat, OpenAIChat };

// Every protocol from the first to the last: the order in which words are tried and named.
inline constexpr std::array<Protocol, 2> allProtocols{Protocol::OllamaChat, Protocol::OpenAIChat};

inline constexpr std::string_view protocolOllamaWord = "ollama";
inline constexpr std::string_view protocolOpenAIWord = "openai";

// The configuration word: "ollama" or "openai".
std::string_view protocolWord(Protocol protocol);

// The display name: "OllamaChat" or "OpenAIChat".
std::string_view protocolName(Protocol protocol);

// The JSON string of the word.
Json protocolToJson(Protocol protocol);

// The word, matched exactly; `the protocol is ollama or openai, not "x"` otherwise.
[[nodiscard]] JsonResult<Protocol> parseProtocol(const JsonCursor &value);

// The keys of an endpoint's JSON object.
inline constexpr std::string_view protocolKey = "protocol";
inline constexpr std::string_view urlKey = "url";
inline constexpr std::string_view credentialKey = "credential";
inline constexpr std::string_view modelKey = "model";
inline constexpr std::string_view contextKey = "context";
inline constexpr std::string_view labelKey = "label";

struct ServerEndpoint {
  Protocol endpointProtocol = Protocol::OllamaChat;
  std::string endpointUrl; // exactly as written; not checked here
  std::optional<CredentialRef> endpointCredential;
  std::optional<std::string> endpointDefaultModel;
  std::optional<std::int64_t> endpointContext;

  bool operator==(const ServerEndpoint &) const = default;
};

bool eqServerEndpoint(const ServerEndpoint &a, const ServerEndpoint &b);

// "ServerEndpoint {endpointProtocol = OllamaChat, endpointUrl = \"...\", ...}", in
// parentheses at precedence 11 and above.
std::string showsPrecServerEndpoint(int precedence, const ServerEndpoint &endpoint);

// Reads the endpoint's members of an object (label "server"); other members are ignored.
[[nodiscard]] JsonResult<ServerEndpoint> parseServerEndpoint(const JsonCursor &value);

// "protocol", "url", then "credential", "model" and "context" when present.
std::vector<std::pair<std::string, Json>> serverEndpointPairs(const ServerEndpoint &endpoint);

Json serverEndpointToJson(const ServerEndpoint &endpoint);

// An endpoint under a label; in JSON one flat object with "label" beside the endpoint's
// members.
struct ConnectionSpec {
  std::string connLabel;
  ServerEndpoint connEndpoint;

  bool operator==(const ConnectionSpec &) const = default;
};

bool eqConnectionSpec(const ConnectionSpec &a, const ConnectionSpec &b);

// "ConnectionSpec {connLabel = \"...\", connEndpoint = ServerEndpoint {...}}" followed by
// `following`, in parentheses at precedence 11 and above.
std::string showsPrecConnectionSpec(int precedence, const ConnectionSpec &spec,
                                    std::string_view following = {});

[[nodiscard]] JsonResult<ConnectionSpec> parseConnectionSpec(const JsonCursor &value);

Json connectionSpecToJson(const ConnectionSpec &spec);

// The same forms for the generic text form of records that hold these values.
void showsPrec(std::string &out, int precedence, Protocol protocol);
void showsPrec(std::string &out, int precedence, const ServerEndpoint &endpoint);
void showsPrec(std::string &out, int precedence, const ConnectionSpec &spec);

void PrintTo(Protocol protocol, std::ostream *os);
void PrintTo(const ServerEndpoint &endpoint, std::ostream *os);
void PrintTo(const ConnectionSpec &spec, std::ostream *os);

} // namespace llm
