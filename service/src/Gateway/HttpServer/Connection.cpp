// A connection, step by step, and its time-outs and its reads while the application works.
//
// A connection is one coroutine that goes through its requests one after another, each in the
// same steps: its head read under its deadlines (`readHead`); its body read, refused or left
// unread (`bodyAtHand`, and `readBody` when it must wait); its answer worked out by the
// application and written (`answer`), the connection kept or closed after it (`closesAfter`).
// A step that ends the connection says so, and the connection closes (`closeConnection`); a
// request that memory ran out for while it was read is answered with the 503 first.
// Steps that do not wait are plain functions: a coroutine's frame is an allocation.
//
// The bounds of reading a request are Reader.cpp's, an answer's bytes Answer.cpp's, the hand-over
// of an answer from the application Respond.cpp's, and accepting the connection HttpServer.cpp's.
// Whether the connection is served at all is the server's peer policy's to tell, first, on the
// connection's own loop, so that what the policy looks at holds up no other accept.

#include "Gateway/HttpServer/Connection.hpp"

#include "Gateway/HttpServer/Answer.hpp"
#include "Gateway/HttpServer/BodyRoom.hpp"
#include "Gateway/HttpServer/Reader.hpp"
#include "Gateway/HttpServer/Respond.hpp"
#include "Gateway/HttpServer/Text.hpp"
#include "Posix/Exhausted.hpp"
#include "Support/Memory.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace gateway::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// A body beyond this is large: its memory is given back once it is let go.
constexpr std::size_t largeBodyBytes = std::size_t{1} << 20;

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

// Reads what comes next into the buffer, within its maximum.
template <class Socket>
auto readSome(Socket &socket, beast::flat_buffer &buffer, beast::error_code &ec) {
  return socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                asio::redirect_error(asio::use_awaitable, ec));
}

using Clock = std::chrono::steady_clock;

