#include "Llm/LoopHttp.hpp"

#include "LoopHttpSupport.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define MV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_ASAN 1
#endif
#endif
#ifdef MV_ASAN
// The sanitizer's own count of the heap in use (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace llm {
namespace {
using namespace looptest;

void givesWhatTheBlockingCallGives(Way way) {
  TestServer other([](const Received &r) { return respond(200, "elsewhere " + r.target); });
  TestServer server([&](const Received &r) {
    if (r.target == "/missing")
      return respond(404, R"({"error":"no"})");
    if (r.target == "/same")
      return redirect(302, "/end");
    if (r.target == "/away")
      return redirect(307, other.url("/there"));
    if (r.target == "/brace")
      return redirect(302, "/a{b}");
    if (r.target.starts_with("/chain/")) {
      const int n = std::stoi(r.target.substr(7));
      return n == 0 ? respond(200, "done") : redirect(301, "/chain/" + std::to_string(n - 1));
    }
    if (r.target == "/big")
      return respond(200, std::string(2000, 'b'));
    if (r.target == "/large")
      return respond(200, std::to_string(r.body.size()));
    if (r.target == "/hang")
      return Answer{.hang = true};
    return respond(200, r.method + " " + r.target + " " + r.body);
  });
  const RefusingPort closed;
  const HttpHeaders headers{{"X-One", Plain{"1"}},
                            {"Authorization", Concealed{"Bearer ", Secret("sk-abc")}},
                            {"X-Two", Plain{"2"}}};
  std::tuple<const char *, Limits, HttpRequest> cases[] = {
      {"body", quick, get(server.url("/ok"))},
      {"by name", quick, get("http://localhost:" + std::to_string(server.port()) + "/name")},
      {"404", quick, get(server.url("/missing"))},
      {"headers", quick, get(server.url("/headers"), headers)},
      {"post", quick, HttpRequest{server.url("/post"), headers, R"({"a":1})"}},
      // More than the socket takes at once: the rest goes as it takes it.
      {"large post", quick, HttpRequest{server.url("/large"), {}, std::string(16 << 20, 'p')}},
      {"redirect", quick, get(server.url("/same"), headers)},
      {"other origin", quick, HttpRequest{server.url("/away"), headers, "true"}},
      {"redirect kept", strictHttpLimits(5, 100), get(server.url("/same"))},
      {"refused redirect", quick, get(server.url("/brace"))},
      {"too many redirects", quick, get(server.url("/chain/11"))},
      {"too large", strictHttpLimits(5, 1000), get(server.url("/big"))},
      {"timeout", Limits{1, std::nullopt, std::nullopt}, get(server.url("/hang"))},
      {"no time", Limits{0, std::nullopt, std::nullopt}, get(server.url("/ok"))},
      {"invalid url", quick, get(server.url("/a b"))},
      {"bad header", quick, get(server.url("/"), {{"Bad Name", Plain{"v"}}})},
      {"refused", quick, get(closed.url("/"))},
  };

  for (auto &c : cases)
    std::get<2>(c) = by(way, std::get<2>(c));
  std::vector<Outcome> blocking;
  for (const auto &[name, limits, request] : cases)
    blocking.push_back(withoutTimes(performRequest(limits, request)));
  const auto firstPass = server.received();
  const auto firstElsewhere = other.received();

  // All at once through the loop.
  Loop loop;
  LoopHttpClient forwards(loop.context.get_executor());
  std::vector<std::future<Outcome>> outcomes;
  for (const auto &[name, limits, request] : cases)
    outcomes.push_back(begin(forwards, limits, request));
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(withoutTimes(await(outcomes[i])), blocking[i]) << std::get<0>(cases[i]);

  // The same requests went out, byte for byte as the server reads them.
  const auto wire = [](const std::vector<Received> &seen, std::size_t from) {
    std::vector<std::tuple<std::string, std::string, std::string,
                           std::vector<std::pair<std::string, std::string>>>>
        out;
    for (std::size_t i = from; i < seen.size(); ++i)
      out.emplace_back(seen[i].target, seen[i].method, seen[i].body, seen[i].headers);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(wire(server.received(), firstPass.size()), wire(firstPass, 0));
  EXPECT_EQ(wire(other.received(), firstElsewhere.size()), wire(firstElsewhere, 0));
  EXPECT_EQ(blocking[0], (HttpResponse{200, "GET /ok "}));
  SCOPED_TRACE(nameOf(way));

  // One at a time, forwards and backwards: each request goes on the handle that the one before
  // it used, and nothing of that one's (method, body, headers, limits) stays with it. Backwards
  // on a loop of one thread, whose client needs no strand.
  Loop single(1);
  LoopHttpClient one(single.context.get_executor(), LoopHttpClient::Threads::One);
  for (const bool backwards : {false, true}) {
    LoopHttpClient &client = backwards ? one : forwards;
    const std::size_t seenBefore = server.received().size();
    const std::size_t elsewhereBefore = other.received().size();
    for (std::size_t n = 0; n < std::size(cases); ++n) {
      const std::size_t i = backwards ? std::size(cases) - 1 - n : n;
      const auto &[name, limits, request] = cases[i];
      auto outcome = begin(client, limits, request);
      EXPECT_EQ(withoutTimes(await(outcome)), blocking[i]) << name << (backwards ? " (back)" : "");
    }
    EXPECT_EQ(wire(server.received(), seenBefore), wire(firstPass, 0)) << backwards;
    EXPECT_EQ(wire(other.received(), elsewhereBefore), wire(firstElsewhere, 0)) << backwards;
  }
}

// Answers of every shape that a server may give, each on a connection that it closes after:
// the loop's client reads them as the blocking call does, down to the failures' sentences.
TEST(LoopHttpClient, ReadsEveryShapeOfAnswerAsTheBlockingCallDoes) {
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51"
                            "\x48\xaf\xca\x2c\x00\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
                            31);
  const std::string deflated("\x78\x9c\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\x49\x4d\xcb\x49\x2c\x49\x05"
                             "\x00\x26\xad\x05\x36",
                             22);
  const auto coded = [](const std::string &coding, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  // A head of `total` bytes, line breaks and the empty line included, in lines under 100 KiB.
  const auto headOf = [](std::size_t total) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    const std::string end = "Connection: close\r\nContent-Length: 2\r\n\r\n";
    while (head.size() + end.size() < total) {
      const std::size_t line = std::min<std::size_t>(100000, total - head.size() - end.size());
      head += "X: " + std::string(line - 5, 'a') + "\r\n";
    }
    return head + end + "ok";
  };
  const auto lineOf = [](std::size_t bytes) {
    return "HTTP/1.1 200 OK\r\nX-Long: " + std::string(bytes - 10, 'x') +
           "\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  };
  std::string interim;
  for (int i = 0; i < 12500; ++i)
    interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::map<std::string, std::string> raw{
      {"/length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"/chunked", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"/chunk-cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"/bad-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"},
      {"/to-the-end", "HTTP/1.1 200 OK\r\n\r\nuntil the end"},
      {"/nothing", ""},
      {"/cut-header", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"/nonsense", "nonsense\r\n\r\n"},
      {"/bad-status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"/early-hints", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\n"
                       "Connection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/http-1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"/no-content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"/odd-status", "HTTP/1.1 999 X\r\nConnection: close\r\nContent-Length: 1\r\n\r\n9"},
      {"/moved", "HTTP/1.1 301 Moved\r\nLocation:  /length \r\nConnection: "
                 "close\r\nContent-Length: 0\r\n\r\n"},
      {"/moved-nowhere", "HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // Whole once its last chunk has come: followed, or the answer when no redirect is.
      {"/moved-chunked", "HTTP/1.1 302 Found\r\nLocation: /length\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n5\r\nhello\r\n0\r\n"},
      {"/see-other", "HTTP/1.1 303 See Other\r\nLocation: ../length?q=1#f\r\nConnection: "
                     "close\r\nContent-Length: 0\r\n\r\n"},
      {"/gzip", coded("gzip", gzipped)},
      {"/deflate", coded("deflate", deflated)},
      {"/bad-gzip", coded("gzip", "not gzip at all")},
      {"/identity", coded("identity", "plain")},
      {"/unknown-coding", coded("compress", "xyz")},
      // What curl alone took, or read otherwise, and both now read alike, as strictly as HTTP/1.1
      // asks.
      {"/two-spaces", "HTTP/1.1  200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/http-2", "HTTP/2 200\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/lower-case", "http/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/status-099", "HTTP/1.1 099 X\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"/chunked-parameter", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: "
                             "chunked;q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {"/gzip-then-more", coded("gzip", gzipped + "more")},
      // The head's bounds, line breaks counted: a line under 100 KiB, 300 KiB in all.
      {"/long-line", lineOf(100 * 1024 - 1)},
      {"/too-long-line", lineOf(100 * 1024)},
      {"/too-long-status-line", "HTTP/1.1 200 " + std::string(100 * 1024, 'x') + "\r\n\r\n"},
      {"/full-head", headOf(300 * 1024)},
      {"/too-full-head", headOf(300 * 1024 + 1)},
      {"/interim-heads", interim + headOf(100)},
  };
  TestServer server([&](const Received &r) {
    const auto found = raw.find(r.target);
    if (found != raw.end())
      return Answer{.raw = found->second};
    if (r.target.starts_with("/length?"))
      return respond(200, "query " + r.target);
    return respond(404, "");
  });
  std::vector<std::pair<std::string, Limits>> cases;
  for (const auto &[path, bytes] : raw)
    cases.emplace_back(path, quick);
  cases.emplace_back("/gzip", strictHttpLimits(5, 5)); // counted decoded
  cases.emplace_back("/chunked", strictHttpLimits(5, 4));
  cases.emplace_back("/to-the-end", strictHttpLimits(5, 100));
  cases.emplace_back("/moved", strictHttpLimits(5, 100)); // not followed
  cases.emplace_back("/moved-chunked", strictHttpLimits(5, 100));
  // The server closes each connection after its answer; the answers that a client could keep
  // say so, or curl would at times try its next request on one that is closing.
  const auto urlOf = [&](const std::string &path) { return server.url(path); };
  std::vector<Outcome> blocking;
  for (const auto &[path, limits] : cases)
    blocking.push_back(withoutTimes(performRequest(limits, get(urlOf(path)))));
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto outcome = begin(client, cases[i].second, get(urlOf(cases[i].first)));
    const Outcome got = withoutTimes(await(outcome));
    EXPECT_EQ(got, blocking[i]) << cases[i].first << ": " << describe(got) << " where curl gives "
                                << describe(blocking[i]);
  }
  // A few of them, as they read.
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/gzip"))],
            (HttpResponse{200, "hello, gzip"}));
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/short"))].error().errorMessage,
            "transfer closed with 7 bytes remaining to read");
  EXPECT_EQ(describe(blocking[std::distance(raw.begin(), raw.find("/cut-header"))]),
            "failure [" + std::string(cutAnswerText) + "]");
  const std::pair<const char *, std::string_view> strict[] = {
      {"/two-spaces", "Unsupported response code in HTTP response"},
      {"/http-2", "Unsupported HTTP version in response"},
      {"/lower-case", "Received HTTP/0.9 when not allowed"},
      {"/status-099", "Unsupported response code in HTTP response"},
      {"/chunked-parameter", "Unrecognized content encoding type. libcurl understands deflate, "
                             "gzip, br, zstd content encodings."},
      {"/gzip-then-more", bytesAfterCodedBodyText},
      {"/too-long-line", tooLargeHeadersText},
      {"/too-long-status-line", tooLargeStatusLineText},
      {"/too-full-head", tooLargeHeadersText},
      {"/interim-heads", tooLargeHeadersText},
  };
  for (const auto &[path, sentence] : strict)
    EXPECT_EQ(describe(blocking[std::distance(raw.begin(), raw.find(path))]),
              "failure [" + std::string(sentence) + "]")
        << path;
  EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find("/moved-chunked"))],
            (HttpResponse{200, "ok"}));
  EXPECT_EQ(blocking.back(), (HttpResponse{302, "hello"}));
  for (const char *path : {"/long-line", "/full-head"})
    EXPECT_EQ(blocking[std::distance(raw.begin(), raw.find(path))], (HttpResponse{200, "ok"}))
        << path;
}

