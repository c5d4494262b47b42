// Model servers that misbehave, answer early or are run by another user: the loop's client and
// the blocking call give each question its answer or a clear sentence, and the next questions
// theirs.

#include "Llm/LoopHttp.hpp"

#include "LoopHttpSupport.hpp"

namespace llm {
namespace {

using namespace looptest;

// Model servers that misbehave in two parts a moment apart: bytes on a kept connection after
// its answer (a second answer nobody asked for, the rest of a body that its length cut short, a
// time-out's answer, an end), or a reply that the reader refuses or must read with care. Each
// first question gets its answer or a clear sentence, the same on every path (the blocking call,
// the loop's own client and its curl path, each as the first hop or after a redirect), and the
// next questions to that server are sent and get their own answers, never what the connection
// held.
TEST(LoopHttpClient, AMisbehavingServerLeavesTheNextRequestsTheirOwnAnswers) {
  const std::string text = "the answer, coded";
  const std::string raw = testing::compressed(text, -15);
  // A gzip member of about 480 bytes, and its first half.
  std::string noise, gzip;
  for (std::uint32_t x = 1; gzip.size() < 480; gzip = testing::compressed(noise, 31))
    for (int i = 0; i < 8; ++i)
      noise += static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
  const std::string half = gzip.substr(0, gzip.size() / 2);
  const std::string deflated = testing::compressed(noise, 15);
  const auto refused = [](std::string_view sentence) -> Outcome {
    return std::unexpected(LlmError{Transport{}, std::string(sentence)});
  };
  const auto chunked = [](std::string_view head, std::string_view body) {
    std::ostringstream out;
    out << "HTTP/1.1 200 OK\r\n"
        << head << "Transfer-Encoding: chunked\r\n\r\n"
        << std::hex << body.size() << "\r\n"
        << body << "\r\n0\r\n\r\n";
    return out.str();
  };
  const auto trailer = [](std::size_t bytes) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: " +
           std::string(bytes - 7, 't') + "\r\n\r\n";
  };
  const auto withLength = [](std::string_view head, std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + std::string(head) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  const std::string badChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
  struct Case {
    const char *name;
    std::string answer, later;
    bool closes;
    Outcome first;
    bool unkept = false; // the connection carries no other request: one that came is misread
    std::optional<std::int64_t> bodyLimit{};
  };
  const Case cases[] = {
      {"an unasked second answer", okAnswer("first"), okAnswer("stale"), false,
       HttpResponse{200, "first"}},
      {"a short Content-Length, then the rest", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfir",
       "st and the rest of it", false, HttpResponse{200, "fir"}},
      {"an idle 408 and a close", okAnswer("first"),
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true,
       HttpResponse{200, "first"}},
      {"a close without a word", okAnswer("first"), "", true, HttpResponse{200, "first"}},
      {"a trailer that does not end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: ",
       std::string(400 * 1024, 't'), false, refused(tooLargeHeadersText)},
      {"raw deflate whose first part is one byte",
       "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
           std::to_string(raw.size()) + "\r\n\r\n" + raw.substr(0, 1),
       raw.substr(1), false, HttpResponse{200, text}},
      // A coded body cut short, however it is framed: what came of it is not the answer.
      {"half a gzip member in a length", withLength("Content-Encoding: gzip\r\n", half), "", false,
       refused(cutCodedBodyText), true},
      {"half a gzip member in chunks", chunked("Content-Encoding: gzip\r\n", half), "", false,
       refused(cutCodedBodyText), true},
      {"half a gzip member, then the end",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + half, "", true,
       refused(cutCodedBodyText)},
      {"a gzip member without its size",
       withLength("Content-Encoding: gzip\r\n", gzip.substr(0, gzip.size() - 4)), "", false,
       refused(cutCodedBodyText), true},
      {"half a deflate stream in a length",
       withLength("Content-Encoding: deflate\r\n", deflated.substr(0, deflated.size() / 2)), "",
       false, refused(cutCodedBodyText), true},
      {"a whole gzip member", withLength("Content-Encoding: gzip\r\n", gzip), "", false,
       HttpResponse{200, noise}},
      {"an empty body said to be gzip", withLength("Content-Encoding: gzip\r\n", ""), "", false,
       HttpResponse{200, ""}},
      // Where the clients read alike only as strictly as HTTP/1.1 asks.
      {"a NUL in a header's value", withLength("X-A: a" + std::string(1, '\0') + "b\r\n", "first"),
       "", false, refused(nulInHeaderText), true},
      {"a NUL in the reason phrase",
       "HTTP/1.1 200 O" + std::string(1, '\0') + "K\r\nContent-Length: 5\r\n\r\nfirst", "", false,
       refused(nulInHeaderText), true},
      {"a NUL in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a" +
           std::string(1, '\0') + "\r\n\r\n",
       "", false, refused(nulInHeaderText), true},
      {"a trailer line under 4 KiB", trailer(4095), "", false, HttpResponse{200, "first"}},
      {"a trailer line of 4 KiB", trailer(4096), "", false, refused(tooLargeHeadersText), true},
      {"a chunk line of 1 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1022, 'e') +
           "\r\nfirst\r\n0\r\n\r\n",
       "", false, HttpResponse{200, "first"}},
      {"a chunk extension past 1 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1023, 'e') +
           "\r\nfirst\r\n0\r\n\r\n",
       "", false, refused(badChunk), true},
      {"the end after the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n", "", true,
       HttpResponse{200, "first"}},
      {"the end inside a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: 1", "", true,
       HttpResponse{200, "first"}},
      {"raw deflate, then more bytes", withLength("Content-Encoding: deflate\r\n", raw + "more"),
       "", false, refused(bytesAfterCodedBodyText), true},
      {"gzip, then identity", withLength("Content-Encoding: gzip, identity\r\n", gzip), "", false,
       HttpResponse{200, noise}},
      {"a CR in a Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\r\n\r\nfirst", "", false,
       refused(invalidLengthText), true},
      {"a letter after a chunk's size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nfirst\r\n0\r\n\r\n", "", false,
       refused(badChunk), true},
      {"two sizes on a chunk line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 5\r\nfirst\r\n0\r\n\r\n", "", false,
       refused(badChunk), true},
      {"a CR after a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\r\n0\r\n\r\n", "", false,
       refused("Malformed encoding found in chunked-encoding"), true},
      {"chunked beside a Content-Length", chunked("Content-Length: 5\r\n", "first"), "", false,
       HttpResponse{200, "first"}, true},
      {"a Content-Length that is not UTF-8",
       "HTTP/1.1 200 OK\r\nContent-Length: \xb1"
       "48\r\n\r\n",
       "", false, refused("Invalid Content-Length: value")},
      {"a folded line after the status line", "HTTP/1.1 200 OK\r\n Folded: x\r\n",
       "Content-Length: 2\r\n\r\nno", false,
       refused("A libcurl function was given a bad argument")},
      {"Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nfir", "st", false,
       refused(std::string(differentLengthsText)), true},
      {"HTTP/1.0 kept alive, chunked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nfirst\r\n0\r\n\r\n",
       "", false, HttpResponse{200, "first"}, true},
      // Lengths that curl alone reads as numbers, taking the last of two.
      {"a signed Content-Length after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: +5\r\n\r\nfir", "st", false,
       refused(std::string(invalidLengthText)), true},
      {"a Content-Length with a letter after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4x\r\n\r\nfir", "st", false,
       refused(std::string(invalidLengthText)), true},
      {"a Content-Length with a semicolon", "HTTP/1.1 200 OK\r\nContent-Length: 5;\r\n\r\nfir",
       "st", false, refused(std::string(invalidLengthText)), true},
      {"a list of the same Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nfir",
       "st", false, HttpResponse{200, "first"}},
      {"a list of Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nfir", "st", false,
       refused(std::string(differentLengthsText)), true},
      // An interim answer's fields are not the answer's.
      {"an interim answer with lengths that differ",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", okAnswer("first"),
       false, HttpResponse{200, "first"}},
      {"an interim answer with lengths that differ, then chunked",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", false,
       HttpResponse{200, "first"}},
      // A head cut short, which curl alone gives as the answer or as body bytes missing.
      {"a head cut after a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "X-Other: 1\r\n",
       true, refused(std::string(cutAnswerText))},
      {"a chunked head cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "X-Other: 1\r\n",
       true, refused(std::string(cutAnswerText))},
      {"a head cut with no framing", "HTTP/1.1 200 OK\r\n", "X-Other: 1\r\n", true,
       refused(std::string(cutAnswerText))},
      // A redirect whose body is whole once its last chunk has come is followed, however its
      // connection ends.
      {"a chunked redirect that ends after its last chunk",
       "HTTP/1.1 302 Found\r\nLocation: /moved\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n",
       "", true, HttpResponse{200, "/moved"}},
      // A chunk that no answer could hold is refused as its size line comes, though the server
      // holds the connection open.
      {"a chunk past any length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nfirst", "", false,
       refused(badChunk), true},
      {"a chunk past the body limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\nfirst", "", false,
       refused(tooLargeText(100)), true, 100},
      // So is a size line or a chunk's end at its first byte that cannot continue it, and a
      // body whose length is past the limit at the head.
      {"a byte after a chunk's data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirstX", "", false,
       refused("Malformed encoding found in chunked-encoding"), true},
      {"17 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000",
       "", false, refused(badChunk), true},
      {"letters for a chunk's size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nhello",
       "", false, refused(badChunk), true},
      {"a Content-Length past the body limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\nfirst", "", false, refused(tooLargeText(100)),
       true, 100},
      // A head without a body that frames one: what the server says next on that connection
      // is no answer to the next request.
      {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", false,
       HttpResponse{204, ""}, true},
      {"a 304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "", false,
       HttpResponse{304, ""}, true},
      {"an interim answer with a length",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n" + okAnswer("first"), "", false,
       HttpResponse{200, "first"}, true},
      {"a 101 that nobody asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nhello", "",
       false, refused(unaskedUpgradeText), true},
      {"a NUL in a trailer line that does not end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a" +
           std::string(1, '\0'),
       "", false, refused(nulInHeaderText), true},
      // A CR in a trailer line that no line feed follows makes it no line.
      {"a bare CR in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a\rb\r\n\r\n",
       "", false, refused("Malformed encoding found in chunked-encoding"), true},
      {"a bare CR in a trailer that the end cuts",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\nX-T: a\rb", "",
       true, refused("Malformed encoding found in chunked-encoding")},
  };
  // Each path on a thread of its own, all at once.
  const auto run = [&](bool blocking, Way way, bool hop) {
    Loop loop(1);
    LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
    for (const Case &c : cases) {
      const Limits limits{quick.limitSeconds, quick.limitRedirects, c.bodyLimit};
      const auto ask = [&](const std::string &url) {
        if (blocking)
          return performRequest(limits, get(url));
        auto outcome = begin(client, limits, by(way, get(url)));
        return await(outcome);
      };
      SCOPED_TRACE(std::string(blocking ? "blocking" : nameOf(way)) +
                   (hop ? " after a redirect" : "") + ": " + c.name);
      std::atomic<int> late = 0;
      RawServer server([&](int conn) {
        std::string data;
        bool after = false; // the first answer went on this connection
        while (auto target = server.request(conn, data)) {
          if (*target == "/hop") {
            if (!RawServer::send(conn, "HTTP/1.1 302 Found\r\nLocation: /first\r\n"
                                       "Content-Length: 0\r\n\r\n"))
              return;
            continue;
          }
          if (*target != "/first") {
            if (!RawServer::send(conn, okAnswer(after && c.unkept ? "misread" : *target)))
              return;
            continue;
          }
          after = true;
          RawServer::send(conn, c.answer);
          if (!c.later.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RawServer::send(conn, c.later);
          }
          ++late;
          if (c.closes)
            return;
        }
      });
      const Outcome got = ask(server.url(hop ? "/hop" : "/first"));
      EXPECT_EQ(got, c.first) << describe(got);
      for (int i = 0; i < 200 && late == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(20)); // on the client's side by now
      for (const std::string path : {"/second", "/third"}) {
        const Outcome answered = ask(server.url(path));
        EXPECT_EQ(answered, (HttpResponse{200, path})) << describe(answered);
      }
    }
  };
  std::vector<std::thread> paths;
  paths.emplace_back(run, true, Way::Curl, false);
  paths.emplace_back(run, true, Way::Curl, true);
  for (const Way way : ways)
    for (const bool hop : {false, true})
      paths.emplace_back(run, false, way, hop);
  for (std::thread &path : paths)
    path.join();
}

// A model server on a loopback port that another user runs (one that has not even accepted the
// connection yet) is sent nothing, neither the key nor the question, on every path, reached
// at once or through a redirect from a server of ours; the call says why.
TEST(LoopHttpClient, AServerThatAnotherUserRunsIsSentNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  const bool ipv6 = ::bind(probe, reinterpret_cast<sockaddr *>(&six), sizeof six) == 0;
  ::close(probe);
  struct Case {
    const char *listen, *host;
    std::set<std::string> named; // the address that the sentence names
  };
  std::vector<Case> cases{{"127.0.0.1", "127.0.0.1", {"127.0.0.1"}}};
  if (ipv6) {
    cases.push_back({"::1", "[::1]", {"[::1]"}});
    // Both families: whichever of the name's addresses is tried first.
    cases.push_back({"::", "localhost", {"127.0.0.1", "[::1]"}});
  }
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Case &c : cases)
    for (const Path path : {Path::Blocking, Path::Own, Path::Curl})
      for (const bool hop : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(path)) + (hop ? " after a redirect" : "") + ", " +
                     c.listen + " as " + c.host);
        testing::OtherUsersServer other(c.listen);
        ASSERT_NE(other.port(), 0);
        const std::string target = other.url("/v1/chat/completions", c.host);
        RawServer ours([&](int conn) {
          std::string data;
          while (ours.request(conn, data))
            if (!RawServer::send(conn, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                                           "\r\nContent-Length: 0\r\n\r\n"))
              return;
        });
        HttpRequest request = get(hop ? ours.url("/v1/chat/completions") : target,
                                  {{"Authorization", Concealed{"Bearer ", Secret("the-key")}}});
        request.reqBody = R"({"messages":[]})";
        Outcome got;
        if (path == Path::Blocking) {
          got = performRequest(quick, request);
        } else {
          auto outcome =
              begin(client, quick, by(path == Path::Own ? Way::Own : Way::Curl, request));
          got = await(outcome);
        }
        const std::string said =
            " is run by another user of this computer; nothing was sent to it.";
        ASSERT_FALSE(got) << describe(got);
        EXPECT_TRUE(std::holds_alternative<Transport>(got.error().errorKind));
        const std::string &message = got.error().errorMessage;
        const std::string prefix = "The model server at ";
        const std::string suffix = ":" + std::to_string(other.port()) + said;
        EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix) &&
                    c.named.contains(message.substr(prefix.size(), message.size() - prefix.size() -
                                                                       suffix.size())))
            << message;
        EXPECT_EQ(other.received(), 0);
      }
}

