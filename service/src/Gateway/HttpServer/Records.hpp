#pragma once

// What an application of the server core is given and gives back: the request and response
// records, the `Respond` that hands an answer over, the kinds of application, and the server's
// options. The records only, with nothing of the sockets or the loops: the server that serves
// them is HttpServer.hpp's, the pieces that read and answer them are beside this file.
//
// An application is called on an I/O thread with the request and a `Respond`; it must not
// block there. `blockingApplication` runs an application that blocks (the control API waits
// for the runner) on a thread of its own per request. While the application works, the server
// watches the connection: a client that closes it asks the request's `clientGone` token to
// stop, and the connection is closed at once. Whatever escapes an application is
// caught, reported and answered with a bare 500; an application that drops its `Respond`
// unanswered gets the same answer, so no connection hangs.
//
// An awaited application (`Awaited`) is a coroutine that the connection awaits on its own
// loop: its answer comes back as the coroutine's value, with no hand-over between coroutines
// on the way. The connection is watched all the same; a client that has gone asks the
// request's `clientGone` token to stop, and the connection is closed once the coroutine has
// ended, its answer unwritten.
//
// The request and response records are the same in-process (Gateway.Transport), so an
// application cannot tell a request from the socket from one built in the same process.

#include "Posix/MemoryBudget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace gateway::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A query item: its name, and its value when it was written with "=" (bytes, decoded).
using QueryItem = std::pair<std::string, std::optional<std::string>>;

struct Target {
  std::vector<std::string> segments; // percent-decoded, as UTF-8 (bad bytes as U+FFFD)
  std::vector<QueryItem> query;      // split at "&" and ";", "+" as a space, percent-decoded
  bool operator==(const Target &) const = default;
};

// Splits a request target at its first "?" and decodes its path and query: the one decoding
// of both the server and in-process requests. "" and "/" have no segments; "/a/" has "a" and
// "". A "%" without two hexadecimal digits after it stays as it is.
Target decodeTarget(std::string_view target);

struct Request {
  std::string method;
  std::string target; // as sent: path and query
  std::vector<std::string> segments;
  std::vector<QueryItem> query;
  Headers headers; // in order, names as sent
  std::string body;
  // The body went past the limit: `body` holds only its start, and the connection is closed
  // after the answer.
  bool bodyTooLarge = false;

  // The first header of that name, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  // The status line's phrase: the standard one when absent; present and empty gives
  // "HTTP/1.1 200 " with nothing after the blank.
  std::optional<std::string> reason;
  Headers headers; // Content-Length is the server's
  std::string body;
  bool operator==(const Response &) const = default;
};

// The response of one of the pure core's answers, a record of the same four fields: its
// phrase written exactly as it stands, an empty one included.
template <class Answer> Response responseOf(Answer answer) {
  return Response{answer.status, std::move(answer.reason), std::move(answer.headers),
                  std::move(answer.body)};
}

// The bare 500 that answers whatever escapes an application: "Something went wrong" as plain
// text. An application that refuses a request as a whole answers it too.
Response failureResponse();

// The 503 that answers a request that could not be read or taken in for lack of memory, as
// plain text: "This gateway is out of memory just now, so it did nothing with the request. Try
// again."
Response outOfMemoryResponse();

// The standard phrase of a status ("Request Entity Too Large" for 413), "" for one unknown.
std::string_view standardReason(int status);

// An answer written whole (head and body) while there is memory, for when there is none: handing
// it over and writing it need no more. Its connection closes after it.
class ReadyAnswer {
public:
  explicit ReadyAnswer(const Response &response);
  const std::shared_ptr<const std::string> &bytes() const { return bytes_; }

private:
  std::shared_ptr<const std::string> bytes_;
};

