#include "Llm/HttpAnswer.hpp"

#include "../Fixtures/Compressed.hpp"
#include "../Fixtures/LargeBody.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {
namespace {

using Step = HttpAnswerReader::Step;
using namespace std::string_literals;
using testing::compressed;

// What the reader made of a reply: its status and body, or its failure; and whether the
// connection may carry the next request.
struct Read {
  long status = 0;
  std::string body;
  std::string failure;
  bool keepAlive = false;
  bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Read &r) {
  if (!r.failure.empty())
    out << "failure [" << r.failure << "]";
  else
    out << "status " << r.status << " body [" << r.body << "]";
  return out << (r.keepAlive ? " kept" : " not kept");
}

Read answered(long status, std::string body, bool keep) {
  return {status, std::move(body), "", keep};
}
Read refused(std::string sentence) { return {0, "", std::move(sentence), false}; }

// The reply fed in the pieces given (the rest of the bytes after the last cut), every byte
// given even after the answer is over, as a connection would hold them; then the connection
// ends if the answer is not over yet.
Read readIn(std::string_view bytes, const std::vector<std::size_t> &cuts) {
  HttpAnswerReader reader;
  reader.reset(std::nullopt);
  Step step = Step::More;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const Step now = reader.feed(bytes.substr(from, to - from));
    if (step == Step::More)
      step = now;
    else
      EXPECT_EQ(now, step) << "an answer that is over stays as it was";
    from = to;
  }
  if (step == Step::More)
    step = reader.end();
  if (step == Step::Failed)
    return refused(reader.tooLarge() ? "too large" : reader.failure());
  return answered(reader.status(), reader.takeBody().take(), reader.keepAlive());
}

