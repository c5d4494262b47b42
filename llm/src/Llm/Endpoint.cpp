#include "Llm/Endpoint.hpp"

#include "Llm/OpenAI.hpp"

#include <functional>
#include <new>

namespace llm {

std::optional<CredentialRef> endpointRequestCredential(const ServerEndpoint &endpoint) {
  if (endpoint.endpointProtocol == Protocol::OllamaChat)
    return std::nullopt;
  return endpoint.endpointCredential;
}

Json ollamaContextOptions(const ServerEndpoint &endpoint) {
  return jsonObject({{"num_ctx", Json(endpoint.endpointContext.value_or(defaultNumCtx))}});
}

OllamaConfig ollamaEndpointConfig(const ServerEndpoint &endpoint, std::string_view model) {
  return {endpoint.endpointUrl, std::string(model), ThinkDefault{}, ollamaContextOptions(endpoint)};
}

HttpProvider endpointHttpProvider(const ServerEndpoint &endpoint, const std::optional<Secret> &key,
                                  std::string_view model) {
  if (endpoint.endpointProtocol == Protocol::OllamaChat)
    return ollamaProvider(ReplayQuirks{}, ollamaEndpointConfig(endpoint, model));
  return openAIChatProvider(OpenAIChatConfig{endpoint.endpointUrl, key, std::string(model)});
}

ModelLister endpointModelLister(const ServerEndpoint &endpoint, const std::optional<Secret> &key) {
  if (endpoint.endpointProtocol == Protocol::OllamaChat)
    return ollamaModelLister(ollamaEndpointConfig(endpoint, ""));
  return openAIModelLister(OpenAIChatConfig{endpoint.endpointUrl, key, ""});
}

namespace {

// A reading whose failure is made again from the body with the key hidden, so that no
// message can quote a piece of the key that an excerpt or a parser's quote cut short (such a
// piece would escape the hiding of the whole message afterwards). A reading that runs out of
// memory fails as the carrier does when the answer does not fit.
template <class R>
std::function<R(const HttpResponse &)>
readingWithoutKey(std::function<R(const HttpResponse &)> read, const std::optional<Secret> &key) {
  std::string shown = key ? revealSecret(*key) : std::string();
  return [read = std::move(read), key = std::move(shown)](const HttpResponse &response) -> R {
    try {
      R result = read(response);
      if (result || key.empty())
        return result;
      HttpResponse hidden{response.resStatus, hideKey(response.resBody, key)};
      if (hidden.resBody == response.resBody)
        return result;
      R again = read(hidden);
      return again ? result : again;
    } catch (const std::bad_alloc &) {
      return R(std::unexpect, LlmError{Transport{}, outOfMemoryText});
    }
  };
}

} // namespace

namespace {

// The reading of a carried outcome: the carrier's failure, or the reading of the response, the
// key hidden in the failure's message either way.
template <class R>
std::function<R(const std::expected<HttpResponse, LlmError> &)>
finishWithoutKey(std::function<R(const HttpResponse &)> read, const std::optional<Secret> &key) {
  std::string shown = key ? revealSecret(*key) : std::string();
  return [read = readingWithoutKey(std::move(read), key),
          key = std::move(shown)](const std::expected<HttpResponse, LlmError> &carried) -> R {
    R result = carried ? read(*carried) : R(std::unexpect, carried.error());
    if (!result && !key.empty())
      result.error().errorMessage = hideKey(result.error().errorMessage, key);
    return result;
  };
}

} // namespace

EndpointAsk endpointAsk(const ServerEndpoint &endpoint, const std::optional<Secret> &key,
                        std::string_view model, const Schema &schema,
                        const std::vector<Message> &messages) {
  if (endpoint.endpointProtocol == Protocol::OllamaChat) {
    HttpProvider provider = endpointHttpProvider(endpoint, std::nullopt, model);
    HttpRequest request = provider.providerRequest(schema, messages);
    return {std::move(request), finishWithoutKey(std::move(provider.providerRead), std::nullopt)};
  }
  // The OpenAI-compatible provider's request and reading without a provider: no settings
  // are copied into one, and the reading is called directly.
  return {
      openAIChatRequest(endpoint.endpointUrl, key, model, schema, messages),
      finishWithoutKey(std::function<AskOutcome(const HttpResponse &)>(
                           static_cast<AskOutcome (*)(const HttpResponse &)>(readOpenAIChatReply)),
                       key)};
}

EndpointListing endpointListing(const ServerEndpoint &endpoint, const std::optional<Secret> &key) {
  ModelLister lister = endpointModelLister(endpoint, key);
  return {std::move(lister.listerRequest), finishWithoutKey(std::move(lister.listerRead), key)};
}

Model endpointModel(LlmCarriers carriers, ServerEndpoint endpoint, std::string model) {
  return {[carriers = std::move(carriers), endpoint = std::move(endpoint),
           model = std::move(model)](const Schema &schema, const std::vector<Message> &messages) {
    return withCredential(carriers, endpointRequestCredential(endpoint),
                          [&](const std::optional<Secret> &key) -> AskOutcome {
                            HttpProvider provider = endpointHttpProvider(endpoint, key, model);
                            provider.providerRead =
                                readingWithoutKey(std::move(provider.providerRead), key);
                            return askHttpProvider(carriers.carryHttp, provider, schema, messages);
                          });
  }};
}

ModelsOutcome listEndpointModels(const LlmCarriers &carriers, const ServerEndpoint &endpoint) {
  return withCredential(carriers, endpointRequestCredential(endpoint),
                        [&](const std::optional<Secret> &key) -> ModelsOutcome {
                          ModelLister lister = endpointModelLister(endpoint, key);
                          lister.listerRead = readingWithoutKey(std::move(lister.listerRead), key);
                          return runModelLister(carriers.carryHttp, lister);
                        });
}

} // namespace llm
