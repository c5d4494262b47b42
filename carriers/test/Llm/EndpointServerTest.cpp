// The server backends against real model servers on loopback, through the carriers the
// gateway serves with.

#include "Llm/Backend.hpp"
#include "Llm/Credential.hpp"
#include "Llm/Endpoint.hpp"
#include "Llm/LiveCarriers.hpp"

#include "../Fixtures/FakeModelServer.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace llm {
namespace {

using testing::FakeModelServer;
using testing::ServerAnswer;
using testing::ServerRequest;

const std::string key = "sk-loopback-0123456789";
constexpr const char *keyVariable = "MV_ENDPOINT_TEST_KEY";

// The result is dereferenced unchecked, so the text must be valid JSON.
Json parsed(std::string_view text) { return *parseJson(text); }

// The name and description travel only in the OpenAI request, inside json_schema; the Ollama
// request carries the bare schema as its format.
const Schema schema{"answer", "One answer.",
                    parsed(R"({"type":"object","properties":{"a":{"type":"integer"}}})")};
const std::vector<Message> question{System{"Be brief."}, User{"What is a?"}};

// Plays an OpenAI-compatible server under /v1: its answer to a chat depends on the question.
ServerAnswer openAIServer(const ServerRequest &r) {
  // Listed in the order zeta, alpha, so that the sorting of the result can be seen; only zeta has
  // an owner.
  if (r.method == "GET" && r.target == "/v1/models")
    return {200, R"({"object":"list","data":[{"id":"zeta","owned_by":"lab"},{"id":"alpha"}]})"};
  // A request to a wrong path gets a plain-text 404, so a badly joined address shows up as a
  // failed ask.
  if (r.method != "POST" || r.target != "/v1/chat/completions")
    return {404, "not here", "text/plain"};
  const Json body = parsed(r.body);
  // The user's message is the last one, after the system message, and its text picks the answer.
  // The chain of dereferences needs a body with a non-empty list of messages.
  const std::string asked = *body.find("messages")->asArray()->back().find("content")->asString();
  if (asked == "refuse")
    return {
        // The status is 200 and the content null: only the refusal field tells that this is not an
        // answer.
        200,
        R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"I can't."}}]})"};
  // The content stops in the middle of its JSON object and the finish reason is "length", so the
  // outcome must be a truncation and not a decoding failure.
  if (asked == "long")
    return {200, R"({"choices":[{"message":{"content":"{\"a\":"},"finish_reason":"length"}]})"};
  if (asked == "fail")
    return {500, R"({"error":{"message":"The server had an error","type":"server_error"}})"};
  if (asked == "echo")
    return {401, R"({"error":{"message":"Incorrect API key provided: )" + key +
                     R"(. You can find your API key at your account page."}})"};
  return {200, R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
               R"("content":"{\"a\":1}","reasoning_content":"thought"},"finish_reason":"stop"}],)"
               R"("usage":{"total_tokens":9}})"};
}

// Answers every chat alike, whatever the question. The size of "huge" does not fit in 64 bits, and
// that entry has no details, which tests the listing with both.
ServerAnswer ollamaServer(const ServerRequest &r) {
  if (r.method == "GET" && r.target == "/api/tags")
    return {200,
            R"({"models":[{"name":"qwen3:8b","model":"qwen3:8b","size":5225388164,)"
            R"("details":{"format":"gguf","family":"qwen3","parameter_size":"8.2B",)"
            R"("quantization_level":"Q4_K_M"}},{"name":"huge","size":123456789012345678901234}]})"};
  if (r.method == "POST" && r.target == "/api/chat")
    return {200, R"({"model":"qwen3:8b","message":{"role":"assistant","content":"{\"a\":2}",)"
                 R"("thinking":"hm"},"done":true,"done_reason":"stop"})"};
  return {404, R"({"error":"not found"})"};
}

// Sets the key's variable before each test and removes it after, so a test may unset it midway;
// unsetting it a second time does no harm.
class EndpointServer : public ::testing::Test {
protected:
  void SetUp() override { setenv(keyVariable, key.c_str(), 1); }
  void TearDown() override { unsetenv(keyVariable); }

