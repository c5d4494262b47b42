/*
 * Checks the HTTP layer from its records up to the reading of replies. The record tests fix text
 * forms, equality and header text; the provider and lister tests send requests through a recording
 * carrier and follow the outcome back through the reader. The helper tests cover URL joining and
 * conversation handling, and the classification tests fix which error a given status and body lead
 * to. The classification checks run in a set order, and several cases exist to pin down which
 * check wins when two could apply.
 */
#include "Llm/Http.hpp"

#include "JsonText.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using test::parsed;

const Schema schema{"s", std::nullopt, Json(JsonObject{})};

// Records

TEST(HttpRecords, TextFormsNeverShowTheKey) {
  // A Concealed value keeps its prefix apart from its secret, so the text form can print Bearer
  // while the key is replaced by a fixed marker. A Plain value is printed in full, with quotes
  // escaped.
  const HttpRequest request{
      "https://h/v1/chat",
      {{"Authorization", Concealed{"Bearer ", Secret("sk-123")}}, {"X-Trace", Plain{"a\"b"}}},
      std::nullopt};
  const std::string shown =
      R"(HttpRequest {reqUrl = "https://h/v1/chat", reqHeaders = [("Authorization",Concealed )"
      R"("Bearer " <secret>),("X-Trace",Plain "a\"b")], reqBody = Nothing})";
  EXPECT_EQ(show(request), shown);
  EXPECT_EQ(show(std::vector<HttpRequest>{request}), "[" + shown + "]");
  // As an argument the record needs parentheses around it, and an optional one uses the same form
  // after Just.
  EXPECT_EQ(showArg(request), "(" + shown + ")");
  EXPECT_EQ(show(std::optional<HttpRequest>(request)), "Just (" + shown + ")");

  // The two requests differ only in the key. They are unequal, yet their text forms are the same,
  // so the shown text cannot stand in for a comparison.
  HttpRequest other = request;
  other.reqHeaders[0].second = Concealed{"Bearer ", Secret("sk-999")};
  EXPECT_NE(request, other);
  EXPECT_EQ(show(request), show(other));

  // An empty secret gets the same marker, so the text does not reveal that the key is empty.
  EXPECT_EQ(show(HeaderValue(Concealed{"", Secret("")})), R"(Concealed "" <secret>)");
  EXPECT_EQ(show(HttpRequest{"u", {}, R"({"a":true})"}),
            R"(HttpRequest {reqUrl = "u", reqHeaders = [], reqBody = Just "{\"a\":true}"})");
  // The explicit length of 5 keeps the final NUL, at which a plain C string would end. The byte
  // 0xff is shown by its decimal number, 255, and the control characters by their escapes.
  EXPECT_EQ(show(HttpResponse{-1, std::string("ok\xff\n\x00", 5)}),
            R"(HttpResponse {resStatus = -1, resBody = "ok\255\n\NUL"})");
}

TEST(HttpRecords, Equality) {
  const auto req = [](HttpHeaders headers, std::optional<std::string> body = std::nullopt) {
    return HttpRequest{"u", std::move(headers), std::move(body)};
  };
  const HeaderValue plain = Plain{"Bearer k"};
  const HeaderValue concealed = Concealed{"Bearer ", Secret("k")};
  // The two values put the same text on the wire, but equality also looks at whether a value is
  // concealed.
  EXPECT_NE(plain, concealed);
  EXPECT_EQ(headerText(plain), headerText(concealed));
  // Headers are compared as an ordered list, so swapping A and B makes a different request.
  EXPECT_NE(req({{"A", Plain{"1"}}, {"B", Plain{"2"}}}),
            req({{"B", Plain{"2"}}, {"A", Plain{"1"}}}));
  // HTTP ignores case in header names, but this comparison does not.
  EXPECT_NE(req({{"Authorization", plain}}), req({{"authorization", plain}}));
  // Bodies are written by the one writer: equal values make equal texts.
  EXPECT_EQ(req({}, writeJson(parsed(R"({"a":1,"b":2})"))),
            req({}, writeJson(parsed(R"({"b":2,"a":1})"))));
  EXPECT_NE((HttpResponse{500, "ab"}), (HttpResponse{500, "ac"}));
}

