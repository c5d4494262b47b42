#pragma once

// An HTTP/1.1 server's answer read as its bytes come, for the loop's own client of this
// machine's servers: the status, the first Location, and the body with its content coding
// undone and counted against a limit. What the reader accepts and the sentences of its
// failures are those of the blocking client (curl) for the same bytes, save where curl takes
// what is unsafe: trailers without end, a transfer coding that was not asked for, a
// Content-Length that is not a number.

#include "Llm/Http.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llm {

inline constexpr std::string_view differentLengthsText =
    "The server's answer has Content-Length values that differ.";

// A body as it comes, held once. A body of a known length goes into one string made that large
// at once; any other grows in pieces that are joined at the end, each let go of as it is copied,
// since a string that grows by itself holds its old bytes and their copy at once.
class HeldBody {
public:
  // Lets go of everything.
  void clear();
  // Room for the whole body at once, when it can be had; otherwise it comes in pieces.
  void expect(std::uint64_t bytes);
  std::size_t size() const { return size_; }
  // May throw std::bad_alloc.
  void append(const char *bytes, std::size_t n);
  // The body as one string, leaving none; may throw std::bad_alloc (nothing is lost then).
  std::string take();

private:
  std::string first_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

class HttpAnswerReader {
public:
  enum class Step { More, Done, Failed };

  HttpAnswerReader();
  ~HttpAnswerReader();
  HttpAnswerReader(HttpAnswerReader &&) noexcept;
  HttpAnswerReader &operator=(HttpAnswerReader &&) noexcept;

  // Starts afresh, for an answer whose decoded body may hold at most `limit` bytes.
  void reset(std::optional<std::int64_t> limit);

  // The next bytes from the connection.
  Step feed(std::string_view bytes);
  // The connection ended (its peer closed it) before the answer was done.
  Step end();

  // Whether any byte came.
  bool heardAny() const { return heard_; }
  // Once Done: the connection may carry the next request; never once a byte came beyond the
  // answer (in this read or a later one).
  bool keepAlive() const { return keepAlive_; }
  long status() const { return status_; }
  const std::string *location() const { return location_ ? &*location_ : nullptr; }
  // Once Done: the body, leaving none; may throw std::bad_alloc.
  std::string takeBody() { return body_.take(); }
  // Once Failed: the sentence (outOfMemoryText when memory ran out), or that the body passed
  // the limit.
  const std::string &failure() const { return outOfMemory_ ? outOfMemoryText : failure_; }
  bool tooLarge() const { return tooLarge_; }

private:
  enum class Phase {
    StatusLine,
    Headers,
    Length,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    ToEnd,
    Over
  };
  struct Decoder;

  Step fail(std::string sentence);
  // Memory ran out: what the answer held is let go of, and the answer is over.
  Step outOfMemory();
  Step read(std::string_view bytes);
  Step ended();
  // One header line ("Name: value").
  Step header(std::string_view line);
  Step headersDone();
  Step take(std::string_view data);
  Step finished();
  // What an answer that is over came to.
  Step outcome() const;
  // The next line of `pending_` from `at_`, without its line break; nothing until it is whole.
  std::optional<std::string_view> line();

  std::optional<std::int64_t> limit_;
  std::string pending_; // bytes not yet read through
  std::size_t at_ = 0;
  std::size_t scanned_ =
      0; // no line break in pending_ before here (from at_): each byte is looked at once
  Phase phase_ = Phase::StatusLine;
  bool heard_ = false;
  long status_ = 0;
  int minor_ = 1;
  std::optional<std::string> location_;
  std::optional<std::uint64_t> length_;
  bool lengthsDiffer_ = false;
  bool chunked_ = false;
  bool transferCoded_ = false;
  std::string transferCodings_; // of every Transfer-Encoding line, in order
  bool headerSeen_ = false;     // since the status line
  bool closes_ = false, keeps_ = false;
  std::string coding_;
  std::uint64_t left_ = 0;
  std::size_t headerBytes_ = 0; // of every status line, header and trailer so far
  bool keepAlive_ = false;
  HeldBody body_;
  std::string failure_;
  bool tooLarge_ = false, outOfMemory_ = false;
  std::unique_ptr<Decoder> decoder_;
};

} // namespace llm
