#pragma once

// The browser channel's pure side: the desk of questions waiting for an answer through a
// page, each question's one-shot answer slot and page-load count, the question page and the
// fixed responses of the question listener, the request handler with its route table, and
// the ask that registers, opens, waits and always removes. What touches the world (random
// keys, the socket, the browser, the timer of the closing graces) comes in as functions; the
// listener that supplies them is the service's.
//
// Other names for the same things: `deskWaiting` = deskAsks, `askSlot` = askHeard,
// `askVisits` = askOpens, `takeQuestion` = takeAsk, `pageShell` = pageFrame,
// `browserChannel`/`browserAsk` = the channel over a desk, `questionApp` = questionPageServer.

#include "Gateway/Duration.hpp"
#include "Gateway/Form.hpp"
#include "Gateway/Person.hpp"
#include "Gateway/Person/Page.hpp"
#include "Program.hpp"
#include "Support/IoFailure.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::person {

// ---- The answer slot --------------------------------------------------------------------

// Empty or holding one `Heard`. A put never waits and keeps a value already there; only the
// asker takes.
class HeardSlot {
public:
  // True when the value went in.
  bool putIfEmpty(Heard heard);
  // Waits for a value and takes it out; gives nothing when `within` passes first. Without a
  // limit it waits as long as it takes.
  std::optional<Heard> take(std::optional<std::chrono::microseconds> within);

private:
  std::mutex lock_;
  std::condition_variable filled_;
  std::optional<Heard> value_;
};

// ---- The desk -----------------------------------------------------------------------------

// One question waiting on the desk. The record never changes; its slot and its count are
// shared by every copy (the asker, the desk's entry, request handlers, closing graces).
struct Ask {
  std::string askQuestion;
  std::vector<Reply> askReplies;
  std::shared_ptr<HeardSlot> askSlot;
  // Page loads: only grows.
  std::shared_ptr<std::atomic<std::int64_t>> askVisits;
  // When the page was last loaded, in nanoseconds of the listener's steady clock.
  std::shared_ptr<std::atomic<std::int64_t>> askLoadedAt;
};

// A new question: empty slot, no page loads.
Ask newAsk(std::string question, std::vector<Reply> replies);

// The waiting questions by key, changed only in whole locked read-modify-writes.
class DeskWaiting {
public:
  void put(const std::string &key, Ask ask);
  void remove(std::string_view key);
  std::optional<Ask> find(std::string_view key) const;
  std::optional<Ask> take(std::string_view key);
  std::size_t size() const;

private:
  // Keys are compared in constant time, so a request's timing tells nothing of a key.
  std::map<std::string, Ask>::iterator locate(std::string_view key);
  std::map<std::string, Ask>::const_iterator locate(std::string_view key) const;

  mutable std::mutex lock_;
  std::map<std::string, Ask> asks_;
};

struct Desk {
  // "127.0.0.1:" and the listener's port: the one Host header value accepted.
  std::string deskHost;
  std::shared_ptr<DeskWaiting> deskWaiting;
  // How long a question whose page went away waits for a reload before it is dismissed.
  Duration deskGrace;
};

// The desk of a listener on that port: its host, an empty registry, a grace of 2 seconds.
Desk newDesk(std::uint16_t port);

// A key already there is replaced.
void registerQuestion(const Desk &desk, const std::string &key, Ask ask);
// An absent key is no error.
void removeQuestion(const Desk &desk, std::string_view key);
std::optional<Ask> findQuestion(const Desk &desk, std::string_view key);
// Removes and gives the question; of two takes of one key exactly one gets it.
std::optional<Ask> takeQuestion(const Desk &desk, std::string_view key);
inline std::optional<Ask> takeAsk(const Desk &desk, std::string_view key) {
  return takeQuestion(desk, key);
}
// One more page load, received at that time.
void countPageLoad(const Ask &ask, std::chrono::steady_clock::time_point at = {});

// "http://" and the desk's host, no slash at the end.
std::string deskBaseUrl(const Desk &desk);

// Equal texts, compared in time that depends only on their lengths.
bool sameKey(std::string_view a, std::string_view b);

// ---- Opening a page -----------------------------------------------------------------------

// "open" on darwin (that exact name), else "xdg-open"; the URL as its one argument, no input,
// the gateway's own folder.
llm::Invocation browserInvocation(std::string_view osName, std::string_view url);

// "Could not open a browser (" detail "). To answer the gateway's question, open " url.
std::string browserFailureLine(std::string_view detail, std::string_view url);

// ---- Pages and responses ------------------------------------------------------------------

