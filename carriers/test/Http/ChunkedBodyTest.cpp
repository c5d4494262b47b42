/*
 * Feeds byte sequences to a ChunkedBody reader and checks three things: the data it yields, how
 * many bytes it uses, and whether it ends done or with a fault. The main test is a table in which
 * every case is read under strict and lenient rules, in one piece and then byte by byte, through
 * readIn, which folds the reads into one Outcome. The count of used bytes matters as much as the
 * data, since it shows where the body ended or which byte was refused. The two later tests drive
 * the reader directly, for the limit on a chunk and for trailers left to the caller.
 */
#include "Http/ChunkedBody.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace llm {
namespace {

using Fault = ChunkedBody::Fault;
using namespace std::string_literals;

// What a body came to: its data, the bytes read through, and how it ended.
struct Outcome {
  std::string data;
  std::size_t used = 0;
  bool done = false;
  Fault fault = Fault::None;
  bool operator==(const Outcome &) const = default;
};

// Lets a failed EXPECT_EQ print both outcomes readably; the fault appears as its enum number.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "data [" << o.data << "] used " << o.used << (o.done ? " done" : "") << " fault "
             << static_cast<int>(o.fault);
}

// Fed in pieces of `step` bytes, each piece read until it is used up or the body is over.
Outcome readIn(std::string_view bytes, ChunkRules rules, std::size_t step) {
  // One reader serves all the pieces, so a size line or trailer cut between two of them has to be
  // carried over inside it.
  ChunkedBody body(rules);
  Outcome out;
  for (std::size_t from = 0; from < bytes.size(); from += step) {
    std::string_view piece = bytes.substr(from, step);
    while (!piece.empty()) {
      const auto read = body.read(piece);
      out.data += read.data;
      out.used += read.used;
      piece.remove_prefix(read.used);
      // A read that uses nothing would be repeated on the same bytes for ever, so it ends the
      // piece too.
      if (read.used == 0 || body.done() || body.fault() != Fault::None)
        break;
    }
    if (body.done() || body.fault() != Fault::None)
      break;
  }
  out.done = body.done();
  out.fault = body.fault();
  return out;
}

// The first member chooses leniency, the last is the room for trailers: in the case that overruns
// it, 3 bytes of "0\r\n" and 64 of trailer are used, and byte 68 is refused.
constexpr ChunkRules strict{false, 1024, 64};
constexpr ChunkRules lenient{true, 1024, 64};

