#include "Llm/LoopHttp.hpp"

#include "Llm/CurlConnections.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Llm/KeptConnections.hpp"
#include "Support/Fatal.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <curl/curl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace llm {
namespace asio = boost::asio;

namespace {

using Outcome = std::expected<HeldResponse, LlmError>;
// A strand on the executor, or the executor itself when one thread runs its handlers.
using Strand = asio::any_io_executor;

std::unexpected<LlmError> failure(std::string message) {
  return std::unexpected(LlmError{Transport{}, std::move(message)});
}

std::unexpected<LlmError> stopped() { return failure(std::string(stoppedText)); }

// The outcome of a hop that ends the transfer: its failure, or its answer.
Outcome answerOf(std::expected<HttpExchange::HopEnd, LlmError> end) {
  if (!end)
    return std::unexpected(std::move(end.error()));
  return std::get<HeldResponse>(std::move(*end));
}

// Rounds of curl's "at once" done in one go before a handler does the next, while they take no
// longer than a slice: a round may read a megabyte or two of a large answer, and the loop's other
// handlers wait for all of them.
constexpr int roundsAtOnce = 8;
constexpr auto roundsSlice = std::chrono::milliseconds(2);
// A request's bytes that an idle transfer keeps room for; a larger one's room is given back.
constexpr std::size_t keptRequestBytes = 64 << 10;

// The two directions that curl watches a socket in.
struct Direction {
  int curlBit;
  asio::posix::descriptor_base::wait_type wait;
  int ready;
};
constexpr std::array<Direction, 2> directions{{
    {CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN},
    {CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT},
}};

// Starts `x` afresh with its room given back. Moved from, not assigned to: a string assigned a
// short one keeps its room.
template <class T> void afresh(T &x) {
  T gone(std::move(x));
  x = T();
}

} // namespace

// The state of the client. Everything below is touched on the strand, always under `lock_`
// (close() may come from another thread); `done` is called on the strand with the lock
// released, so that it may start or close freely. Handlers hold the state alive, so it
// outlives the client when some are still queued. A handler touches a socket or a timer only
// under the lock, after checking that its turn is still on: what is outstanding on a socket is
// one operation of asio's at a time, never one made of several (asio::async_write), which would
// go on with the socket on its own once a stop or a close had let go of it.
class LoopHttpClient::Impl : public std::enable_shared_from_this<Impl> {
public:
  Impl(asio::any_io_executor executor, LoopHttpClient::Threads threads);

  // Begins the transfer; what finishes at once is delivered here, or, when `deliverHere` is
  // false, by a handler of its own.
  void begin(const Limits &limits, HttpRequest &&request, std::stop_token stop, HeldDone done,
             bool deliverHere = true);
  void close();
  // Whether this thread runs the strand now: a transfer started here begins at once.
  bool onStrand() const;

  const Strand strand;

private:
  using Clock = asio::steady_timer::clock_type;
  struct Transfer;

  // A connection of the client's own to a server of this machine, kept between requests.
  using Connection = KeptConnection;

  // Posts the end of one transfer when its stop is asked, on the thread that asks.
  struct StopPoster {
    Impl *impl;
    Transfer *transfer;
    std::uint64_t serial;
    void operator()() noexcept;
  };

  // One request in flight; kept in a pool for the next one. A curl hop has an easy handle of
  // its own, whose options point into the exchange; the connections stay in the multi
  // handle's cache.
  struct Transfer {
    HttpExchange exchange;
    CURL *easy = nullptr;
    HeldDone done;
    std::optional<std::stop_callback<StopPoster>> onStop;
    std::uint64_t serial = 0; // 0 while idle: a late stop finds another serial
    std::size_t slot = 0;     // in active_
    bool inMulti = false;
    // A hop that the client speaks itself, on a connection of its own; `step` names the
    // connection's turn, so that the handlers of an earlier one find theirs gone.
    bool plain = false;
    std::unique_ptr<Connection> connection;
    std::uint64_t step = 0;
    std::size_t sent = 0; // of the hop's request, on its connection
    // Where the request's writing is. While it is under way, an answer that comes early (a 413
    // after the head of a large body) is read as it comes: it ends the writing.
    // Cut: it ended before all was sent, the write failed (writeError) or an answer came.
    enum class Writing { Under, Done, Cut } writing = Writing::Done;
    boost::system::error_code writeError;
    bool listening = false; // a wait for an early answer is queued
    bool fresh = false, retried = false;
    std::size_t address = 0;
    HttpExchange::PlainHop hop;
    HttpAnswerReader reader;
    std::optional<Clock::time_point> deadline;
    std::array<char, 16384> buffer;
  };

  // One socket that curl asked to watch, through a duplicate descriptor registered with the
  // reactor. A connection's stays while curl keeps the connection, so that the next requests
  // on it cost no new one. The record is reused for later sockets.
  struct Socket {
    explicit Socket(const Strand &strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD; // curl's number, for curl's calls
    std::uint64_t serial = 0;           // of this watch; waits of an earlier one are ignored
    int wanted = 0;
    std::array<bool, 2> waiting{};
  };

  // What the loop knows of one of curl's descriptor numbers.
  struct Known {
    Socket *socket = nullptr;
    bool connection = false; // opened by curl as a connection and not closed through us
  };

  struct Finished {
    HeldDone done;
    Outcome outcome;
  };

  static int onSocket(CURL *easy, curl_socket_t fd, int what, void *self, void *socketp) noexcept;
  static int onTimer(CURLM *, long milliseconds, void *self) noexcept;
  static curl_socket_t onOpen(void *self, curlsocktype, curl_sockaddr *address) noexcept;
  static int onClose(void *self, curl_socket_t fd) noexcept;