// A server that sends more than its answer: what follows is not taken for the answer to the next
// request on that connection.
TEST(LoopHttpClient, BytesBeyondAnAnswerAreNotTakenForTheNext) {
  TestServer server(
      [](const Received &r) {
        if (r.target == "/first")
          return Answer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                               "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong"};
        return Answer{.body = "right"};
      },
      {}, testing::ServerConnections::Keep);
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Way way : ways) {
    auto first = begin(client, quick, by(way, get(server.url("/first"))));
    EXPECT_EQ(await(first), (HttpResponse{200, "ok"})) << nameOf(way);
    auto second = begin(client, quick, by(way, get(server.url("/second"))));
    EXPECT_EQ(await(second), (HttpResponse{200, "right"})) << nameOf(way);
  }
}

// A large body of no known length is handed on as it was held, on either way, and joined by
// its reader on a thread of its own: it comes out whole and in order. A redirect's own large
// body is let go of, not carried into the next hop's.
TEST(LoopHttpClient, ALargeBodyOfNoKnownLengthIsHandedOnToBeJoinedElsewhere) {
  const std::string body = llm::testing::largeBody();
  const std::string chunks = llm::testing::inMebibyteChunks(body);
  TestServer server([&](const Received &r) {
    if (r.target == "/chunked")
      return Answer{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           chunks};
    if (r.target == "/moved")
      return Answer{.raw = "HTTP/1.1 302 Found\r\nLocation: /to-the-end\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n" +
                           chunks};
    return Answer{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
  });
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Way way : ways)
    for (const char *path : {"/chunked", "/to-the-end", "/moved"}) {
      SCOPED_TRACE(std::string(nameOf(way)) + " " + path);
      auto promise = std::make_shared<std::promise<std::expected<HeldResponse, LlmError>>>();
      auto future = promise->get_future();
      client.startHeld(quick, by(way, get(server.url(path))), {},
                       [promise](auto held) { promise->set_value(std::move(held)); });
      ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto held = future.get();
      ASSERT_TRUE(held) << held.error().errorMessage;
      EXPECT_EQ(held->body.size(), body.size());
      const Outcome joined = joinAnswer(std::move(held));
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->resStatus, 200);
      EXPECT_TRUE(joined->resBody == body);
    }
}

