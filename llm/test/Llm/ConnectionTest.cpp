/*
 * Checks how a server endpoint, and a connection that adds a label to one, are read from JSON,
 * written back, printed and compared. Texts are parsed by a small helper and read through a
 * JsonCursor, whose path gives the location in each error. The endpoint and the connection share
 * one flat object, so both readers meet the same keys. One endpoint without any optional value
 * serves as the common sample, and several tests alter copies of it.
 */
#include "Llm/Connection.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

// A text that does not parse marks the test as failed and yields a default value, so the caller
// runs on. EXPECT is needed because ASSERT returns without a value and works only in void
// functions.
Json json(std::string_view text) {
  auto parsed = parseJson(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// All three optional fields are absent here. Tests that want one of them change a copy, since the
// constant is shared.
const ServerEndpoint localOllama{Protocol::OllamaChat, "http://127.0.0.1:11434", std::nullopt,
                                 std::nullopt, std::nullopt};

TEST(Protocols, WordsReadExactlyAndRefusalsQuoteTheWord) {
  // The order of the array is part of the check, not just its members.
  EXPECT_EQ(allProtocols, (std::array{Protocol::OllamaChat, Protocol::OpenAIChat}));
  // Each protocol has to be read back from the word it is written as, so a new one must be added
  // to the writer and the reader together.
  for (Protocol p : allProtocols) {
    const Json word = protocolToJson(p);
    EXPECT_EQ(parseProtocol(JsonCursor(word)), p);
  }
  EXPECT_EQ(protocolToJson(Protocol::OpenAIChat), Json("openai"));
  // Words are matched without trimming or folding case, and the refusal quotes the word with its
  // escapes, so that a leading space or a quote stays visible. A value that is no string gets the
  // general message about kinds instead.
  const std::pair<std::string, std::string> refused[] = {
      {R"("Ollama")", R"(the protocol is ollama or openai, not "Ollama")"},
      {R"(" openai")", R"(the protocol is ollama or openai, not " openai")"},
      {R"("")", R"(the protocol is ollama or openai, not "")"},
      {R"("a\"b\\")", R"(the protocol is ollama or openai, not "a\"b\\")"},
      {"1", "parsing the protocol failed, expected String, but encountered Number"},
      {"true", "parsing the protocol failed, expected String, but encountered Boolean"},
      {"null", "parsing the protocol failed, expected String, but encountered Null"},
      {"{}", "parsing the protocol failed, expected String, but encountered Object"},
      {"[]", "parsing the protocol failed, expected String, but encountered Array"},
  };
  for (const auto &[text, reason] : refused) {
    const Json value = json(text);
    auto got = parseProtocol(JsonCursor(value));
    // This has to stop the test, because taking error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(got) << text;
    // Only the reason is compared, without the "Error in $" location that text() puts in front of
    // it.
    EXPECT_EQ(got.error().reason, reason);
  }
}

// The precedence follows Haskell's showsPrec: a record is printed bare up to 10 and in parentheses
// from 11, the level of a function's argument.
TEST(ServerEndpointDisplay, RecordWithOptionalsAtArgumentPrecedence) {
  const std::string bare = "ServerEndpoint {endpointProtocol = OllamaChat, endpointUrl = "
                           "\"http://127.0.0.1:11434\", endpointCredential = Nothing, "
                           "endpointDefaultModel = Nothing, endpointContext = Nothing}";
  EXPECT_EQ(showsPrecServerEndpoint(0, localOllama), bare);
  EXPECT_EQ(showsPrecServerEndpoint(10, localOllama), bare);
  EXPECT_EQ(showsPrecServerEndpoint(11, localOllama), "(" + bare + ")");

  // The two bytes C3 A9 are the UTF-8 form of U+00E9, decimal 233. The printer must decode them to
  // one character and print \233, not one escape for each byte.
  ServerEndpoint full{Protocol::OpenAIChat, "u", FromEnv{"K"}, "m\xC3\xA9", 16384};
  EXPECT_EQ(showsPrecServerEndpoint(0, full),
            "ServerEndpoint {endpointProtocol = OpenAIChat, endpointUrl = \"u\", "
            "endpointCredential = Just (FromEnv \"K\"), endpointDefaultModel = Just \"m\\233\", "
            "endpointContext = Just 16384}");
  // A negative number after Just needs its own parentheses, whatever the precedence of the record
  // around it, while 16384 above stands bare.
  full.endpointContext = -1;
  EXPECT_NE(showsPrecServerEndpoint(0, full).find("endpointContext = Just (-1)}"),
            std::string::npos);

  // The third argument is appended after the closing brace, so "!" ends the first text. The
  // endpoint inside stands in a record field and therefore gets no parentheses, even when the
  // connection itself does.
  const ConnectionSpec spec{"Local", localOllama};
  EXPECT_EQ(showsPrecConnectionSpec(0, spec, "!"),
            "ConnectionSpec {connLabel = \"Local\", connEndpoint = " + bare + "}!");
  EXPECT_EQ(showsPrecConnectionSpec(11, spec),
            "(ConnectionSpec {connLabel = \"Local\", connEndpoint = " + bare + "})");
}

TEST(ServerEndpointEquality, ExactFieldByField) {
  // Applies the change to a fresh copy, so each result differs from the sample in that one field
  // only.
  auto with = [](auto change) {
    ServerEndpoint e = localOllama;
    change(e);
    return e;
  };
  EXPECT_TRUE(eqServerEndpoint(localOllama, localOllama));
  // Addresses are compared as text: a trailing slash or another host spelling makes a different
  // endpoint. An optional that is present but zero or empty also differs from an absent one.
  const ServerEndpoint different[] = {
      with([](auto &e) { e.endpointUrl += "/"; }),
      with([](auto &e) { e.endpointUrl = "http://LOCALHOST:11434"; }),
      with([](auto &e) { e.endpointProtocol = Protocol::OpenAIChat; }),
      with([](auto &e) { e.endpointCredential = FromEnv{"K"}; }),
      with([](auto &e) { e.endpointContext = 0; }),
      with([](auto &e) { e.endpointDefaultModel = ""; }),
  };
  for (const auto &e : different)
    EXPECT_FALSE(eqServerEndpoint(localOllama, e)) << showsPrecServerEndpoint(0, e);
  // Both references hold the same text K, so the kind of reference has to be part of the
  // comparison.
  EXPECT_FALSE(eqServerEndpoint(with([](auto &e) { e.endpointCredential = FromEnv{"K"}; }),
                                with([](auto &e) { e.endpointCredential = FromFile{"K"}; })));
  // Labels are compared by exact case, even when the endpoints are equal.
  EXPECT_FALSE(eqConnectionSpec({"Local", localOllama}, {"local", localOllama}));
  EXPECT_TRUE(eqConnectionSpec({"x", localOllama}, {"x", localOllama}));
}

TEST(ParseServerEndpoint, ReadsMembersAndIgnoresOthers) {
  struct Case {
    std::string text;
    ServerEndpoint want;
  };
  // Null counts as absent, and unknown keys are skipped, among them "Protocol" with its capital. A
  // number is accepted by value and not by spelling: 8.192e3 and 8192.0 both give 8192. The reader
  // sets no limits of its own, so an empty address and a context of -1 pass.
  const Case cases[] = {
      {R"({"protocol": "ollama", "url": "http://127.0.0.1:11434"})", localOllama},
      {R"({"protocol": "ollama", "url": "http://127.0.0.1:11434", "credential": null,
           "model": null, "context": null, "Protocol": 1})",
       localOllama},
      {R"({"protocol": "openai", "url": "", "credential": {"env": "K"}, "model": "m",
           "context": 8.192e3})",
       {Protocol::OpenAIChat, "", FromEnv{"K"}, "m", 8192}},
      {R"({"protocol": "openai", "url": "u", "context": 8192.0})",
       {Protocol::OpenAIChat, "u", std::nullopt, std::nullopt, 8192}},
      {R"({"protocol": "openai", "url": "u", "context": -1})",
       {Protocol::OpenAIChat, "u", std::nullopt, std::nullopt, -1}},
  };
  for (const auto &c : cases) {
    const Json value = json(c.text);
    auto got = parseServerEndpoint(JsonCursor(value));
    // The error is streamed only when the check fails, so error() is never called on a result that
    // holds a value.
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
    // What was read is written and read back unchanged.
    const Json written = json(writeJson(serverEndpointToJson(*got)));
    EXPECT_EQ(parseServerEndpoint(JsonCursor(written)), *got);
  }
}

