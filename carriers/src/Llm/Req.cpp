// The HTTP carrier: an exchange of hops on curl's easy handles, every check and text of a
// request, and the blocking call that performs one on a multi handle of the process's pool.

#include "Llm/Req.hpp"

#include "Llm/Address.hpp"
#include "Llm/CurlAnswer.hpp"
#include "Llm/CurlClient.hpp"
#include "Llm/HttpAnswer.hpp"
#include "Llm/Url.hpp"
#include "Posix/Exhausted.hpp"
#include "Support/Ascii.hpp"
#include "Support/Fatal.hpp"
#include "Support/Memory.hpp"
#include "Support/Try.hpp"
#include "Support/Utf8.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace llm {
namespace {

struct HeaderList {
  curl_slist *list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList &) = delete;
  HeaderList &operator=(const HeaderList &) = delete;
  ~HeaderList() { clear(); }
  void clear() {
    curl_slist_free_all(list);
    list = nullptr;
  }
  bool add(const std::string &line) {
    curl_slist *next = curl_slist_append(list, line.c_str());
    if (!next)
      return false;
    list = next;
    return true;
  }
};

// Whether the URL names a loopback host, or why it has no origin.
[[nodiscard]] std::expected<bool, std::string> loopbackUrl(const std::string &url) {
  MV_TRY(origin, originOf(url));
  return isLoopbackHostName(origin->host);
}

// A header as a line for curl: "Name: value", or "Name;" for an empty value. Names are
// tokens and values hold no line break or NUL, so no header can smuggle another one in.
[[nodiscard]] std::expected<std::string, std::string> headerLine(const std::string &name,
                                                                 const std::string &value) {
  static constexpr std::string_view tokenExtra = "!#$%&'*+-.^_`|~";
  bool token = !name.empty();
  for (char c : name)
    if (!(ascii::isLetter(c) || ascii::isDigit(c) || tokenExtra.find(c) != std::string_view::npos))
      token = false;
  if (!token)
    return std::unexpected("A request header has an unusable name.");
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0')
      return std::unexpected("The request header " + name + " holds a line break.");
  return value.empty() ? name + ";" : name + ": " + value;
}

constexpr auto sameName = ascii::equalIgnoringCase;

LlmError transport(std::string message) { return LlmError{Transport{}, std::move(message)}; }

// curl's progress callback, called often during a transfer and about once a second while it
// waits: a non-zero answer aborts the transfer.
int abortWhenStopped(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return StopOnThisThread::requested() ? 1 : 0;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// The type of a request's JSON body, unless the request names one itself.
const std::string jsonTypeLine = "Content-Type: application/json; charset=utf-8";

// The content codings asked for, and undone, by both clients.
constexpr std::string_view acceptedCodings = "deflate, gzip"; // a literal: NUL-terminated

// What the plain-HTTP path makes of a URL: where it connects and the request's first lines.
struct PlainTarget {
  std::string url; // what the rest was made from
  bool usable = false;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::string target; // path and query
  std::string host;   // the Host line's value
};

PlainTarget plainTarget(const std::string &url) {
  PlainTarget out;
  out.url = url;
  const auto read = readUrl(url).parts;
  if (!read || read->origin.scheme != "http" || read->userInfo || read->zone)
    return out;
  const std::string &host = read->host;
  if (host == "localhost") {
    out.addresses = {"::1", "127.0.0.1"};
  } else if (host == "[::1]") {
    out.addresses = {"::1"};
  } else {
    in_addr v4{};
    char canonical[INET_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1 ||
        !inet_ntop(AF_INET, &v4, canonical, sizeof canonical) || host != canonical ||
        (ntohl(v4.s_addr) >> 24) != 127)
      return out;
    out.addresses = {host};
  }
  const std::string &port = read->origin.port;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ascii::isDigit))
    return out;
  const unsigned long number = std::stoul(port);
  if (number == 0 || number > 65535)
    return out;
  out.port = static_cast<std::uint16_t>(number);
  // curl names the port unless it is http's own.
  out.host = number == 80 ? host : host + ":" + port;
  out.target = read->target;
  // Bytes that a request line cannot carry go through curl, which refuses them itself.
  for (const char c : out.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return out;
  out.usable = true;
  return out;
}