TEST(LoopHttpClient, GivesWhatTheBlockingCallGives) {
  for (const Way way : ways)
    givesWhatTheBlockingCallGives(way);
}

TEST(LoopHttpClient, ManyRequestsAtOnceReuseTheirConnections) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  constexpr int total = 200, inFlight = 64;
  Loop loop;
  auto client = std::make_unique<LoopHttpClient>(loop.context.get_executor());
  const int good = manyInFlight(*client, total, inFlight,
                                [&](int i) { return server.url("/" + std::to_string(i)); });
  EXPECT_EQ(good, total);
  EXPECT_LE(server.accepted(), inFlight);
  const auto [kept, inherited] = connectionsTo(server.port());
  EXPECT_GT(kept, 0);
  EXPECT_EQ(inherited, 0);

  client->close();
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
  client.reset();
}

void aStopEndsATransferAtOnce(Way way) {
  TestServer server([](const Received &r) {
    return r.target == "/hang" ? Answer{.hang = true} : respond(200, "ok");
  });
  Loop loop;
  LoopHttpClient client(loop.context.get_executor());
  const Limits patient{30, std::nullopt, std::nullopt};

  std::stop_source stop;
  auto hanging = begin(client, patient, by(way, get(server.url("/hang"))), stop.get_token());
  waitForRequests(server, 1);
  stop.request_stop();
  EXPECT_EQ(await(hanging), (Outcome(std::unexpect, Transport{}, std::string(stoppedText))));

  // Asked before: nothing is sent.
  auto early = begin(client, patient, by(way, get(server.url("/hang"))), stop.get_token());
  EXPECT_EQ(await(early).error().errorMessage, stoppedText);
  EXPECT_EQ(server.received().size(), 1u);

  // A stop that races the answer ends the request once, one way or the other, and never
  // another request that took the transfer's place.
  for (int i = 0; i < 50; ++i) {
    std::stop_source racing;
    auto raced = begin(client, patient, by(way, get(server.url("/ok"))), racing.get_token());
    auto after = begin(client, patient, by(way, get(server.url("/ok"))));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 40));
    racing.request_stop();
    const Outcome got = await(raced);
    EXPECT_TRUE(got == (HttpResponse{200, "ok"}) || got.error().errorMessage == stoppedText);
    EXPECT_EQ(await(after), (HttpResponse{200, "ok"}));
  }
  // Every connection ended, the stopped ones too: none is held open behind curl's back.
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
}