  void open(const Limits &limits, HttpRequest &&request, std::stop_token stop, HeldDone done);
  void hop(Transfer &t);
  void finish(Transfer &t, Outcome outcome);
  // What the transfer holds shrinks back as it returns to the pool.
  void lighten(Transfer &t, bool failed);
  void collect();
  void action(curl_socket_t fd, int events);
  Known &known(curl_socket_t fd);
  Socket *watch(CURL *easy, curl_socket_t fd);
  void arm(Socket &s);
  void idle(Socket &s);
  void checkIdle(Socket &s, std::uint64_t serial);
  bool usedByTransfer(curl_socket_t fd);
  // Before a hop: ends curl's idle connections that something came on.
  void spoilUnsound();
  void spoil(Socket &s);
  void forgetChanged();
  void forget(Socket &s);
  void onReady(Socket &s, std::uint64_t serial, std::size_t direction,
               const boost::system::error_code &ec);
  void setTimer(Clock::time_point when);
  void onNow(std::uint64_t serial);
  void onTimeout(std::uint64_t serial, const boost::system::error_code &ec);
  void stopTransfer(Transfer &t, std::uint64_t serial);
  // A new multi handle, with the client's options, or null.
  CURLM *makeMulti();
  // A transfer has left the multi handle: the last one's end starts curl's idle life.
  void leftMulti();
  void armCurlIdle(Clock::time_point when);
  void onCurlIdle(std::uint64_t serial, const boost::system::error_code &ec);
  // Closes curl's kept connections with the multi handle that holds them; a fresh one takes
  // the next transfers.
  void renewMulti();
  // The client's own HTTP: a hop on a kept connection or a new one, its request written, its
  // answer read; a connection that cannot be made hands the hop to curl, whose sentence says why.
  void startPlain(Transfer &t);
  // The completion handler of a step of the client's own HTTP: `step` runs under the lock while
  // the transfer is still on the connection it was started on, then what finished is delivered.
  template <class Step> auto onPlain(Transfer &t, Step step) {
    return [self = shared_from_this(), t = &t, turn = t.step,
            step = std::move(step)](const boost::system::error_code &ec, auto... n) {
      {
        std::lock_guard guard(self->lock_);
        if (self->closed_ || t->step != turn || !t->plain)
          return;
        try {
          step(*self, *t, ec, n...);
        } catch (const std::bad_alloc &) {
          // The request that met it fails, unless it has ended already.
          if (t->serial != 0)
            self->finish(*t, failure(outOfMemoryText));
        }
        self->settle();
      }
      self->deliver();
    };
  }
  void connectPlain(Transfer &t);
  // Before a new connection carries its first request: the failure when another person runs
  // the server at its other end.
  [[nodiscard]] std::expected<void, LlmError> vet(Transfer &t);
  void writePlain(Transfer &t);
  void sendPlain(Transfer &t);
  void wrotePlain(Transfer &t, const boost::system::error_code &ec);
  // While the request is written: what the server has said so far.
  void listenPlain(Transfer &t);
  void heardPlain(Transfer &t);
  void onPlainStep(Transfer &t, HttpAnswerReader::Step step);
  void readPlain(Transfer &t);
  void onPlainRead(Transfer &t, const boost::system::error_code &ec, std::size_t n);
  void endPlain(Transfer &t);
  void retryPlain(Transfer &t);
  void curlHop(Transfer &t);
  void dropConnection(Transfer &t);
  void armDeadlines(Clock::time_point when);
  void onDeadlines(std::uint64_t serial, const boost::system::error_code &ec);
  // Does what curl asked to be done at once (a few rounds here, the rest in a handler, so that
  // the loop's other work goes on), then hands what finished over to deliver().
  void settle();
  // Calls the `done` of what finished, on the strand, with the lock released.
  void deliver();

  std::mutex lock_;
  bool closed_ = false;
  // While the client removes a transfer that has not ended: curl may close its socket before
  // it says so, and not through onClose.
  bool dropping_ = false;
  CURLM *multi_ = nullptr;
  // curl's timeout. Setting the loop's timer costs a system call, and curl moves its timeout
  // at every step of every transfer: "at once" is a post, and the timer is set again only
  // when curl's deadline comes before the one it is set for; when it comes after, the timer
  // wakes at its own time and is set on for the rest.
  asio::steady_timer timer_;
  std::optional<Clock::time_point> due_, armed_;
  // curl asked for "at once" during the call under way: done after it returns, without a
  // handler of its own.
  bool now_ = false;
  std::uint64_t timerSerial_ = 0, waitSerial_ = 0;
  std::uint64_t nextSerial_ = 0;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::vector<Transfer *> freeTransfers_, active_;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<Socket *> freeSockets_;
  std::vector<Known> known_; // by curl's descriptor number
  CurlConnections curl_;     // what curl opened, and what the numbers named then
  // Transfers whose socket could not be watched: ended after curl's call returns.
  std::vector<CURL *> unwatched_;
  std::vector<Finished> ready_, delivering_;
  // The client's own kept connections; and one timer for the time limits of its hops, set for
  // the earliest.
  KeptConnections kept_;
  asio::steady_timer deadlines_;
  std::optional<Clock::time_point> deadlinesAt_;
  std::uint64_t deadlinesSerial_ = 0;
  // The most connections that curl's cache keeps, as last set.
  long curlConnections_ = 0;
  // The transfers in the multi handle, and when the last one left it. curl 7.88 prunes its
  // cache only when it works: one timer closes what it keeps once the client's curl path has
  // been idle for the idle life, set when it is not set already, so a busy client only notes
  // the time.
  std::size_t inMulti_ = 0;
  Clock::time_point curlIdleSince_;
  asio::steady_timer curlIdle_;
  bool curlIdleArmed_ = false;
  std::uint64_t curlIdleSerial_ = 0;