TEST(HttpAnswerReader, MisbehavingRepliesWholeAndSplitAtEveryByte) {
  const std::string text = "hello, deflate";
  const auto coded = [](std::string_view coding, const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string chunkedHello = "5\r\nhello\r\n0\r\n\r\n";
  // "hello" in one chunk, then the trailer lines given.
  const auto chunked = [](std::string_view trailers) {
    return "5\r\nhello\r\n0\r\n" + std::string(trailers) + "\r\n";
  };
  const std::string okHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char *name;
    std::string bytes;
    Read want;
  };
  const Case cases[] = {
      // Controls: answers read exactly leave the connection fit for the next request.
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", answered(200, "ok", true)},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello,
       answered(200, "hello", true)},
      {"zlib deflate", coded("deflate", compressed(text, 15)), answered(200, text, true)},
      // Without zlib's wrapping: split after its first byte, the body is still read.
      {"raw deflate", coded("deflate", compressed(text, -15)), answered(200, text, true)},
      {"gzip", coded("gzip", compressed(text, 31)), answered(200, text, true)},
      // A header's bytes that are not UTF-8 are not quoted: curl's words.
      {"non-UTF-8 Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: \xb1"
       "48\r\n\r\nhello",
       refused("Invalid Content-Length: value")},
      {"folded line after the status line",
       "HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 2\r\n\r\nok",
       refused("A libcurl function was given a bad argument")},
      // Later, a folded line is passed over, as curl does: the header before it stands.
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\nContent-Length: 2\r\n\r\nok",
       answered(200, "ok", true)},
      {"folded Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\t2\r\n\r\nok",
       refused("Invalid Content-Length: value")},
      {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nNoColon\r\n\r\nok",
       refused("Header without colon")},
      {"trailer without colon",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nNoColon\r\n\r\n",
       refused("Failed reading the chunked-encoded stream")},
      // A Transfer-Encoding overrides a Content-Length, whichever comes first; the connection
      // is not kept.
      {"Content-Length, then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHello,
       answered(200, "hello", false)},
      {"chunked, then Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunkedHello,
       answered(200, "hello", false)},
      // Two lengths that differ leave the body's end unknown; the same one twice does not.
      {"Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nhello",
       refused(std::string(differentLengthsText))},
      {"the same Content-Length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       answered(200, "ok", true)},
      // A length is one decimal number, or a list of the same one; anything else leaves the
      // body's end unknown.
      {"a signed Content-Length after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: +5\r\n\r\nhello",
       refused(std::string(invalidLengthText))},
      {"a Content-Length with a letter after another",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4x\r\n\r\nhello",
       refused(std::string(invalidLengthText))},
      {"a Content-Length with a semicolon", "HTTP/1.1 200 OK\r\nContent-Length: 5;\r\n\r\nhello",
       refused(std::string(invalidLengthText))},
      {"a Content-Length past any count",
       "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello",
       refused(std::string(invalidLengthText))},
      {"a list of the same Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5 , 5\r\n\r\nhello",
       answered(200, "hello", true)},
      {"a list of Content-Length values that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!",
       refused(std::string(differentLengthsText))},
      {"Content-Length values that differ, then chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunkedHello,
       answered(200, "hello", false)},
      // HTTP/1.0 has no transfer codings: one that comes leaves the connection unkept, even
      // asked to keep it.
      {"HTTP/1.0 kept alive, with a length",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       answered(200, "ok", true)},
      {"HTTP/1.0 kept alive, chunked",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedHello,
       answered(200, "hello", false)},
      // A length that no memory holds is not made room for ahead: the answer fails as its bytes
      // stop.
      {"a length beyond any memory",
       "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\nok",
       refused("transfer closed with 8999999999999999998 bytes remaining to read")},
      // Not chunked last: the body ends with the connection.
      {"Transfer-Encoding without chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhello",
       answered(200, "hello", false)},
      {"chunked, then a transfer coding not asked for",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunkedHello,
       refused("The server's answer is in the gzip transfer coding, which was not asked for.")},
      {"an unknown transfer coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: foo\r\n\r\n" +
           chunkedHello,
       refused("Unrecognized content encoding type. libcurl understands deflate, gzip, br, zstd "
               "content encodings.")},
      // Bytes after the answer, in whichever phase it ends: the connection is not kept.
      {"bytes after a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK",
       answered(200, "ok", false)},
      {"bytes after the trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\nX",
       answered(200, "hello", false)},
      {"bytes after an interim answer's answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok\r\n",
       answered(200, "ok", false)},
      {"interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       answered(200, "ok", true)},
      // An interim answer ends at its empty line whatever its fields say, and leaves nothing of
      // them to the answer after it; but one that frames a body has said two things of where
      // the answers end, and the connection carries no other.
      {"an interim answer with lengths that differ",
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n" + okHello,
       answered(200, "hello", false)},
      {"an interim answer whose fields frame nothing",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 5\r\nContent-Length: +6\r\n"
       "Transfer-Encoding: gzip\r\nConnection: close\r\n\r\n" +
           okHello,
       answered(200, "hello", false)},
      {"an interim answer with fields that frame no body",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nConnection: close\r\n\r\n" + okHello,
       answered(200, "hello", true)},
      // So has an answer without a body that states one.
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       answered(204, "", false)},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       answered(304, "", false)},
      {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
       answered(204, "", false)},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", answered(204, "", true)},
      // A head cut short says nothing sure of the answer, whatever its lines said so far.
      {"a head cut after a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Other: 1\r\n",
       refused(std::string(cutAnswerText))},
      {"a chunked head cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Other: 1\r\n",
       refused(std::string(cutAnswerText))},
      {"a head cut inside a line", "HTTP/1.1 200 OK\r\nContent-Le",
       refused(std::string(cutAnswerText))},
      {"bytes after a 204", "HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\nno",
       answered(204, "", false)},
      {"bytes after a 304", "HTTP/1.1 304 Not Modified\r\n\r\n\r\n", answered(304, "", false)},
      // No request asks for another protocol.
      {"switching protocols", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n",
       refused(std::string(unaskedUpgradeText))},
      // A status line is "HTTP/1.x", one space and a status from 100.
      {"two spaces before the status", "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok",
       refused("Unsupported response code in HTTP response")},
      {"HTTP/2", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok",
       refused("Unsupported HTTP version in response")},
      {"a lower-case version", "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       refused("Received HTTP/0.9 when not allowed")},
      {"a status below 100", "HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok",
       refused("Unsupported response code in HTTP response")},
      {"chunked with a parameter",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n" + chunkedHello,
       refused("Unrecognized content encoding type. libcurl understands deflate, gzip, br, zstd "
               "content encodings.")},
      {"bytes after a gzip body's end", coded("gzip", compressed(text, 31) + "more"),
       refused(std::string(bytesAfterCodedBodyText))},
      // A coded stream that has not ended where its body does is cut short.
      {"a gzip body cut short", coded("gzip", compressed(text, 31).substr(0, 20)),
       refused(std::string(cutCodedBodyText))},
      {"a gzip body cut short, then the end",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + compressed(text, 31).substr(0, 20),
       refused(std::string(cutCodedBodyText))},
      // The end after the last chunk: the body is whole, the connection over.
      {"the end in the trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T",
       answered(200, "hello", false)},
      // A trailer line under 4 KiB with its line break, counted as two bytes.
      {"a trailer line under 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " +
           std::string(4090, 't') + "\r\n\r\n",
       answered(200, "hello", true)},
      {"a trailer line of 4 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " +
           std::string(4091, 't') + "\r\n\r\n",
       refused(std::string(tooLargeHeadersText))},
      {"a trailer line of 4 KiB with a bare line break",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " +
           std::string(4091, 't') + "\n\r\n",
       refused(std::string(tooLargeHeadersText))},
      {"a NUL in a header", "HTTP/1.1 200 OK\r\nX: \0\r\nContent-Length: 2\r\n\r\nok"s,
       refused(std::string(nulInHeaderText))},
      // A CR in a trailer line is its line break's alone: one that no line feed follows makes
      // the section unreadable, wherever the connection ends.
      {"a bare CR in a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("X-T: a\rb\r\n"),
       refused("Malformed encoding found in chunked-encoding")},
      {"a CR before a trailer's CR LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("X-T: a\r\r\n"),
       refused("Malformed encoding found in chunked-encoding")},
      {"a bare CR in the trailers' empty line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\r\n",
       refused("Malformed encoding found in chunked-encoding")},
      {"a bare CR in a trailer, then the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: a\rb",
       refused("Malformed encoding found in chunked-encoding")},
      {"the end after a trailer's CR",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: a\r",
       answered(200, "hello", false)},
      {"a trailer with a bare line feed",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("X-T: a\n"),
       answered(200, "hello", true)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(readIn(c.bytes, {}), c.want) << c.name << ", whole";
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      EXPECT_EQ(readIn(c.bytes, {cut}), c.want) << c.name << ", cut after " << cut << " bytes";
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.bytes.size(); ++i)
      everyByte.push_back(i);
    EXPECT_EQ(readIn(c.bytes, everyByte), c.want) << c.name << ", a byte at a time";
  }
}