// Started on the client's own thread, a transfer begins there and then, and what finishes at
// once (a request that cannot be made) is still delivered after start() has returned; a
// `done` may start the next transfer, on either kind of client.
TEST(LoopHttpClient, StartedOnItsOwnThreadATransferBeginsAtOnceAndIsDeliveredAfter) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  Loop loop(1);
  LoopHttpClient one(loop.context.get_executor(), LoopHttpClient::Threads::One);
  LoopHttpClient many(loop.context.get_executor());
  struct Started {
    std::future<Outcome> ok, bad, chained;
  };
  for (LoopHttpClient *client : {&one, &many}) {
    auto started = std::make_shared<std::promise<Started>>();
    auto first = std::make_shared<std::promise<Outcome>>();
    // A `done` of the client runs on its own thread: what it starts begins there too.
    client->start(quick, get(server.url("/first")), {},
                  [client, started, first, &server](Outcome o) {
                    first->set_value(std::move(o));
                    Started s;
                    s.ok = begin(*client, quick, get(server.url("/ok")));
                    s.bad = begin(*client, quick, get(server.url("/a b")));
                    s.chained = begin(*client, quick, get(server.url("/chained")));
                    started->set_value(std::move(s));
                  });
    auto firstOutcome = first->get_future();
    EXPECT_EQ(await(firstOutcome), (HttpResponse{200, "/first"}));
    Started s = started->get_future().get();
    EXPECT_EQ(await(s.ok), (HttpResponse{200, "/ok"}));
    EXPECT_FALSE(await(s.bad).has_value());
    EXPECT_EQ(await(s.chained), (HttpResponse{200, "/chained"}));
  }
  // Posted to the loop of a client of one thread: the same.
  auto started = std::make_shared<std::promise<Started>>();
  asio::post(loop.context, [&one, &server, started] {
    Started s;
    s.ok = begin(one, quick, get(server.url("/posted")));
    s.bad = begin(one, quick, get(server.url("/a b")));
    started->set_value(std::move(s));
  });
  Started s = started->get_future().get();
  EXPECT_EQ(await(s.ok), (HttpResponse{200, "/posted"}));
  EXPECT_FALSE(await(s.bad).has_value());
}

