#include "Gateway/HttpServer.hpp"

#include "Gateway/Failure.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/PostBatch.hpp"
#include "Posix/SocketOwner.hpp"
#include "Support/Ascii.hpp"
#include "Support/Memory.hpp"
#include "Support/SpareThreads.hpp"
#include "Support/Utf8.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

Response failureResponse() {
  return Response{
      500, std::nullopt, {{"Content-Type", "text/plain; charset=utf-8"}}, "Something went wrong"};
}

Response outOfMemoryResponse() {
  return Response{503,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "This gateway is out of memory just now, so it did nothing with the request. "
                  "Try again."};
}

namespace {

// A body beyond this is large: its memory is given back once it is let go.
constexpr std::size_t largeBodyBytes = std::size_t{1} << 20;

// Percent-decoding: "%" and two hexadecimal digits give that byte; anything else stays.
std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && llm::ascii::isHexDigit(text[i + 1]) &&
        llm::ascii::isHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(llm::ascii::hexValue(text[i + 1]) * 16 +
                                      llm::ascii::hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool sameAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// Whether a comma-separated field value holds the element, compared without ASCII case: a
// comma in a quoted string parts nothing, and blanks around an element are not part of it.
bool listHolds(std::string_view list, std::string_view element) {
  bool quoted = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= list.size(); ++at) {
    if (at < list.size()) {
      const char c = list[at];
      if (escaped)
        escaped = false;
      else if (quoted && c == '\\')
        escaped = true;
      else if (c == '"')
        quoted = !quoted;
      if (quoted || c != ',')
        continue;
    }
    std::string_view item = list.substr(start, at - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (sameAsciiCase(item, element))
      return true;
    start = at + 1;
  }
  return false;
}

// What a connection waits on: the response, delivered on the connection's strand; and the
// signal the connection gives when its client has gone first.
struct Slot {
  std::optional<Response> response;
  std::shared_ptr<const std::string> ready; // an answer made ahead, written in its place
  asio::steady_timer *timer = nullptr;      // the connection's wake-up while it waits
  std::stop_source gone;
  // Where handing a ready answer over from another thread is made, so that it needs no memory.
  alignas(std::max_align_t) std::array<std::byte, 128> room;
  std::atomic<bool> roomTaken = false;

  void wake() const {
    if (timer)
      timer->cancel();
  }
};

// Allocates from the slot's room while it is free and large enough, else as usual; holds the
// slot, so the room outlives whatever was made in it.
template <class T> struct SlotRoom {
  using value_type = T;
  explicit SlotRoom(std::shared_ptr<Slot> slot) noexcept : slot(std::move(slot)) {}
  template <class U> SlotRoom(const SlotRoom<U> &other) noexcept : slot(other.slot) {}

  T *allocate(std::size_t n) {
    if (n * sizeof(T) <= slot->room.size() && alignof(T) <= alignof(std::max_align_t) &&
        !slot->roomTaken.exchange(true))
      return reinterpret_cast<T *>(slot->room.data());
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T *made, std::size_t n) noexcept {
    if (reinterpret_cast<std::byte *>(made) == slot->room.data())
      slot->roomTaken = false;
    else
      std::allocator<T>{}.deallocate(made, n);
  }
  template <class U> bool operator==(const SlotRoom<U> &other) const noexcept {
    return slot == other.slot;
  }

  std::shared_ptr<Slot> slot;
};

// The connection's read while the application works. It goes on while the answer is written
// and brings the next request's first bytes, so that no read is started, found empty and
// cancelled for every request: the connection is woken when it ends. One state: a recall is
// the outstanding read's, and goes with it, so a later read's end is never taken for one.
struct Watch {
  enum class State {
    idle,     // no read outstanding
    reading,  // a read outstanding
    recalled, // a read outstanding that the connection cancelled: it has its next request's start
    gone,     // the client closed the connection, or reading it failed
    timedOut, // the connection's time ran out, or it is closing
  };
  State state = State::idle;
  Slot *request = nullptr; // the request in the application's hands, while it is there
  asio::steady_timer *wakeUp = nullptr;

  bool outstanding() const { return state == State::reading || state == State::recalled; }
  bool ended() const { return state == State::gone || state == State::timedOut; }
  void wake() const { wakeUp->cancel(); }
};

// A request that does not parse: every failure of the parser but the peer's going away.
bool malformed(const beast::error_code &ec) {
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != asio::error::eof && ec != beast::error::timeout &&
         ec != asio::error::operation_aborted && ec != asio::error::connection_reset;
}

} // namespace

Target decodeTarget(std::string_view target) {
  Target out;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (!path.empty() && path != "/") {
    std::string_view rest = path.front() == '/' ? path.substr(1) : path;
    for (;;) {
      const auto slash = rest.find('/');
      out.segments.push_back(llm::utf8::sanitize(percentDecoded(rest.substr(0, slash), false)));
      if (slash == std::string_view::npos)
        break;
      rest = rest.substr(slash + 1);
    }
  }
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos)
      end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos)
      out.query.emplace_back(percentDecoded(piece, true), std::nullopt);
    else
      out.query.emplace_back(percentDecoded(piece.substr(0, equals), true),
                             percentDecoded(piece.substr(equals + 1), true));
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (sameAsciiCase(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::string_view standardReason(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 204:
    return "No Content";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 413:
    return "Request Entity Too Large";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 422:
    return "Unprocessable Entity";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  default:
    return "";
  }
}

bool peerIsOwnUser(int socket) {
  const auto owner = llm::peerOwner(socket);
  return owner && *owner == ::geteuid();
}

Response anotherUserResponse() {
  return Response{403,
                  std::nullopt,
                  {{"Content-Type", "text/plain; charset=utf-8"}},
                  "This gateway serves only the programs of the user who runs it.\n"};
}

// ---- The server's shared part ------------------------------------------------------------

namespace {
std::string wholeClosingAnswer(const Response &response);
std::string outOfMemoryAnswer();
} // namespace

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  // Requests read and not yet written back. Declared before the loop, so it outlives the
  // connections' coroutines that count it.
  std::atomic<int> answering = 0;
  // Destroyed last but for the count: the connections' coroutines go with it. Each loop is
  // run by one thread of its own, and a connection stays on the loop it was given: a request
  // is read, worked on and answered on one thread, with no hand-over between threads and no
  // lock shared by the loops. The first loop also runs the accept loops.
  asio::io_context ioc{1};
  std::vector<std::unique_ptr<asio::io_context>> moreLoops;
  // Keeps every loop running until `stop`, also while it has no connection: the accept loop's
  // end does not end the first one, which `stop` is posted to.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idleGuards;
  std::atomic<std::size_t> nextLoop = 0;
  Application application;
  Awaited awaited; // when set, the application the connections await instead
  ServerOptions options;
  std::optional<asio::ip::tcp::acceptor> tcp;
  std::optional<asio::local::stream_protocol::acceptor> local;
  // The acceptors are used from their accept loops and closed by `stop`: one strand for all.
  asio::strand<asio::io_context::executor_type> acceptStrand{ioc.get_executor()};
  std::uint16_t port = 0;
  std::atomic<bool> stopping = false;
  // The server ends once the requests in its hands are answered: none is started after, and
  // each answer tells its client that the connection closes.
  std::atomic<bool> ending = false;

  std::atomic<int> inFlight = 0; // requests handed to the application and not answered yet

  // The answer to a request that memory ran out for, whole, made while there is memory.
  std::string outOfMemoryBytes;
  // The answer to a connection of another user's, whole.
  std::string anotherUserBytes;

  // The loops for the option's threads; called once, before serving.
  void makeLoops() {
    idleGuards.push_back(asio::make_work_guard(ioc));
    for (int i = 1; i < options.threads; ++i) {
      moreLoops.push_back(std::make_unique<asio::io_context>(1));
      idleGuards.push_back(asio::make_work_guard(*moreLoops.back()));
      // Its reactor now (a timer makes it), not with its first connection: the server's
      // descriptors are all open once it serves.
      asio::steady_timer{*moreLoops.back()};
    }
  }
  // The loop for the next connection, in turn.
  asio::io_context &loopForNext() {
    const std::size_t n = nextLoop.fetch_add(1, std::memory_order_relaxed) % (moreLoops.size() + 1);
    return n == 0 ? ioc : *moreLoops[n - 1];
  }
  void stopLoops() {
    for (auto &guard : idleGuards)
      guard.reset();
    ioc.stop();
    for (auto &loop : moreLoops)
      loop->stop();
  }

  void report(std::string_view text) const {
    try {
      if (options.report)
        options.report(text);
      else
        reportLine(text);
    } catch (...) {
    }
  }
  // Tells what a catch caught, after the words; with no memory for the sentence, nothing: the
  // catch of a loop's thread must not throw.
  void reportCaught(std::string_view words) const noexcept {
    try {
      report(std::string(words) + currentFailure());
    } catch (...) {
    }
  }
};