// Keys are read in a fixed order: protocol, url, credential, model, context. Several rows hold two
// faults to prove it, such as a numeric url without a protocol, where the missing protocol is
// reported. The number 9223372036854775808 is one more than the largest signed 64-bit value and is
// refused, not wrapped. An absent key is located at the object, a wrong value at its own key.
TEST(ParseServerEndpoint, FirstFailureInStepOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "Error in $: parsing server failed, expected Object, but encountered Array"},
      {R"({"url": 1})", "Error in $: key \"protocol\" not found"},
      {R"({"Protocol": "ollama", "url": "u"})", "Error in $: key \"protocol\" not found"},
      {R"({"protocol": "claude"})",
       "Error in $.protocol: the protocol is ollama or openai, not \"claude\""},
      {R"({"protocol": "ollama"})", "Error in $: key \"url\" not found"},
      {R"({"protocol": "ollama", "url": null})",
       "Error in $.url: parsing Text failed, expected String, but encountered Null"},
      {R"({"protocol": "ollama", "url": "u", "credential": {"key": "k"}, "model": 1})",
       "Error in $.credential: a credential is a reference (env, command or file), never the key "
       "itself"},
      {R"({"protocol": "ollama", "url": "u", "model": 1, "context": "x"})",
       "Error in $.model: parsing Text failed, expected String, but encountered Number"},
      {R"({"protocol": "ollama", "url": "u", "context": 1.5})",
       "Error in $.context: parsing Int failed, value is either floating or will cause over or "
       "underflow 1.5"},
      {R"({"protocol": "ollama", "url": "u", "context": 9223372036854775808})",
       "Error in $.context: parsing Int failed, value is either floating or will cause over or "
       "underflow 9.223372036854775808e18"},
      {R"({"protocol": "ollama", "url": "u", "context": "8192"})",
       "Error in $.context: parsing Int failed, expected Number, but encountered String"},
  };
  for (const auto &[text, want] : cases) {
    const Json value = json(text);
    auto got = parseServerEndpoint(JsonCursor(value));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
  }
}

