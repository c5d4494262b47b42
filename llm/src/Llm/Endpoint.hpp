#pragma once

// A configured model server put to work: asked one question, or asked for its models, with
// its credential resolved afresh for every request. Other name: endpointAsk is the ask of
// endpointModel.

#include "Json.hpp"
#include "Llm.hpp"
#include "Llm/Carriers.hpp"
#include "Llm/Connection.hpp"
#include "Llm/Http.hpp"
#include "Llm/Ollama.hpp"
#include "Llm/Secret.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

// The context an Ollama server is asked for when the endpoint names none.
inline constexpr std::int64_t defaultNumCtx = 16384;

// The reference resolved for a request: the endpoint's own for an OpenAI-compatible server,
// none for Ollama, whatever the endpoint names.
std::optional<CredentialRef> endpointRequestCredential(const ServerEndpoint &endpoint);

// {"num_ctx": the endpoint's context, or 16384}, unbounded here.
Json ollamaContextOptions(const ServerEndpoint &endpoint);

// The url, the model, ThinkDefault and the context options.
OllamaConfig ollamaEndpointConfig(const ServerEndpoint &endpoint, std::string_view model);

// The provider of one ask, with the key already resolved (Ollama ignores it).
HttpProvider endpointHttpProvider(const ServerEndpoint &endpoint, const std::optional<Secret> &key,
                                  std::string_view model);

// A call of an endpoint for a caller that carries the request itself (an event loop's client),
// with the key already resolved (see `endpointRequestCredential`): the request that
// endpointModel's ask (or listEndpointModels) sends with that key, and what the carrier's
// outcome comes to, the same as theirs, the key hidden in every failure's message.
template <class Outcome> struct EndpointCall {
  HttpRequest request;
  std::function<Outcome(const std::expected<HttpResponse, LlmError> &)> finish;
};
using EndpointAsk = EndpointCall<AskOutcome>;
using EndpointListing = EndpointCall<ModelsOutcome>;

[[nodiscard]] EndpointAsk endpointAsk(const ServerEndpoint &endpoint,
                                      const std::optional<Secret> &key, std::string_view model,
                                      const Schema &schema, const std::vector<Message> &messages);

[[nodiscard]] EndpointListing endpointListing(const ServerEndpoint &endpoint,
                                              const std::optional<Secret> &key);

// The model lister, with the key already resolved (Ollama ignores it).
ModelLister endpointModelLister(const ServerEndpoint &endpoint, const std::optional<Secret> &key);

// Every ask resolves the credential, builds the provider and performs its one request. A key
// in a failure's message reads "[the key]"; the body is cleared of the key before any part of
// it is cut into a message.
Model endpointModel(LlmCarriers carriers, ServerEndpoint endpoint, std::string model);

// The server's models, the credential resolved for this call.
[[nodiscard]] ModelsOutcome listEndpointModels(const LlmCarriers &carriers,
                                               const ServerEndpoint &endpoint);

} // namespace llm