struct Respond::State {
  std::weak_ptr<HttpServer::Core> core;
  asio::io_context *loop = nullptr; // the connection's
  std::shared_ptr<Slot> slot;
  std::atomic<bool> answered = false;

  void deliver(Response response) {
    if (answered.exchange(true))
      return;
    // A server that is being destroyed takes no more answers: its loop may be gone.
    const auto alive = core.lock();
    if (!alive)
      return;
    const auto answer = [](Slot &slot, Response &response) {
      if (slot.response)
        return;
      slot.response = std::move(response);
      slot.wake();
    };
    // On the connection's own loop the answer is handed over at once; from elsewhere, posted.
    if (loop->get_executor().running_in_this_thread())
      return answer(*slot, response);
    try {
      asio::post(*loop, [slot = slot, response = std::move(response), answer]() mutable {
        answer(*slot, response);
      });
    } catch (...) {
      answered = false; // still to be answered, by the caller's ready answer or the bare 500
      throw;
    }
  }

  // As `deliver`, with no memory needed.
  void deliverReady(const std::shared_ptr<const std::string> &bytes) noexcept {
    if (answered.exchange(true))
      return;
    const auto alive = core.lock();
    if (!alive)
      return;
    const auto answer = [](Slot &slot, const std::shared_ptr<const std::string> &bytes) {
      if (slot.response || slot.ready)
        return;
      slot.ready = bytes;
      slot.wake();
    };
    try {
      if (loop->get_executor().running_in_this_thread())
        return answer(*slot, bytes);
      asio::post(*loop, asio::bind_allocator(SlotRoom<void>(slot), [slot = slot, bytes, answer] {
        answer(*slot, bytes);
      }));
    } catch (...) {
    }
  }

  ~State() {
    const auto alive = core.lock();
    if (!answered) {
      try {
        deliver(failureResponse());
      } catch (...) {
        // No memory for the bare 500: the server's own out-of-memory answer, made at its start.
        if (alive)
          deliverReady(std::shared_ptr<const std::string>(alive, &alive->outOfMemoryBytes));
      }
    }
    if (alive)
      alive->inFlight.fetch_sub(1, std::memory_order_release);
  }
};

void Respond::operator()(Response response) const {
  if (state_)
    state_->deliver(std::move(response));
}

void Respond::operator()(const ReadyAnswer &answer) const noexcept {
  if (state_)
    state_->deliverReady(answer.bytes());
}

asio::io_context &Respond::loop() const { return *state_->loop; }

std::stop_token Respond::clientGone() const {
  return state_ ? state_->slot->gone.get_token() : std::stop_token{};
}

ReadyAnswer::ReadyAnswer(const Response &response)
    : bytes_(std::make_shared<const std::string>(wholeClosingAnswer(response))) {}

Application blockingApplication(std::function<Response(Request &)> application,
                                std::function<void(std::string_view)> report,
                                const Response &outOfMemory) {
  auto shared = std::make_shared<std::function<Response(Request &)>>(std::move(application));
  const ReadyAnswer noRoom(outOfMemory);
  return [shared, report, noRoom](Request request, Respond respond) {
    try {
      // A thread kept for blocking work when one is idle: a new one may find no memory to work in.
      llm::onSpareThread([shared, report, noRoom, request = std::move(request), respond]() mutable {
        try {
          respond((*shared)(request));
          return;
        } catch (const std::bad_alloc &) {
        } catch (...) {
          // Telling it and the bare 500 need memory; without, the ready answer goes instead.
          try {
            const std::string what = currentFailure();
            if (report)
              report(what);
            else
              reportLine(what);
            respond(failureResponse());
            return;
          } catch (...) {
          }
        }
        respond(noRoom);
      });
    } catch (...) {
      respond(noRoom); // no thread, or no memory for one: answered now, on this loop
    }
  };
}