  // The endpoint holds the name of the variable and not the key, so a later change of the variable
  // affects the next ask. The address ends in a slash, which must not be doubled in the request
  // path.
  static ServerEndpoint openAI(const FakeModelServer &server) {
    return {Protocol::OpenAIChat, server.url("/v1/"), CredentialRef{FromEnv{keyVariable}},
            std::nullopt, std::nullopt};
  }

  // Builds the model anew for each question. The name "gpt-test" is the one sent, even when the
  // endpoint names a model of its own, as the Ollama body below shows.
  static AskOutcome ask(const ServerEndpoint &endpoint, std::string_view text) {
    const Model model = backendProvider(servingCarriers(), Dirs{"/", "/"}, ServerBackend{endpoint},
                                        serverProfile, "gpt-test");
    return model.modelAsk(schema, {System{"Be brief."}, User{std::string(text)}});
  }
};

TEST_F(EndpointServer, AnOpenAICompatibleServerAnswers) {
  FakeModelServer server(openAIServer);
  // The second field comes from the reply's reasoning_content, kept apart from the JSON answer.
  EXPECT_EQ(ask(openAI(server), "What is a?"),
            AskOutcome(Decoded{R"({"a":1})", "thought", std::nullopt}));

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(received[0].header("Content-Type"), "application/json; charset=utf-8");
  // The body is compared byte for byte, which works because object keys are written in sorted
  // order: the schema was given with "type" first and is sent with "properties" first.
  EXPECT_EQ(
      received[0].body,
      R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"What is a?","role":"user"}],)"
      R"("model":"gpt-test","response_format":{"json_schema":{"description":"One answer.","name":"answer",)"
      R"("schema":{"properties":{"a":{"type":"integer"}},"type":"object"},"strict":true},)"
      R"("type":"json_schema"}})");
}

TEST_F(EndpointServer, AnOpenAICompatibleServersFailuresComeBackAsTheirKinds) {
  FakeModelServer server(openAIServer);
  const ServerEndpoint endpoint = openAI(server);
  // The kind comes from the refusal field and the message is the server's own text.
  EXPECT_EQ(ask(endpoint, "refuse"), AskOutcome(std::unexpected(LlmError{Refusal{}, "I can't."})));
  EXPECT_EQ(ask(endpoint, "long"),
            AskOutcome(std::unexpected(LlmError{
                Truncated{}, "Response was cut off by a length limit (raise the max tokens or the "
                             "context size). Partial content: {\"a\":"})));
  // The kind carries the HTTP status, while the message is taken from error.message in the body.
  EXPECT_EQ(ask(endpoint, "fail"),
            AskOutcome(std::unexpected(LlmError{HttpStatus{500}, "The server had an error"})));
  // The server quotes the key back; the message never carries it.
  EXPECT_EQ(ask(endpoint, "echo"),
            AskOutcome(std::unexpected(
                LlmError{HttpStatus{401}, "Incorrect API key provided: [the key]. You can find "
                                          "your API key at your account page."})));

  // A key that cannot be resolved sends nothing.
  const std::size_t before = server.received().size();
  // The same endpoint is used again; it fails now because the variable is looked up at each ask.
  unsetenv(keyVariable);
  EXPECT_EQ(ask(endpoint, "What is a?"),
            AskOutcome(std::unexpected(
                LlmError{NoCredential{}, std::string(keyVariable) + " is not set"})));
  EXPECT_EQ(server.received().size(), before);
}

TEST_F(EndpointServer, AnOpenAICompatibleServerListsItsModelsSorted) {
  FakeModelServer server(openAIServer);
  // A model without an owner gets an empty list of details and not an empty owner.
  EXPECT_EQ(backendModels(servingCarriers(), "/", ServerBackend{openAI(server)}),
            ModelsOutcome(std::vector<ModelInfo>{{"alpha", {}}, {"zeta", {{"Owner", "lab"}}}}));
  EXPECT_EQ(server.received().at(0).header("Authorization"), "Bearer " + key);
}

