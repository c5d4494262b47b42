#pragma once

// An HTTP/1.1 server's answer read as its bytes come, for the loop's own client of this
// machine's servers: the status, the first Location, and the body with its content coding
// undone and counted against a limit. What the reader accepts and the sentences of its
// failures are those of the blocking client (curl) for the same bytes, save where curl takes
// what is unsafe: trailers without end, a transfer coding that was not asked for, a
// Content-Length that is not a number.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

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
  std::string &body() { return body_; }
  // Once Failed: the sentence, or that the body passed the limit.
  const std::string &failure() const { return failure_; }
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
  bool chunked_ = false;
  bool transferCoded_ = false;
  std::string transferCodings_; // of every Transfer-Encoding line, in order
  bool headerSeen_ = false;     // since the status line
  bool closes_ = false, keeps_ = false;
  std::string coding_;
  std::uint64_t left_ = 0;
  std::size_t headerBytes_ = 0; // of every status line, header and trailer so far
  bool keepAlive_ = false;
  std::string body_;
  std::string failure_;
  bool tooLarge_ = false;
  std::unique_ptr<Decoder> decoder_;
};

} // namespace llm