TEST(LoopHttpClient, AStopEndsATransferAtOnce) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    aStopEndsATransferAtOnce(way);
  }
}

TEST(LoopHttpClient, CloseEndsEveryRequestInFlight) {
  TestServer server([](const Received &) { return Answer{.hang = true}; });
  Loop loop;
  const Limits patient{30, std::nullopt, std::nullopt};
  const Outcome stopped(std::unexpect, Transport{}, std::string(stoppedText));
  {
    LoopHttpClient client(loop.context.get_executor());
    std::vector<std::future<Outcome>> outcomes;
    for (int i = 0; i < 5; ++i)
      outcomes.push_back(begin(client, patient, get(server.url("/" + std::to_string(i)))));
    waitForRequests(server, 5);
    EXPECT_EQ(connectionsTo(server.port()).first, 5);
    client.close();
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
    for (auto &o : outcomes)
      EXPECT_EQ(await(o), stopped);
    // Closed, it refuses the next request the same way, and a second close changes nothing.
    auto late = begin(client, quick, get(server.url("/late")));
    client.close();
    EXPECT_EQ(await(late), stopped);
  }
  // Going away closes too.
  std::future<Outcome> orphan;
  {
    LoopHttpClient client(loop.context.get_executor());
    orphan = begin(client, patient, get(server.url("/orphan")));
    waitForRequests(server, 6);
  }
  EXPECT_EQ(await(orphan), stopped);
  EXPECT_EQ(connectionsTo(server.port()).first, 0);
  EXPECT_EQ(server.received().size(), 6u);
}