TEST(HttpRecords, HeaderText) {
  const std::pair<HeaderValue, std::string> cases[] = {
      {Plain{"text/plain"}, "text/plain"},
      {Concealed{"Bearer ", Secret("k")}, "Bearer k"},
      {Concealed{"", Secret("k")}, "k"},
      {Concealed{"Bearer ", Secret("")}, "Bearer "},
  };
  for (const auto &[value, text] : cases)
    EXPECT_EQ(headerText(value), text);
  // An empty key still yields one Authorization header, holding just the prefix. Sending no header
  // at all is decided by the caller, which then must not call bearerHeader.
  for (const auto *key : {"k", ""}) {
    const auto headers = bearerHeader(Secret(key));
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].first, "Authorization");
    EXPECT_EQ(headerText(headers[0].second), std::string("Bearer ") + key);
  }
}

// Providers and listers

struct FakeCarrier {
  HttpOutcome outcome;
  // Not owned. Several carriers can append to one list, which must outlive them all.
  std::vector<HttpRequest> *sent;
  HttpCarrier carrier() const {
    // Copies the whole struct into the lambda, so the carrier stays usable after a temporary
    // FakeCarrier is gone, as in the calls below. Copies of the sent pointer still lead to the
    // same list.
    return [*this](const HttpRequest &request) {
      sent->push_back(request);
      return outcome;
    };
  }
};

// Follows one provider through the ways of using it: a single ask, a model, a codec and a typed
// reply. The request list is shared across them, so indexes into it count from the first ask of
// the test.
TEST(HttpProvider, AskCarriesOnceAndReads) {
  std::vector<HttpRequest> sent;
  std::vector<HttpResponse> read;
  const HttpProvider provider{
      "test",
      requestWithBody("http://h/chat", {},
                      [](const Schema &s, const std::vector<Message> &m) {
                        return Json(JsonObject{{"name", Json(s.schemaName)},
                                               {"n", Json(std::int64_t(m.size()))}});
                      }),
      [&](const HttpResponse &r) -> AskOutcome {
        // Records each response before judging it, which lets the test tell a reader that was
        // skipped from one that returned an error.
        read.push_back(r);
        if (r.resStatus != 200)
          return std::unexpected(LlmError{HttpStatus{r.resStatus}, "no"});
        return Decoded{r.resBody, std::nullopt, std::nullopt};
      }};
  const std::vector<Message> conversation{User{"hi"}};

  const LlmError refused{Transport{}, "connection refused"};
  EXPECT_EQ(askHttpProvider(FakeCarrier{std::unexpected(refused), &sent}.carrier(), provider,
                            schema, conversation),
            AskOutcome(std::unexpected(refused)));
  // With no response there is nothing to read: the carrier's error is the outcome and the reader
  // is not called.
  EXPECT_TRUE(read.empty());

  const auto model = httpModel(FakeCarrier{HttpResponse{500, "x"}, &sent}.carrier(), provider);
  EXPECT_EQ(model.modelAsk(schema, conversation),
            AskOutcome(std::unexpected(LlmError{HttpStatus{500}, "no"})));
  EXPECT_EQ(read, (std::vector<HttpResponse>{{500, "x"}}));
  // The refused ask was recorded too, so the second entry belongs to the model's ask. In its body
  // n comes before name although the builder lists name first, since members are written in sorted
  // order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (HttpRequest{"http://h/chat", {}, R"({"n":1,"name":"s"})"}));

  // The codec exposes the two halves of an ask without a carrier: encoding gives the very request
  // that was sent, and decoding applies the provider's reader to a response.
  const auto codec = providerCodec(provider);
  EXPECT_EQ(codec.wireEncode(schema, conversation), sent[1]);
  EXPECT_EQ(codec.wireDecode(HttpResponse{200, "{}"}), AskOutcome(Decoded{"{}", {}, {}}));

  const auto readFlag = [](const JsonCursor &c) { return readBool(c); };
  const auto good = FakeCarrier{HttpResponse{200, " true "}, &sent}.carrier();
  const auto bad = FakeCarrier{HttpResponse{200, "yes"}, &sent}.carrier();
  // The flag is parsed despite the spaces around it, while the reply keeps the raw text with those
  // spaces.
  EXPECT_EQ(askHttpReply(readFlag, good, provider, schema, conversation),
            (Reply<bool>{true, " true ", std::nullopt, std::nullopt}));
  // The provider's reader accepts this body, as the status is 200. It fails only in the later step
  // that decodes the content, hence Undecodable and not Malformed.
  EXPECT_TRUE(std::holds_alternative<Undecodable>(
      askHttpReply(readFlag, bad, provider, schema, conversation).error().errorKind));
  const auto down = FakeCarrier{std::unexpected(refused), &sent}.carrier();
  EXPECT_EQ(askHttpReply(readFlag, down, provider, schema, conversation).error(), refused);
}