  friend class LoopHttpClient;
};

LoopHttpClient::Impl::Impl(asio::any_io_executor executor, LoopHttpClient::Threads threads)
    : strand(threads == LoopHttpClient::Threads::One
                 ? std::move(executor)
                 : asio::any_io_executor(asio::make_strand(std::move(executor)))),
      timer_(strand), kept_(strand, lock_), deadlines_(strand), curlIdle_(strand) {
  startHttpClient();
  curlConnections_ = kept_.curlShare();
  multi_ = makeMulti(); // when null, every request says so
}

CURLM *LoopHttpClient::Impl::makeMulti() {
  CURLM *multi = curl_multi_init();
  if (!multi)
    return nullptr;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, curlConnections_);
  return multi;
}

void LoopHttpClient::Impl::begin(const Limits &limits, HttpRequest &&request, std::stop_token stop,
                                 HeldDone done, bool deliverHere) {
  bool later = false;
  {
    std::lock_guard guard(lock_);
    if (closed_)
      ready_.push_back({std::move(done), stopped()});
    else
      open(limits, std::move(request), std::move(stop), std::move(done));
    settle();
    later = !deliverHere && !delivering_.empty();
  }
  if (later)
    asio::post(strand, [self = shared_from_this()] { self->deliver(); });
  else if (deliverHere)
    deliver();
}

bool LoopHttpClient::Impl::onStrand() const {
  if (const auto *loop = strand.target<asio::io_context::executor_type>())
    return loop->running_in_this_thread();
  if (const auto *own = strand.target<asio::strand<asio::any_io_executor>>())
    return own->running_in_this_thread();
  return false;
}

void LoopHttpClient::Impl::open(const Limits &limits, HttpRequest &&request, std::stop_token stop,
                                HeldDone done) {
  Transfer *t;
  if (freeTransfers_.empty()) {
    transfers_.push_back(std::make_unique<Transfer>());
    t = transfers_.back().get();
  } else {
    t = freeTransfers_.back();
    freeTransfers_.pop_back();
  }
  t->serial = ++nextSerial_;
  t->slot = active_.size();
  active_.push_back(t);
  t->done = std::move(done);

  if (auto ready = t->exchange.begin(limits, std::move(request)); !ready)
    return finish(*t, std::unexpected(std::move(ready.error())));
  // Asked before the request: it is not sent.
  if (stop.stop_requested())
    return finish(*t, stopped());
  if (stop.stop_possible())
    t->onStop.emplace(std::move(stop), StopPoster{this, t, t->serial});
  if (t->exchange.plainHop(t->hop))
    return startPlain(*t);
  curlHop(*t);
}

void LoopHttpClient::Impl::curlHop(Transfer &t) {
  if (!t.easy && multi_)
    t.easy = curl_easy_init();
  if (!t.easy)
    return finish(t, failure("The HTTP client could not be started."));
  hop(t);
}

void LoopHttpClient::Impl::hop(Transfer &t) {
  if (auto ready = t.exchange.setUpHop(t.easy, false); !ready)
    return finish(t, std::unexpected(std::move(ready.error())));
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
  // A connection keeps the close callback of the handle that opened it, and this client; the
  // record of what curl opened (curl_) is the client's through these.
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
  // curl's cache keeps this client's part of what the clients of the process keep, which
  // changes as clients come and go.
  if (const long share = kept_.curlShare(); share != curlConnections_) {
    curlConnections_ = share;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, share);
  }
  spoilUnsound();
  if (const CURLMcode rc = curl_multi_add_handle(multi_, t.easy); rc != CURLM_OK)
    return finish(t, failure(curl_multi_strerror(rc)));
  t.inMulti = true;
  ++inMulti_;
}

void LoopHttpClient::Impl::finish(Transfer &t, Outcome outcome) {
  t.onStop.reset();
  dropConnection(t);
  t.plain = false;
  if (t.inMulti) {
    dropping_ = true;
    curl_multi_remove_handle(multi_, t.easy);
    dropping_ = false;
    t.inMulti = false;
    leftMulti();
  }
  // A handle serves one hop (see collect()).
  if (t.easy) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    t.exchange.forgetHandle();
  }
  const bool failed = !outcome;
  ready_.push_back({std::move(t.done), std::move(outcome)});
  t.done = nullptr;
  t.serial = 0;
  Transfer *last = active_.back();
  active_[t.slot] = last;
  last->slot = t.slot;
  active_.pop_back();
  freeTransfers_.push_back(&t);
  lighten(t, failed);
}

// A good answer's body has gone with it; a failed or stopped transfer may hold a long one
// still (an endless stream that its page left), in the reader or in curl's sink, and the room
// of a large request stays with either. The request's body goes either way. The next request
// on the transfer may be small.
void LoopHttpClient::Impl::lighten(Transfer &t, bool failed) {
  t.hop.body = {};
  t.exchange.end();
  if (failed) {
    afresh(t.reader);
    afresh(t.hop);
    // The exchange is made afresh: the handle that the old one set up is set up in full by the
    // next hop, and curl uses nothing of it before then.
    std::destroy_at(&t.exchange);
    try {
      std::construct_at(&t.exchange);
    } catch (...) {
      fatal("HTTP client", "a request's state could not be made afresh");
    }
  } else if (t.hop.bytes.capacity() > keptRequestBytes) {
    afresh(t.hop.bytes);
  }
}