// The columns of what a page said and of a long host on the question page (`linesOfWidth`):
// the page's column is 40 em wide, and no character counted as one column is wider than 1 em.
inline constexpr std::size_t pageColumns = 40;

// The pre with the question, then the form posting to the page itself with one button per
// reply (name "key", value the reply's key, the label as content), in the page shell.
std::string questionPage(std::string_view question, const std::vector<Reply> &replies);
std::string replyButtons(const std::vector<Reply> &replies);

inline constexpr std::string_view nonceWord = "nonce";
inline constexpr std::string_view beaconScriptHead =
    "addEventListener('pagehide',function(){navigator.sendBeacon('/ask/";
inline constexpr std::string_view beaconScriptTail = "/closed')})";
inline constexpr std::string_view askSegment = "ask";
inline constexpr std::string_view closedSegment = "closed";
inline constexpr std::string_view answeredText = "Answered. You can close this tab.";

// The page script of a key: head, key, tail.
std::string beaconScript(std::string_view key);

// The question page, then the script element carrying the nonce, after the closing html tag.
std::string questionPageBody(std::string_view key, std::string_view nonce, const Ask &ask);

// The confirmation page, rendered once.
const std::string &answeredPage();

// The headers without a nonce, built once (`sharedPageHeaders`).
const PageHeaders &plainPageHeaders();

// What the question listener's handler sees of a request: the server decodes the path into
// segments and bounds the body.
struct PageRequest {
  std::string method;
  std::vector<std::string> segments;
  PageHeaders headers; // in order, names as sent
  std::string body;
  bool bodyTooLarge = false;
  // When the server received it, on the steady clock.
  std::chrono::steady_clock::time_point receivedAt{};
};

struct PageResponse {
  int status = 200;
  std::string reason;
  PageHeaders headers;
  std::string body;
  bool operator==(const PageResponse &) const = default;
};

PageResponse answeredResponse();
PageResponse noContentResponse();
PageResponse badRequestResponse();
PageResponse forbiddenResponse();
// 403 with the plain sentence `notFromPageText`: a request that would change something came
// from another page or site.
PageResponse notFromPageResponse();
PageResponse notFoundResponse();
PageResponse methodNotAllowedResponse();
PageResponse payloadTooLargeResponse();
PageResponse serverErrorResponse();

// The reply key of a posted form: the first field named exactly "key", with a value, read as
// UTF-8 (bad bytes as U+FFFD), equal to an offered key; nothing otherwise.
std::optional<std::string> postedReplyKey(const std::vector<Reply> &replies,
                                          const std::vector<form::FormField> &fields);

// A fresh random key (the page nonces' and the questions' source).
using TokenSource = std::function<std::expected<std::string, llm::IoFailure>()>;

// Starts the closing grace of one beacon: after the desk's grace, `closingGrace` of the
// question and the count read when the beacon came. Returns at once.
using GraceStarter = std::function<void(const Desk &desk, const Ask &ask, std::int64_t count)>;

// What the grace does once its time has passed: when no page of the question was loaded in
// the meantime, the question is dismissed (if nothing was put first).
void closingGrace(const Ask &ask, std::int64_t countAtClose);

// The grace in whole microseconds: rounded to the nearest, halves to even.
std::chrono::microseconds graceMicroseconds(const Duration &grace);

// The request handler of the question listener: the Host check, then for every request but a
// GET the check that it comes from the page itself (`fromPageItself`), then the route table
// (path, then method, then the desk), with the effects of each route before its response.
// A browser asks for the new page of a reload before the old page reports that it went
// away, so when the page has been loaded more than once, a load received less than the
// grace before a beacon counts as coming after it: a reload keeps the question waiting,
// while a page loaded once and closed at once is dismissed.
PageResponse questionApp(const Desk &desk, const PageRequest &request, const TokenSource &nonce,
                         const GraceStarter &startGrace);

// ---- The channel over a desk --------------------------------------------------------------

// Has the browser open an address; returns at once and never fails.
using Opener = std::function<void(const std::string &url)>;

// A limit's wait: its picoseconds divided by 10^6, rounded to the nearest with halves to
// even; negative means no limit (nothing). A limit too long for the clock counts as none.
std::optional<std::chrono::microseconds> waitOf(const Duration &limit);

// Ask: a fresh key, the question registered under it, the page opened at
// base + "/ask/" + key, the slot's value or Unheard when the wait runs out; the question is
// removed however the wait ends. A failing key source fails the ask before anything is
// registered. Tell does nothing.
PersonChannel browserAsk(const Desk &desk, const Duration &longestWait, Opener opener,
                         TokenSource token);

} // namespace gateway::person