// Headers that curl writes itself, or changes: a request that names one goes through curl.
bool curlsOwnHeader(std::string_view line) {
  const std::string_view name = line.substr(0, line.find_first_of(":;"));
  for (const std::string_view own : {"Host", "Accept", "Accept-Encoding", "Content-Length",
                                     "Transfer-Encoding", "Connection", "Expect", "TE"})
    if (ascii::equalIgnoringCase(name, own))
      return true;
  return false;
}

} // namespace

struct HttpExchange::State {
  Limits limits;
  std::optional<std::string> socketPath;
  struct Wired {
    std::string line;
    bool concealed;
  };
  std::vector<Wired> headers;
  bool ownContentType = false;
  std::optional<Clock::time_point> deadline;
  std::int64_t maxRedirects = 0;
  std::int64_t followed = 0;
  std::string url;
  std::optional<std::string> body;
  bool dropConcealed = false;
  // What the handle points to while a hop is under way.
  HeaderList list;
  BodySink sink;
  FramingCheck framing;
  char errors[CURL_ERROR_SIZE];
  // The handle that the options below were set on, and what they are: a client that keeps
  // one handle for one exchange sets only what changed since its last request.
  CURL *configured = nullptr;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed{curl_url(), &curl_url_cleanup};
  // The plain-HTTP path's reading of the last URL it was given.
  std::optional<PlainTarget> plain;
  struct Applied {
    std::string url;
    std::vector<std::string> lines; // of `list`
    std::optional<std::string> socketPath;
    bool progress = false;
    bool local = false;
    bool post = false;
    bool timeout = false;
  } applied;
};

HttpExchange::HttpExchange() : state_(std::make_unique<State>()) {}
HttpExchange::~HttpExchange() = default;

std::expected<void, LlmError> HttpExchange::begin(const Limits &limits, const HttpRequest &request,
                                                  const std::string *socketPath) {
  State &s = *state_;
  if (!readUrl(request.reqUrl).usable)
    return std::unexpected(LlmError{InvalidUrl{}, std::string(invalidUrlText)});

  // Every header is checked before anything is sent.
  s.headers.clear();
  s.ownContentType = false;
  for (const auto &[name, value] : request.reqHeaders) {
    auto [wireName, wireValue] = wireHeader(name, value);
    auto line = headerLine(wireName, wireValue);
    if (!line)
      return std::unexpected(transport(line.error()));
    s.headers.push_back({std::move(*line), std::holds_alternative<Concealed>(value)});
    if (sameName(wireName, "Content-Type"))
      s.ownContentType = true;
  }

  if (limits.limitSeconds == 0)
    return std::unexpected(transport(timeoutText(0)));
  s.deadline.reset();
  // Beyond about three centuries the limit is no limit.
  if (limits.limitSeconds > 0 && limits.limitSeconds < (std::int64_t{1} << 33))
    s.deadline = Clock::now() + std::chrono::seconds(limits.limitSeconds);

  s.limits = limits;
  s.maxRedirects = std::max<std::int64_t>(0, limits.limitRedirects.value_or(defaultRedirects));
  s.followed = 0;
  if (socketPath)
    s.socketPath = *socketPath;
  else
    s.socketPath.reset();
  s.url = request.reqUrl;
  if (request.reqBody)
    s.body = *request.reqBody;
  else
    s.body.reset();
  s.dropConcealed = false;
  return {};
}

std::expected<void, LlmError> HttpExchange::begin(const Limits &limits, HttpRequest &&request,
                                                  const std::string *socketPath) {
  std::optional<std::string> body = std::move(request.reqBody);
  request.reqBody.reset();
  auto ready = begin(limits, request, socketPath);
  if (ready)
    state_->body = std::move(body);
  return ready;
}

void HttpExchange::end() {
  // A large body is let go where freeing it holds up no loop.
  if (state_->body && state_->body->size() >= letGoElsewhereBytes)
    letGoElsewhere(std::move(*state_->body));
  state_->body.reset();
}

