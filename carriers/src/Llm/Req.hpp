#pragma once

// The HTTP carrier: one request under a time limit, a redirect limit and a body limit, every
// failure an `LlmError`.

#include "Llm.hpp"
#include "Llm/Http.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Posix/ServerOwner.hpp"
#include "Posix/ThreadStop.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace llm {

// The HTTP carrier's limits (not the gateway's).
struct Limits {
  std::int64_t limitSeconds = 0; // the whole exchange; 0 none at all, below 0 unbounded
  std::optional<std::int64_t> limitRedirects; // most redirects followed; absent: 10
  std::optional<std::int64_t> limitBody;      // most decoded body bytes; absent: no limit

  bool operator==(const Limits &) const = default;
};

inline constexpr std::int64_t defaultRedirects = 10;

// 600 seconds, 10 redirects, no body limit: the backends' carrier.
inline const Limits defaultHttpLimits{600, std::nullopt, std::nullopt};

// No redirect followed: the discover command's carrier.
Limits strictHttpLimits(std::int64_t seconds, std::int64_t bodyLimit);

inline constexpr std::string_view invalidUrlText =
    "Invalid LLM endpoint URL; expected an http:// or https:// URL.";

// "No response within n seconds."
std::string timeoutText(std::int64_t seconds);

// "The response is larger than n bytes."
std::string tooLargeText(std::int64_t limit);

// "The request was stopped."
inline constexpr std::string_view stoppedText = "The request was stopped.";

// The failure of a connection for which no socket could be had, when `socketError` (what
// socket() left in errno) says the descriptors ran out: "Failed to connect to HOST port PORT:
// out of descriptors (...)". Nothing for any other error, which the connection's own sentence
// tells.
[[nodiscard]] std::optional<std::string> noSocketText(std::string_view host, long port,
                                                      int socketError);

// While a StopOnThisThread stands (Posix/ThreadStop.hpp), the requests that this thread performs
// give up as soon as its token is asked to stop (within about a second once the transfer has
// begun): the backend call of a question whose page has gone ends, and its failure is a
// `Transport` error with stoppedText.

// Sets up the HTTP client for the process. Call once at start-up before any thread starts;
// the first request does it otherwise.
void startHttpClient();

// Performs the request once, never retried; every status is a response. Redirects go only to
// URLs that the request itself could have named, never from https to http, and a redirect to
// another scheme, host or port goes without the request's concealed headers. Loopback hosts are
// never reached through a proxy.
[[nodiscard]] std::expected<HttpResponse, LlmError> performRequest(const Limits &limits,
                                                                   const HttpRequest &request);

// The same over a Unix-domain socket: the URL names the host and path of the request. A
// redirect to another host is refused: it would reach the same server under another name.
[[nodiscard]] std::expected<HttpResponse, LlmError>
performRequestOverSocket(const std::string &socketPath, const Limits &limits,
                         const HttpRequest &request);

// The carrier with its limits fixed, as the record of carriers holds it.
HttpCarrier httpCarrier(Limits limits);

// The header as sent: a concealed value is the prefix followed by the secret's text.
std::pair<std::string, std::string> wireHeader(const std::string &name, const HeaderValue &value);

// Whether a redirect from one absolute URL to another may be followed: the sentence that
// refuses it (a target that the first request could not have named among them), or whether
// the target keeps the origin (scheme, host and port).
[[nodiscard]] std::expected<bool, std::string> checkRedirect(std::string_view from,
                                                             std::string_view to);

// For the clients that keep connections between requests: whether nothing has come on a
// connection since its last answer, neither bytes (an answer nobody asked for, the rest of a body
// that its length cut short, a time-out's answer) nor its end. One system call, which does not
// wait. It sees the socket only: what a library has read from it already is not there.
[[nodiscard]] bool quietConnection(int fd) noexcept;

// Ends a connection that curl keeps, under curl's own number for it: the number comes to name a
// socket that has ended, so that curl finds the connection dead when it comes to reuse it (or
// fails to send on it, and connects anew), and closes it itself. False when no descriptor was to
// be had: the connection is then shut down and what it holds read away (up to a point), for curl
// to find its end, and the number still names it.
bool endCurlConnection(int fd) noexcept;

// Before anything is sent on a connection to a server of this machine (a loopback address): the
// failure that ends the request when the server is run by another person's account, or when who
// runs it cannot be told. `host` and `port` name the server in its sentence. Any other
// connection passes. While no process of the server has taken the connection yet, who will is
// not known: it is NotYetTaken, to be looked at again a moment later, until the `lastLook`, which
// decides on what is known then.
enum class ServerCheck : std::uint8_t { Passed, NotYetTaken };
[[nodiscard]] std::expected<ServerCheck, LlmError>
checkServerOwner(const ConnectionEnds &ends, std::string_view host, long port, bool lastLook);

// How long a connection that its server has not taken yet is waited on before the last look: a
// working server takes one within a millisecond, even in a burst of hundreds, and one that is busy
// with another request and takes the next only then is still waited on for a while. And the wait
// before the `round`th look again (from 0): short at first, then longer.
inline constexpr std::chrono::milliseconds untakenWait{2000};
[[nodiscard]] std::chrono::microseconds untakenLookAfter(unsigned round) noexcept;