// Hands the one response to the connection, from any thread. Later calls are ignored. When
// the last copy is dropped without a call, the request is answered with a bare 500.
class Respond {
public:
  struct State;
  explicit Respond(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Throws std::bad_alloc, and leaves the request unanswered, when handing the response over
  // from another thread finds no memory.
  void operator()(Response response) const;
  // Needs no memory, from any thread.
  void operator()(const ReadyAnswer &answer) const noexcept;
  // Asked to stop once the client has closed its connection before the answer: whatever the
  // request still waits for can end then, and the answer goes nowhere.
  std::stop_token clientGone() const;
  // The loop that the connection runs on (one thread): an application that awaits its work
  // there stays on the connection's thread.
  boost::asio::io_context &loop() const;

private:
  std::shared_ptr<State> state_;
};

using Application = std::function<void(Request, Respond)>;

// An application that the connection awaits: called on the connection's loop, it answers with
// the coroutine's value. Its `Respond` serves for the loop and the client's going; an answer
// handed to it is not used.
struct Awaited {
  std::function<boost::asio::awaitable<Response>(Request, Respond)> application;
};

// An application that blocks, run on a thread of its own for each request. A request that
// memory runs out for (in the application, for its thread, or for handing its answer over) is
// answered with `outOfMemory`, made now; so is one that no thread can be started for.
Application blockingApplication(std::function<Response(Request &)> application,
                                std::function<void(std::string_view)> report = {},
                                const Response &outOfMemory = outOfMemoryResponse());

// Whether a connection is served, as the server's maker tells it from the socket before a byte
// of the connection is read. A refused one is answered `answer` (head and body, whole and
// closing) whatever it sends, or the core's 403 sentence when that is null, and its request
// never reaches the application; `close` ends it unanswered; `outOfMemory` gives it the
// server's out-of-memory answer.
struct PeerVerdict {
  enum class Kind { serve, refuse, close, outOfMemory };
  Kind kind = Kind::serve;
  // For `refuse`; it outlives the server.
  const std::string *answer = nullptr;
  // For `outOfMemory`: the errno that the look left, which tells what ran out.
  int lastError = 0;
};

// Awaited on the connection's own loop with its socket. What takes a while (a look through the
// system, a question to another process) is awaited, never waited for on the loop: the loop's
// other connections are served meanwhile. The server's end waits for the verdicts asked.
using PeerPolicy = std::function<boost::asio::awaitable<PeerVerdict>(int socket)>;

struct ServerOptions {
  std::size_t headerLimit = 16 * 1024;
  std::uint64_t bodyLimit = 8 * 1024 * 1024;
  // When set, the body limit of each request, asked when its headers are in.
  std::function<std::uint64_t()> bodyLimitNow;
  // A request's headers, from its first byte on (a new connection's first request: from the
  // connection's start); then each wait of its body for its next bytes, so that a body that
  // keeps coming is read to its end however long it takes.
  std::chrono::milliseconds readTimeout{30'000};
  // A kept connection's wait for its next request, until the request's first byte.
  std::chrono::milliseconds idleTimeout{60'000};
  // The least that a body brings, in bytes a second, averaged over each read time-out of its
  // reading: a body that brings less in one (single bytes just inside the time-out, say) is
  // answered 408 at its end. 0: no floor.
  std::uint64_t bodyFloorRate = 1024;
  // The most connections held open at once, and the most of them that one peer holds (a
  // connection is its peer's once its head is in, as `peerOf` names it); 0: no bound. What is
  // over the total is answered 503 at once, its head unread; what is over its peer's bound, once
  // its head is in, 503 with `ownAnswerHeaders`. While more than an eighth of the total wait for
  // their first head, a head has a second to come whole.
  std::size_t maxConnections = 0;
  std::size_t maxPeerConnections = 0;
  // The peer of a request by its head; by default its Origin, none (empty) without one.
  std::function<std::string_view(const Request &head)> peerOf;
  int threads = 2;
  // Who is served: every listener of the gateway is given one by whoever makes it. None serves
  // every peer.
  PeerPolicy peerPolicy;
  // Called once when `stop` is asked, on one of the server's threads: the application ends its
  // waits then, and `run` goes on serving what is in flight until it is answered.
  std::function<void()> onStop;
  // The answer to a request that memory ran out for, made when the server is; by default
  // `outOfMemoryResponse()`.
  std::optional<Response> outOfMemory;
  // Where failures caught by the server are told (an application's escape, an accept that
  // fails). Default: standard error.
  std::function<void(std::string_view)> report;
  // When set, where the body of a response over a megabyte is let go once written: giving a
  // gigabyte back to the system takes a tenth of a second, which the loop's other connections
  // would wait for.
  std::function<void(std::string)> letGoOfLargeBody;
  // When set, every body holds the room it will cost while it is read and worked on (a declared
  // length before a byte of it is read, a chunked body as it comes), and one that does not fit
  // is answered 503 with a sentence, after which the connection closes with the rest unread
  // (BodyRoom.hpp), a lease of this budget. A body that stops coming for `bodyStallTimeout` gives
  // its room back until it comes on.
  llm::MemoryBudget *bodyBudget = nullptr;
  std::chrono::milliseconds bodyStallTimeout{3'000};
  // When set, the headers that the application's answers to this request would carry, added to
  // the answers that the server makes itself once the request's head is in (a body with no
  // room, one that stopped coming): a page's script can read those then.
  std::function<Headers(const Request &head)> ownAnswerHeaders;
};

} // namespace gateway::http
