/*
 * Runs endpoint models and listings against in-memory carriers, so no network or real credential
 * lookup is involved. A test sets the answers on a Fake, passes its carriers to endpointModel or
 * listEndpointModels, and then compares both the outcome and the requests the Fake recorded.
 * Together the tests fix when a credential is resolved, what each protocol sends, and how the key
 * is kept out of error messages. The carriers point back into their Fake, so it has to outlive the
 * model built from them.
 */
#include "Llm/Endpoint.hpp"

#include "Llm/OpenAI.hpp"

#include "JsonText.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using test::parsed;

// Carriers that record what they are asked and answer as told.
struct Fake {
  // Handed out for whichever reference is asked about. A test swaps in an error to play a failed
  // lookup.
  std::expected<Secret, LlmError> credential = Secret("sk-test-key");
  // This body has the OpenAI chat shape, with the text {} as its content. The Ollama test replaces
  // it, because there the message sits at the top level instead of under choices.
  HttpOutcome answer = HttpResponse{200, R"({"choices":[{"message":{"content":"{}"}}]})"};
  std::vector<HttpRequest> sent;
  int resolved = 0;

  // Both lambdas capture this, so the Fake must stay in place while the carriers are in use. They
  // read the answer and credential fields when called, not when the carriers are made.
  LlmCarriers carriers() {
    LlmCarriers c;
    c.carryHttp = [this](const HttpRequest &request) {
      sent.push_back(request);
      return answer;
    };
    c.carryCredential = [this](const CredentialRef &) {
      ++resolved;
      return credential;
    };
    return c;
  }
};

ServerEndpoint endpoint(Protocol protocol, std::optional<CredentialRef> credential = std::nullopt,
                        std::optional<std::int64_t> context = std::nullopt) {
  return {protocol, "http://127.0.0.1:8080/v1/", std::move(credential), "default-model", context};
}

const Schema schema{"answer", std::nullopt, parsed(R"({"type":"object"})")};
const std::vector<Message> question{User{"q"}};
const CredentialRef envKey = FromEnv{"OPENAI_KEY"};

TEST(EndpointModel, AnOpenAIServerGetsItsKeyResolvedForEveryAsk) {
  Fake fake;
  const Model model = endpointModel(fake.carriers(), endpoint(Protocol::OpenAIChat, envKey), "m1");
  EXPECT_EQ(fake.resolved, 0); // building calls nothing
  EXPECT_EQ(model.modelAsk(schema, question),
            AskOutcome(Decoded{"{}", std::nullopt, std::nullopt}));
  EXPECT_EQ(model.modelAsk(schema, question),
            AskOutcome(Decoded{"{}", std::nullopt, std::nullopt}));
  // Two asks give two resolutions: the model does not keep the key from the first ask for the
  // second.
  EXPECT_EQ(fake.resolved, 2);
  ASSERT_EQ(fake.sent.size(), 2u);
  // The model name passed to endpointModel goes out, here m1, and not the default-model held by
  // the endpoint.
  EXPECT_EQ(fake.sent[0],
            openAIChatRequest({"http://127.0.0.1:8080/v1/", Secret("sk-test-key"), "m1"}, schema,
                              question));
  EXPECT_EQ(fake.sent[0].reqHeaders, bearerHeader(Secret("sk-test-key")));

  // Without a reference nothing is resolved and no header goes out.
  Fake open;
  // The Fake would still hand out a key here, so a count of zero shows that the missing reference
  // alone prevents the lookup.
  EXPECT_TRUE(endpointModel(open.carriers(), endpoint(Protocol::OpenAIChat), "m1")
                  .modelAsk(schema, question));
  EXPECT_EQ(open.resolved, 0);
  EXPECT_TRUE(open.sent.at(0).reqHeaders.empty());
}