std::expected<void, LlmError> HttpExchange::setUpHop(void *easy, bool heedThreadStop) {
  CURL *h = easy;
  if (state_->configured != h)
    configure(h);
  MV_TRY_VOID(applyHeaders(h));
  startReading(h);
  applyTarget(h);
  // curl calls back on this thread, so the thread's stops are the request's.
  State &s = *state_;
  State::Applied &a = s.applied;
  s.sink.requestsOwnThread = heedThreadStop;
  const bool progress = heedThreadStop && StopOnThisThread::possible();
  if (progress && StopOnThisThread::requested())
    return std::unexpected(transport(std::string(stoppedText)));
  if (progress != a.progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, progress ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress ? &abortWhenStopped : nullptr);
    a.progress = progress;
  }
  MV_TRY_VOID(applyRoute(h));
  applyBody(h);
  return applyDeadline(h);
}

// The options that stay the same for every hop on the handle.
void HttpExchange::configure(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  curl_easy_reset(h); // keeps the handle's open connections
  curl_easy_setopt(h, CURLOPT_SHARE, curlClient().share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The codings that the loop's own client undoes too: both ask for the same, and its reader
  // undoes them, and the chunks, for both (see BodySink).
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, acceptedCodings.data());
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errors);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s.sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &FramingCheck::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s.framing);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &vetServer);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &s.sink);
  s.list.clear();
  s.applied = {};
  s.configured = h;
}

// The header list is made again only when its lines change.
std::expected<void, LlmError> HttpExchange::applyHeaders(void *easy) {
  static const std::string noExpect = "Expect:";
  State &s = *state_;
  CURL *h = easy;
  State::Applied &a = s.applied;
  std::array<const std::string *, 2> extra{};
  std::size_t extras = 0;
  if (s.body && !s.ownContentType)
    extra[extras++] = &jsonTypeLine;
  extra[extras++] = &noExpect;
  std::size_t count = 0;
  bool same = true;
  const auto visit = [&](const std::string &line) {
    same = same && count < a.lines.size() && a.lines[count] == line;
    ++count;
  };
  for (const auto &w : s.headers)
    if (!(w.concealed && s.dropConcealed))
      visit(w.line);
  for (std::size_t i = 0; i < extras; ++i)
    visit(*extra[i]);
  if (same && count == a.lines.size() && s.list.list)
    return {};
  // The handle lets go of the old list before it is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  s.list.clear();
  a.lines.clear();
  bool listOk = true;
  const auto add = [&](const std::string &line) {
    listOk = listOk && s.list.add(line);
    if (listOk)
      a.lines.push_back(line);
  };
  try {
    for (const auto &w : s.headers)
      if (!(w.concealed && s.dropConcealed))
        add(w.line);
    for (std::size_t i = 0; i < extras; ++i)
      add(*extra[i]);
  } catch (const std::bad_alloc &) {
    listOk = false;
  }
  if (!listOk) {
    s.list.clear();
    a.lines.clear();
    return std::unexpected(transport(std::string(clientOutOfMemoryText)));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.list.list);
  return {};
}

// The answer's readers start afresh for the hop.
void HttpExchange::startReading(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  s.framing = FramingCheck{};
  s.framing.easy = h;
  s.framing.sink = &s.sink;
  s.sink.easy = h;
  s.sink.reader.reset(s.limits.limitBody);
  s.sink.limit = s.limits.limitBody;
  s.sink.reading = s.sink.refused = s.sink.tooLarge = s.sink.timedOut = false;
  s.sink.overLocalSocket = s.socketPath.has_value();
  s.sink.deadline = s.deadline;
  s.sink.failure[0] = '\0';
  s.errors[0] = '\0';
}

void HttpExchange::applyTarget(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  State::Applied &a = s.applied;
  if (a.url != s.url) {
    // Read once into a URL handle that curl takes as it is at each request, with the flags of
    // its own reading; one that it would refuse goes as text, for curl's own failure.
    if (!s.parsed || curl_url_set(s.parsed.get(), CURLUPART_URL, s.url.c_str(),
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
      curl_easy_setopt(h, CURLOPT_URL, s.url.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CURLU, s.parsed.get());
    }
    a.url = s.url;
  }
  if (a.socketPath != s.socketPath) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, s.socketPath ? s.socketPath->c_str() : nullptr);
    a.socketPath = s.socketPath;
  }
}