namespace {

void appendNumber(std::string &out, std::uint64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// A status that has no body, not even an empty one with its length.
bool bodiless(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// Whether the answer's bytes include its body: not for HEAD, nor for a bodiless status.
bool carriesBody(const Response &response, bool headOnly) {
  return !headOnly && !bodiless(response.status);
}

// The status line, the headers, and the server's Content-Length and Connection: one string,
// sized once. The body is written from the response itself, after it.
std::string serializeHead(const Response &response, bool close) {
  using namespace std::string_view_literals;
  const std::string_view reason =
      response.reason ? std::string_view(*response.reason) : standardReason(response.status);
  std::size_t size = 64 + reason.size();
  for (const auto &[name, value] : response.headers)
    size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 "sv;
  if (response.status >= 0)
    appendNumber(out, static_cast<std::uint64_t>(response.status));
  else
    out += std::to_string(response.status);
  out += ' ';
  out += reason;
  out += "\r\n"sv;
  for (const auto &[name, value] : response.headers) {
    if (sameAsciiCase(name, "Content-Length") || sameAsciiCase(name, "Transfer-Encoding") ||
        sameAsciiCase(name, "Connection"))
      continue;
    out += name;
    out += ": "sv;
    out += value;
    out += "\r\n"sv;
  }
  if (!bodiless(response.status)) {
    out += "Content-Length: "sv;
    appendNumber(out, response.body.size());
    out += "\r\n"sv;
  }
  if (close)
    out += "Connection: close\r\n"sv;
  out += "\r\n"sv;
  return out;
}

// The answer's head and body, the connection closing after it.
std::string wholeClosingAnswer(const Response &response) {
  return serializeHead(response, true) + response.body;
}

// The 503 of a request that memory ran out for, whole, connection closing.
std::string outOfMemoryAnswer() { return wholeClosingAnswer(outOfMemoryResponse()); }

// A bare answer of the status, the connection closing after it; a failure to write it ends
// the connection all the same.
template <class Stream> asio::awaitable<void> answerBare(Stream &stream, int status) {
  const std::string out = serializeHead(Response{status, std::nullopt, {}, {}}, true);
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// Writes the head and then the body, gathered: as much as the socket takes at once (it is in
// non-blocking mode: most answers go in one call, with no operation started for them), then the
// rest as the socket takes it. The error, if the write failed.
template <class Socket>
asio::awaitable<beast::error_code> writeAll(Socket &socket, std::string_view head,
                                            std::string_view body) {
  std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(body)};
  beast::error_code ec;
  std::size_t sent = socket.write_some(bytes, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == head.size() + body.size())
    co_return ec;
  if (sent < head.size())
    bytes[0] = asio::buffer(head.substr(sent));
  else
    bytes = {asio::const_buffer{}, asio::buffer(body.substr(sent - head.size()))};
  co_await asio::async_write(socket, bytes, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The 503 of a request that memory ran out for while it was read, or the refusal of another
// user's connection, before the connection closes; with no room even for that, it just closes. What
// the client still sends of the request is read and dropped until it is all in (within the read
// time-out), so that the close does not reset the connection before the client has read the answer.
// `bytes`: the answer whole, made with the server, as none may be had now to make it.
template <class Socket>
asio::awaitable<void> answerOutOfMemory(Socket &socket, std::string_view bytes) {
  try {
    beast::error_code ec = co_await writeAll(socket, bytes, {});
    if (!ec)
      socket.shutdown(asio::socket_base::shutdown_send, ec);
    std::array<char, 4096> dropped;
    while (!ec)
      co_await socket.async_read_some(asio::buffer(dropped),
                                      asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
  }
}

// Counts up while it stands.
class Counted {
public:
  explicit Counted(std::atomic<int> &count) : count_(count) { ++count_; }
  ~Counted() { --count_; }
  Counted(const Counted &) = delete;
  Counted &operator=(const Counted &) = delete;

private:
  std::atomic<int> &count_;
};

// Reads a request straight into the application's record: the method and target as sent, the
// headers in order with their names as sent, and the body, with no message of the parser's own
// in between. Keep-alive and Expect are read from all their lines, each field one list.
class RequestReader : public bhttp::basic_parser<true> {
public:
  // Room for the headers that a browser sends with every request, made once.
  explicit RequestReader(Request &request) : request_(request) { request_.headers.reserve(16); }

  // An HTTP/1.0 connection is kept only when asked for and not also closed, and never after a
  // Transfer-Encoding, which an HTTP/1.0 client may not frame as this server does.
  bool keepAlive() const {
    if (version_ < 11)
      return connection_ == Connection::keepAlive && !transferEncoded_;
    return connection_ != Connection::close;
  }
  // The parser is at a chunk's size line (after the CRLF that ends the chunk before it, when
  // `afterData`), or the last chunk's size line and the trailer section.
  bool atChunkLine() const {
    return this->is_header_done() && this->chunked() && chunkLeft_ == 0 && !this->is_done();
  }
  bool afterData() const { return afterData_; }
  // An HTTP/1.0 client knows nothing of 100 Continue: its expectation is ignored. Any other
  // expectation is ignored too, not refused.
  bool expectsContinue() const { return version_ >= 11 && expectsContinue_; }
  // The status that refuses a request whose headers failed with the error: 400 unless the
  // reader found more to say.
  int refusal() const { return refusal_; }

private:
  // What the Connection lines ask for together: a close anywhere wins over a keep-alive.
  enum class Connection { unsaid, keepAlive, close };

  std::size_t append(beast::string_view body, beast::error_code &ec) {
    std::string &out = request_.body;
    if (body.size() > out.max_size() - out.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    out.append(body.data(), body.size());
    return body.size();
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code &ec) override {
    // Visible ASCII only: the parser lets bytes above 0x7E through, which no target may hold.
    for (const char c : target)
      if (const auto byte = static_cast<unsigned char>(c); byte < 0x21 || byte > 0x7E) {
        ec = bhttp::error::bad_target;
        return;
      }
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code &) override {}
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code &) override {
    const std::string_view text(value.data(), value.size());
    if (name == bhttp::field::connection) {
      if (listHolds(text, "close"))
        connection_ = Connection::close;
      else if (connection_ == Connection::unsaid && listHolds(text, "keep-alive"))
        connection_ = Connection::keepAlive;
    } else if (name == bhttp::field::expect)
      expectsContinue_ = expectsContinue_ || listHolds(text, "100-continue");
    else if (name == bhttp::field::transfer_encoding)
      transferEncoded_ = true;
    request_.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code &ec) override {
    if (transferEncoded_)
      checkCodings(ec);
  }
  // Only a body whose last coding is chunked, and chunked once, has an end that this server
  // and any other reader find alike; anything else would leave the body to be read as the
  // next request (RFC 9112 6.1, 6.3). A coding before it that the server cannot undo is not
  // implemented. A Content-Length beside any of them the parser refuses already.
  void checkCodings(beast::error_code &ec) {
    std::size_t chunked = 0;
    bool last = false, others = false;
    for (const auto &[name, value] : request_.headers) {
      if (!sameAsciiCase(name, "Transfer-Encoding"))
        continue;
      const bhttp::opt_token_list codings{value};
      if (!bhttp::validate_list(codings)) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      for (const auto coding : codings) {
        last = beast::iequals(coding, "chunked");
        chunked += last ? 1 : 0;
        others = others || !last;
      }
    }
    if (!last || chunked != 1 || !this->chunked())
      ec = bhttp::error::bad_transfer_encoding;
    else if (others) {
      refusal_ = 501;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t> &length,
                         beast::error_code &ec) override {
    if (!length)
      return;
    if (*length > request_.body.max_size())
      ec = bhttp::error::buffer_overflow;
    else
      request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code &ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code &) override {
    chunkLeft_ = size;
    afterData_ = afterData_ || size > 0;
  }
  std::size_t on_chunk_body_impl(std::uint64_t left, beast::string_view body,
                                 beast::error_code &ec) override {
    const std::size_t used = append(body, ec);
    chunkLeft_ = left - used;
    return used;
  }
  void on_finish_impl(beast::error_code &) override {}

  Request &request_;
  int version_ = 11;
  Connection connection_ = Connection::unsaid;
  bool expectsContinue_ = false;
  bool transferEncoded_ = false;
  std::uint64_t chunkLeft_ = 0; // of the chunk's data, not yet parsed
  bool afterData_ = false;      // a chunk with data has been parsed
  int refusal_ = 400;
};

// The version of the request line that the buffer starts with, "HTTP/" and two digits around a
// dot, where the parser refused it; empty when the line has none.
std::string_view versionOf(const beast::flat_buffer &buffer) {
  const std::string_view line(static_cast<const char *>(buffer.data().data()), buffer.size());
  const auto method = line.find(' ');
  const auto target = method == std::string_view::npos ? method : line.find(' ', method + 1);
  if (target == std::string_view::npos)
    return {};
  const std::string_view version = line.substr(target + 1, 8);
  if (version.size() == 8 && version.starts_with("HTTP/") && llm::ascii::isDigit(version[5]) &&
      version[6] == '.' && llm::ascii::isDigit(version[7]))
    return version;
  return {};
}

// Whether the request line names an HTTP major version other than 1 ("HTTP/2.0"): a version
// this server does not speak, not a line that is not HTTP.
bool otherMajorVersion(const beast::flat_buffer &buffer) {
  const std::string_view version = versionOf(buffer);
  return !version.empty() && version[5] != '1';
}

// A later minor version of HTTP/1 is read as the last one this server speaks: its minor digit
// becomes 1 in the buffer, which the parser is given again from its start. False when the
// request line names no such version.
bool readAsHttp11(beast::flat_buffer &buffer) {
  const std::string_view version = versionOf(buffer);
  if (version.empty() || version[5] != '1' || version[7] <= '1')
    return false;
  char *bytes = static_cast<char *>(buffer.data().data());
  bytes[version.data() + 7 - bytes] = '1';
  return true;
}

// What the server has made of a request's bytes that its parser has not taken yet, so that the
// parser is given only more after it asked for more, and no byte is looked at twice however the
// bytes are cut; and what the body's size lines have carried so far.
struct Feed {
  std::size_t seen = 0;      // bytes the parser was given when it asked for more
  std::size_t scanned = 0;   // bytes from the buffer's start that the server has looked at
  char before = 0;           // the byte before the first of the buffer, once looked at
  std::size_t lineStart = 0; // of the line being looked at in a chunk's size line or trailers
  bool lastChunk = false;    // that size line is the last chunk's: the trailer section follows
  bool started = false;      // the empty line that may come before a request line is behind
  std::size_t padding = 0;   // bytes of the body's size lines beyond their sizes
};

enum class Fed { done, more, failed };

// The length of the chunk's size line at the buffer's start (with the CRLF that ends the chunk
// before it, `afterData`), or of the last chunk's size line and trailer section; 0 while it has
// not all come. Held to the limit, and ended by CRLF: a bare LF is refused, not waited on. The
// bytes of all the body's size lines beyond a size's digits (extensions, zeros past the 16 digits
// of any 64-bit size) are held to the limit too: they carry nothing this server uses, and chunks
// of a byte each could otherwise bring any amount of them for a small body.
std::size_t chunkLine(const char *bytes, std::size_t size, bool afterData, std::size_t limit,
                      Feed &feed, beast::error_code &ec) {
  if (feed.scanned == 0 && afterData) {
    if (bytes[0] != '\r' || (size > 1 && bytes[1] != '\n')) {
      ec = bhttp::error::bad_chunk;
      return 0;
    }
    if (size < 2)
      return 0;
    feed.scanned = feed.lineStart = 2;
  }
  while (feed.scanned < size) {
    const void *found = std::memchr(bytes + feed.scanned, '\n', size - feed.scanned);
    if (!found) {
      feed.scanned = size;
      break;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char *>(found) - bytes);
    if (at == feed.lineStart || bytes[at - 1] != '\r') {
      ec = bhttp::error::bad_line_ending;
      return 0;
    }
    const std::size_t start = feed.lineStart;
    feed.scanned = feed.lineStart = at + 1;
    if (feed.scanned > limit) {
      ec = bhttp::error::header_limit;
      return 0;
    }
    if (!feed.lastChunk) {
      constexpr std::size_t sizeDigits = 16;
      std::size_t end = start;
      while (llm::ascii::isHexDigit(bytes[end]))
        ++end;
      feed.padding += (end - start > sizeDigits ? end - start - sizeDigits : 0) + (at - 1 - end);
      if (feed.padding > limit) {
        ec = bhttp::error::header_limit;
        return 0;
      }
      // The last chunk's size is zeros only; the parser says what any other line is.
      std::size_t digit = start;
      while (bytes[digit] == '0')
        ++digit;
      if (digit == start || llm::ascii::isHexDigit(bytes[digit]))
        return at + 1;
      feed.lastChunk = true;
    } else if (at == start + 1) {
      return at + 1; // the empty line that ends the trailer section
    }
  }
  if (size > limit)
    ec = bhttp::error::header_limit;
  return 0;
}

// Whether the bytes that the parser asked more than hold a bare LF, which no header section may:
// the request is refused at once rather than left waiting for an end that will not come. Only
// bytes not looked at before are.
bool bareLineFeed(const char *bytes, std::size_t size, std::size_t used, Feed &feed) {
  char before = feed.scanned > 0 ? bytes[feed.scanned - 1] : feed.before;
  for (std::size_t at = feed.scanned; at < size;) {
    const void *found = std::memchr(bytes + at, '\n', size - at);
    if (!found)
      break;
    const auto lf = static_cast<std::size_t>(static_cast<const char *>(found) - bytes);
    if ((lf > at ? bytes[lf - 1] : before) != '\r')
      return true;
    before = '\n';
    at = lf + 1;
  }
  feed.before = bytes[size - 1];
  feed.scanned = size - used;
  return false;
}

// Gives the parser what the buffer holds that it may take, until it has the headers (`headOnly`)
// or the whole request: `more` when it needs bytes not read yet, `failed` with the error. A
// chunk's size line, or the last one's trailer section, is given once it has come whole, and
// bytes the parser asked more than are given again only with more after them.
Fed feedSome(RequestReader &parser, beast::flat_buffer &buffer, Feed &state, std::size_t limit,
             bool headOnly, beast::error_code &ec) {
  if (!state.started) {
    // One empty line before a request line is ignored.
    const auto *bytes = static_cast<const char *>(buffer.data().data());
    if (buffer.size() == 0 || (buffer.size() == 1 && bytes[0] == '\r'))
      return Fed::more;
    if (bytes[0] == '\r' && bytes[1] == '\n')
      buffer.consume(2);
    state.started = true;
  }
  while (headOnly ? !parser.is_header_done() : !parser.is_done()) {
    const std::size_t size = buffer.size();
    if (size <= state.seen)
      return Fed::more;
    const auto *bytes = static_cast<const char *>(buffer.data().data());
    std::size_t given = size;
    const bool line = parser.atChunkLine();
    if (line) {
      given = chunkLine(bytes, size, parser.afterData(), limit, state, ec);
      if (ec)
        return Fed::failed;
      if (given == 0)
        return Fed::more;
    }
    const std::size_t used = parser.put(asio::const_buffer(bytes, given), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      // A whole line that the parser wants more than: a quoted extension that does not close.
      if (line)
        ec = bhttp::error::bad_chunk_extension;
      else if (!parser.is_header_done() && bareLineFeed(bytes, size, used, state))
        ec = bhttp::error::bad_line_ending;
      if (ec)
        return Fed::failed;
      state.seen = size - used;
      buffer.consume(used);
      return Fed::more;
    }
    buffer.consume(used);
    if (ec)
      return Fed::failed;
    state.seen = state.scanned = state.lineStart = 0;
    state.lastChunk = false;
    if (used == 0) {
      state.seen = buffer.size();
      return Fed::more;
    }
  }
  return Fed::done;
}

Fed feed(RequestReader &parser, beast::flat_buffer &buffer, Feed &state, std::size_t limit,
         bool headOnly, beast::error_code &ec) {
  const Fed fed = feedSome(parser, buffer, state, limit, headOnly, ec);
  // Never reached while the limits hold, which leave room for a read: no read of nothing.
  if (fed == Fed::more && buffer.size() >= buffer.max_size()) {
    ec = bhttp::error::header_limit;
    return Fed::failed;
  }
  return fed;
}

// Reads what comes next into the buffer, within its maximum.
template <class Socket>
auto readSome(Socket &socket, beast::flat_buffer &buffer, beast::error_code &ec) {
  return socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                asio::redirect_error(asio::use_awaitable, ec));
}

// The answer to headers that failed with the error, 0 when there is nobody to answer (the
// client went, or its time ran out). The buffer still holds what the parser refused.
int refusal(const RequestReader &parser, const beast::error_code &ec,
            const beast::flat_buffer &buffer) {
  if (ec == bhttp::error::header_limit)
    return 431;
  if (!malformed(ec))
    return 0;
  if (ec == bhttp::error::bad_version && otherMajorVersion(buffer))
    return 505;
  return parser.refusal();
}

using Clock = std::chrono::steady_clock;

// A connection's time-outs: a deadline, and one timer that cancels the connection's waits once
// it has passed. Moving the deadline later costs no timer work, so a request's three deadlines
// (its headers, its body, its answer's writing) touch the timer only when one comes before the
// time it waits for; a timer that fires before the deadline waits again for it.
template <class Socket> class Watchdog : public std::enable_shared_from_this<Watchdog<Socket>> {
public:
  explicit Watchdog(Socket &socket) : socket_(&socket), timer_(socket.get_executor()) {}

  void after(Clock::duration timeout) {
    expired_ = false;
    deadline_ = Clock::now() + timeout;
    if (!waiting_ || armed_ > deadline_)
      arm();
  }
  void never() {
    expired_ = false;
    deadline_ = Clock::time_point::max();
  }
  // The deadline has passed and the connection's waits were cancelled for it: a wait that
  // starts now would have none.
  bool expired() const { return expired_; }
  // The same, as the time-out error, for a read that has ended: when the deadline passed just as
  // a read ended, its completion not yet run, the cancel found nothing outstanding, and a read
  // started after it would wait with no deadline.
  bool expired(beast::error_code &ec) const {
    if (expired_)
      ec = beast::error::timeout;
    return expired_;
  }
  // The connection has ended: its socket is not touched again.
  void release() {
    socket_ = nullptr;
    ++generation_;
    timer_.cancel();
  }

private:
  void arm() {
    armed_ = deadline_;
    waiting_ = true;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(armed_);
    timer_.async_wait([self = this->shared_from_this(), generation](beast::error_code ec) {
      if (!ec && generation == self->generation_)
        self->fired();
    });
  }
  void fired() {
    waiting_ = false;
    if (!socket_ || deadline_ == Clock::time_point::max())
      return;
    if (Clock::now() < deadline_)
      return arm();
    expired_ = true;
    beast::error_code ignored;
    socket_->cancel(ignored);
  }

  Socket *socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool waiting_ = false;
  bool expired_ = false;
  std::uint64_t generation_ = 0;
};

// Reads into the buffer while the application works, one read after another within the cap, on
// the connection's loop; once the answer is in, until the next request's first bytes have come.
// A client that has gone ends the request in the application's hands.
template <class Socket>
void readWhileWaiting(Socket &socket, beast::flat_buffer &buffer, Watch &watch, std::size_t cap) {
  using State = Watch::State;
  watch.state = State::reading;
  socket.async_read_some(
      buffer.prepare(4096), [&socket, &buffer, &watch, cap](beast::error_code read, std::size_t n) {
        // A recall that came after the read had ended asks nothing of the next one.
        const bool recalled = watch.state == State::recalled;
        if (!read) {
          buffer.commit(n);
          if (!recalled && watch.request && !watch.request->response && buffer.size() < cap)
            return readWhileWaiting(socket, buffer, watch, cap);
          watch.state = State::idle;
        } else if (read == asio::error::operation_aborted) {
          watch.state = recalled ? State::idle : State::timedOut;
        } else {
          watch.state = State::gone;
          if (watch.request)
            watch.request->gone.request_stop();
        }
        watch.wake();
      });
}

// The connection's wake-up, set to wait until it is woken.
auto wokenUp(asio::steady_timer &wakeUp, beast::error_code &ec) {
  wakeUp.expires_at(asio::steady_timer::time_point::max());
  return wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Until the connection's read has ended.
asio::awaitable<void> untilRead(const Watch &watch, asio::steady_timer &wakeUp) {
  beast::error_code ignored;
  while (watch.outstanding())
    co_await wokenUp(wakeUp, ignored);
}

// ---- A connection, step by step ----------------------------------------------------------
//
// A connection is one coroutine that goes through its requests one after another, each in the
// same steps: its head read under its deadlines (`readHead`); its body read, refused or left
// unread (`bodyAtHand`, and `readBody` when it must wait); its answer worked out by the
// application and written (`answer`), the connection kept or closed after it (`closesAfter`).
// A step that ends the connection says so, and the connection closes (`closeConnection`); a
// request that memory ran out for while it was read is answered with the 503 first.
// Steps that do not wait are plain functions: a coroutine's frame is an allocation.

// A connection's lasting state, which its steps pass along: the socket and its deadline, the
// bytes read and not parsed yet, and its read while the application works.
template <class Socket> struct Connection {
  Connection(HttpServer::Core &core, asio::io_context &loop, Socket &socket)
      : core(core), loop(loop), options(core.options), socket(socket),
        watchdog(std::make_shared<Watchdog<Socket>>(socket)), wakeUp(socket.get_executor()),
        buffer(core.options.headerLimit + 65536) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored); // for `writeAll`'s first try
    watch.wakeUp = &wakeUp;
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  HttpServer::Core &core;
  asio::io_context &loop;
  const ServerOptions &options;
  Socket &socket;
  const std::shared_ptr<Watchdog<Socket>> watchdog;
  asio::steady_timer wakeUp;
  // What a connection holds of a request that its parser has not taken is held to the header
  // limit: the headers, a chunk's size line, the trailer section; the buffer has room for that
  // and for one read more.
  beast::flat_buffer buffer;
  Watch watch;
  // A request is being read: memory that runs out now fails that request with the 503, not the
  // connection with no answer.
  bool reading = false;
};

// One request on its way through the connection: its record, the parser that reads into it and
// how far it has read, and whether its body went past the limit.
struct Exchange {
  explicit Exchange(std::size_t headerLimit) : headerLimit(headerLimit) { freshParser(); }

  void freshParser() {
    parser.emplace(request);
    parser->header_limit(static_cast<std::uint32_t>(headerLimit));
    // The parser's own default (1 MiB) would refuse a declared length while the headers are
    // read, before this request's limit is known: the limit is set once they are in.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::size_t headerLimit;
  Request request;
  std::optional<RequestReader> parser;
  Feed progress;
  bool tooLarge = false; // the body is left unread, and the connection closes after the answer
};

// What a step leaves the connection to do: go on with the request, or close.
enum class Next { on, close };

// Reads the next request's head. A kept connection waits for its next request under the idle
// time-out only until the request's first byte: from then on its head is held to the read
// time-out, and bytes sent ahead are a first byte that has come already. A new connection's
// first request has the read time-out from the start. A head that does not parse is refused
// with its status.
template <class Socket> asio::awaitable<Next> readHead(Connection<Socket> &c, Exchange &ex) {
  const ServerOptions &options = c.options;
  Watch &watch = c.watch;
  const bool idle = watch.state == Watch::State::reading && c.buffer.size() == 0;
  c.watchdog->after(idle ? options.idleTimeout : options.readTimeout);
  // The last request's read brings this one's first bytes, unless they came before it ended (a
  // request sent ahead): then the parser reads on. A client that has gone may have sent a whole
  // request before it went.
  beast::error_code ec;
  if (watch.state == Watch::State::reading && !idle) {
    watch.state = Watch::State::recalled;
    c.socket.cancel(ec);
  }
  while (watch.outstanding())
    co_await wokenUp(c.wakeUp, ec);
  if (watch.state == Watch::State::timedOut || c.watchdog->expired() ||
      (watch.state == Watch::State::gone && c.buffer.size() == 0))
    co_return Next::close;
  if (idle)
    c.watchdog->after(options.readTimeout); // its first byte has come
  ec = {}; // what the recall and the wait gave is nothing to the head
  // Headers that are in the buffer already (the last request's read brought them) are parsed
  // with no read started for them; the rest is read.
  for (;;) {
    Fed step = feed(*ex.parser, c.buffer, ex.progress, options.headerLimit, true, ec);
    while (step == Fed::more) {
      c.buffer.commit(co_await readSome(c.socket, c.buffer, ec));
      if (ec || c.watchdog->expired(ec))
        break;
      step = feed(*ex.parser, c.buffer, ex.progress, options.headerLimit, true, ec);
    }
    if (ec != bhttp::error::bad_version || !readAsHttp11(c.buffer))
      break;
    ec = {};
    ex.freshParser();
    ex.progress = Feed{.started = true};
  }
  if (!ec)
    co_return Next::on;
  if (const int status = refusal(*ex.parser, ec, c.buffer))
    co_await answerBare(c.socket, status);
  co_return Next::close;
}

template <class Socket> Fed feedBody(Connection<Socket> &c, Exchange &ex, beast::error_code &ec) {
  return feed(*ex.parser, c.buffer, ex.progress, c.options.headerLimit, false, ec);
}

// The body as far as it goes without waiting, once the head is in: the request's limit set, a
// body declared past it left unread, and a body that came with the head parsed here, with no
// round through the loop. `more` when it must wait: for more bytes, or for 100 Continue to be
// sent first; `failed` with the error.
template <class Socket> Fed bodyAtHand(Connection<Socket> &c, Exchange &ex, beast::error_code &ec) {
  const std::uint64_t limit =
      c.options.bodyLimitNow ? c.options.bodyLimitNow() : c.options.bodyLimit;
  ex.parser->body_limit(limit);
  if (ex.parser->content_length() && *ex.parser->content_length() > limit) {
    ex.tooLarge = true;
    return Fed::done;
  }
  if (ex.parser->expectsContinue())
    return Fed::more;
  return feedBody(c, ex, ec);
}

// The rest of the body, after `bodyAtHand` found it wanting: 100 Continue for a client that
// waits for it, then reads under the read time-out. A body past the limit is left unread; one
// that does not parse (a bad chunk size, say) is a malformed request, and so is a chunk's size
// line or trailer section past the limit.
template <class Socket>
asio::awaitable<Next> readBody(Connection<Socket> &c, Exchange &ex, Fed fed, beast::error_code ec) {
  if (fed == Fed::more && ex.parser->expectsContinue()) {
    static const std::string goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c.socket, asio::buffer(goOn),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Next::close;
    fed = feedBody(c, ex, ec);
  }
  if (fed == Fed::more) {
    c.watchdog->after(c.options.readTimeout);
    do
      c.buffer.commit(co_await readSome(c.socket, c.buffer, ec));
    while (!ec && !c.watchdog->expired(ec) && feedBody(c, ex, ec) == Fed::more);
  }
  if (ec == bhttp::error::body_limit) {
    ex.tooLarge = true;
    co_return Next::on;
  }
  if (!ec)
    co_return Next::on;
  if (malformed(ec))
    co_await answerBare(c.socket, 400);
  co_return Next::close;
}

// While the application works, the connection is read: a client that closes it has gone, and
// bytes it sends ahead (its next request) stay in the buffer for later.
template <class Socket> void watchWhileWorking(Connection<Socket> &c, Slot &slot) {
  slot.timer = &c.wakeUp;
  c.watch.request = &slot;
  if (c.watch.state == Watch::State::gone)
    slot.gone.request_stop(); // it went after sending the request
  else if (c.buffer.size() < c.options.headerLimit)
    readWhileWaiting(c.socket, c.buffer, c.watch, c.options.headerLimit);
}

// Whether the connection closes after this answer: when the request did not keep it, the
// server ends, or the answer says so.
bool closesAfter(const HttpServer::Core &core, bool keepAlive, const Response &response) {
  bool close = !keepAlive || core.ending.load(std::memory_order_relaxed);
  for (const auto &[name, value] : response.headers)
    if (sameAsciiCase(name, "Connection") && listHolds(value, "close"))
      close = true;
  return close;
}

// A large request's copies (its body, what was read and written from it) have been let go once
// its answer is out or its client has gone: the threads that hold their blocks give them back
// when idle.
struct NoteIfLarge {
  bool large;
  ~NoteIfLarge() {
    if (large)
      llm::noteMuchLetGo();
  }
};

// Hands the request to the application, watches the connection meanwhile, and writes the
// answer.
template <class Socket> asio::awaitable<Next> answer(Connection<Socket> &c, Exchange &ex) {
  HttpServer::Core &core = c.core;
  Request &request = ex.request;
  auto target = decodeTarget(request.target);
  request.segments = std::move(target.segments);
  request.query = std::move(target.query);
  request.bodyTooLarge = ex.tooLarge;
  const bool keepAlive = ex.parser->keepAlive() && !ex.tooLarge;
  const bool headOnly = request.method == "HEAD";

  const NoteIfLarge letGo{request.body.size() > largeBodyBytes};
  auto slot = std::make_shared<Slot>();
  auto state = std::make_shared<Respond::State>();
  state->core = core.weak_from_this();
  state->loop = &c.loop;
  state->slot = slot;
  core.inFlight.fetch_add(1, std::memory_order_relaxed);
  const Counted answering(core.answering);
  beast::error_code ec;
  if (core.awaited.application) {
    watchWhileWorking(c, *slot);
    // Answered as the coroutine's value; the Respond it was given is left answered.
    std::optional<Response> answer;
    try {
      answer = co_await core.awaited.application(std::move(request), Respond(state));
    } catch (...) {
      core.report("A request failed: " + currentFailure());
      answer = failureResponse();
    }
    state->answered.store(true);
    state.reset();
    if (c.watch.state != Watch::State::gone && !slot->response)
      slot->response = std::move(answer);
  } else {
    try {
      core.application(std::move(request), Respond(state));
    } catch (...) {
      core.report("A request failed: " + currentFailure());
      state->deliver(failureResponse());
    }
    state.reset();
    watchWhileWorking(c, *slot);
    while (!c.watch.ended() && !slot->response && !slot->ready)
      co_await wokenUp(c.wakeUp, ec);
  }
  c.watch.request = nullptr;
  slot->timer = nullptr;
  if (slot->ready && c.watch.state != Watch::State::gone) {
    (void)co_await writeAll(c.socket, *slot->ready, {});
    co_return Next::close; // it says the connection closes
  }
  if (!slot->response)
    co_return Next::close; // the client has gone: nobody reads the answer

  // The body goes out from the response as it lies, beside its head: never copied.
  Response &response = *slot->response;
  const bool close = closesAfter(core, keepAlive, response);
  const std::string head = serializeHead(response, close);
  c.watchdog->after(c.options.readTimeout);
  const std::string_view body =
      carriesBody(response, headOnly) ? std::string_view(response.body) : std::string_view();
  ec = co_await writeAll(c.socket, head, body);
  if (c.options.letGoOfLargeBody && response.body.size() > largeBodyBytes)
    c.options.letGoOfLargeBody(std::move(response.body));
  co_return ec || close ? Next::close : Next::on;
}

// The connection's end: its deadline let go and its socket closed.
template <class Socket> void closeConnection(Connection<Socket> &c) {
  c.watch.request = nullptr;
  c.watchdog->release();
  beast::error_code ignored;
  c.socket.shutdown(asio::socket_base::shutdown_send, ignored);
  c.socket.close(ignored);
}

// A connection of another user's program gets the refusal, whatever it sends, and nothing of
// its request is read into the server or handed to the application.
template <class Protocol>
asio::awaitable<void> serveConnection(HttpServer::Core &core, asio::io_context &loop,
                                      typename Protocol::socket socket,
                                      const std::string *refusal) {
  Connection<typename Protocol::socket> c(core, loop, socket);
  bool unread = false;
  try {
    if (refusal) {
      // A client that reads its answer has it within a moment; one that holds the connection
      // open holds one of the gateway's descriptors, so not for long.
      c.watchdog->after(std::min<Clock::duration>(c.options.readTimeout, std::chrono::seconds(1)));
      co_await answerOutOfMemory(socket, *refusal);
    }
    while (!refusal) {
      c.reading = true;
      Exchange ex(c.options.headerLimit);
      if (co_await readHead(c, ex) == Next::close)
        break;
      beast::error_code ec;
      if (const Fed fed = bodyAtHand(c, ex, ec);
          fed != Fed::done && co_await readBody(c, ex, fed, ec) == Next::close)
        break;
      if (core.stopping.load(std::memory_order_relaxed) ||
          core.ending.load(std::memory_order_relaxed))
        break;             // a request that came in while the server ends is not started
      c.watchdog->never(); // the application takes as long as it takes
      c.reading = false;
      if (co_await answer(c, ex) == Next::close)
        break;
    }
  } catch (const std::bad_alloc &) {
    unread = c.reading;
    if (!unread)
      core.report("A connection failed: " + currentFailure());
  } catch (...) {
    core.report("A connection failed: " + currentFailure());
  }
  if (unread)
    co_await answerOutOfMemory(socket, core.outOfMemoryBytes);
  closeConnection(c);
  // The read that the close ends still holds the buffer and the watch.
  co_await untilRead(c.watch, c.wakeUp);
}

template <class Protocol>
asio::awaitable<void> acceptConnections(HttpServer::Core &core,
                                        typename Protocol::acceptor &acceptor, bool local) {
  for (;;) {
    beast::error_code ec;
    asio::io_context &loop = core.loopForNext();
    auto socket = co_await acceptor.async_accept(loop.get_executor(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open())
      co_return;
    if (ec) {
      // Out of descriptors, say: tell it and try again shortly rather than spin.
      core.report("Accepting a connection failed: " + ec.message());
      asio::steady_timer pause(core.ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const int fd = socket.native_handle();
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Once a connection, before a byte of it is read. Another user's local peer is closed at
    // once; a TCP one is told why, for the person who looks at what it got.
    // A process of an agent's run is no more the person than another user is; the control
    // socket tells it so, for the command line to say.
    const PeerStanding peer = core.options.sameUserOnly ? peerStanding(fd) : PeerStanding::Person;
    if (peer == PeerStanding::AnotherUser && local) {
      socket.close(ec);
      continue;
    }
    const std::string *refusal = peer == PeerStanding::Person ? nullptr
                                 : local                      ? &runRefusalAnswer()
                                                              : &core.anotherUserBytes;
    try {
      asio::co_spawn(loop, serveConnection<Protocol>(core, loop, std::move(socket), refusal),
                     [&core](std::exception_ptr e) {
                       if (e)
                         core.report("A connection failed to start.");
                     });
    } catch (const std::bad_alloc &) {
      // No room for the connection's coroutine: the socket, handed to it, went with it closed.
      // The listener goes on with the next connection.
    }
  }
}

void spawnAcceptor(HttpServer::Core &core) {
  auto done = [&core](std::exception_ptr e) {
    if (e)
      core.report("The listener stopped on a failure.");
  };
  if (core.tcp)
    asio::co_spawn(core.acceptStrand, acceptConnections<asio::ip::tcp>(core, *core.tcp, false),
                   done);
  if (core.local)
    asio::co_spawn(core.acceptStrand,
                   acceptConnections<asio::local::stream_protocol>(core, *core.local, true), done);
}

} // namespace

// Makes the server's loops, listens on the address and port, and accepts.
std::expected<std::unique_ptr<HttpServer>, std::string>
HttpServer::listening(const std::string &host, std::uint16_t port, std::shared_ptr<Core> core) {
  core->makeLoops();
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec)
    return std::unexpected(host + " is not a numeric address.");
  const asio::ip::tcp::endpoint endpoint(address, port);
  auto &acceptor = core->tcp.emplace(core->ioc);
  const std::string where = host + ":" + std::to_string(port);
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return std::unexpected(where + ": socket: " + ec.message());
  (void)::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec)
    return std::unexpected(where + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(where + ": listen: " + ec.message());
  core->port = acceptor.local_endpoint(ec).port();
  spawnAcceptor(*core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

namespace {
// The core of a server of either kind of application.
std::shared_ptr<HttpServer::Core> coreFor(Application application, Awaited awaited,
                                          ServerOptions options) {
  auto core = std::make_shared<HttpServer::Core>();
  core->application = std::move(application);
  core->awaited = std::move(awaited);
  core->options = std::move(options);
  core->outOfMemoryBytes = core->options.outOfMemory
                               ? wholeClosingAnswer(*core->options.outOfMemory)
                               : outOfMemoryAnswer();
  core->anotherUserBytes = wholeClosingAnswer(anotherUserResponse());
  return core;
}
} // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::onTcp(const std::string &host,
                                                                          std::uint16_t port,
                                                                          Application application,
                                                                          ServerOptions options) {
  return listening(host, port, coreFor(std::move(application), {}, std::move(options)));
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::onTcp(const std::string &host,
                                                                          std::uint16_t port,
                                                                          Awaited application,
                                                                          ServerOptions options) {
  return listening(host, port, coreFor({}, std::move(application), std::move(options)));
}

std::expected<std::unique_ptr<HttpServer>, std::string>
HttpServer::onLocal(llm::Fd listening, Application application, ServerOptions options) {
  auto core = coreFor(std::move(application), {}, std::move(options));
  core->makeLoops();
  beast::error_code ec;
  auto &acceptor = core->local.emplace(core->ioc);
  const int fd = listening.release();
  if (acceptor.assign(asio::local::stream_protocol(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected("The control socket cannot be served: " + ec.message());
  }
  spawnAcceptor(*core);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core)));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return core_->port; }

namespace {

// How long a loop that has run out of work keeps looking for more before it sleeps in the kernel.
// Under load the next event comes within it, and a loop that is not asleep needs no wake-up (a
// costly one between CPUs) from the peer or the thread that hands it work; an idle loop sleeps.
constexpr auto lookBeforeSleeping = std::chrono::microseconds(50);

// The loop run until it is stopped, as `run` would, looking a while before each sleep.
void runLooking(asio::io_context &loop) {
  while (!loop.stopped()) {
    if (loop.poll() > 0)
      continue;
    const auto until = Clock::now() + lookBeforeSleeping;
    bool found = false;
    while (!found && !loop.stopped() && Clock::now() < until)
      found = loop.poll() > 0;
    if (found || loop.stopped())
      continue;
    if (!llm::muchLetGoSinceGivenBack())
      loop.run_one();
    else if (loop.run_one_for(llm::idleBeforeGivingBack) == 0 && !loop.stopped())
      llm::giveBackIfLetGo(); // idle a while since much was let go
  }
}

} // namespace

void HttpServer::run(const std::function<void()> &started) {
  Core *core = core_.get();
  const auto settled = [core] { return core->inFlight.load(std::memory_order_acquire) == 0; };
  // One loop on this thread: until `stop`, then, for requests still at work (they were told to
  // end), on until they are answered, within reason, so that their answers (and what they
  // post here) go out.
  // How many of the other loops' threads have taken their room: the accepting loop, which is
  // this thread's, starts once they all have, so no connection reaches a loop before that.
  std::atomic<std::size_t> ready = 0;
  // A loop that could not take its room, or a start that failed: the server ends before it
  // takes a connection, and the run fails.
  std::atomic<bool> roomless = false;
  bool announce = true;
  std::exception_ptr startFailed;
  const auto serve = [this, core, settled, &ready, &roomless, &announce, &startFailed,
                      &started](asio::io_context &loop) {
    const HomeLoop home(loop.get_executor());
    // A sleeping loop is nudged when much memory was let go, to give back what it keeps; with
    // no room for that, it gives back the next time it idles after other work.
    std::optional<llm::IdleWake> wake;
    try {
      auto nudged = std::make_shared<std::atomic<bool>>(false);
      wake.emplace([&loop, nudged] {
        if (!nudged->exchange(true))
          asio::post(loop, [nudged] { nudged->store(false); });
      });
    } catch (...) {
    }
    // The allocator's room for this thread, taken now: a loop that first allocates once memory
    // has run out could not even say so to its connections, and would stay so after.
    bool roomTaken = false;
    for (int tries = 0; tries < 1000 && !roomTaken; ++tries) {
      try {
        void *volatile probe = ::operator new(64); // kept: not optimised away
        ::operator delete(probe);
        roomTaken = true;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!roomTaken)
      roomless.store(true, std::memory_order_relaxed);
    if (&loop != &core->ioc) {
      ready.fetch_add(1, std::memory_order_release);
      ready.notify_one();
    } else {
      for (std::size_t seen = 0;
           (seen = ready.load(std::memory_order_acquire)) < core->moreLoops.size();)
        ready.wait(seen);
      if (roomless.load(std::memory_order_relaxed))
        stop();
      else if (announce && started)
        try {
          started();
        } catch (...) {
          startFailed = std::current_exception();
          stop();
        }
    }
    for (;;) {
      try {
        runLooking(loop);
        break;
      } catch (...) {
        core->reportCaught("The server's loop caught: ");
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    loop.restart();
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      if (loop.stopped())
        loop.restart();
      try {
        loop.run_for(std::chrono::milliseconds(10));
      } catch (...) {
        core->reportCaught("The server's loop caught: ");
      }
    }
    for (int i = 0; i < 8; ++i)
      if (loop.poll() == 0)
        break;
    loop.stop();
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(core->moreLoops.size());
    for (auto &loop : core->moreLoops)
      threads.emplace_back([&serve, &loop] { serve(*loop); });
  } catch (...) {
    // A loop without its thread would leave its connections unanswered: the server ends at
    // once, with the loops that started, and the run fails with what the start threw.
    stop();
    announce = false;
    ready.fetch_add(core->moreLoops.size()); // nobody waits for the loops that never started
    serve(core->ioc);
    for (auto &t : threads)
      t.join();
    throw;
  }
  serve(core->ioc);
  for (auto &t : threads)
    t.join();
  if (startFailed)
    std::rethrow_exception(startFailed);
  if (roomless.load(std::memory_order_relaxed))
    throw std::bad_alloc();
}

namespace {
// On the accept strand, as the accept loops: no new connection from then on.
void closeAcceptors(HttpServer::Core &core) {
  beast::error_code ignored;
  if (core.tcp)
    core.tcp->close(ignored);
  if (core.local)
    core.local->close(ignored);
}
} // namespace

void HttpServer::stop() {
  auto *core = core_.get();
  asio::post(core->acceptStrand, [core] {
    closeAcceptors(*core);
    if (core->stopping.exchange(true))
      return;
    if (core->options.onStop) {
      try {
        core->options.onStop();
      } catch (...) {
        core->reportCaught("Stopping the application failed: ");
      }
    }
    core->stopLoops();
  });
}

void HttpServer::stopWhenAnswered(std::chrono::milliseconds grace) {
  auto *core = core_.get();
  // Before the acceptors close: a connection kept open brings no new request in meanwhile, so
  // a steady stream of them does not hold the end up for the whole grace.
  core->ending.store(true);
  asio::post(core->acceptStrand, [core] { closeAcceptors(*core); });
  const auto until = std::chrono::steady_clock::now() + grace;
  while (core->answering.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
}

asio::io_context &HttpServer::loop() { return core_->ioc; }

void HttpServer::post(std::function<void()> function) {
  asio::post(core_->ioc, [core = core_.get(), function = std::move(function)] {
    try {
      function();
    } catch (...) {
      core->reportCaught("A posted function failed: ");
    }
  });
}

} // namespace gateway::http