TEST(ModelLister, ReaderFailureIsTheOutcome) {
  std::vector<HttpRequest> sent;
  const LlmError broken{Malformed{}, "bad"};
  const ModelLister lister{
      "test", requestWithoutBody("http://h/models", {}),
      [&](const HttpResponse &) -> ModelsOutcome { return std::unexpected(broken); }};
  // The response itself is a good 200, so the error can only come from the reader, and it is
  // passed on unchanged.
  EXPECT_EQ(runModelLister(FakeCarrier{HttpResponse{200, "[]"}, &sent}.carrier(), lister),
            ModelsOutcome(std::unexpected(broken)));
  EXPECT_EQ(sent, (std::vector<HttpRequest>{{"http://h/models", {}, std::nullopt}}));
  const LlmError down{Transport{}, "timed out"};
  // Here the reader would answer with the other error, so getting this one shows that a carrier
  // failure bypasses it.
  EXPECT_EQ(runModelLister(FakeCarrier{std::unexpected(down), &sent}.carrier(), lister),
            ModelsOutcome(std::unexpected(down)));
}

// Shared helpers of the HTTP backends

TEST(HttpHelpers, JoinUrl) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h:1/v1///", "/models", "http://h:1/v1/models"},
      {"http://h:1/v1", "/models", "http://h:1/v1/models"},
      {"http://h/api/v1/", "/chat", "http://h/api/v1/chat"},
      {"http://h", "models", "http://hmodels"},
      {"", "/models", "/models"},
      {"///", "/models", "/models"},
      {"http://h//", "", "http://h"},
      {"http://h\\", "/x", "http://h\\/x"},
      {"http://h/ ", "/x", "http://h/ /x"},
  };
  for (const auto &[base, path, url] : cases)
    EXPECT_EQ(joinUrl(base, path), url) << base;
}

TEST(HttpHelpers, TurnObject) {
  // The role and content arguments win over members of the same name in the replay, and its other
  // members are carried along. A replay that is not an object, such as a text or null, adds
  // nothing.
  const std::tuple<std::optional<Json>, std::string> cases[] = {
      {std::nullopt, R"({"content":"c","role":"assistant"})"},
      {parsed(R"({"thinking":"t"})"), R"({"content":"c","role":"assistant","thinking":"t"})"},
      {parsed(R"({"role":"user","content":"x","thinking":"t"})"),
       R"({"content":"c","role":"assistant","thinking":"t"})"},
      {parsed("{}"), R"({"content":"c","role":"assistant"})"},
      {parsed(R"("text")"), R"({"content":"c","role":"assistant"})"},
      {Json(), R"({"content":"c","role":"assistant"})"},
  };
  for (const auto &[replay, object] : cases)
    EXPECT_EQ(turnObject("assistant", "c", replay), parsed(object)) << object;
}