// A body of many megabytes comes out whole and in order however it is framed: in one string
// made for its length, or in the pieces of one whose length is not known, joined at the end.
TEST(HttpAnswerReader, ALargeBodyComesOutWholeInEveryFraming) {
  const std::string body = llm::testing::largeBody();
  const std::string chunks = llm::testing::inMebibyteChunks(body);
  const std::string gzip = compressed(body, 31);
  const std::pair<const char *, std::string> replies[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\n" + body},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(gzip.size()) + "\r\n\r\n" + gzip},
  };
  for (const auto &[name, bytes] : replies) {
    std::vector<std::size_t> reads; // as a socket gives them
    for (std::size_t at = 16384; at < bytes.size(); at += 16384)
      reads.push_back(at);
    const Read got = readIn(bytes, reads);
    EXPECT_TRUE(got.failure.empty()) << name << ": " << got.failure;
    EXPECT_EQ(got.body.size(), body.size()) << name;
    EXPECT_TRUE(got.body == body) << name;
  }
}

// A chunk that the answer cannot hold, one past what a length can be or past the body's limit,
// is refused as soon as its size line has come, without waiting for bytes that no server sends.
// A chunk of coded bytes is not held to the limit: the limit counts them decoded.
TEST(HttpAnswerReader, AChunkNoAnswerCouldHoldIsRefusedAtItsSizeLine) {
  const std::string badChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
  struct Case {
    const char *name;
    std::optional<std::int64_t> limit;
    std::string head, chunks;
    Step want;
    std::string failure = {};
  };
  const std::string plain = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string gzip =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"2^63", std::nullopt, plain, "8000000000000000\r\n", Step::Failed, badChunk},
      {"2^64 - 1", std::nullopt, plain, "ffffffffffffffff;x=1\r\n", Step::Failed, badChunk},
      {"2^63 - 1", std::nullopt, plain, "7fffffffffffffff\r\n", Step::More},
      {"past the limit", 100, plain, "65\r\n", Step::Failed, "too large"},
      {"up to the limit", 100, plain, "64\r\n", Step::More},
      {"past the limit with the chunks before it", 100, plain,
       "3c\r\n" + std::string(60, 'x') + "\r\n29\r\n", Step::Failed, "too large"},
      {"up to the limit with the chunks before it", 100, plain,
       "3c\r\n" + std::string(60, 'x') + "\r\n28\r\n", Step::More},
      {"past a limit of none", 0, plain, "1\r\n", Step::Failed, "too large"},
      {"coded, past the limit", 100, gzip, "65\r\n", Step::More},
      {"coded, 2^63", 100, gzip, "8000000000000000\r\n", Step::Failed, badChunk},
  };
  for (const Case &c : cases) {
    HttpAnswerReader reader;
    reader.reset(c.limit);
    ASSERT_EQ(reader.feed(c.head), Step::More) << c.name;
    EXPECT_EQ(reader.feed(c.chunks), c.want) << c.name;
    if (c.want == Step::Failed) {
      EXPECT_EQ(reader.tooLarge() ? "too large" : reader.failure(), c.failure) << c.name;
      EXPECT_FALSE(reader.keepAlive()) << c.name;
    }
  }
}

