#pragma once

// An HTTP/1.1 server's answer read as its bytes come, for the loop's own client of this
// machine's servers: the status, the first Location, and the body with its content coding
// undone and counted against a limit. The clients that go through curl read their bodies with
// it too (curl hands them over as they came), so that a body reads alike on every path. What
// the reader accepts of a head and the sentences of its failures are those of curl for the
// same bytes, save where curl takes what is unsafe: a transfer coding that was not asked for, a
// Content-Length that is not one number, a head cut short and a status line that HTTP/1.1 does
// not allow, curl takes too; the blocking client refuses them as this reader does, and gives
// the sentences below where curl's would mislead.

#include "Http/ChunkedBody.hpp"
#include "Http/HeldBody.hpp"
#include "Llm/Http.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view differentLengthsText =
    "The server's answer has Content-Length values that differ.";
// curl's words, which quote none of the server's bytes.
inline constexpr std::string_view invalidLengthText = "Invalid Content-Length: value";
// An answer whose head, or whose body of no known length, did not end before the connection.
inline constexpr std::string_view cutAnswerText =
    "transfer closed with outstanding read data remaining";

inline constexpr std::string_view tooLargeHeadersText =
    "The server's answer has too large headers.";
inline constexpr std::string_view tooLargeStatusLineText =
    "The server's answer has too large a status line.";
// A gzip or deflate body whose coded stream ends before the body does.
inline constexpr std::string_view bytesAfterCodedBodyText =
    "The server's answer has bytes after the end of its compressed body.";
// A gzip or deflate body that ends before its coded stream does: what came of it is not all.
inline constexpr std::string_view cutCodedBodyText =
    "The server's answer ends before the end of its compressed body.";
// A 101: no request of the clients asks for another protocol.
inline constexpr std::string_view unaskedUpgradeText =
    "The server's answer switches to another protocol, which was not asked for.";
// curl's words for a NUL in the status line or a field line.
inline constexpr std::string_view nulInHeaderText = "Nul byte in header";
// What a transfer that met out of memory in the HTTP client itself says.
inline constexpr std::string_view clientOutOfMemoryText = "The HTTP client ran out of memory.";

// Both clients bound an answer's head as curl does: each status line and header line is under
// this many bytes with its line break, and all of them together, interim answers' included,
// come to headBytesLimit at the most.
inline constexpr std::size_t headLineLimit = 100 * 1024;
inline constexpr std::size_t headBytesLimit = 300 * 1024;
// A trailer line, counted with a two-byte line break whichever it has, is under this.
inline constexpr std::size_t trailerLineLimit = 4096;

// What one status line ("HTTP/1.1 200 OK", without its line break) says: "HTTP/1." and one
// digit, one space, a status of three digits from 100, then nothing or a space and a reason.
// Otherwise the sentence that refuses it, in curl's words; a 101 is refused too.
struct StatusLine {
  long status = 0;
  int minor = 1;
};
[[nodiscard]] std::expected<StatusLine, std::string_view> readStatusLine(std::string_view line);

// 1xx (a 101 is refused before): a head without a body, whatever its fields say; the real
// answer follows.
constexpr bool isInterimStatus(long status) { return status >= 100 && status < 200; }

// The Content-Length lines of one answer, read alike by both clients. Each holds one decimal
// number, or a list of the same one ("5, 5"); anything else ("+5", "4x", "5;", a number past
// what a length can be) leaves the body's end unknown, and so does a number that differs from
// another.
struct ContentLengths {
  std::optional<std::uint64_t> length; // the first
  bool differ = false;
  // One line's value; false when it is not a length.
  [[nodiscard]] bool add(std::string_view value);
};

// An answer whose body is held as it came, not yet joined.
struct HeldResponse {
  std::int64_t status = 0;
  HeldBody body;
  // The answer with its body as one string; may throw std::bad_alloc (nothing is lost then).
  [[nodiscard]] HttpResponse join() { return HttpResponse{status, body.take()}; }
};

class HttpAnswerReader {
public:
  enum class Step { More, Done, Failed };

  // What an answer's status line and headers say of its body and its connection, and where a
  // redirect goes.
  struct Framing {
    long status = 0;
    int minor = 1;
    ContentLengths lengths;
    bool transferCoded = false;
    std::string transferCodings; // of every Transfer-Encoding line, in order
    bool closes = false, keeps = false;
    std::string coding;                  // of every Content-Encoding line, lowered, in order
    std::optional<std::string> location; // a redirect's first Location that names one
    // One header line of the answer (not of an interim one), given as "Name: value"; false when
    // it is a Content-Length whose value is not a length. May throw std::bad_alloc.
    [[nodiscard]] bool add(std::string_view line);
    // Whether a header line ("Name: value") is one that frames a body: a Content-Length or a
    // Transfer-Encoding.
    [[nodiscard]] static bool framesBody(std::string_view line);
  };