// A loopback server (or a local socket) is this machine: its traffic never goes to a proxy that
// the environment names.
std::expected<void, LlmError> HttpExchange::applyRoute(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  State::Applied &a = s.applied;
  const auto loopback = loopbackUrl(s.url);
  if (!loopback)
    return std::unexpected(transport(loopback.error()));
  const bool local = s.socketPath || *loopback;
  if (local != a.local) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, local ? "*" : nullptr);
    a.local = local;
  }
  return {};
}

void HttpExchange::applyBody(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  State::Applied &a = s.applied;
  if (s.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body->data());
    a.post = true;
  } else if (a.post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    a.post = false;
  }
}

std::expected<void, LlmError> HttpExchange::applyDeadline(void *easy) {
  State &s = *state_;
  CURL *h = easy;
  State::Applied &a = s.applied;
  if (s.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - Clock::now()).count();
    if (left <= 0)
      return std::unexpected(transport(timeoutText(s.limits.limitSeconds)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    a.timeout = true;
  } else if (a.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    a.timeout = false;
  }
  return {};
}

void HttpExchange::forgetHandle() { state_->configured = nullptr; }

bool HttpExchange::plainHop(PlainHop &hop) {
  using namespace std::string_view_literals;
  State &s = *state_;
  if (s.socketPath)
    return false;
  if (!s.plain || s.plain->url != s.url)
    s.plain = plainTarget(s.url);
  const PlainTarget &p = *s.plain;
  if (!p.usable)
    return false;
  hop.addresses = p.addresses;
  hop.port = p.port;
  std::string &out = hop.bytes;
  out.clear();
  out.reserve(160 + p.target.size());
  hop.body = {};
  out += s.body ? "POST "sv : "GET "sv;
  out += p.target;
  out += " HTTP/1.1\r\nHost: "sv;
  out += p.host;
  out += "\r\nAccept: */*\r\nAccept-Encoding: "sv;
  out += acceptedCodings;
  out += "\r\n"sv;
  // As curl sends its list: "Name;" is the header with an empty value.
  const auto add = [&out](const std::string &line) {
    if (line.ends_with(';') && line.find(':') == std::string::npos) {
      out.append(line, 0, line.size() - 1);
      out += ":\r\n"sv;
    } else {
      out += line;
      out += "\r\n"sv;
    }
  };
  for (const auto &w : s.headers) {
    if (w.concealed && s.dropConcealed)
      continue;
    if (curlsOwnHeader(w.line))
      return false;
    add(w.line);
  }
  if (s.body) {
    if (!s.ownContentType) {
      out += jsonTypeLine;
      out += "\r\n"sv;
    }
    out += "Content-Length: "sv;
    out += std::to_string(s.body->size());
    out += "\r\n\r\n"sv;
    hop.body = *s.body;
  } else {
    out += "\r\n"sv;
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> HttpExchange::deadline() const {
  return state_->deadline;
}

LlmError HttpExchange::timedOut() const {
  return transport(timeoutText(state_->limits.limitSeconds));
}

std::optional<std::int64_t> HttpExchange::bodyLimit() const { return state_->limits.limitBody; }

LlmError HttpExchange::tooLarge() const {
  return transport(tooLargeText(state_->limits.limitBody.value_or(0)));
}

std::expected<HttpExchange::HopEnd, LlmError>
HttpExchange::endPlainHop(long status, const std::string *location, HeldBody body) {
  return answered(status, location, std::move(body));
}

std::expected<HttpExchange::HopEnd, LlmError> HttpExchange::endHop(void *easy, int curlCode,
                                                                   int socketError) {
  State &s = *state_;
  CURL *h = easy;
  const auto rc = static_cast<CURLcode>(curlCode);
  const auto failed = [](LlmError e) { return std::unexpected(std::move(e)); };
  if (rc == CURLE_COULDNT_CONNECT && socketError != 0) {
    const UrlReading url = readUrl(s.url);
    if (url.parts) {
      std::string_view host = url.parts->host;
      if (host.size() > 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
      long port = 0;
      std::from_chars(url.parts->origin.port.data(),
                      url.parts->origin.port.data() + url.parts->origin.port.size(), port);
      if (auto text = noSocketText(host, port, socketError))
        return failed(transport(std::move(*text)));
    }
  }
  if (s.sink.failure[0])
    return failed(transport(s.sink.failure.data()));
  if (s.sink.timedOut)
    return failed(transport(timeoutText(s.limits.limitSeconds)));
  if (s.sink.refused)
    return failed(transport(s.sink.reader.failure()));
  if (rc == CURLE_OUT_OF_MEMORY) {
    // curl refuses a line of the head of 100 KiB or more as memory that ran out, once the
    // request has gone; memory that really did leaves no room for a line that long either.
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    if (sent > 0 && s.framing.part != FramingCheck::Part::After &&
        std::unique_ptr<char[]>(new (std::nothrow) char[2 * headLineLimit]))
      return failed(transport(std::string(s.framing.part == FramingCheck::Part::Before
                                              ? tooLargeStatusLineText
                                              : tooLargeHeadersText)));
    return failed(transport(outOfMemoryText));
  }
  if (s.sink.tooLarge)
    return failed(transport(tooLargeText(*s.limits.limitBody)));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return failed(transport(std::string(stoppedText)));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return failed(transport(timeoutText(s.limits.limitSeconds)));
  // A head cut short: curl gives what came of it as the whole answer, or names the bytes that a
  // length it held promised.
  if (s.framing.part == FramingCheck::Part::Head && (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE))
    return failed(transport(std::string(cutAnswerText)));
  // curl's bound of all the head's lines, in the loop's client's words.
  if (rc == CURLE_RECV_ERROR &&
      std::string_view(s.errors).starts_with("Too large response headers"))
    return failed(transport(std::string(tooLargeHeadersText)));
  // A chunked body is whole once its last chunk has come, even if the connection ends in its
  // trailers: the reader takes it, as the loop's own client does.
  const bool ended = rc == CURLE_OK ||
                     (rc == CURLE_PARTIAL_FILE && s.sink.reading && s.sink.reader.lastChunkCame());
  // curl's sentence may quote the server's bytes; it reaches a page inside JSON, so as UTF-8.
  if (!ended)
    return failed(transport(utf8::sanitize(s.errors[0] ? s.errors : curl_easy_strerror(rc))));
  // Where curl found the body's end, the reader's must be: a body that ends with the connection,
  // or a coded stream, ends only there.
  if (s.sink.reading && s.sink.reader.end() == HttpAnswerReader::Step::Failed)
    return failed(s.sink.reader.tooLarge() ? transport(tooLargeText(*s.limits.limitBody))
                                           : transport(s.sink.reader.failure()));

  // The Location of the head that the reader took, as the loop's own client takes it: curl
  // names none for a transfer that it counts as failed, though the reader found its body whole.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return answered(status, s.sink.reader.location(), s.sink.reader.takeBody());
}

std::expected<HttpExchange::HopEnd, LlmError>
HttpExchange::answered(long status, const std::string *location, HeldBody &&body) {
  State &s = *state_;
  const auto failed = [](LlmError e) { return std::unexpected(std::move(e)); };
  if (s.maxRedirects == 0 || !isRedirectStatus(status) || !location)
    return HeldResponse{static_cast<std::int64_t>(status), std::move(body)};
  body.clear(); // a redirect's own body is not read

  if (s.followed == s.maxRedirects)
    return failed(transport("Maximum (" + std::to_string(s.maxRedirects) + ") redirects followed"));
  // The target as curl gives it: read against the URL of the hop, or as it stands when it does
  // not read.
  std::string target = redirectTarget(s.url, *location);
  auto same = checkRedirect(s.url, target);
  if (!same)
    return failed(transport(same.error()));
  // Every request over the socket goes to the one server behind it, whatever host it names.
  if (s.socketPath && !*same) {
    const auto from = originOf(s.url), to = originOf(target);
    if (!from || !to || from->host != to->host)
      return failed(transport("Redirect to another host over a local socket refused."));
  }
  if (!*same)
    s.dropConcealed = true; // stays dropped for the rest of the chain
  // As browsers do: 301, 302 and 303 continue with a GET, 307 and 308 repeat the request.
  if (status == 301 || status == 302 || status == 303)
    s.body.reset();
  s.url = std::move(target);
  ++s.followed;
  return FollowRedirect{};
}

namespace {

[[nodiscard]] std::expected<HttpResponse, LlmError>
perform(const std::string *socketPath, const Limits &limits, const HttpRequest &request) {
  HttpExchange exchange;
  if (auto ready = exchange.begin(limits, request, socketPath); !ready)
    return std::unexpected(std::move(ready.error()));
  const PooledMulti multi;
  if (!multi.m)
    return std::unexpected(transport("The HTTP client could not be started."));
  for (;;) {
    // After the exchange: the handle goes before what it points to.
    const EasyHandle easy;
    if (!easy.h)
      return std::unexpected(transport("The HTTP client could not be started."));
    MV_TRY_VOID(exchange.setUpHop(easy.h, true));
    multi.m->connections.attach(easy.h);
    // Between two requests every connection of the cache is idle.
    multi.m->connections.endUnsound([](curl_socket_t) { return true; });
    const CURLcode rc = performOn(multi.m->m, easy.h);
    auto end = exchange.endHop(easy.h, rc, multi.m->connections.socketError());
    exchange.forgetHandle(); // the next hop's handle may come at the same address
    MV_TRY(hopEnd, std::move(end));
    auto *answer = std::get_if<HeldResponse>(&*hopEnd);
    if (!answer)
      continue; // a redirect that is followed
    try {
      return answer->join();
    } catch (const std::bad_alloc &) {
      return std::unexpected(transport(outOfMemoryText));
    }
  }
}

} // namespace

std::optional<std::string> noSocketText(std::string_view host, long port, int socketError) {
  const std::optional<Exhausted> exhausted = exhaustedBy(socketError);
  if (exhausted != Exhausted::Descriptors && exhausted != Exhausted::SystemDescriptors)
    return std::nullopt;
  return "Failed to connect to " + std::string(host) + " port " + std::to_string(port) + ": " +
         std::string(exhaustedText(*exhausted));
}

bool quietConnection(int fd) noexcept {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0)
      return false;
    if (errno != EINTR)
      return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool endCurlConnection(int fd) noexcept {
  int ended[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended) != 0) {
    ::shutdown(fd, SHUT_RDWR);
    std::array<char, 4096> away;
    for (int i = 0; i < 64 && ::recv(fd, away.data(), away.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    return false;
  }
  ::close(ended[1]);
  ::dup3(ended[0], fd, O_CLOEXEC);
  ::close(ended[0]);
  return true;
}

Limits strictHttpLimits(std::int64_t seconds, std::int64_t bodyLimit) {
  return Limits{seconds, 0, bodyLimit};
}

std::string timeoutText(std::int64_t seconds) {
  return "No response within " + std::to_string(seconds) + " seconds.";
}

std::string tooLargeText(std::int64_t limit) {
  return "The response is larger than " + std::to_string(limit) + " bytes.";
}

void startHttpClient() { curlClient(); }

std::pair<std::string, std::string> wireHeader(const std::string &name, const HeaderValue &value) {
  return {name, headerText(value)};
}

std::expected<bool, std::string> checkRedirect(std::string_view fromUrl, std::string_view toUrl) {
  const std::string from(fromUrl), to(toUrl);
  auto source = originOf(from);
  if (!source)
    return std::unexpected(source.error());
  auto target = originOf(to);
  if (!target)
    return std::unexpected(target.error());
  if (target->scheme != "http" && target->scheme != "https")
    return std::unexpected(std::string("Redirect to a URL other than http or https refused."));
  if (source->scheme == "https" && target->scheme == "http")
    return std::unexpected(std::string("Redirect from https to http refused."));
  // The same test as for the first request: curl takes more than that.
  if (!usableUrl(to))
    return std::unexpected(std::string("Redirect to an invalid URL refused."));
  return *source == *target;
}

std::expected<HttpResponse, LlmError> performRequest(const Limits &limits,
                                                     const HttpRequest &request) {
  return perform(nullptr, limits, request);
}

std::expected<HttpResponse, LlmError> performRequestOverSocket(const std::string &socketPath,
                                                               const Limits &limits,
                                                               const HttpRequest &request) {
  return perform(&socketPath, limits, request);
}

HttpCarrier httpCarrier(Limits limits) {
  return [limits](const HttpRequest &request) { return performRequest(limits, request); };
}

} // namespace llm