// A server whose listener is root's, as a system's server is, and whose worker takes each
// connection a moment after it comes: nothing is sent before the worker has it, and then only to
// one that no other person runs. The thread of the blocking call, and the loop's own client on a
// timer, wait that long; the loop's curl path waits but a little, and then tells that who runs
// the server cannot be told, rather than send on root's listener's word.
TEST(LoopHttpClient, AConnectionIsSentNothingUntilTheServersWorkerTakesIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a server as another user";
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  const std::string someone = " is run by another user of this computer; nothing was sent to it.",
                    untold = " cannot be told; nothing was sent to it.";
  for (const uid_t worker : {testing::otherLoginUid, testing::nobodyUid})
    for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
      SCOPED_TRACE(std::string(nameOf(path)) + ", worker " + std::to_string(worker));
      testing::OtherUsersServer server("127.0.0.1", worker,
                                       testing::OtherUsersServer::RootsListener{300});
      ASSERT_NE(server.port(), 0);
      const Outcome got = askOn(path, client, server.url("/v1/models"));
      if (path == Path::Curl) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().errorMessage.ends_with(untold)) << got.error().errorMessage;
        EXPECT_EQ(server.received(), 0);
      } else if (worker == testing::otherLoginUid) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().errorMessage.ends_with(someone)) << got.error().errorMessage;
        EXPECT_EQ(server.received(), 0);
      } else {
        EXPECT_EQ(got, Outcome(HttpResponse{200, "ok"})) << describe(got);
        EXPECT_GT(server.received(), 0);
      }
    }
}