TEST(EndpointModel, AKeyThatCannotBeResolvedSendsNothing) {
  Fake fake;
  const LlmError unset{NoCredential{}, "OPENAI_KEY is not set"};
  fake.credential = std::unexpected(unset);
  const ServerEndpoint keyed = endpoint(Protocol::OpenAIChat, envKey);
  // The resolver's error comes back unchanged, both from an ask and from a listing.
  EXPECT_EQ(endpointModel(fake.carriers(), keyed, "m").modelAsk(schema, question),
            AskOutcome(std::unexpected(unset)));
  EXPECT_EQ(listEndpointModels(fake.carriers(), keyed), ModelsOutcome(std::unexpected(unset)));
  // Both calls above share this Fake, so one empty list covers the ask and the listing.
  EXPECT_TRUE(fake.sent.empty());
}

TEST(EndpointModel, AnOllamaServerNeverResolvesItsCredentialAndGetsItsContext) {
  Fake fake;
  // Resolving would fail, so the asks below can succeed only if the credential is never looked up.
  fake.credential = std::unexpected(LlmError{NoCredential{}, "OLLAMA_KEY is not set"});
  // The thinking text of the reply becomes the second field of Decoded, after the content.
  fake.answer = HttpResponse{200, R"({"message":{"content":"{}","thinking":"t"}})"};
  const std::optional<CredentialRef> ref = CredentialRef{FromEnv{"OLLAMA_KEY"}};
  EXPECT_EQ(endpointModel(fake.carriers(), endpoint(Protocol::OllamaChat, ref), "qwen3")
                .modelAsk(schema, question),
            AskOutcome(Decoded{"{}", "t", std::nullopt}));
  EXPECT_TRUE(endpointModel(fake.carriers(), endpoint(Protocol::OllamaChat, ref, 4096), "qwen3")
                  .modelAsk(schema, question));
  EXPECT_EQ(fake.resolved, 0);
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[0].reqUrl, "http://127.0.0.1:8080/v1/api/chat");
  EXPECT_TRUE(fake.sent[0].reqHeaders.empty());
  // The exact text can be compared because the members are written in sorted order. With no
  // context set on the endpoint, num_ctx falls back to 16384.
  EXPECT_EQ(*fake.sent[0].reqBody,
            R"({"format":{"type":"object"},"messages":[{"content":"q","role":"user"}],)"
            R"("model":"qwen3","options":{"num_ctx":16384},"stream":false})");
  // A context given on the endpoint replaces the fallback, so the second ask carries 4096.
  EXPECT_EQ(*parsed(*fake.sent[1].reqBody).find("options"), parsed(R"({"num_ctx":4096})"));

  // A negative context is passed on as it is, neither clamped nor replaced by the fallback.
  EXPECT_EQ(ollamaEndpointConfig(endpoint(Protocol::OllamaChat, ref, -1), "m"),
            (OllamaConfig{"http://127.0.0.1:8080/v1/", "m", ThinkDefault{},
                          parsed(R"({"num_ctx":-1})")}));
  // The same reference is dropped for Ollama and kept for OpenAI. This is the choice that leaves
  // the resolver uncalled above.
  EXPECT_EQ(endpointRequestCredential(endpoint(Protocol::OllamaChat, ref)), std::nullopt);
  EXPECT_EQ(endpointRequestCredential(endpoint(Protocol::OpenAIChat, ref)), ref);
}

TEST(EndpointModelLister, EachProtocolListsAtItsOwnPath) {
  // A key is supplied even here, yet the expected Ollama request has no headers.
  const ModelLister ollama = endpointModelLister(endpoint(Protocol::OllamaChat), Secret("k"));
  EXPECT_EQ(ollama.listerName, "ollama-tags");
  EXPECT_EQ(ollama.listerRequest,
            (HttpRequest{"http://127.0.0.1:8080/v1/api/tags", {}, std::nullopt}));
  const ModelLister openai = endpointModelLister(endpoint(Protocol::OpenAIChat), Secret("k"));
  EXPECT_EQ(openai.listerName, "openai-models");
  EXPECT_EQ(openai.listerRequest, (HttpRequest{"http://127.0.0.1:8080/v1/models",
                                               bearerHeader(Secret("k")), std::nullopt}));
  EXPECT_TRUE(endpointModelLister(endpoint(Protocol::OpenAIChat), std::nullopt)
                  .listerRequest.reqHeaders.empty());

  Fake fake;
  // The reply lists z before a, while the expected result has a first, so the models come back
  // ordered by id. The owned_by member turns into an Owner detail, and a model without one gets no
  // details.
  fake.answer = HttpResponse{200, R"({"data":[{"id":"z"},{"id":"a","owned_by":"o"}]})"};
  EXPECT_EQ(listEndpointModels(fake.carriers(), endpoint(Protocol::OpenAIChat, envKey)),
            ModelsOutcome(std::vector<ModelInfo>{{"a", {{"Owner", "o"}}}, {"z", {}}}));
  EXPECT_EQ(fake.resolved, 1);
  EXPECT_EQ(fake.sent.at(0).reqHeaders, bearerHeader(Secret("sk-test-key")));
}