  HttpAnswerReader();
  ~HttpAnswerReader();
  HttpAnswerReader(HttpAnswerReader &&) noexcept;
  HttpAnswerReader &operator=(HttpAnswerReader &&) noexcept;

  // Starts afresh, for an answer whose decoded body may hold at most `limit` bytes.
  void reset(std::optional<std::int64_t> limit);

  // Starts afresh on an answer whose head another reader (curl) has read: what is fed from here
  // on is its body as it came, chunk framing and content coding still on it. Done at once for
  // an answer without a body.
  Step readBody(std::optional<std::int64_t> limit, const Framing &framing);

  // The next bytes from the connection.
  Step feed(std::string_view bytes);
  // The connection ended (its peer closed it) before the answer was done.
  Step end();

  // Whether any byte came.
  bool heardAny() const { return heard_; }
  // Whether a chunked body's last chunk has come: its end is known, whatever becomes of its
  // trailers.
  bool lastChunkCame() const { return phase_ == Phase::Trailers; }
  // Once Done: the connection may carry the next request; never once a byte came beyond the
  // answer (in this read or a later one).
  bool keepAlive() const { return keepAlive_; }
  long status() const { return head_.status; }
  const std::string *location() const { return head_.location ? &*head_.location : nullptr; }
  // Once Done: the body as it is held, leaving none.
  HeldBody takeBody() { return std::move(body_); }
  // Once Failed: the sentence (outOfMemoryText when memory ran out), or that the body passed
  // the limit.
  const std::string &failure() const { return outOfMemory_ ? outOfMemoryText : failure_; }
  bool tooLarge() const { return tooLarge_; }

private:
  enum class Phase { StatusLine, Headers, Length, Chunks, Trailers, ToEnd, Over };
  struct Decoder;

  Step fail(std::string sentence);
  // Memory ran out: what the answer held is let go of, and the answer is over.
  Step outOfMemory();
  Step read(std::string_view bytes);
  // What read() does in each phase with the bytes of `pending_` from `at_`: the step that it
  // ends with, or nothing when the next phase goes on.
  std::optional<Step> readStatus();
  std::optional<Step> readHeader();
  std::optional<Step> readSized();
  std::optional<Step> readChunks();
  std::optional<Step> readTrailer();
  Step ended();
  // One header line ("Name: value").
  Step header(std::string_view line);
  Step headersDone();
  Step take(std::string_view data);
  // Whether `more` decoded bytes beside those held pass the limit.
  bool passesLimit(std::uint64_t more) const;
  // The body passed the limit: what it held is let go of, and the answer is over.
  Step bodyTooLarge();
  Step finished();
  // What an answer that is over came to.
  Step outcome() const;
  // The next line of `pending_` from `at_`, without its line break; nothing until it is whole.
  // `lineBytes_` is then its length with the break.
  std::optional<std::string_view> line();
  // Counts a whole line of the head, or the start of one, against the bound of all the head's
  // lines; false when it passes it.
  bool headFits(std::size_t bytes, bool whole);

  // What one answer's status line and headers said: made anew at each status line, so that an
  // interim answer leaves nothing to the answer after it.
  struct Head : Framing {
    bool chunked = false;
    bool headerSeen = false; // since the status line
  };

  std::optional<std::int64_t> limit_;
  std::string pending_; // bytes not yet read through
  std::size_t at_ = 0;
  std::size_t scanned_ =
      0; // no line break in pending_ before here (from at_): each byte is looked at once
  Phase phase_ = Phase::StatusLine;
  bool heard_ = false;
  Head head_;
  std::uint64_t left_ = 0;
  std::size_t headerBytes_ = 0; // of every status line, header and trailer so far
  std::size_t lineBytes_ = 0;
  bool keepAlive_ = false;
  // An interim answer framed a body that it cannot have.
  bool framedNoBody_ = false;
  ChunkedBody chunks_;
  // Counted against the process's budget, which every answer of this machine's clients shares.
  HeldBody body_{MemoryLease(MemoryBudget::process(), answerCost)};
  std::string failure_;
  bool tooLarge_ = false, outOfMemory_ = false;
  std::unique_ptr<Decoder> decoder_;
};

} // namespace llm