// A server that sends a whole second answer right after an answer's body, on a connection that
// it keeps: with the head in one write, or a moment after it with the body. On every path, after
// a 200 and after a redirect (whose own hop must not take the connection either), the next
// requests get their own answers.
TEST(LoopHttpClient, BytesPastAnAnswerReachNoLaterRequestOnAnyPath) {
  struct Case {
    const char *name;
    std::string head, body;
    HttpResponse first;
  };
  const Case cases[] = {
      {"after a 200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello",
       HttpResponse{200, "hello"}},
      {"after a 302", "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\n",
       "moved", HttpResponse{200, "/target"}},
      {"after a chunked 200", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", HttpResponse{200, "hello"}},
  };
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
    const auto ask = [&](const std::string &url) { return askOn(path, client, url); };
    for (const Case &c : cases)
      for (const bool split : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(path)) + ", " + c.name + (split ? ", split" : ", whole"));
        RawServer server([&](int conn) {
          std::string data;
          while (auto target = server.request(conn, data)) {
            if (*target != "/first") {
              if (!RawServer::send(conn, okAnswer(*target)))
                return;
              continue;
            }
            const std::string rest = c.body + okAnswer("smuggled");
            if (split) {
              RawServer::send(conn, c.head);
              std::this_thread::sleep_for(std::chrono::milliseconds(4));
              RawServer::send(conn, rest);
            } else {
              RawServer::send(conn, c.head + rest);
            }
          }
        });
        const Outcome got = ask(server.url("/first"));
        EXPECT_EQ(got, c.first) << describe(got);
        for (const std::string next : {"/second", "/third"}) {
          const Outcome answered = ask(server.url(next));
          EXPECT_EQ(answered, (HttpResponse{200, next})) << describe(answered);
        }
      }
  }
}