// A server may quote the key back in its error text. Each occurrence has to be replaced by [the
// key] before the message reaches the caller, whether the text came from a JSON error, a plain
// body or the parser.
TEST(EndpointModel, TheKeyNeverReachesAMessage) {
  const std::string key = "sk-test-key";
  const struct {
    HttpResponse response;
    LlmError want;
  } cases[] = {
      {{401, R"({"error":{"message":"Incorrect API key provided: sk-test-key."}})"},
       {HttpStatus{401}, "Incorrect API key provided: [the key]."}},
      {{401, "bad key sk-test-key, really sk-test-key"},
       {HttpStatus{401}, "bad key [the key], really [the key]"}},
      {{200, R"({"error":"sk-test-key"})"}, {ApiError{}, "[the key]"}},
      // The parser quotes 30 bytes of what it could not read: the key must not be cut there.
      {{200, "{\"a\" 123456789012345678901sk-test-key"},
       {Malformed{}, "Provider returned malformed JSON: "}},
  };
  for (const auto &c : cases) {
    Fake fake;
    fake.credential = Secret(key);
    fake.answer = c.response;
    const auto got = endpointModel(fake.carriers(), endpoint(Protocol::OpenAIChat, envKey), "m")
                         .modelAsk(schema, question);
    // Stops the test on an unexpected success, since reading error() from a result that holds a
    // value is undefined.
    ASSERT_FALSE(got) << c.response.resBody;
    EXPECT_EQ(got.error().errorKind, c.want.errorKind) << c.response.resBody;
    // The rest of this message is the parser's own wording and quote, so only its start is
    // compared.
    if (std::holds_alternative<Malformed>(c.want.errorKind))
      EXPECT_TRUE(got.error().errorMessage.starts_with(c.want.errorMessage));
    else
      EXPECT_EQ(got.error().errorMessage, c.want.errorMessage);
    // Searches for the first four characters, not the whole key, so that a shortened key is caught
    // too. In the last case 21 digits precede the 11-character key, which makes 32 bytes: a
    // 30-byte quote would cut the key, and replacing whole keys afterwards would miss the
    // remainder.
    EXPECT_EQ(got.error().errorMessage.find("sk-t"), std::string::npos) << got.error().errorMessage;
  }

  // An empty key hides nothing.
  Fake empty;
  // An empty string matches at every position of a text, so replacing it blindly would scatter the
  // marker through the message. The body must come back untouched.
  empty.credential = Secret("");
  empty.answer = HttpResponse{401, "no key given"};
  EXPECT_EQ(endpointModel(empty.carriers(), endpoint(Protocol::OpenAIChat, envKey), "m")
                .modelAsk(schema, question),
            AskOutcome(std::unexpected(LlmError{HttpStatus{401}, "no key given"})));

  // A listing hides it the same way.
  Fake listing;
  listing.answer = HttpResponse{403, "sk-test-key is not allowed"};
  EXPECT_EQ(listEndpointModels(listing.carriers(), endpoint(Protocol::OpenAIChat, envKey)),
            ModelsOutcome(std::unexpected(LlmError{HttpStatus{403}, "[the key] is not allowed"})));
}

} // namespace
} // namespace llm