TEST_F(EndpointServer, AnOllamaServerAnswersAndListsWithoutAKey) {
  FakeModelServer server(ollamaServer);
  // The credential names a variable that is not set. If the Ollama path tried to resolve it, both
  // calls would fail with NoCredential, so their success shows that it is ignored.
  const ServerEndpoint endpoint{Protocol::OllamaChat, server.url("/"),
                                CredentialRef{FromEnv{"MV_UNSET_VARIABLE"}}, "qwen3:8b", 8192};
  EXPECT_EQ(ask(endpoint, "What is a?"), AskOutcome(Decoded{R"({"a":2})", "hm", std::nullopt}));
  // Sizes are in units of 10^9 bytes with one digit, cut and not rounded: 123456789012345678901234
  // bytes are 123456789012345.678 GB and give ".6". The server's order is kept here, "qwen3:8b"
  // before "huge", unlike the sorted OpenAI listing.
  EXPECT_EQ(backendModels(servingCarriers(), "/", ServerBackend{endpoint}),
            ModelsOutcome(std::vector<ModelInfo>{{"qwen3:8b",
                                                  {{"Parameters", "8.2B"},
                                                   {"Quantization", "Q4_K_M"},
                                                   {"Size", "5.2 GB"},
                                                   {"Family", "qwen3"}}},
                                                 {"huge", {{"Size", "123456789012345.6 GB"}}}}));

  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  // The 8192 of the endpoint arrives as num_ctx, and streaming is switched off explicitly.
  EXPECT_EQ(received[0].body,
            R"({"format":{"properties":{"a":{"type":"integer"}},"type":"object"},"messages":[)"
            R"({"content":"Be brief.","role":"system"},{"content":"What is a?","role":"user"}],)"
            R"("model":"gpt-test","options":{"num_ctx":8192},"stream":false})");
  for (const auto &r : received)
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(received[1].method, "GET");
  EXPECT_EQ(received[1].body, "");
}

// The calls that an event loop's client carries itself are those of the endpoint's ask and its
// listing: the same request bytes, the same outcomes, the key hidden the same way.
TEST_F(EndpointServer, ACallCarriedElsewhereIsTheAskAndTheListingOfTheEndpoint) {
  FakeModelServer openAIServed(openAIServer);
  FakeModelServer ollamaServed(ollamaServer);
  const ServerEndpoint ollama{Protocol::OllamaChat, ollamaServed.url("/"), std::nullopt, "qwen3:8b",
                              8192};
  const HttpCarrier carry = servingCarriers().carryHttp;
  for (const ServerEndpoint &endpoint : {openAI(openAIServed), ollama}) {
    // Empty for the Ollama endpoint, so its calls are built without a secret; for the other one
    // the variable from SetUp must still be set, as the resolved value is dereferenced unchecked.
    const std::optional<CredentialRef> ref = endpointRequestCredential(endpoint);
    const std::optional<Secret> secret =
        ref ? std::optional<Secret>(*resolveCredential(*ref)) : std::nullopt;
    for (const std::string text : {"What is a?", "refuse", "long", "fail", "echo"}) {
      const std::vector<Message> messages{System{"Be brief."}, User{text}};
      const EndpointAsk call = endpointAsk(endpoint, secret, "gpt-test", schema, messages);
      // Each text reaches the server twice, once through the carried call and once through ask,
      // and so leaves two neighbouring requests in the record.
      EXPECT_EQ(call.finish(carry(call.request)), ask(endpoint, text)) << text;
    }
    const EndpointListing listing = endpointListing(endpoint, secret);
    EXPECT_EQ(listing.finish(carry(listing.request)),
              backendModels(servingCarriers(), "/", ServerBackend{endpoint}));
  }
  // The same request bytes as the ask's: each question was sent twice alike.
  const auto received = openAIServed.received();
  // Five texts sent twice make ten chats, and the listing made in two ways adds two more.
  ASSERT_EQ(received.size(), 12u);
  // Steps over the pairs 0 and 1 up to 8 and 9; the last two requests are the listings and are
  // left out.
  for (std::size_t i = 0; i + 1 < 10; i += 2) {
    EXPECT_EQ(received[i].body, received[i + 1].body);
    EXPECT_EQ(received[i].header("Authorization"), "Bearer " + key);
  }
  // A carrier's failure hides the key too.
  const EndpointAsk refused =
      endpointAsk(openAI(openAIServed), Secret(key), "gpt-test", schema, question);
  // No server takes part: the error is handed straight to finish, which must replace the key in a
  // carrier's message just as in a server's.
  const AskOutcome failed =
      refused.finish(std::unexpected(LlmError{Transport{}, "no route to " + key}));
  EXPECT_EQ(failed, AskOutcome(std::unexpected(LlmError{Transport{}, "no route to [the key]"})));
}

} // namespace
} // namespace llm