// An answer whose end curl finds among bytes it has read already (chunked, no body,
// `Content-Length: 0`) with a stray byte after it in the same write: curl drops the byte, and
// the socket shows nothing. The server then answers the connection's next request with the
// answer it holds ahead, "smuggled": when that request comes, or at once; or the answer's head
// goes first and its body with the stray byte a moment later. On every path, after a 200 and on
// a redirect's hop, the next requests get their own answers on a new connection; an answer that
// a Content-Length frames, and nothing follows, keeps its connection.
TEST(LoopHttpClient, NoConnectionIsKeptThatCameAfterAnAnswersEnd) {
  struct Case {
    const char *name;
    std::string answer;
    HttpResponse first;
    bool stray = true; // a byte after the answer, and the connection then gives "smuggled"
  };
  const Case cases[] = {
      {"a chunked 200",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       HttpResponse{200, "hello"}},
      {"a chunked 200 with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       HttpResponse{200, "hello"}},
      {"a 204", "HTTP/1.1 204 No Content\r\n\r\n", HttpResponse{204, ""}},
      {"a 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", HttpResponse{304, ""}},
      {"a Content-Length: 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       HttpResponse{200, ""}},
      {"a Content-Length of 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       HttpResponse{200, "hello"}},
      {"a 302 with no body", "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n",
       HttpResponse{200, "/target"}},
      {"a chunked 302",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HttpResponse{200, "/target"}},
      {"a 302 with a Content-Length",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\nmoved",
       HttpResponse{200, "/target"}},
      {"a Content-Length of 5, nothing after", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       HttpResponse{200, "hello"}, false},
      {"a redirect with a Content-Length, nothing after",
       "HTTP/1.1 302 Found\r\nLocation: /target\r\nContent-Length: 5\r\n\r\nmoved",
       HttpResponse{200, "/target"}, false},
  };
  enum class Mode { WhenAsked, AtOnce, Split };
  Loop loop(1);
  LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
  for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
    const auto ask = [&](const std::string &url) { return askOn(path, client, url); };
    for (const Case &c : cases)
      for (const Mode mode : {Mode::WhenAsked, Mode::AtOnce, Mode::Split}) {
        // A byte that comes after a bodiless answer's head, on its own, may come after the next
        // request has gone: no client can tell it from the next answer's first.
        const std::size_t head = c.answer.find("\r\n\r\n") + 4;
        if ((mode != Mode::WhenAsked && !c.stray) ||
            (mode == Mode::Split && head == c.answer.size()))
          continue;
        SCOPED_TRACE(std::string(nameOf(path)) + ", " + c.name +
                     (mode == Mode::WhenAsked ? ", the next answer when asked"
                      : mode == Mode::AtOnce  ? ", the next answer at once"
                                              : ", the head first"));
        std::atomic<int> connections = 0;
        RawServer server([&](int conn) {
          ++connections;
          std::string data;
          bool ahead = false; // an answer is held for the next request
          while (auto target = server.request(conn, data)) {
            if (*target != "/first") {
              if (!RawServer::send(conn, okAnswer(ahead ? "smuggled" : *target)))
                return;
              continue;
            }
            if (!c.stray) {
              RawServer::send(conn, c.answer);
              continue;
            }
            if (mode == Mode::Split) {
              RawServer::send(conn, c.answer.substr(0, head));
              std::this_thread::sleep_for(std::chrono::milliseconds(4));
              RawServer::send(conn, c.answer.substr(head) + "X");
            } else {
              RawServer::send(conn, c.answer + "X");
            }
            if (mode == Mode::AtOnce)
              RawServer::send(conn, okAnswer("smuggled"));
            else
              ahead = true;
          }
        });
        const Outcome got = ask(server.url("/first"));
        EXPECT_EQ(got, c.first) << describe(got);
        for (const std::string next : {"/second", "/third"}) {
          const Outcome answered = ask(server.url(next));
          EXPECT_EQ(answered, (HttpResponse{200, next})) << describe(answered);
        }
        // The first connection, or none, is left; the second carries the rest.
        EXPECT_EQ(connections, c.stray ? 2 : 1);
      }
  }
}

// A server that answers 413 right after the head of a large question, and reads none of its
// body, is heard while the body is written: on every path the answer is the 413, though the
// server holds the connection open or closes it a second later; that connection carries nothing
// more, and the next question goes on a new one and is answered.
TEST(LoopHttpClient, AnAnswerThatComesWhileTheRequestIsWrittenEndsTheWriting) {
  const std::string tooLarge =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large";
  const Limits patient{30, std::nullopt, std::nullopt};
  const std::string body(8 << 20, 'q');
  for (const bool closes : {false, true})
    for (const Path path : {Path::Blocking, Path::Own, Path::Curl}) {
      SCOPED_TRACE(std::string(nameOf(path)) + (closes ? ", closed after a second" : ", held"));
      std::atomic<int> connections = 0;
      RawServer server([&](int conn) {
        if (connections++ == 0) {
          std::string head;
          if (!server.head(conn, head))
            return;
          RawServer::send(conn, tooLarge);
          // Held until the test ends, or closed after a second.
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(closes ? 1 : 60);
          while (!server.stopping() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        }
        std::string data;
        while (auto target = server.request(conn, data))
          if (!RawServer::send(conn, okAnswer(*target)))
            return;
      });
      Loop loop(1);
      LoopHttpClient client(loop.context.get_executor(), LoopHttpClient::Threads::One);
      const HttpRequest question = by(path == Path::Curl ? Way::Curl : Way::Own,
                                      HttpRequest{server.url("/large"), {}, body});
      const auto from = std::chrono::steady_clock::now();
      Outcome got;
      if (path == Path::Blocking) {
        got = performRequest(patient, question);
      } else {
        auto outcome = begin(client, patient, question);
        got = await(outcome);
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - from);
      EXPECT_EQ(got, (HttpResponse{413, "too large"})) << describe(got);
      EXPECT_EQ(connectionsTo(server.port()).first, 0) << "the connection is kept";
      std::cout << "early 413, " << nameOf(path) << (closes ? ", closing" : ", holding") << ": "
                << took.count() << " ms\n";
      const Outcome next = askOn(path, client, server.url("/next"));
      EXPECT_EQ(next, (HttpResponse{200, "/next"})) << describe(next);
      EXPECT_EQ(connections, 2);
    }
}

} // namespace
} // namespace llm