// Bytes that no answer can continue with are refused as soon as they come, the connection
// still held: a chunk's size line or its end that cannot become one, and a body that the head
// says is past the limit. Fed whole and a byte at a time; what can still become an answer waits.
TEST(HttpAnswerReader, WhatNoAnswerCanContinueIsRefusedAtItsFirstByte) {
  const std::string badChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
  const std::string malformedChunk = "Malformed encoding found in chunked-encoding";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string gzip =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 101\r\n\r\n";
  struct Case {
    const char *name;
    std::optional<std::int64_t> limit;
    std::string bytes;
    std::string failure = {}; // none: it waits for more
  };
  const Case cases[] = {
      {"a byte after a chunk's data", std::nullopt, chunked + "5\r\nhelloX", malformedChunk},
      {"a CR and a byte after a chunk's data", std::nullopt, chunked + "5\r\nhello\rX",
       malformedChunk},
      {"17 hex digits", std::nullopt, chunked + "00000000000000001", badChunk},
      {"letters for a size", std::nullopt, chunked + "hello", badChunk},
      {"a letter after the size", std::nullopt, chunked + "5x", badChunk},
      {"blanks, then a letter", std::nullopt, chunked + "5 \tx", badChunk},
      {"a bare CR after the size", std::nullopt, chunked + "5\rx", badChunk},
      {"a bare CR in an extension", std::nullopt, chunked + "5;a\rb", badChunk},
      {"an extension without a size", std::nullopt, chunked + ";a=b", badChunk},
      {"an empty size line", std::nullopt, chunked + "\r\n", badChunk},
      {"2^63", std::nullopt, chunked + "8000000000000000", badChunk},
      {"an extension past the line's bound", std::nullopt, chunked + "5;" + std::string(1023, 'x'),
       badChunk},
      {"a chunk past the limit", 100, chunked + "65", "too large"},
      {"a chunk past the limit after one within it", 100,
       chunked + "3c\r\n" + std::string(60, 'x') + "\r\n29", "too large"},
      {"a Content-Length past the limit", 100, "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n",
       "too large"},
      {"a Content-Length past a limit of none", 0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",
       "too large"},
      // What may still become a size line, a chunk's end or a body within the limit waits.
      {"a size", std::nullopt, chunked + "5"},
      {"a size and blanks", std::nullopt, chunked + "5 \t"},
      {"a size and an extension", std::nullopt, chunked + "5 ;name=\"v a\""},
      {"a size and its CR", std::nullopt, chunked + "5\r"},
      {"a chunk's data", std::nullopt, chunked + "5\r\nhello"},
      {"a chunk's data and a CR", std::nullopt, chunked + "5\r\nhello\r"},
      {"16 hex digits", std::nullopt, chunked + "7fffffffffffffff"},
      {"an extension at the line's bound", std::nullopt, chunked + "5;" + std::string(1022, 'x')},
      {"a chunk up to the limit", 100, chunked + "64"},
      {"a Content-Length up to the limit", 100, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      // Coded bytes are not held to the limit: it counts them decoded.
      {"a coded Content-Length past the limit", 100, gzip},
  };
  for (const Case &c : cases) {
    for (const bool byteAtATime : {false, true}) {
      HttpAnswerReader reader;
      reader.reset(c.limit);
      Step step = Step::More;
      if (byteAtATime)
        for (std::size_t i = 0; i < c.bytes.size() && step == Step::More; ++i)
          step = reader.feed(c.bytes.substr(i, 1));
      else
        step = reader.feed(c.bytes);
      const char *how = byteAtATime ? ", a byte at a time" : ", whole";
      if (c.failure.empty()) {
        EXPECT_EQ(step, Step::More) << c.name << how << ": " << reader.failure();
        continue;
      }
      ASSERT_EQ(step, Step::Failed) << c.name << how;
      EXPECT_EQ(reader.tooLarge() ? "too large" : reader.failure(), c.failure) << c.name << how;
      EXPECT_FALSE(reader.keepAlive()) << c.name << how;
    }
  }
}

// Trailers count against the headers' limit: an endless trailer section is refused once the
// headers and trailers pass it, and no more of it is held.
TEST(HttpAnswerReader, AnEndlessTrailerIsRefusedAtTheHeadersLimit) {
  const std::string line = "X-T: " + std::string(1000, 'a') + "\r\n";
  for (const bool oneLine : {false, true}) {
    HttpAnswerReader reader;
    reader.reset(std::nullopt);
    ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"),
              Step::More);
    if (oneLine) {
      ASSERT_EQ(reader.feed("X-T: "), Step::More);
    }
    std::size_t fed = 0;
    Step step = Step::More;
    while (step == Step::More && fed < 4 * 1024 * 1024) {
      const std::string piece = oneLine ? std::string(1000, 'a') : line;
      step = reader.feed(piece);
      fed += piece.size();
    }
    EXPECT_EQ(step, Step::Failed) << (oneLine ? "one line" : "many lines");
    EXPECT_EQ(reader.failure(), "The server's answer has too large headers.");
    EXPECT_LE(fed, 300u * 1024 + line.size()) << (oneLine ? "one line" : "many lines");
    EXPECT_FALSE(reader.keepAlive());
  }
}

} // namespace
} // namespace llm