// What curl has finished: each hop's outcome ends its transfer or starts the next hop.
void LoopHttpClient::Impl::collect() {
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    CURL *easy = message->easy_handle;
    const CURLcode rc = message->data.result;
    void *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    Transfer &t = *static_cast<Transfer *>(owner);
    auto end = t.exchange.endHop(easy, rc);
    curl_multi_remove_handle(multi_, easy);
    t.inMulti = false;
    leftMulti();
    // curl 7.88 keeps, in an easy handle, a pointer into its last answer's headers, which a
    // later answer whose first header line is folded writes through after it was freed: each
    // hop has a handle of its own. The connections stay in the multi handle's cache.
    curl_easy_cleanup(easy);
    t.easy = nullptr;
    t.exchange.forgetHandle();
    if (!end || std::holds_alternative<HeldResponse>(*end))
      finish(t, answerOf(std::move(end)));
    else if (t.exchange.plainHop(t.hop))
      startPlain(t);
    else
      curlHop(t);
  }
  for (CURL *easy : unwatched_) {
    void *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto *t = static_cast<Transfer *>(owner);
    if (t && t->easy == easy && t->inMulti)
      finish(*t, failure("The HTTP client could not watch its connection."));
  }
  unwatched_.clear();
}

void LoopHttpClient::Impl::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect();
}

int LoopHttpClient::Impl::onSocket(CURL *easy, curl_socket_t fd, int what, void *self,
                                   void *) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  try {
    // By number, not by curl's socket pointer: a record may outlive curl's entry for it.
    Socket *s = impl.known(fd).socket;
    if (what == CURL_POLL_REMOVE) {
      if (!s)
        return 0;
      // A connection that curl keeps stays registered for its next request; what a removed
      // transfer leaves, and any other socket, is let go at once.
      if (impl.dropping_ || !impl.known(fd).connection)
        impl.forget(*s);
      else
        impl.idle(*s);
      return 0;
    }
    if (!s && !(s = impl.watch(easy, fd)))
      return 0;
    // A new watch: what waits an earlier one left are ignored.
    if (s->wanted == 0) {
      s->serial = ++impl.nextSerial_;
      s->waiting = {};
    }
    s->wanted = what;
    impl.arm(*s);
  } catch (...) {
    fatal("HTTP client", "a connection could not be watched");
  }
  return 0;
}

LoopHttpClient::Impl::Known &LoopHttpClient::Impl::known(curl_socket_t fd) {
  const auto n = static_cast<std::size_t>(fd);
  if (n >= known_.size())
    known_.resize(n + 1);
  return known_[n];
}

// A new record for curl's socket, or null when it cannot be watched (the transfer then ends).
LoopHttpClient::Impl::Socket *LoopHttpClient::Impl::watch(CURL *easy, curl_socket_t fd) {
  if (freeSockets_.empty()) {
    sockets_.push_back(std::make_unique<Socket>(strand));
    freeSockets_.push_back(sockets_.back().get());
  }
  Socket *s = freeSockets_.back();
  // The loop watches a descriptor of its own for the socket: curl closes its own at times
  // before it says so, and the loop must never touch a number that may by then name another
  // file of the process.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (own >= 0)
    s->descriptor.assign(own, ec);
  if (own < 0 || ec) {
    if (own >= 0)
      ::close(own);
    unwatched_.push_back(easy);
    return nullptr;
  }
  freeSockets_.pop_back();
  s->fd = fd;
  known(fd).socket = s;
  return s;
}

curl_socket_t LoopHttpClient::Impl::onOpen(void *self, curlsocktype,
                                           curl_sockaddr *address) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  const curl_socket_t fd = impl.curl_.open(*address);
  if (fd == CURL_SOCKET_BAD)
    return CURL_SOCKET_BAD;
  try {
    Known &k = impl.known(fd);
    // The number was free, so curl closed the socket that had it without saying so.
    if (k.socket)
      impl.forget(*k.socket);
    k.connection = true;
    // Nor is any other kept connection that curl may have dropped so held open any longer.
    impl.forgetChanged();
  } catch (...) {
    impl.curl_.close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int LoopHttpClient::Impl::onClose(void *self, curl_socket_t fd) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  if (static_cast<std::size_t>(fd) < impl.known_.size()) {
    if (Socket *s = impl.known_[static_cast<std::size_t>(fd)].socket)
      impl.forget(*s);
    impl.known_[static_cast<std::size_t>(fd)].connection = false;
  }
  return impl.curl_.close(fd);
}

void LoopHttpClient::Impl::arm(Socket &s) {
  for (std::size_t d = 0; d < directions.size(); ++d) {
    if (!(s.wanted & directions[d].curlBit) || s.waiting[d])
      continue;
    s.waiting[d] = true;
    s.descriptor.async_wait(
        directions[d].wait,
        [self = shared_from_this(), socket = &s, serial = s.serial,
         d](const boost::system::error_code &ec) { self->onReady(*socket, serial, d, ec); });
  }
}