TEST(ServerEndpointJson, MembersInKeyOrderOnlyWhenPresent) {
  // Absent optionals are left out altogether and not written as null.
  EXPECT_EQ(writeJson(serverEndpointToJson(localOllama)),
            R"({"protocol":"ollama","url":"http://127.0.0.1:11434"})");
  // The fields are set in the order of the struct, while the text below is sorted by key, so
  // context comes first and url last. The label of a connection is sorted in among them and does
  // not wrap the endpoint.
  const ServerEndpoint full{Protocol::OpenAIChat, "u", FromCommand{"c"}, "m", -1};
  EXPECT_EQ(
      writeJson(serverEndpointToJson(full)),
      R"({"context":-1,"credential":{"command":"c"},"model":"m","protocol":"openai","url":"u"})");
  EXPECT_EQ(
      writeJson(connectionSpecToJson({"L", full})),
      R"({"context":-1,"credential":{"command":"c"},"label":"L","model":"m","protocol":"openai","url":"u"})");
  EXPECT_EQ(writeJson(connectionSpecToJson({"L", localOllama})),
            R"({"label":"L","protocol":"ollama","url":"http://127.0.0.1:11434"})");
  // The pairs keep their own order, protocol first and context last, and the sorting happens only
  // when they become an object.
  const auto pairs = serverEndpointPairs(full);
  // Must stop the test on a wrong size, because front() and back() of an empty list are undefined.
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs.front().first, "protocol");
  EXPECT_EQ(pairs.back().first, "context");
}

TEST(ParseConnectionSpec, LabelFirstThenTheSameObjectAsAnEndpoint) {
  // The second row has a bad protocol as well, yet the missing label is what gets reported. The
  // first row shows that a value of the wrong kind is named a connection here, not a server.
  const std::pair<std::string, std::string> failures[] = {
      {"[]", "Error in $: parsing connection failed, expected Object, but encountered Array"},
      {R"({"protocol": "x"})", "Error in $: key \"label\" not found"},
      {R"({"label": 1})",
       "Error in $.label: parsing Text failed, expected String, but encountered Number"},
      {R"({"label": "L"})", "Error in $: key \"protocol\" not found"},
  };
  for (const auto &[text, want] : failures) {
    const Json value = json(text);
    auto got = parseConnectionSpec(JsonCursor(value));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want);
  }
  // An empty label is accepted, as it is text; only a missing or non-text one is refused.
  const Json value =
      json(R"({"label": "", "protocol": "ollama", "url": "http://127.0.0.1:11434"})");
  EXPECT_EQ(parseConnectionSpec(JsonCursor(value)), (ConnectionSpec{"", localOllama}));
}

} // namespace
} // namespace llm

#include "Support/Show.hpp"

namespace llm {
namespace {

// The generic show has to pick up the forms of these types when they sit inside an optional or a
// vector. List items are joined by a comma without a space, and showArg gives the same text as
// precedence 11.
TEST(GenericTextForm, UsesTheseValuesOwnForms) {
  const std::optional<CredentialRef> ref = FromEnv{"K"};
  EXPECT_EQ(show(ref), "Just (FromEnv \"K\")");
  EXPECT_EQ(show(std::vector{Protocol::OllamaChat, Protocol::OpenAIChat}),
            "[OllamaChat,OpenAIChat]");
  EXPECT_EQ(showArg(localOllama), "(" + showsPrecServerEndpoint(0, localOllama) + ")");
}

} // namespace
} // namespace llm