TEST(HttpHelpers, TextMemberAndPickMembers) {
  const Json object = parsed(R"({"n":1,"o":{},"z":null,"e":"","Name":"x","t":"t"})");
  // Refers into object, which has to outlive it.
  const JsonObject &members = *object.asObject();
  // Only a text counts. A number, an object and null give the same result as a missing member,
  // while an empty text is kept as such. Names are case-sensitive, so Name does not answer for
  // name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"n", std::nullopt},    {"o", std::nullopt},       {"z", std::nullopt}, {"e", ""},
      {"name", std::nullopt}, {"missing", std::nullopt}, {"t", "t"}};
  for (const auto &[name, text] : cases)
    EXPECT_EQ(textMember(name, members), text) << name;

  const Json plain = parsed(R"({"role":"assistant","content":"c"})");
  // When none of the names is present the result is nullopt, not an empty object.
  EXPECT_EQ(pickMembers({"thinking"}, *plain.asObject()), std::nullopt);
  const Json thinking = parsed(R"({"role":"assistant","content":"c","thinking":[1]})");
  // A name asked for twice is picked once, and tool_calls is skipped because it is absent.
  EXPECT_EQ(pickMembers({"thinking", "thinking", "tool_calls"}, *thinking.asObject()),
            parsed(R"({"thinking":[1]})"));
}

TEST(HttpHelpers, SplitConversation) {
  const Json replay = parsed(R"({"s":1})");
  using Split = std::pair<std::optional<std::string>, std::vector<Turn>>;
  // System texts are collected from anywhere in the conversation and joined by a blank line, while
  // the other messages keep their order as turns. No system message gives nullopt but one empty
  // message gives an empty text, and two empty ones leave just the separator.
  const std::pair<std::vector<Message>, Split> cases[] = {
      {{User{"a"}, Assistant{"b", replay}, Assistant{"c", std::nullopt}},
       {std::nullopt,
        {UserTurn{"a"}, AssistantTurn{"b", replay}, AssistantTurn{"c", std::nullopt}}}},
      {{System{""}}, {"", {}}},
      {{System{""}, System{""}}, {"\n\n", {}}},
      {{System{"one"}, User{"q"}, System{"two"}}, {"one\n\ntwo", {UserTurn{"q"}}}},
      {{}, {std::nullopt, {}}},
  };
  for (const auto &[messages, split] : cases)
    EXPECT_EQ(splitConversation(messages), split);
  // A system message has no turn of its own, which is why the split has to carry its text
  // separately.
  EXPECT_EQ(messageTurn(System{"x"}), std::nullopt);
}

// Classification

TEST(Classification, CheckCompletion) {
  const std::string prefix = "Response was cut off by a length limit (raise the max tokens or the "
                             "context size). Partial content: ";
  // Chosen by whether reasoning is present, not by what it says: the case with an empty reasoning
  // text still expects this message.
  const std::string thinking = "Provider returned empty content (reasoning was present; the "
                               "output may have been cut off while thinking).";
  // Longer than the 200 characters quoted from partial content, so the expected message holds 200
  // of them followed by three dots.
  const std::string long250(250, 'x');
  struct Case {
    bool cutOff;
    std::string content;
    std::optional<std::string> reasoning;
    AskOutcome outcome;
  } cases[] = {
      {true, "", std::nullopt, std::unexpected(LlmError{Truncated{}, prefix})},
      {true, long250, std::nullopt,
       std::unexpected(LlmError{Truncated{}, prefix + std::string(200, 'x') + "..."})},
      {true, "a\nb", "r", std::unexpected(LlmError{Truncated{}, prefix + "a\\nb"})},
      {false, "", std::nullopt,
       std::unexpected(LlmError{Malformed{}, "Provider returned empty content."})},
      {false, " \t\n", "", std::unexpected(LlmError{Malformed{}, thinking})},
      {false, "\u00a0\u3000", std::nullopt,
       std::unexpected(LlmError{Malformed{}, "Provider returned empty content."})},
      {false, "\u200b", std::nullopt, Decoded{"\u200b", std::nullopt, std::nullopt}},
      {false, " {}\n", "r", Decoded{" {}\n", "r", std::nullopt}},
  };
  // The cut-off flag is judged first, so empty content that was cut off is Truncated and not
  // Malformed. A line break in the quoted part is escaped. Otherwise blank content is refused, and
  // the no-break space U+00A0 and the ideographic space U+3000 count as blank, but the zero-width
  // space U+200B does not. Accepted content keeps its surrounding white space.
  for (const auto &c : cases)
    EXPECT_EQ(checkCompletion(c.cutOff, c.content, c.reasoning, std::nullopt), c.outcome)
        << c.content;
  const Json replay = parsed(R"({"thinking":"t"})");
  EXPECT_EQ(checkCompletion(false, "x", std::nullopt, replay),
            AskOutcome(Decoded{"x", std::nullopt, replay}));
}