// checkServerOwner on this thread, which waits for the connection to be taken with short sleeps
// until `until` (a stop of the thread, Posix/ThreadStop.hpp, ends the wait as a failure), when
// the last look is taken if `decideThen`; else the connection is left NotYetTaken.
[[nodiscard]] std::expected<ServerCheck, LlmError>
awaitServerOwner(const ConnectionEnds &ends, std::string_view host, long port,
                 std::chrono::steady_clock::time_point until, bool decideThen);

// One request as a chain of hops on a curl easy handle, for the clients that drive curl
// themselves: performRequest above, and the loop's client (Llm/LoopHttp.hpp). Each hop is
// set up on the handle, performed by the caller, then read; a redirect that may be followed
// makes another hop. Every check and every text is the one performRequest gives. The object
// does not move while a hop is under way: the handle points into it.
class HttpExchange {
public:
  HttpExchange();
  ~HttpExchange();
  HttpExchange(const HttpExchange &) = delete;
  HttpExchange &operator=(const HttpExchange &) = delete;

  // The checks before anything is sent (URL, headers, limits); starts the chain afresh.
  // `socketPath`, when given, is the Unix-domain socket that every hop goes through.
  [[nodiscard]] std::expected<void, LlmError>
  begin(const Limits &limits, const HttpRequest &request, const std::string *socketPath = nullptr);
  // The same, the request's body taken over rather than copied.
  [[nodiscard]] std::expected<void, LlmError> begin(const Limits &limits, HttpRequest &&request,
                                                    const std::string *socketPath = nullptr);

  // The chain has ended: what it held of the request (its body, which may be large) goes.
  void end();

  // Sets the easy handle (a CURL *) up for the next hop, or gives the failure that ends the
  // chain before it is sent. How its connections are opened and closed is the caller's (see
  // Llm/CurlConnections.hpp). With `heedThreadStop`, the stops that stand on this thread
  // (Posix/ThreadStop.hpp) abort the transfer.
  [[nodiscard]] std::expected<void, LlmError> setUpHop(void *easy, bool heedThreadStop);

  // How a hop that did not fail ends: with the response, its body not yet joined, or with a
  // redirect that the chain follows with another hop.
  struct FollowRedirect {};
  using HopEnd = std::variant<HeldResponse, FollowRedirect>;

  // The hop's outcome from curl's result code (a CURLcode), or the failure that ends the chain.
  // `socketError` is what the last socket that curl could not open for the hop failed with
  // (0 for none): curl says only that it could not connect.
  [[nodiscard]] std::expected<HopEnd, LlmError> endHop(void *easy, int curlCode,
                                                       int socketError = 0);

  // The handle set up by the last setUpHop is gone (cleaned up or reset): the next hop sets a
  // handle up in full, even one that curl gives at the same address.
  void forgetHandle();

  // The next hop as the bytes of a plain HTTP/1.1 request, for a client that speaks HTTP to
  // this machine's servers itself: an http URL whose host is a loopback address (or
  // "localhost"), over no local socket, with no header that curl would treat as its own. The
  // bytes are those curl sends for the same hop. Nothing when curl must carry it.
  struct PlainHop {
    std::span<const std::string> addresses; // numeric, to be tried in order; the exchange's
    std::uint16_t port = 0;
    std::string bytes;     // the request line and the headers
    std::string_view body; // sent after them; the exchange's own, never copied
  };
  // Whether the next hop goes so; it is then written into `hop` (whose buffer is reused).
  [[nodiscard]] bool plainHop(PlainHop &hop);

  // The failure that ends the chain when the time is up before the next hop or during one, and
  // when the decoded body passes `bodyLimit()`.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const;
  [[nodiscard]] LlmError timedOut() const;
  [[nodiscard]] std::optional<std::int64_t> bodyLimit() const;
  [[nodiscard]] LlmError tooLarge() const;

  // A plain hop's end, as endHop gives it: its status, its Location header when it had one,
  // and its decoded body.
  [[nodiscard]] std::expected<HopEnd, LlmError>
  endPlainHop(long status, const std::string *location, HeldBody body);

private:
  struct State;
  // The end of a hop that the server answered: the response, or the redirect that its Location
  // names, followed with another hop.
  [[nodiscard]] std::expected<HopEnd, LlmError> answered(long status, const std::string *location,
                                                         HeldBody &&body);
  // The parts of setUpHop, each on the handle (a CURL *).
  void configure(void *easy);
  [[nodiscard]] std::expected<void, LlmError> applyHeaders(void *easy);
  void startReading(void *easy);
  void applyTarget(void *easy);
  [[nodiscard]] std::expected<void, LlmError> applyRoute(void *easy);
  void applyBody(void *easy);
  [[nodiscard]] std::expected<void, LlmError> applyDeadline(void *easy);

  std::unique_ptr<State> state_;
};

} // namespace llm