// A connection's time-outs: a deadline, and one timer that cancels the connection's waits once
// it has passed. Moving the deadline later costs no timer work, so a request's three deadlines
// (its headers, its body, its answer's writing) touch the timer only when one comes before the
// time it waits for; a timer that fires before the deadline waits again for it.
template <class Socket> class Watchdog : public std::enable_shared_from_this<Watchdog<Socket>> {
public:
  explicit Watchdog(Socket &socket) : socket_(&socket), timer_(socket.get_executor()) {}

  void after(Clock::duration timeout) { until(Clock::now() + timeout); }
  void until(Clock::time_point deadline) {
    expired_ = false;
    deadline_ = deadline;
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

// A connection's lasting state, which its steps pass along: the socket and its deadline, the
// bytes read and not parsed yet, and its read while the application works.
template <class Socket> struct Connection {
  Connection(ServerCore &core, asio::io_context &loop, Socket &socket, ConnectionCounts::Held &held)
      : core(core), loop(loop), options(core.options), socket(socket), held(held),
        headTime(core.counts->headsPressed()
                     ? std::min(options.readTimeout, std::chrono::milliseconds(1000))
                     : options.readTimeout),
        watchdog(std::make_shared<Watchdog<Socket>>(socket)), wakeUp(socket.get_executor()),
        stallTimer(socket.get_executor()), buffer(core.options.headerLimit + 65536) {
    beast::error_code ignored;
    socket.non_blocking(true, ignored); // for `writeAll`'s first try
    watch.wakeUp = &wakeUp;
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  ServerCore &core;
  asio::io_context &loop;
  const ServerOptions &options;
  Socket &socket;
  ConnectionCounts::Held &held; // its count among the server's connections, and its peer's
  // The time of the first head: the read time-out, or a second when many wait for theirs.
  std::chrono::milliseconds headTime;
  const std::shared_ptr<Watchdog<Socket>> watchdog;
  asio::steady_timer wakeUp;
  asio::steady_timer stallTimer; // a body's, while it is read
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
  llm::MemoryLease room; // what is kept for the body while it is read and worked on
  std::optional<std::string> refused; // the whole answer of a body not let in, left unread
};

// The whole answer that the server makes itself to a request whose head is in, the connection
// closing after it: with the headers that the application's answers to it would carry.
template <class Socket>
std::string ownAnswer(const Connection<Socket> &c, const Exchange &ex, Response response) {
  if (c.options.ownAnswerHeaders) {
    Headers more = c.options.ownAnswerHeaders(ex.request);
    response.headers.insert(response.headers.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
  }
  return wholeClosingAnswer(response);
}

// Memory ran out while the body of a request whose head is in was read: what came of it goes,
// and the request is refused with the 503 and the headers that the application's answers to it
// would carry, or without them when there is no room for them either.
template <class Socket>
const std::string &ranOutWhileRead(const Connection<Socket> &c, Exchange &ex) {
  ex.room.letGo();
  std::string().swap(ex.request.body);
  try {
    ex.refused = ownAnswer(c, ex, c.options.outOfMemory.value_or(outOfMemoryResponse()));
    return *ex.refused;
  } catch (const std::bad_alloc &) {
    return c.core.outOfMemoryBytes;
  }
}

// A body's reads watched for a stall: once no byte of it has come for the stall time-out, the
// room it holds goes back, to be held again when it comes on. The timer's wait holds only the
// watch's state, so it may end after the body's reading has.
class StallWatch {
public:
  StallWatch(asio::steady_timer &timer, llm::MemoryLease &room, std::chrono::milliseconds after)
      : timer_(timer), state_(std::make_shared<State>(&room, after, Clock::now())) {
    await(timer_, state_);
  }
  ~StallWatch() {
    state_->over = true;
    timer_.cancel();
  }
  StallWatch(const StallWatch &) = delete;
  StallWatch &operator=(const StallWatch &) = delete;

  // Bytes have come: a body that had stalled holds its room again (`read` bytes of it are in),
  // or is refused.
  std::expected<void, BodyRefused> cameOn(std::uint64_t read) {
    state_->lastByte = Clock::now();
    if (!state_->room->stalled())
      return {};
    await(timer_, state_);
    return state_->room->resume(read);
  }

private:
  struct State {
    State(llm::MemoryLease *room, std::chrono::milliseconds after, Clock::time_point lastByte)
        : room(room), after(after), lastByte(lastByte) {}
    llm::MemoryLease *room;
    std::chrono::milliseconds after;
    Clock::time_point lastByte;
    bool over = false;
  };
  // One wait for every stall time-out, however many reads come meanwhile.
  static void await(asio::steady_timer &timer, const std::shared_ptr<State> &state) {
    timer.expires_at(state->lastByte + state->after);
    timer.async_wait([&timer, state](beast::error_code ec) {
      if (ec || state->over)
        return;
      if (Clock::now() - state->lastByte < state->after)
        return await(timer, state);
      state->room->stall();
    });
  }

  asio::steady_timer &timer_;
  std::shared_ptr<State> state_;
};

// Whether the connection is held for the peer that the request's head names (its Origin unless
// the options say otherwise); when that peer holds as many as it may, the request is refused at
// once with the headers of the site's answers, its body unread.
template <class Socket> bool heldForItsPeer(Connection<Socket> &c, Exchange &ex) {
  const std::string_view peer =
      c.options.peerOf ? c.options.peerOf(ex.request) : ex.request.header("Origin").value_or("");
  if (c.held.of(peer))
    return true;
  ex.refused = ownAnswer(c, ex, overPeerBoundResponse());
  if (auto line = c.core.overPeer.refused("A connection was refused: one site holds " +
                                          std::to_string(c.core.counts->perPeer()) +
                                          " connections to the gateway, as many as one may"))
    c.core.report(*line);
  return false;
}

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
  c.watchdog->after(idle ? options.idleTimeout : c.headTime);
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
  const auto begun = Clock::now();
  for (;;) {
    Fed step = feed(*ex.parser, c.buffer, ex.progress, options.headerLimit, true, ec);
    while (step == Fed::more) {
      c.buffer.commit(co_await readSome(c.socket, c.buffer, ec));
      if (ec || c.watchdog->expired(ec))
        break;
      // A head that comes a byte at a time while many wait for theirs has a second, as a new
      // connection's has then.
      if (c.core.counts->headsPressed() && Clock::now() - begun > std::chrono::seconds(1)) {
        ec = beast::error::timeout;
        break;
      }
      step = feed(*ex.parser, c.buffer, ex.progress, options.headerLimit, true, ec);
    }
    if (ec != bhttp::error::bad_version || !readAsHttp11(c.buffer))
      break;
    ec = {};
    ex.freshParser();
    ex.progress = Feed{.started = true};
  }
  if (!ec) {
    c.headTime = options.readTimeout;
    co_return Next::on;
  }
  if (const int status = refusal(*ex.parser, ec, c.buffer))
    co_await answerBare(c.socket, status);
  else if ((ex.progress.started || c.buffer.size() > 0) &&
           (ec == beast::error::timeout || c.watchdog->expired())) {
    // A head begun and not whole in its time is told so, as a body that stops coming is; a
    // connection that sent nothing just closes.
    c.watchdog->after(std::chrono::seconds(1));
    co_await answerOutOfMemory(c.socket, c.core.timedOutBytes);
  }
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
  // A body holds its room as its bytes come, whatever its head declares; a small one of
  // declared length is let in by what it will cost before a byte of it is read, or refused whole.
  if (c.options.bodyBudget) {
    ex.room = llm::MemoryLease(*c.options.bodyBudget, bodyCost);
    ex.parser->countInto(&ex.room);
    if (const auto length = ex.parser->content_length(); length && bodyHeldAtHead(*length))
      if (auto held = ex.room.reach(*length, *length); !held) {
        ex.refused = ownAnswer(c, ex, bodyRefusedResponse(held.error()));
        return Fed::done;
      }
  }
  if (ex.parser->expectsContinue())
    return Fed::more;
  return feedBody(c, ex, ec);
}

// A body's pace as it is read: its next bytes are due within the read time-out of its last, and
// each read time-out from the first must bring the floor rate's share of it, averaged over that
// time-out; until it has, the deadline is that time-out's end. So single bytes that each come
// just in time hold the connection for one time-out, not for ever.
struct BodyPace {
  explicit BodyPace(const ServerOptions &options)
      : period(options.readTimeout),
        share(options.bodyFloorRate * static_cast<std::uint64_t>(options.readTimeout.count()) /
              1000),
        deadline(Clock::now() + period), end(deadline), left(share) {}

  // The deadline once `bytes` have come now.
  Clock::time_point came(std::size_t bytes) {
    const auto now = Clock::now();
    if (now >= end) { // the last time-out brought its share, or the body would have ended
      end = end + period > now ? end + period : now + period;
      left = share;
    }
    left -= std::min<std::uint64_t>(left, bytes);
    deadline = left == 0 ? now + period : std::min(now + period, end);
    return deadline;
  }

  Clock::duration period;
  std::uint64_t share; // bytes each time-out brings at least
  Clock::time_point deadline;
  Clock::time_point end; // of the time-out that brings its share now
  std::uint64_t left;    // of its share
};

// The rest of the body, after `bodyAtHand` found it wanting: 100 Continue for a client that
// waits for it, then reads for as long as it keeps coming: a body whose next bytes do not come
// within the read time-out of the last, or that brings less than the floor rate over a read
// time-out, is answered 408. A body past the limit is left unread;
// one that does not parse (a bad chunk size, say) is a malformed request, and so is a chunk's
// size line or trailer section past the limit. A body that does not fit in the memory at hand
// as it comes, or when it comes on after a stall, is refused.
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
    BodyPace pace(c.options);
    c.watchdog->until(pace.deadline);
    std::optional<StallWatch> stall;
    if (c.options.bodyBudget && c.options.bodyStallTimeout.count() > 0)
      stall.emplace(c.stallTimer, ex.room, c.options.bodyStallTimeout);
    for (;;) {
      const std::size_t read = co_await readSome(c.socket, c.buffer, ec);
      c.buffer.commit(read);
      if (ec || c.watchdog->expired(ec))
        break;
      c.watchdog->until(pace.came(read)); // it keeps coming: its next bytes have as long
      if (stall)
        if (auto resumed = stall->cameOn(ex.parser->bodyBytes()); !resumed) {
          ex.refused = ownAnswer(c, ex, bodyRefusedResponse(resumed.error()));
          co_return Next::on;
        }
      if (feedBody(c, ex, ec) != Fed::more)
        break;
    }
  }
  if (const auto &noRoom = ex.parser->noRoom()) {
    ex.refused = ownAnswer(c, ex, bodyRefusedResponse(*noRoom));
    co_return Next::on;
  }
  if (ec == beast::error::timeout ||
      (ec == asio::error::operation_aborted && c.watchdog->expired())) {
    // Told, and what the client still sends read and dropped for a second, so that it reads
    // the answer before the close: a close with its bytes unread would reset the connection.
    c.watchdog->after(std::chrono::seconds(1));
    const std::string timedOut = ownAnswer(c, ex, requestTimeoutResponse());
    co_await answerOutOfMemory(c.socket, timedOut);
    co_return Next::close;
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
bool closesAfter(const ServerCore &core, bool keepAlive, const Response &response) {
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
  ServerCore &core = c.core;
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

} // namespace

namespace {

// Nothing for a connection that is served, or the whole answer that it gets whatever it sends.
// The verdict is counted as work in flight while it is awaited, so that the server's end waits
// for a look that comes back to this loop.
asio::awaitable<const std::string *> refusalFor(ServerCore &core, int socket, bool &closeAtOnce) {
  if (!core.options.peerPolicy)
    co_return nullptr;
  core.inFlight.fetch_add(1, std::memory_order_relaxed);
  PeerVerdict verdict;
  try {
    verdict = co_await core.options.peerPolicy(socket);
  } catch (...) {
    core.inFlight.fetch_sub(1, std::memory_order_release);
    throw;
  }
  core.inFlight.fetch_sub(1, std::memory_order_release);
  switch (verdict.kind) {
  case PeerVerdict::Kind::serve:
    co_return nullptr;
  case PeerVerdict::Kind::close:
    closeAtOnce = true;
    co_return &core.anotherUserBytes;
  case PeerVerdict::Kind::outOfMemory:
    co_return &core.ranOutBytes(llm::whatRanOut(socket, verdict.lastError));
  case PeerVerdict::Kind::refuse:
    break;
  }
  co_return verdict.answer ? verdict.answer : &core.anotherUserBytes;
}

} // namespace

template <class Protocol>
asio::awaitable<void> serveConnection(ServerCore &core, asio::io_context &loop,
                                      typename Protocol::socket socket,
                                      ConnectionCounts::Held held) {
  bool closeAtOnce = false;
  const std::string *refusal = nullptr;
  try {
    refusal = co_await refusalFor(core, socket.native_handle(), closeAtOnce);
  } catch (...) {
    // A verdict that could not be had serves nothing.
    core.report("A connection failed: " + currentFailure());
    closeAtOnce = true;
  }
  if (closeAtOnce) {
    beast::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  Connection<typename Protocol::socket> c(core, loop, socket, held);
  // Ended for a new connection while it waits for its first head, or drains what comes after
  // its refusal: its deadline is now, on its own loop.
  const auto endItNow = [executor = socket.get_executor(), dog = std::weak_ptr(c.watchdog)] {
    asio::post(executor, [dog] {
      if (auto watchdog = dog.lock())
        watchdog->after(Clock::duration::zero());
    });
  };
  held.endable(endItNow);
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
      bool headIn = false;
      bool overBound = false;               // its peer holds as many connections as it may
      const std::string *refused = nullptr; // the whole answer of a body not let in
      try {
        if (co_await readHead(c, ex) == Next::close)
          break;
        headIn = true;
        overBound = !heldForItsPeer(c, ex);
        beast::error_code ec;
        if (!overBound)
          if (const Fed fed = bodyAtHand(c, ex, ec);
              fed != Fed::done && co_await readBody(c, ex, fed, ec) == Next::close)
            break;
      } catch (const std::bad_alloc &) {
        if (!headIn)
          throw;
        refused = &ranOutWhileRead(c, ex);
      }
      if (ex.refused && !refused)
        refused = &*ex.refused;
      if (refused) {
        // What came of the body goes at once, and its room with it: the others may have it
        // while this one's rest is read and dropped.
        ex.room.letGo();
        std::string().swap(ex.request.body);
        c.reading = false;
        c.watchdog->after(
            overBound ? std::min<Clock::duration>(c.options.readTimeout, std::chrono::seconds(1))
                      : c.options.readTimeout);
        held.endable(endItNow, true);
        co_await answerOutOfMemory(socket, *refused);
        break;
      }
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

template asio::awaitable<void> serveConnection<asio::ip::tcp>(ServerCore &, asio::io_context &,
                                                              asio::ip::tcp::socket,
                                                              ConnectionCounts::Held);
template asio::awaitable<void> serveConnection<asio::local::stream_protocol>(
    ServerCore &, asio::io_context &, asio::local::stream_protocol::socket, ConnectionCounts::Held);

} // namespace gateway::http
