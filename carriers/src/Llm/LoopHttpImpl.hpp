#pragma once

// The loop's HTTP client inside: the state of a client that LoopHttp.cpp begins, ends and
// delivers requests with, and the two ways a request goes, each in a file of its own:
// LoopHttpPlain.cpp speaks HTTP to this machine's servers itself, LoopHttpCurl.cpp drives curl's
// multi-socket interface for everything else. For those three files alone.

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

namespace loophttp {

using Outcome = std::expected<HeldResponse, LlmError>;
// A strand on the executor, or the executor itself when one thread runs its handlers.
using Strand = asio::any_io_executor;

inline std::unexpected<LlmError> failure(std::string message) {
  return std::unexpected(LlmError{Transport{}, std::move(message)});
}

inline std::unexpected<LlmError> stopped() { return failure(std::string(stoppedText)); }

// The outcome of a hop that ends the transfer: its failure, or its answer.
inline Outcome answerOf(std::expected<HttpExchange::HopEnd, LlmError> end) {
  if (!end)
    return std::unexpected(std::move(end.error()));
  return std::get<HeldResponse>(std::move(*end));
}

// Rounds of curl's "at once" done in one go before a handler does the next, while they take no
// longer than a slice: a round may read a megabyte or two of a large answer, and the loop's other
// handlers wait for all of them.
inline constexpr int roundsAtOnce = 8;
inline constexpr auto roundsSlice = std::chrono::milliseconds(2);
// A request's bytes that an idle transfer keeps room for; a larger one's room is given back.
inline constexpr std::size_t keptRequestBytes = 64 << 10;

// The two directions that curl watches a socket in.
struct Direction {
  int curlBit;
  asio::posix::descriptor_base::wait_type wait;
  int ready;
};
inline constexpr std::array<Direction, 2> directions{{
    {CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN},
    {CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT},
}};

// Starts `x` afresh with its room given back. Moved from, not assigned to: a string assigned a
// short one keeps its room.
template <class T> void afresh(T &x) {
  T gone(std::move(x));
  x = T();
}

} // namespace loophttp

// The state of the client. Everything below is touched on the strand, always under `lock_`
// (close() may come from another thread); `done` is called on the strand with the lock
// released, so that it may start or close freely. Handlers hold the state alive, so it
// outlives the client when some are still queued. A handler touches a socket or a timer only
// under the lock, after checking that its turn is still on: what is outstanding on a socket is
// one operation of asio's at a time, never one made of several (asio::async_write), which would
// go on with the socket on its own once a stop or a close had let go of it.
class LoopHttpClient::Impl : public std::enable_shared_from_this<Impl> {
public:
  using Outcome = loophttp::Outcome;
  using Strand = loophttp::Strand;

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
    explicit Transfer(Impl &impl) : impl(impl) {}
    Impl &impl;
    HttpExchange exchange;
    CURL *easy = nullptr;
    int socketError = 0; // why the last socket that curl asked for on this hop was not made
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
    // While the server has not taken the new connection yet: since when, how often it was
    // looked at, and the timer of the next look, made the first time it is needed.
    Clock::time_point untakenSince;
    unsigned untakenRound = 0;
    std::optional<asio::steady_timer> untaken;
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
  static curl_socket_t onOpen(void *transfer, curlsocktype, curl_sockaddr *address) noexcept;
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
  // Closes curl's kept connections with the multi handle that holds them, and its own pair of
  // sockets; the next hop that curl carries makes a fresh one.
  void dropMulti();
  // The client's own HTTP: a hop on a kept connection or a new one, its request written, its
  // answer read; a connection that cannot be made hands the hop to curl, whose sentence says why,
  // unless the descriptors ran out, which the client says itself.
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
            self->finish(*t, loophttp::failure(outOfMemoryText));
        }
        self->settle();
      }
      self->deliver();
    };
  }
  void connectPlain(Transfer &t);
  // Before a new connection carries its first request: it ends the transfer when another person
  // runs the server at its other end, or looks again while the server has yet to take it.
  void vetPlain(Transfer &t);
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
  CURLM *multi_ = nullptr; // while curl carries hops, and until its idle life ends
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

} // namespace llm