// The loop's watch of a kept connection outlives each request on it: the same descriptors serve
// every request, none is made or closed for one.
TEST(LoopHttpClient, AKeptConnectionKeepsItsWatch) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                      testing::ServerConnections::Keep);
    Loop loop;
    LoopHttpClient client(loop.context.get_executor());
    auto first = begin(client, quick, by(way, get(server.url("/0"))));
    ASSERT_EQ(await(first), (HttpResponse{200, "/0"}));
    const std::set<int> watched = descriptorsTo(server.port());
    // The client's own socket; or curl's and the loop's own descriptor for it.
    EXPECT_EQ(watched.size(), way == Way::Own ? 1u : 2u);
    for (int i = 1; i <= 20; ++i) {
      const std::string path = "/" + std::to_string(i);
      auto next = begin(client, quick, by(way, get(server.url(path))));
      ASSERT_EQ(await(next), (HttpResponse{200, path}));
      EXPECT_EQ(descriptorsTo(server.port()), watched) << path;
    }
    EXPECT_EQ(server.accepted(), 1);
    client.close();
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
  }
}

// Connections that end under the kept watches, closed by the client after "Connection: close"
// or by the server without a word (found dead when they come to be reused), leave no
// descriptor behind.
void connectionsThatEndLeaveNoDescriptorBehind(Way way) {
  const auto answer = [](const std::string &body, bool closing) {
    return Answer{.raw = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(body.size()) +
                         (closing ? "\r\nConnection: close" : "") + "\r\n\r\n" + body};
  };
  // Keeps its connections, but ends every fifth with "Connection: close".
  TestServer keeping(
      [&](const Received &r) { return answer(r.target, std::stoi(r.target.substr(1)) % 5 == 0); },
      {}, testing::ServerConnections::Keep);
  // Closes each connection after its answer, which does not say so.
  TestServer dropping([&](const Received &r) { return answer(r.target, false); });

  Loop loop;
  // The loop's reactor opens its own descriptors at its first use.
  {
    LoopHttpClient first(loop.context.get_executor());
    auto warm = begin(first, quick, by(way, get(keeping.url("/1"))));
    ASSERT_TRUE(await(warm));
  }
  const std::size_t before = openDescriptors();
  auto client = std::make_unique<LoopHttpClient>(loop.context.get_executor());
  constexpr int total = 1000, inFlight = 8;
  const int good = manyInFlight(
      *client, total, inFlight,
      [&](int i) { return (i % 3 == 0 ? dropping : keeping).url("/" + std::to_string(i)); }, way);
  EXPECT_EQ(good, total);
  // Two descriptors (curl's and the loop's) at most for each connection that curl may keep.
  EXPECT_LE(descriptorsTo(keeping.port()).size() + descriptorsTo(dropping.port()).size(),
            2u * 2 * inFlight);
  client->close();
  EXPECT_EQ(connectionsTo(keeping.port()).first + connectionsTo(dropping.port()).first, 0);
  // The servers' ends close when they see the client's go (the warm-up's may go only now).
  for (int i = 0; i < 200 && openDescriptors() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(openDescriptors(), before);
  client.reset();
}

TEST(LoopHttpClient, ConnectionsThatEndLeaveNoDescriptorBehind) {
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    connectionsThatEndLeaveNoDescriptorBehind(way);
  }
}

// A burst's connections close at the end of their idle life on an idle client, with no later
// request to find them old, curl's as well as the client's own; the client still serves after.
TEST(LoopHttpClient, IdleConnectionsCloseAtTheEndOfTheirIdleLife) {
  TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                    testing::ServerConnections::Keep);
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop;
    LoopHttpClient client(loop.context.get_executor());
    client.setIdleLife(std::chrono::milliseconds(300));
    EXPECT_EQ(manyInFlight(
                  client, 120, 40, [&](int i) { return server.url("/" + std::to_string(i)); }, way),
              120);
    EXPECT_GT(connectionsTo(server.port()).first, 1);
    for (int i = 0; i < 500 && connectionsTo(server.port()).first > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connectionsTo(server.port()).first, 0);
    auto after = begin(client, quick, by(way, get(server.url("/after"))));
    EXPECT_EQ(await(after), (HttpResponse{200, "/after"}));
  }
}