// curl is done with the socket for now but keeps the connection: no wait stays pending (so
// that nothing holds the loop), the registration stays for the next request.
void LoopHttpClient::Impl::idle(Socket &s) {
  if (s.waiting[0] || s.waiting[1]) {
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
  }
  s.serial = ++nextSerial_;
  s.wanted = 0;
  s.waiting = {};
  // Looked at once curl's call has returned: curl may take the connection again within it.
  asio::post(strand, [self = shared_from_this(), socket = &s, serial = s.serial] {
    std::lock_guard guard(self->lock_);
    if (!self->closed_)
      self->checkIdle(*socket, serial);
  });
}

// A connection that curl keeps idle is watched: whatever comes on it before curl takes it
// again (an answer nobody asked for, the rest of a body whose length was short, a time-out's
// answer or the end) makes it unfit, and curl, which would read those bytes as the next answer,
// is kept from it.
void LoopHttpClient::Impl::checkIdle(Socket &s, std::uint64_t serial) {
  if (s.serial != serial || s.wanted != 0 || s.fd == CURL_SOCKET_BAD || usedByTransfer(s.fd))
    return;
  if (!quietConnection(s.descriptor.native_handle()))
    return spoil(s);
  s.descriptor.async_wait(
      asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), socket = &s, serial](const boost::system::error_code &ec) {
        std::lock_guard guard(self->lock_);
        if (!self->closed_ && !ec)
          self->checkIdle(*socket, serial);
      });
}

// Whether a transfer in curl's hands is on the connection, one that waits without watching it
// (or one that used it last and may take it again).
bool LoopHttpClient::Impl::usedByTransfer(curl_socket_t fd) {
  for (Transfer *t : active_) {
    curl_socket_t used = CURL_SOCKET_BAD;
    if (t->inMulti && curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK &&
        used == fd)
      return true;
  }
  return false;
}

// The look that an answer's end posts may come after the next hop has taken the connection (a
// redirect's hop goes out at once): each hop looks again, first.
void LoopHttpClient::Impl::spoilUnsound() {
  curl_.endUnsound([this](curl_socket_t fd) {
    const Socket *s = known(fd).socket;
    return s && s->wanted == 0 && !usedByTransfer(fd);
  });
  forgetChanged();
}

// The idle connections whose number names no longer the socket that the loop watches: one that
// curl closed without a word (its number may name another file now, not ours to end), or one
// ended. The connection itself closes with the loop's descriptor of it.
void LoopHttpClient::Impl::forgetChanged() {
  for (auto &s : sockets_)
    if (s->fd != CURL_SOCKET_BAD && s->wanted == 0 && !curl_.same(s->fd))
      forget(*s);
}

// curl's number for the connection is made to name a socket that has ended, so that curl finds
// the connection dead when it comes to reuse it (or fails to send on it, and connects anew).
void LoopHttpClient::Impl::spoil(Socket &s) {
  // Without a descriptor to spare, the connection is shut down and stays watched.
  if (curl_.end(s.fd))
    forget(s);
}

// Taken out of the loop's watch by its own number, then closed: the socket itself is curl's.
void LoopHttpClient::Impl::forget(Socket &s) {
  ::close(s.descriptor.release());
  known_[static_cast<std::size_t>(s.fd)] = {};
  s.fd = CURL_SOCKET_BAD;
  s.serial = 0;
  s.wanted = 0;
  s.waiting = {};
  freeSockets_.push_back(&s);
}

void LoopHttpClient::Impl::onReady(Socket &s, std::uint64_t serial, std::size_t direction,
                                   const boost::system::error_code &ec) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || s.serial != serial)
      return;
    s.waiting[direction] = false;
    if (ec == asio::error::operation_aborted || !(s.wanted & directions[direction].curlBit))
      return;
    action(s.fd, ec ? CURL_CSELECT_ERR : directions[direction].ready);
    if (s.serial == serial)
      arm(s);
    settle();
  }
  deliver();
}

int LoopHttpClient::Impl::onTimer(CURLM *, long milliseconds, void *self) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  ++impl.timerSerial_;
  try {
    impl.due_.reset();
    impl.now_ = milliseconds == 0;
    // Never curl's call from within its callback: "at once" is done when its call returns.
    if (milliseconds <= 0)
      return 0;
    impl.due_ = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!impl.armed_ || *impl.due_ < *impl.armed_)
      impl.setTimer(*impl.due_);
  } catch (...) {
    fatal("HTTP client", "curl's timer could not be set");
  }
  return 0;
}

void LoopHttpClient::Impl::setTimer(Clock::time_point when) {
  armed_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), serial = ++waitSerial_](
                        const boost::system::error_code &ec) { self->onTimeout(serial, ec); });
}