TEST(Classification, ErrorMemberMessage) {
  // Only a top-level error member counts, spelled in lower case, and it must be a text or an
  // object whose message is a text. An empty text is still a message, which differs from having
  // none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"error":"boom","choices":[]})", "boom"},
      {R"({"error":""})", ""},
      {R"({"error":{"message":"m","code":3}})", "m"},
      {R"({"error":{"msg":"m"}})", std::nullopt},
      {R"({"error":{"message":1}})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"({"error":1})", std::nullopt},
      {R"({"error":["x"]})", std::nullopt},
      {R"({"Error":"x"})", std::nullopt},
      {R"({"outer":{"error":"x"}})", std::nullopt},
      {R"(["error"])", std::nullopt},
      {R"("error")", std::nullopt},
  };
  for (const auto &[body, message] : cases)
    EXPECT_EQ(errorMemberMessage(parsed(body)), message) << body;
}

TEST(Classification, ErrorBodyMessage) {
  const std::string web = "a web page, not an API: ";
  // The order of the checks shows in the mixed cases. A page with a stray 0xff byte is reported as
  // non-JSON, so the UTF-8 check comes before the page check. The other invalid bodies are a
  // sequence cut short, an overlong form and an encoded surrogate. For a page, the first exact
  // lower-case title tag without attributes supplies the name, trimmed but with its entities left
  // alone, and an unclosed title runs to the end. A leading byte order mark stops a page from
  // being recognised.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"message":"model not found"}})", "model not found"},
      {R"({"error":""})", ""},
      {R"({"detail":"x"})", R"({"detail":"x"})"},
      {R"("quoted")", R"("quoted")"},
      {"Bad Gateway\n", "Bad Gateway\n"},
      {"", ""},
      {" \n", " \n"},
      {"<html><title>Oops</title>\xff", "HTTP error with non-JSON body"},
      {"abc\xe2\x82", "HTTP error with non-JSON body"},
      {"\xc0\xaf", "HTTP error with non-JSON body"},
      {"\xed\xa0\x80", "HTTP error with non-JSON body"},
      {" \n<html><head><title>\n 502 Bad &amp; Gateway \t</title>", web + "502 Bad &amp; Gateway"},
      {"<html><title>a\nb</title><title>second</title>", web + "a\nb"},
      {"<?xml version=\"1.0\"?><r/>", web + "untitled"},
      {"<html><TITLE>Caps</TITLE>", web + "untitled"},
      {"<html><title lang=en>Attr</title>", web + "untitled"},
      {"<html><title lang=en>Attr</title><title>Plain</title>", web + "Plain"},
      {"<title>  </title>", web},
      {"<title> runs to the end ", web + "runs to the end"},
      {"\xef\xbb\xbf<html>", "\xef\xbb\xbf<html>"},
  };
  for (const auto &[body, message] : cases)
    EXPECT_EQ(errorBodyMessage(body), message) << body;
}