// What all the clients of the process keep together stays within a quarter of the descriptor
// limit, half of it for their own connections, however many each would keep.
TEST(LoopHttpClient, TheClientsOfTheProcessKeepABoundedNumberOfConnections) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512)
    GTEST_SKIP() << "the hard descriptor limit is below 512";
  rlimit low = was;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TestServer server([](const Received &r) { return Answer{.body = r.target}; }, {},
                      testing::ServerConnections::Keep);
    Loop loop;
    LoopHttpClient a(loop.context.get_executor()), b(loop.context.get_executor());
    EXPECT_EQ(KeptConnections::mostInProcess(), 64u);
    const auto urlOf = [&](int i) { return server.url("/" + std::to_string(i)); };
    EXPECT_EQ(manyInFlight(a, 96, 48, urlOf), 96);
    const int keptByOne = connectionsTo(server.port()).first;
    EXPECT_GT(keptByOne, 8);
    EXPECT_EQ(manyInFlight(b, 96, 48, urlOf), 96);
    EXPECT_GT(connectionsTo(server.port()).first, keptByOne);
    EXPECT_LE(connectionsTo(server.port()).first, 64);
    EXPECT_LE(KeptConnections::keptInProcess(), 64u);
  }
  EXPECT_EQ(KeptConnections::keptInProcess(), 0u);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
}

// With the descriptor table full, a request to a server that nothing is kept to fails on
// every path with the sentence that says so, not as a server that could not be reached; once
// descriptors are back, the same client is answered.
TEST(LoopHttpClient, ARequestWithNoDescriptorLeftSaysSo) {
  TestServer warm([](const Received &r) { return Answer{.body = r.target}; });
  TestServer server([](const Received &r) { return Answer{.body = r.target}; });
  Loop loop;
  LoopHttpClient client(loop.context.get_executor());
  // What each path makes once for itself is made before the table is full.
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl})
    ASSERT_EQ(askOn(path, client, warm.url("/warm")), (HttpResponse{200, "/warm"}))
        << nameOf(path);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, openDescriptors() + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filling;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
    filling.push_back(fd);
  const int error = errno;
  std::vector<std::pair<Path, Outcome>> got;
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl})
    got.emplace_back(path, askOn(path, client, server.url("/full")));
  for (const int fd : filling)
    ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(error, EMFILE);
  const std::string told = "Failed to connect to 127.0.0.1 port " +
                           std::to_string(server.port()) +
                           ": out of descriptors (the gateway has as many files, pipes and "
                           "connections open as its limit allows; ulimit -n)";
  for (const auto &[path, outcome] : got) {
    SCOPED_TRACE(nameOf(path));
    ASSERT_FALSE(outcome) << describe(outcome);
    EXPECT_EQ(outcome.error().errorMessage, told);
    EXPECT_EQ(askOn(path, client, server.url("/back")), (HttpResponse{200, "/back"}));
  }
  EXPECT_EQ(server.received().size(), 3u);
}

