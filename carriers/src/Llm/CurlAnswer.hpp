#pragma once

// What curl reads of an answer, handed to the answer reader (Llm/HttpAnswer.hpp) so that a body
// reads as on the loop's own client, and curl's check before a request goes on a connection:
// the callbacks of an exchange's easy handle. For the carriers' own files.

#include "Llm/HttpAnswer.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace llm {

// The body as curl hands it over, its chunk framing and content coding still on it: curl undoes
// neither, and the loop's own client's reader reads it, so that both clients read a body alike.
// curl takes a chunk line or a chunk's end that HTTP/1.1 does not allow, extensions and
// trailer lines without bound, and a coded stream cut short or followed by more bytes, as whole.
struct BodySink {
  CURL *easy = nullptr;
  HttpAnswerReader reader;
  std::optional<std::int64_t> limit;
  bool reading = false;         // the answer's head has ended: its body is the reader's
  bool refused = false;         // the reader refused the answer (`reader.failure()` says why)
  bool tooLarge = false;        // or its decoded body passed the limit
  bool overLocalSocket = false; // the hop goes through a Unix-domain socket, not over IP
  // The thread that curl calls back on is the request's own (not an event loop's), so it may
  // wait for the server to take the connection; and when the request's time is up.
  bool requestsOwnThread = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timedOut = false; // it came while the server had yet to take the connection
  // What went wrong otherwise: curl is C, so nothing may unwind through it, and the text is
  // kept without allocating.
  std::array<char, 256> failure{};

  void fail(std::string_view sentence) noexcept;

  // What the reader made of the last bytes: false when the transfer is to end, and its
  // connection with it. An answer that leaves its connection unfit for more (bytes after it, a
  // Transfer-Encoding beside a Content-Length) leaves curl's unkept too.
  bool heed(HttpAnswerReader::Step step) noexcept;

  // curl's write callback, with the sink as its data.
  static std::size_t write(char *data, std::size_t size, std::size_t count, void *self) noexcept;
};

// The loop's thread waits no longer than this for a server to take curl's connection, and the
// loop's other work stands still meanwhile. A server's worker takes one within a millisecond, but
// on a machine under load its turn to run may come tens of milliseconds later, and a connection
// not taken by then behind a listener of root's is refused: the wait is long enough for that.
inline constexpr std::chrono::milliseconds loopUntakenWait{200};

// curl's call once its connection stands (a new one, or one that it kept) and before the request
// goes on it, with the sink as its data: a server that another person runs is sent nothing. It
// waits on the thread that curl calls back on while the server has yet to take the connection.
int vetServer(void *self, char *serverAddress, char *localAddress, int serverPort,
              int localPort) noexcept;

// What an answer's head says of its framing, held to what the loop's own client takes: curl
// reads a Content-Length that is not one number ("+5", "4x", "5, 6") as best it can, and takes
// the last of two that differ, where the body's end is then unknown; it gives what a head cut
// short held as the whole answer; and it keeps connections that it may have read past.
struct FramingCheck {
  CURL *easy = nullptr;
  BodySink *sink = nullptr;
  // Where the answer under way is: its head runs from the status line to the empty line, and
  // what follows the head of an answer that is not interim (its trailers) says nothing of the
  // framing.
  enum class Part { Before, Head, After } part = Part::Before;
  // Of the answer under way, as the reader of the body takes it: each status line, interim
  // ones' too, starts afresh.
  struct Head {
    bool interim = false;
    HttpAnswerReader::Framing framing;
  } head;

  // curl's header callback, with the check as its data.
  static std::size_t header(char *data, std::size_t size, std::size_t count, void *self) noexcept;

private:
  // The transfer ends, and its connection with it.
  std::size_t refuse(std::string_view sentence) noexcept;
  std::size_t readLine(std::string_view line, std::size_t n) noexcept;
};

} // namespace llm