void LoopHttpClient::Impl::onNow(std::uint64_t serial) {
  {
    std::lock_guard guard(lock_);
    // curl has set another timeout since.
    if (closed_ || serial != timerSerial_)
      return;
    action(CURL_SOCKET_TIMEOUT, 0);
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::onTimeout(std::uint64_t serial, const boost::system::error_code &ec) {
  {
    std::lock_guard guard(lock_);
    // A wait that was replaced by an earlier one.
    if (closed_ || ec == asio::error::operation_aborted || serial != waitSerial_)
      return;
    armed_.reset();
    if (!due_)
      return;
    if (*due_ > Clock::now())
      return setTimer(*due_);
    due_.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::settle() {
  const auto until = Clock::now() + roundsSlice;
  for (int round = 0; now_ && !closed_ && round < roundsAtOnce && Clock::now() < until; ++round) {
    now_ = false;
    action(CURL_SOCKET_TIMEOUT, 0);
  }
  if (now_ && !closed_) {
    now_ = false;
    asio::post(strand, [self = shared_from_this(), serial = timerSerial_] { self->onNow(serial); });
  }
  // What a delivery still to come holds stays, in its order, ahead of what finished now.
  if (delivering_.empty()) {
    std::swap(ready_, delivering_);
  } else {
    for (Finished &f : ready_)
      delivering_.push_back(std::move(f));
    ready_.clear();
  }
}

void LoopHttpClient::Impl::startPlain(Transfer &t) {
  t.deadline = t.exchange.deadline();
  if (t.deadline && *t.deadline <= Clock::now())
    return finish(t, std::unexpected(t.exchange.timedOut()));
  t.plain = true;
  t.address = 0;
  t.retried = false; // once for each hop
  t.reader.reset(t.exchange.bodyLimit());
  if (t.deadline && (!deadlinesAt_ || *t.deadline < *deadlinesAt_))
    armDeadlines(*t.deadline);
  // The most recently used of the sound connections kept to the server, or a new one.
  if ((t.connection = kept_.take(t.hop.addresses, t.hop.port))) {
    t.fresh = false;
    t.step = ++nextSerial_;
    return writePlain(t);
  }
  connectPlain(t);
}

void LoopHttpClient::Impl::connectPlain(Transfer &t) {
  dropConnection(t);
  if (t.address >= t.hop.addresses.size()) {
    // No connection could be made: curl tries again and says why, in its own words.
    t.plain = false;
    return curlHop(t);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(t.hop.addresses[t.address], ec);
  if (ec) {
    ++t.address;
    return connectPlain(t);
  }
  t.connection = std::make_unique<Connection>(strand);
  t.connection->address = t.hop.addresses[t.address];
  t.connection->port = t.hop.port;
  t.fresh = true;
  t.step = ++nextSerial_;
  // Close-on-exec, as every descriptor of the program: no program that the gateway starts
  // inherits a connection to a model server.
  const asio::ip::tcp protocol = address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || (t.connection->socket.assign(protocol, fd, ec), ec)) {
    if (fd >= 0 && !t.connection->socket.is_open())
      ::close(fd);
    ++t.address;
    return connectPlain(t);
  }
  // Each request is one write: nothing waits for an acknowledgement of the one before.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  t.connection->socket.async_connect(
      asio::ip::tcp::endpoint(address, t.hop.port),
      onPlain(t, [](Impl &self, Transfer &t, const boost::system::error_code &ec) {
        if (ec) {
          ++t.address;
          self.connectPlain(t);
        } else if (auto allowed = self.vet(t); !allowed) {
          // Not another address of the server either: the request goes nowhere.
          self.finish(t, std::unexpected(std::move(allowed.error())));
        } else {
          self.writePlain(t);
        }
      }));
}

std::expected<void, LlmError> LoopHttpClient::Impl::vet(Transfer &t) {
  const auto ends = connectionEnds(t.connection->socket.native_handle());
  if (!ends)
    return failure("The HTTP client could not tell where its connection goes.");
  return checkServerOwner(*ends, t.connection->address, t.hop.port);
}

void LoopHttpClient::Impl::writePlain(Transfer &t) {
  t.sent = 0;
  t.writing = Transfer::Writing::Under;
  t.writeError = {};
  t.listening = false;
  boost::system::error_code ec;
  if (!t.connection->socket.non_blocking())
    t.connection->socket.non_blocking(true, ec);
  if (ec)
    return t.fresh ? finish(t, failure("Send failure: " + ec.message())) : retryPlain(t);
  sendPlain(t);
}

// As much as the socket takes at once (most requests: all of it, with no operation started for
// them), then, each time it has room again, the next part. The loop writes each part itself
// while it holds the lock, and waits only for room: nothing outstanding holds the socket or the
// request's bytes, which finish() or close() may let go of while the wait is queued.
void LoopHttpClient::Impl::sendPlain(Transfer &t) {
  auto &socket = t.connection->socket;
  // The head and the body go out side by side, the body from where the exchange holds it.
  const std::string_view head = t.hop.bytes, body = t.hop.body;
  const std::size_t fromHead = std::min(t.sent, head.size());
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head.substr(fromHead)),
                                               asio::buffer(body.substr(t.sent - fromHead))};
  boost::system::error_code ec;
  const std::size_t sent = socket.write_some(rest, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    ec = {};
  else if (!ec)
    t.sent += sent;
  if (ec || t.sent == head.size() + body.size())
    return wrotePlain(t, ec);
  socket.async_wait(
      asio::socket_base::wait_write,
      onPlain(t, [](Impl &self, Transfer &t, const boost::system::error_code &failed) {
        if (t.writing != Transfer::Writing::Under)
          return;
        if (failed)
          self.wrotePlain(t, failed);
        else
          self.sendPlain(t);
      }));
  listenPlain(t);
}

void LoopHttpClient::Impl::listenPlain(Transfer &t) {
  if (t.listening)
    return;
  t.listening = true;
  t.connection->socket.async_wait(
      asio::socket_base::wait_read,
      onPlain(t, [](Impl &self, Transfer &t, const boost::system::error_code &ec) {
        t.listening = false;
        if (t.writing == Transfer::Writing::Under && !ec)
          self.heardPlain(t);
      }));
}

// Bytes (or the end) came while the request is still being written. An answer that is whole,
// or that cannot be read, ends the writing; one begun is read on alongside it. An end with
// nothing before it is the writing's to find.
void LoopHttpClient::Impl::heardPlain(Transfer &t) {
  boost::system::error_code ec;
  const std::size_t n = t.connection->socket.read_some(asio::buffer(t.buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return listenPlain(t);
  if (ec && !t.reader.heardAny())
    return;
  if (ec && ec != asio::error::eof) {
    t.writing = Transfer::Writing::Cut;
    return finish(t, failure("Recv failure: " + ec.message()));
  }
  const auto step = ec ? t.reader.end() : t.reader.feed(std::string_view(t.buffer.data(), n));
  if (step == HttpAnswerReader::Step::More)
    return listenPlain(t);
  t.writing = Transfer::Writing::Cut;
  onPlainStep(t, step);
}

// An answer may have come before the writing failed (the server answered and closed): what it
// said is read first, and the failure of the write is the request's only when it said nothing.
void LoopHttpClient::Impl::wrotePlain(Transfer &t, const boost::system::error_code &ec) {
  t.writing = ec ? Transfer::Writing::Cut : Transfer::Writing::Done;
  t.writeError = ec;
  if (t.listening) {
    // The read that follows takes over from the wait for an early answer.
    boost::system::error_code ignored;
    t.connection->socket.cancel(ignored);
    t.listening = false;
  }
  readPlain(t);
}

void LoopHttpClient::Impl::readPlain(Transfer &t) {
  t.connection->socket.async_read_some(
      asio::buffer(t.buffer),
      onPlain(t, [](Impl &self, Transfer &t, const boost::system::error_code &ec, std::size_t n) {
        self.onPlainRead(t, ec, n);
      }));
}

void LoopHttpClient::Impl::onPlainRead(Transfer &t, const boost::system::error_code &ec,
                                       std::size_t n) {
  using Step = HttpAnswerReader::Step;
  Step step;
  if (!ec) {
    step = t.reader.feed(std::string_view(t.buffer.data(), n));
  } else if (!t.reader.heardAny() && !t.fresh) {
    // A kept connection that the server had closed: the request goes again on a new one.
    return retryPlain(t);
  } else if (!t.reader.heardAny() && t.writeError) {
    return finish(t, failure("Send failure: " + t.writeError.message()));
  } else if (ec == asio::error::eof) {
    step = t.reader.end();
  } else {
    return finish(t, failure("Recv failure: " + ec.message()));
  }
  if (step == Step::More)
    return readPlain(t);
  onPlainStep(t, step);
}

void LoopHttpClient::Impl::onPlainStep(Transfer &t, HttpAnswerReader::Step step) {
  using Step = HttpAnswerReader::Step;
  if (step == Step::Failed)
    return finish(t,
                  std::unexpected(t.reader.tooLarge() ? t.exchange.tooLarge()
                                                      : LlmError{Transport{}, t.reader.failure()}));
  endPlain(t);
}

void LoopHttpClient::Impl::endPlain(Transfer &t) {
  // Bytes that came with the answer leave it unkept; those that come later are found before
  // it is reused. An answer that came before its request was all written leaves the rest of
  // that request unsent, or its end unknown.
  if (t.reader.keepAlive() && t.writing == Transfer::Writing::Done)
    kept_.keep(std::move(t.connection));
  dropConnection(t);
  t.plain = false;
  auto end = t.exchange.endPlainHop(t.reader.status(), t.reader.location(), t.reader.takeBody());
  if (!end || std::holds_alternative<HeldResponse>(*end))
    return finish(t, answerOf(std::move(end)));
  if (t.exchange.plainHop(t.hop))
    return startPlain(t);
  curlHop(t);
}

void LoopHttpClient::Impl::retryPlain(Transfer &t) {
  if (t.retried)
    return finish(t, failure("Empty reply from server"));
  t.retried = true;
  t.address = 0;
  t.reader.reset(t.exchange.bodyLimit());
  connectPlain(t);
}

// The hop's connection, if it has one still, is closed: what it was doing is over.
void LoopHttpClient::Impl::dropConnection(Transfer &t) {
  if (!t.connection)
    return;
  boost::system::error_code ignored;
  t.connection->socket.close(ignored);
  t.connection.reset();
}

void LoopHttpClient::Impl::armDeadlines(Clock::time_point when) {
  deadlinesAt_ = when;
  deadlines_.expires_at(when);
  deadlines_.async_wait([self = shared_from_this(),
                         serial = ++deadlinesSerial_](const boost::system::error_code &ec) {
    self->onDeadlines(serial, ec);
  });
}

void LoopHttpClient::Impl::onDeadlines(std::uint64_t serial, const boost::system::error_code &ec) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || ec == asio::error::operation_aborted || serial != deadlinesSerial_)
      return;
    deadlinesAt_.reset();
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    // finish() reorders active_: the ones over their time are found first.
    std::vector<Transfer *> over;
    for (Transfer *t : active_) {
      if (!t->plain || !t->deadline)
        continue;
      if (*t->deadline <= now)
        over.push_back(t);
      else if (!next || *t->deadline < *next)
        next = t->deadline;
    }
    for (Transfer *t : over)
      finish(*t, std::unexpected(t->exchange.timedOut()));
    if (next)
      armDeadlines(*next);
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::leftMulti() {
  if (--inMulti_ != 0)
    return;
  curlIdleSince_ = Clock::now();
  if (!curlIdleArmed_)
    armCurlIdle(curlIdleSince_ + kept_.idleLife());
}

void LoopHttpClient::Impl::armCurlIdle(Clock::time_point when) {
  curlIdleArmed_ = true;
  curlIdle_.expires_at(when);
  curlIdle_.async_wait([self = shared_from_this(), serial = ++curlIdleSerial_](
                           const boost::system::error_code &ec) { self->onCurlIdle(serial, ec); });
}

void LoopHttpClient::Impl::onCurlIdle(std::uint64_t serial, const boost::system::error_code &ec) {
  std::lock_guard guard(lock_);
  if (closed_ || ec == asio::error::operation_aborted || serial != curlIdleSerial_)
    return;
  curlIdleArmed_ = false;
  // A transfer under way: its end sets the timer again.
  if (inMulti_ != 0)
    return;
  // One ended since the timer was set: the idle life runs from its end.
  if (const auto end = curlIdleSince_ + kept_.idleLife(); end > Clock::now())
    return armCurlIdle(end);
  renewMulti();
}

void LoopHttpClient::Impl::renewMulti() {
  // Every connection goes, through onClose or with its record below; none stays watched.
  dropping_ = true;
  curl_multi_cleanup(multi_);
  dropping_ = false;
  multi_ = nullptr;
  for (auto &s : sockets_)
    if (s->fd != CURL_SOCKET_BAD)
      forget(*s);
  std::fill(known_.begin(), known_.end(), Known{});
  curl_.clear();
  // What curl's timer was set for was the old handle's; a late handler finds another serial.
  ++timerSerial_;
  due_.reset();
  now_ = false;
  multi_ = makeMulti();
}

void LoopHttpClient::Impl::StopPoster::operator()() noexcept {
  try {
    if (auto self = impl->weak_from_this().lock())
      asio::post(self->strand,
                 [self, t = transfer, serial = serial] { self->stopTransfer(*t, serial); });
  } catch (...) {
    fatal("HTTP client", "a request's stop could not be passed on");
  }
}

void LoopHttpClient::Impl::stopTransfer(Transfer &t, std::uint64_t serial) {
  {
    std::lock_guard guard(lock_);
    // The transfer may have ended (and its slot gone to another) before the stop came.
    if (closed_ || t.serial != serial)
      return;
    finish(t, stopped());
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::deliver() {
  // Taken out first: a `done` that starts a transfer may deliver what that finishes itself.
  std::vector<Finished> batch;
  batch.swap(delivering_);
  std::exception_ptr first;
  for (Finished &f : batch) {
    try {
      f.done(std::move(f.outcome));
    } catch (...) {
      // Every other `done` is still called once; the first failure goes on to the loop.
      if (!first)
        first = std::current_exception();
    }
  }
  batch.clear();
  if (delivering_.empty())
    delivering_.swap(batch); // its room serves the next delivery
  if (first)
    std::rethrow_exception(first);
}

void LoopHttpClient::Impl::close() {
  std::vector<HeldDone> orphaned;
  {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    closed_ = true;
    dropping_ = true;
    orphaned.reserve(active_.size());
    for (Transfer *t : active_) {
      t->onStop.reset();
      if (t->inMulti)
        curl_multi_remove_handle(multi_, t->easy);
      t->inMulti = false;
      orphaned.push_back(std::move(t->done));
      t->serial = 0;
    }
    active_.clear();
    for (auto &t : transfers_)
      if (t->easy) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        t->exchange.forgetHandle();
      }
    if (multi_)
      curl_multi_cleanup(multi_); // closes the kept connections
    multi_ = nullptr;
    for (auto &s : sockets_)
      if (s->fd != CURL_SOCKET_BAD)
        forget(*s);
    timer_.cancel();
    for (auto &t : transfers_)
      dropConnection(*t);
    kept_.close();
    deadlines_.cancel();
    curlIdle_.cancel();
  }
  for (HeldDone &done : orphaned)
    asio::post(strand, [done = std::move(done)] { done(stopped()); });
}

LoopHttpClient::LoopHttpClient(asio::any_io_executor executor, Threads threads)
    : impl_(std::make_shared<Impl>(std::move(executor), threads)) {
  impl_->kept_.ownedBy(impl_);
}

LoopHttpClient::~LoopHttpClient() { close(); }

std::expected<HttpResponse, LlmError> joinAnswer(std::expected<HeldResponse, LlmError> held) {
  if (!held)
    return std::unexpected(std::move(held.error()));
  try {
    return held->join();
  } catch (const std::bad_alloc &) {
    held->body.clear();
    return failure(outOfMemoryText);
  }
}

void LoopHttpClient::start(Limits limits, HttpRequest request, std::stop_token stop, Done done) {
  startHeld(std::move(limits), std::move(request), std::move(stop),
            [done = std::move(done)](std::expected<HeldResponse, LlmError> held) {
              done(joinAnswer(std::move(held)));
            });
}

void LoopHttpClient::startHeld(Limits limits, HttpRequest request, std::stop_token stop,
                               HeldDone done) {
  // On the strand's own thread the transfer begins at once (its request is written now);
  // `done` is still never called inside start().
  if (impl_->onStrand())
    return impl_->begin(limits, std::move(request), std::move(stop), std::move(done), false);
  asio::post(impl_->strand, [impl = impl_, limits = std::move(limits), request = std::move(request),
                             stop = std::move(stop), done = std::move(done)]() mutable {
    impl->begin(limits, std::move(request), std::move(stop), std::move(done));
  });
}

void LoopHttpClient::close() { impl_->close(); }

void LoopHttpClient::setIdleLife(std::chrono::steady_clock::duration life) {
  std::lock_guard guard(impl_->lock_);
  impl_->kept_.setIdleLife(life);
  // curl's connections wait for the new life, not for the rest of the old one.
  if (impl_->curlIdleArmed_ && !impl_->closed_)
    impl_->armCurlIdle(impl_->curlIdleSince_ + life);
}

} // namespace llm