// The heap that the process uses now.
std::size_t heapInUse() {
#ifdef MV_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  // Large blocks are mapped on their own and counted in hblkhd whichever thread made them.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A transfer stopped while it read an endless stream gives back what it read when it returns
// to the pool: the memory stays with no page that left.
TEST(LoopHttpClient, AStoppedTransferGivesItsMemoryBack) {
  std::atomic<std::size_t> streamed = 0;
  RawServer server([&](int conn) {
    std::string data;
    while (auto target = server.request(conn, data)) {
      if (*target != "/endless") {
        if (!RawServer::send(conn, okAnswer(*target)))
          return;
        continue;
      }
      if (!RawServer::send(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"))
        return;
      const std::string piece(64 << 10, 'x');
      while (!server.stopping() && RawServer::send(conn, piece))
        streamed += piece.size();
      return;
    }
  });
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    auto warm = begin(client, quick, by(way, get(server.url("/warm"))));
    ASSERT_EQ(await(warm), (HttpResponse{200, "/warm"}));
    const std::size_t before = heapInUse();
    streamed = 0;
    std::stop_source stop;
    auto endless = begin(client, Limits{30, std::nullopt, std::nullopt},
                         by(way, get(server.url("/endless"))), stop.get_token());
    for (int i = 0; i < 2000 && streamed < (48u << 20); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(streamed, 48u << 20);
    stop.request_stop();
    EXPECT_EQ(await(endless).error().errorMessage, stoppedText);
    const std::size_t after = heapInUse();
    EXPECT_LT(after, before + (8u << 20)) << (after - before) << " bytes more";
    auto next = begin(client, quick, by(way, get(server.url("/next"))));
    EXPECT_EQ(await(next), (HttpResponse{200, "/next"}));
  }
}

// A transfer that was answered keeps nothing of its request's body once it is back in the pool:
// a large question's copy does not stay with the loop's client until its next request.
TEST(LoopHttpClient, AnAnsweredTransferKeepsNoCopyOfItsRequest) {
  RawServer server([&](int conn) {
    std::string head;
    char buf[65536];
    for (;;) {
      const std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = head.find("Content-Length: ");
        std::size_t left = at < end ? std::stoul(head.substr(at + 16)) : 0;
        left -= std::min(left, head.size() - end - 4);
        for (ssize_t n = 1; left > 0 && n > 0; left -= static_cast<std::size_t>(n))
          if (!server.readable(conn) || (n = ::recv(conn, buf, std::min(left, sizeof buf), 0)) <= 0)
            return;
        RawServer::send(conn, okAnswer("read"));
        head.clear();
        continue;
      }
      if (!server.readable(conn))
        return;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0)
        return;
      head.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (const Way way : ways) {
    SCOPED_TRACE(nameOf(way));
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    const HttpRequest large =
        by(way, HttpRequest{server.url("/large"), {}, std::string(32 << 20, 'q')});
    auto warm = begin(client, quick, by(way, get(server.url("/warm"))));
    ASSERT_EQ(await(warm), (HttpResponse{200, "read"}));
    const std::size_t before = heapInUse();
    auto asked = begin(client, quick, large);
    ASSERT_EQ(await(asked), (HttpResponse{200, "read"}));
    const std::size_t after = heapInUse();
    EXPECT_LT(after, before + (8u << 20)) << (after - before) << " bytes more";
  }
}

// A large request is being written, in parts as the server reads it, when its stop or the
// client's close comes: at whichever turn of the loop the end comes, the write does not touch
// the connection that the end let go of, and the request ends as stopped (or answered, when its
// write was done before the end). The loop is run here one handler at a time, the end asked
// after one more handler each time, so that it comes in every order with the write's parts.
TEST(LoopHttpClient, AnEndWhileARequestIsWrittenLeavesNothingOfTheWriteBehind) {
  RawServer server([&](int conn) {
    std::string data;
    while (auto target = server.request(conn, data))
      if (!RawServer::send(conn, okAnswer(*target)))
        return;
  });
  const Limits patient{30, std::nullopt, std::nullopt};
  const std::string body(8 << 20, 'q');
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close" : "stop");
    asio::io_context context(1);
    const auto work = asio::make_work_guard(context);
    std::optional<LoopHttpClient> client;
    // The loop run until the outcome is there (a minute at most, for a client that hangs).
    const auto until = [&](std::future<Outcome> &outcome) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < end)
        if (context.poll() == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    int stopped = 0;
    for (int turns = 0; turns < 120; ++turns) {
      if (!client || closing)
        client.emplace(context.get_executor(), LoopHttpClient::Threads::One);
      std::stop_source stop;
      auto written =
          begin(*client, patient, HttpRequest{server.url("/large"), {}, body}, stop.get_token());
      for (int i = 0; i < turns; ++i)
        context.poll_one();
      if (closing)
        asio::post(context, [&client] { client->close(); });
      else
        stop.request_stop();
      until(written);
      const Outcome got = await(written);
      EXPECT_TRUE(got == (HttpResponse{200, "/large"}) || got.error().errorMessage == stoppedText)
          << "after " << turns << " turns: " << describe(got);
      stopped += !got;
    }
    EXPECT_GT(stopped, 0);
    // The client that stopped its transfers answers the next request as usual.
    if (!closing) {
      auto next = begin(*client, quick, get(server.url("/next")));
      until(next);
      EXPECT_EQ(await(next), (HttpResponse{200, "/next"}));
    }
  }
}

} // namespace
} // namespace llm
