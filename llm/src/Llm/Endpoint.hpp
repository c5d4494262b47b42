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

// The ask of an endpoint whose requests carry no credential, for a caller that carries the
// request itself (an event loop's client): the request that endpointModel's ask sends, and what
// the carrier's outcome comes to, the same as that ask's answer. None for an endpoint with a
// credential: resolving it may block, so that ask goes through endpointModel.
struct EndpointAsk {
  HttpRequest request;
  std::function<AskOutcome(const std::expected<HttpResponse, LlmError> &)> finish;
};
[[nodiscard]] std::optional<EndpointAsk> keylessEndpointAsk(const ServerEndpoint &endpoint,
                                                            std::string_view model,
                                                            const Schema &schema,
                                                            const std::vector<Message> &messages);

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