TEST(ChunkedBody, StrictRulesTakeOnlyWhatHttp11FramesAndLenientOnesWhatCurlTakes) {
  struct Case {
    std::string name, bytes;
    Outcome strict, lenient;
  };
  // Stands for what follows the body on the same connection. A finished body must leave it alone:
  // the first case uses 35 bytes, exactly up to the blank line after its trailer.
  const std::string tail = "GET http://127.0.0.1:22/ HTTP/1.1\r\n\r\n";
  const auto done = [](std::string data, std::size_t used) {
    return Outcome{std::move(data), used, true, Fault::None};
  };
  const auto fault = [](std::string data, std::size_t used, Fault f) {
    return Outcome{std::move(data), used, false, f};
  };
  // On a fault, the used count stops before the refused byte: "2 \r\n" under strict rules uses 1,
  // the digit, and refuses the blank. The case with a NUL needs the s suffix, as a plain literal
  // would be cut at it.
  const std::vector<Case> cases{
      {"two chunks, an extension and a trailer",
       "4;a=b\r\nping\r\n4\r\npong\r\n0\r\nX-T: 1\r\n\r\n" + tail, done("pingpong", 35),
       done("pingpong", 35)},
      {"upper-case digits and leading zeros", "0A\r\n0123456789\r\n000\r\n\r\n",
       done("0123456789", 23), done("0123456789", 23)},
      {"a bare CR in the size line", "2\rdd\r\n" + tail, fault("", 2, Fault::SizeLine),
       fault("", 2, Fault::SizeLine)},
      {"a blank after the size", "2 \r\nok\r\n0\r\n\r\n", fault("", 1, Fault::SizeLine),
       done("ok", 13)},
      {"a tab before the extension", "2\t;x\r\nok\r\n0\r\n\r\n", fault("", 1, Fault::SizeLine),
       done("ok", 15)},
      {"a bare LF after the size", "2\nok\r\n0\r\n\r\n", fault("", 1, Fault::SizeLine),
       done("ok", 11)},
      {"no digits", ";x\r\n", fault("", 0, Fault::SizeLine), fault("", 0, Fault::SizeLine)},
      {"a CR in an extension", "2;a\rb\r\nok\r\n", fault("", 4, Fault::SizeLine),
       fault("", 4, Fault::SizeLine)},
      {"a NUL in an extension", "2;a\0b\r\nok\r\n0\r\n\r\n"s, fault("", 3, Fault::SizeLine),
       done("ok", 16)},
      {"a size past what a length can be", "8000000000000000\r\n", fault("", 15, Fault::SizeLine),
       fault("", 15, Fault::SizeLine)},
      {"seventeen digits", "00000000000000001\r\n", fault("", 16, Fault::SizeLine),
       fault("", 16, Fault::SizeLine)},
      {"junk after a chunk's data", "2\r\nokXX\r\n" + tail, fault("ok", 5, Fault::DataEnd),
       fault("ok", 5, Fault::DataEnd)},
      {"a bare LF after a chunk's data", "2\r\nok\n0\r\n\r\n", fault("ok", 5, Fault::DataEnd),
       done("ok", 11)},
      {"a trailer without a colon", "0\r\nX-T 1\r\n\r\n", fault("", 6, Fault::Trailer),
       fault("", 6, Fault::Trailer)},
      {"a trailer folded", "0\r\nX-T: 1\r\n more\r\n\r\n", fault("", 11, Fault::Trailer),
       fault("", 11, Fault::Trailer)},
      {"a bare CR in a trailer", "0\r\nX-T: 1\r2\r\n\r\n", fault("", 10, Fault::Trailer),
       fault("", 10, Fault::Trailer)},
      {"trailers past their room", "0\r\nX-T: " + std::string(60, 'a') + "\r\n\r\n",
       fault("", 67, Fault::Trailer), fault("", 67, Fault::Trailer)},
  };
  for (const auto &c : cases)
    for (const std::size_t step : {c.bytes.size(), std::size_t{1}}) {
      SCOPED_TRACE(c.name + (step == 1 ? ", byte by byte" : ", whole"));
      EXPECT_EQ(readIn(c.bytes, strict, step), c.strict) << "strict";
      EXPECT_EQ(readIn(c.bytes, lenient, step), c.lenient) << "lenient";
    }
}

TEST(ChunkedBody, AChunkPastItsRoomIsRefusedAsSoonAsItsSizeSaysSo) {
  ChunkedBody body(strict);
  body.limitChunk(255);
  const auto read = body.read("ff\r\n");
  EXPECT_EQ(read.used, 4u);
  EXPECT_EQ(body.fault(), Fault::None);
  ChunkedBody over(strict);
  // The room is 256: "100" is exactly 256 and still fits, while the fourth digit makes 0x1001, or
  // 4097, so three bytes are used.
  over.limitChunk(0x100);
  EXPECT_EQ(over.read("1001").used, 3u) << "refused at the digit that passes the room";
  EXPECT_EQ(over.fault(), Fault::TooLarge);
}

TEST(ChunkedBody, WithoutARoomForTrailersItStopsWhereTheyBeginForTheCaller) {
  ChunkedBody body(ChunkRules{true, 1024, std::nullopt});
  const std::string bytes = "2\r\nok\r\n0\r\nX-T: 1\r\n\r\n";
  std::size_t used = 0;
  std::string data;
  while (!body.atTrailers()) {
    const auto read = body.read(std::string_view(bytes).substr(used));
    data += read.data;
    used += read.used;
  }
  EXPECT_EQ(data, "ok");
  // Three bytes of size line, four of data with its line end and three of "0\r\n"; the trailer's
  // first byte is still unread.
  EXPECT_EQ(used, 10u);
  EXPECT_FALSE(body.done());
  // Reading on takes nothing, so the caller can parse the trailers from this very offset.
  EXPECT_EQ(body.read(std::string_view(bytes).substr(used)).used, 0u);
}

} // namespace
} // namespace llm