TEST(Classification, ReadProviderResponse) {
  // A record with one required text member, finished by checking it.
  const auto read = [](const JsonCursor &c) -> JsonResult<std::string> {
    auto key = requiredKey(c, "content");
    if (!key)
      return std::unexpected(key.error());
    return readText(*key);
  };
  // Counts the calls to finish, which is reached only once status, parsing, error member and shape
  // have all passed.
  int finished = 0;
  const auto finish = [&](std::string content) {
    ++finished;
    return checkCompletion(false, std::move(content), std::nullopt, std::nullopt);
  };
  const auto classify = [&](std::int64_t status, std::string body) {
    return readProviderResponse(read, finish, HttpResponse{status, std::move(body)});
  };
  const auto error = [](LlmErrorKind kind, std::string message) -> AskOutcome {
    return std::unexpected(LlmError{kind, std::move(message)});
  };
  const std::string malformed = "Provider returned malformed JSON: ";
  const std::string shape = "Provider response has an unexpected shape: Error in $";

  EXPECT_EQ(classify(200, R"({"content":"x"})"), AskOutcome(Decoded{"x", {}, {}}));
  EXPECT_EQ(classify(299, "{\"content\":\"x\"}\n "), AskOutcome(Decoded{"x", {}, {}}));
  // Only 200 to 299 counts as success, with 199 and 300 testing the edges. Outside that range even
  // a well-formed completion is treated as an error body.
  for (const std::int64_t status : {199, 300, 301, 304, 404, 500})
    EXPECT_EQ(classify(status, R"({"content":"x"})"),
              error(HttpStatus{status}, R"({"content":"x"})"));
  EXPECT_EQ(classify(500, R"({"error":{"message":"m"}})"), error(HttpStatus{500}, "m"));
  // The same error body gives a different kind under a 200: with no failing status to report, it
  // becomes ApiError.
  EXPECT_EQ(classify(200, R"({"error":{"message":"m"}})"), error(ApiError{}, "m"));
  // An error member outranks usable content, even when its text is empty.
  EXPECT_EQ(classify(200, R"({"error":"","content":"x"})"), error(ApiError{}, ""));
  EXPECT_EQ(classify(200, ""),
            error(Malformed{}, malformed + "Unexpected end-of-input, expecting JSON value"));
  EXPECT_EQ(classify(200, " \n"),
            error(Malformed{}, malformed + "Unexpected end-of-input, expecting JSON value"));
  EXPECT_EQ(classify(200, "{} {}"), error(Malformed{}, malformed + "Trailing garbage"));
  EXPECT_TRUE(classify(200, "Internal error").error().errorMessage.starts_with(malformed));
  // A null error is no error message, so the body goes on to the reader, which then fails on the
  // missing content member.
  EXPECT_TRUE(classify(200, R"({"error":null})").error().errorMessage.starts_with(shape));
  EXPECT_TRUE(classify(200, "[1]").error().errorMessage.starts_with(shape));
  EXPECT_EQ(classify(200, R"({"content":""})"),
            error(Malformed{}, "Provider returned empty content."));
  // The three are the completions under 200 and 299 and the one with empty content, which is
  // refused by finish itself.
  EXPECT_EQ(finished, 3);

  // A failure deep inside the value is located from the root.
  const auto deep = [](const JsonCursor &c) -> JsonResult<std::string> {
    auto choices = requiredKey(c, "choices");
    if (!choices)
      return std::unexpected(choices.error());
    auto list = readArray(*choices);
    if (!list)
      return std::unexpected(list.error());
    // Going down through at() adds the index to the cursor's path; reading the element directly
    // would lose that step from the error text. The element is taken without a length check, which
    // holds because the body below has one choice.
    auto message = requiredKey(choices->at(0, (**list)[0]), "a b");
    if (!message)
      return std::unexpected(message.error());
    return readText(*message);
  };
  const auto outcome =
      readProviderResponse(deep, finish, HttpResponse{200, R"({"choices":[{"a b":1}]})"});
  // A key that is not a plain name, here one with a space, is written in brackets and quotes,
  // while choices takes a dot.
  EXPECT_TRUE(outcome.error().errorMessage.starts_with(shape + ".choices[0]['a b']: "))
      << outcome.error().errorMessage;
}

} // namespace
} // namespace llm
