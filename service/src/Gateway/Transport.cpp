#include "Gateway/Transport.hpp"

#include "Gateway/ControlReplies.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/LayoutFolders.hpp"
#include "Posix/Fd.hpp"
#include "Support/Fatal.hpp"
#include "Support/IoFailure.hpp"
#include "Support/SpareThreads.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace gateway {

namespace bhttp = boost::beast::http;

http::Request inProcessRequest(std::string_view method, std::string_view target, std::string body) {
  http::Request request;
  request.method = std::string(method);
  auto decoded = http::decodeTarget(target);
  request.segments = std::move(decoded.segments);
  request.query = std::move(decoded.query);
  request.body = std::move(body);
  return request;
}

ControlReply localControlRequest(const ControlApplication &application, std::string_view method,
                                 std::string_view target, std::string body) {
  http::Request request = inProcessRequest(method, target, std::move(body));
  http::Response response = application(request);
  return ControlReply{response.status, std::move(response.body)};
}

// ---- The client ----------------------------------------------------------------------------

std::string noGatewayText(std::string_view socketPath) {
  return "No gateway is running at " + std::string(socketPath) + ".";
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      wait = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

// Connects a non-blocking socket to the path; a failed connect closes it (the Fd does).
std::optional<llm::Fd> openControlConnection(const std::string &path, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  llm::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd)
    return std::nullopt;
  // A local socket whose queue of waiting connections is full refuses at once with EAGAIN:
  // the gateway is there but busy, so try again, a little later each time, until the deadline.
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
      return fd;
    if (errno != EAGAIN || Clock::now() + pause >= deadline)
      break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (errno != EINPROGRESS && errno != EINTR)
    return std::nullopt;
  if (!waitReady(fd.get(), POLLOUT, deadline))
    return std::nullopt;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
    return std::nullopt;
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!waitReady(fd, POLLOUT, std::nullopt))
      return false;
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Up to `room` bytes once the socket has some, waiting until the deadline when there is one:
// their count, 0 at the end of the stream, -1 on a failure.
ssize_t receiveSome(int fd, char *into, std::size_t room,
                    std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (!waitReady(fd, POLLIN, deadline))
      return -1;
    const ssize_t got = ::recv(fd, into, room, 0);
    if (got >= 0)
      return got;
    if (errno != EINTR && errno != EAGAIN)
      return -1;
  }
}

// A body read through the parser (chunked, or up to the end of the stream), given room as its
// bytes come: the parser's own string body would make room for a stated length at once.
struct GrowingBody {
  using value_type = std::string;
  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields> &, value_type &body) : body_(body) {}
    void init(const boost::optional<std::uint64_t> &, boost::beast::error_code &ec) { ec = {}; }
    template <class Buffers> std::size_t put(const Buffers &buffers, boost::beast::error_code &ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char *>(piece.data()), piece.size());
        used += piece.size();
      }
      return used;
    }
    void finish(boost::beast::error_code &ec) { ec = {}; }

  private:
    value_type &body_;
  };
};

// A long answer comes in few reads.
constexpr std::size_t chunkSize = 64 * 1024;

// Interim answers passed over before the reply, each no larger than the parser's bound of a head.
constexpr int maxInterimAnswers = 16;

// The room for a body of a stated length once `have` of its bytes are in: at most twice what
// has come (or a read's worth), and always the length halved some times over, so that the
// last step makes room of just the length.
std::size_t roomFor(std::uint64_t length, std::uint64_t have) {
  const std::uint64_t most = 2 * std::max<std::uint64_t>(have, chunkSize);
  std::uint64_t room = length;
  while (room > most)
    room = room / 2 + room % 2;
  return static_cast<std::size_t>(room);
}

// Writes the request, with its length unless it is a GET without a body. Writing is not timed;
// the deadline is for the reply's start.
bool sendRequest(int fd, std::string_view method, std::string_view target, std::string_view body) {
  std::string request;
  request.reserve(64 + target.size() + body.size());
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  if (!(method == "GET" && body.empty()))
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);
  return sendAll(fd, request);
}

// A body of a stated length, received straight into its room, which grows as its bytes come:
// the length alone decides no room. `pending` holds what came after the head, and is let go
// of; none when the stream fails or ends first. Each read waits for as long as the peer may be
// quiet.
std::optional<std::string> receiveStatedBody(int fd, std::uint64_t length, std::string &pending,
                                             std::chrono::microseconds quiet) {
  const auto quietEnds = [&] { return std::optional(Clock::now() + quiet); };
  std::string received;
  std::size_t have = std::min<std::uint64_t>(pending.size(), length);
  received.assign(pending, 0, have);
  std::string().swap(pending);
  while (have < length) {
    const std::size_t room = std::max(roomFor(length, have), received.capacity());
    bool ended = false;
    // The room given may be larger than asked for (as this library makes it): only up to
    // `length` bytes are the body.
    received.resize_and_overwrite(room, [&](char *into, std::size_t) {
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, length));
      const ssize_t got = receiveSome(fd, into + have, wanted - have, quietEnds());
      if (got <= 0)
        ended = true;
      else
        have += static_cast<std::size_t>(got);
      return have;
    });
    if (ended)
      return std::nullopt;
  }
  return received;
}

std::expected<ControlReply, std::string> exchange(const std::string &socketPath,
                                                  std::string_view method, std::string_view target,
                                                  std::string_view body,
                                                  std::chrono::microseconds timeout,
                                                  std::chrono::microseconds quiet) {
  const auto failure = [&] { return std::unexpected(noGatewayText(socketPath)); };
  const Clock::time_point deadline = Clock::now() + timeout;
  auto fd = openControlConnection(socketPath, deadline);
  if (!fd)
    return failure();

  if (!sendRequest(fd->get(), method, target, body))
    return failure();

  // Made anew in its place for the answer after each interim one, so `parser` names the answer
  // under way.
  std::optional<bhttp::response_parser<GrowingBody>> answer;
  auto &parser = answer.emplace();
  parser.body_limit(boost::none);
  std::string pending;
  const auto chunk = std::make_unique<char[]>(chunkSize);
  // Whatever has come is parsed, as far as the parser takes it, or up to the end of the headers.
  const auto parse = [&](bool headersOnly) {
    while (!pending.empty() && !parser.is_done() && !(headersOnly && parser.is_header_done())) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::need_more)
        break;
      if (ec)
        return false;
      if (used == 0)
        break;
    }
    return true;
  };

  // The status line and the headers, within the deadline. An interim answer (100 Continue, 103
  // Early Hints) has no body and is not the reply: the one after it is; a run of them is bounded.
  for (int interim = 0;; ++interim) {
    while (!parser.is_header_done()) {
      if (!parse(true))
        return failure();
      if (parser.is_header_done())
        break;
      const ssize_t got = receiveSome(fd->get(), chunk.get(), chunkSize, deadline);
      if (got <= 0)
        return failure();
      pending.append(chunk.get(), static_cast<std::size_t>(got));
    }
    const unsigned code = parser.get().result_int();
    if (code < 100 || code >= 200 || code == 101)
      break;
    if (interim == maxInterimAnswers)
      return failure();
    answer.emplace();
    parser.body_limit(boost::none);
  }
  const auto status = static_cast<std::int64_t>(parser.get().result_int());
  // From here on, each read waits for as long as the peer may be quiet.
  const auto quietEnds = [&] { return std::optional(Clock::now() + quiet); };

  if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
    auto received = receiveStatedBody(fd->get(), *parser.content_length(), pending, quiet);
    if (!received)
      return failure();
    return ControlReply{status, std::move(*received)};
  }

  // Any other body, chunked or up to the end of the stream, through the parser.
  parser.eager(true);
  for (;;) {
    if (!parse(false))
      return failure();
    if (parser.is_done())
      break;
    const ssize_t got = receiveSome(fd->get(), chunk.get(), chunkSize, quietEnds());
    if (got < 0)
      return failure();
    if (got == 0) {
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done())
        return failure();
      break;
    }
    pending.append(chunk.get(), static_cast<std::size_t>(got));
  }
  return ControlReply{status, std::move(parser.get().body())};
}

} // namespace

std::expected<ControlReply, std::string>
controlRequest(const std::string &socketPath, std::string_view method, std::string_view target,
               std::string_view body, std::chrono::microseconds timeout,
               std::chrono::microseconds quiet) {
  try {
    return exchange(socketPath, method, target, body, timeout, quiet);
  } catch (const std::bad_alloc &) {
    // What was read is let go of on the way here.
    return std::unexpected(std::string(answerOutOfMemoryText));
  }
}

// ---- Serving -------------------------------------------------------------------------------

std::expected<void, std::string> removeSocketIfPresent(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(
        llm::describeIoFailure(llm::ioFailureFromErrno(errno, "removeLink", path)));
  }
  if (!S_ISSOCK(info.st_mode))
    return std::unexpected(llm::describeIoFailure(llm::IoFailure{
        path, std::nullopt, "removeLink", llm::IoKind::InappropriateType, "it is not a socket"}));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        llm::describeIoFailure(llm::ioFailureFromErrno(errno, "removeLink", path)));
  return {};
}

namespace {

ServeControlFailure failed(std::string text) {
  return ServeControlFailure{ServeControlFailure::Kind::Failed, std::move(text)};
}

std::expected<llm::Fd, std::string> listenAt(const std::string &path) {
  llm::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return std::unexpected(llm::describeIoFailure(llm::ioFailureFromErrno(errno, "socket", path)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return std::unexpected(llm::describeIoFailure(llm::ioFailureFromErrno(errno, "bind", path)));
  // The folder is owner-only already; the file is too, whatever the umask.
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(llm::describeIoFailure(llm::ioFailureFromErrno(errno, "chmod", path)));
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return std::unexpected(llm::describeIoFailure(llm::ioFailureFromErrno(errno, "listen", path)));
  return fd;
}

// The control server made on its socket, not yet serving.
std::expected<std::unique_ptr<http::HttpServer>, ServeControlFailure>
openControlServer(const std::string &path, ControlApplication application, http::PeerPolicy peers,
                  http::ServerOptions options) {
  if (auto problem = controlSocketPathProblem(path))
    return std::unexpected(ServeControlFailure{ServeControlFailure::Kind::PathTooLong, *problem});
  const std::string folder = llm::directoryPart(path);
  if (auto made = makePrivateFolder(folder); !made)
    return std::unexpected(failed(llm::describeIoFailure(made.error())));
  if (auto removed = removeSocketIfPresent(path); !removed)
    return std::unexpected(failed(removed.error()));
  auto listening = listenAt(path);
  if (!listening)
    return std::unexpected(failed(listening.error()));
  options.peerPolicy = std::move(peers);
  options.outOfMemory = outOfMemoryReply();
  auto report = options.report;
  auto server = http::HttpServer::onLocal(
      std::move(*listening),
      http::blockingApplication(std::move(application), report, outOfMemoryReply()),
      std::move(options));
  if (!server)
    return std::unexpected(failed(server.error()));
  return std::move(*server);
}

// The control server and its companion, each on a thread of its own, until the first of them
// ends or the caller stops them: whichever comes first wakes the caller.
class ServedTogether {
public:
  ServedTogether(std::unique_ptr<http::HttpServer> server, std::string path)
      : server_(std::move(server)), path_(std::move(path)) {}

  // Starts the server and waits until it serves; false, with it gone and its socket removed,
  // when it ended first (a failure of its start is thrown).
  bool startServer() {
    serving_ = std::thread([this] {
      try {
        server_->run([this] { mark(serverReady_); });
      } catch (...) {
        serverFailure_ = std::current_exception();
      }
      mark(serverEnded_);
    });
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return serverReady_ || serverEnded_; });
    }
    if (serverReady_)
      return true;
    serving_.join();
    server_.reset();
    (void)removeSocketIfPresent(path_);
    if (serverFailure_)
      std::rethrow_exception(serverFailure_);
    return false;
  }

  // Starts the companion beside the serving server. When no thread can be had for it the
  // server ends, and what the start threw is thrown.
  void startCompanion(std::function<void(std::stop_token)> &companion) {
    try {
      accompanying_ = std::thread([this, &companion] {
        try {
          // Its allocator's room first: without, it could not even say why it stopped.
          if (!llm::takeThreadRoom())
            companionRoomless_ = true;
          else
            companion(companionStop_.get_token());
        } catch (const std::exception &e) {
          companionFailure_ = e.what();
        } catch (...) {
          companionFailure_ = "the companion failed";
        }
        mark(companionEnded_);
      });
    } catch (...) {
      server_->stop();
      serving_.join();
      server_.reset();
      (void)removeSocketIfPresent(path_);
      throw;
    }
  }

  // Waits for the first end (the server's, the companion's, or the caller's stop), ends both,
  // and tells how serving ended.
  std::expected<void, ServeControlFailure> untilTheFirstEnds(std::stop_token interrupt) {
    std::stop_callback onInterrupt(interrupt, [this] { mark(interrupted_); });
    bool serverFirst = false, interruptedFirst = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return serverEnded_ || companionEnded_ || interrupted_; });
      serverFirst = serverEnded_ && !companionEnded_ && !interrupted_;
      interruptedFirst = interrupted_ && !companionEnded_;
    }
    server_->stop();
    companionStop_.request_stop();
    serving_.join();
    accompanying_.join();
    server_.reset(); // closes the listening socket, once

    std::expected<void, ServeControlFailure> result;
    if (companionFailure_)
      result = std::unexpected(failed(*companionFailure_));
    else if (interruptedFirst)
      result = std::unexpected(
          ServeControlFailure{ServeControlFailure::Kind::Interrupted, "serving was stopped"});
    else if (serverFirst)
      result = std::unexpected(failed("the control channel stopped"));
    if (auto removed = removeSocketIfPresent(path_); !removed)
      return std::unexpected(failed(removed.error()));
    if (companionRoomless_)
      throw std::bad_alloc();
    return result;
  }

private:
  void mark(bool &flag) {
    const std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }

  std::unique_ptr<http::HttpServer> server_;
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool serverReady_ = false, serverEnded_ = false, companionEnded_ = false, interrupted_ = false;
  std::optional<std::string> companionFailure_;
  std::exception_ptr serverFailure_; // what its start threw
  bool companionRoomless_ = false;
  std::stop_source companionStop_;
  std::thread serving_, accompanying_;
};

} // namespace

std::expected<void, ServeControlFailure>
serveControlWith(const std::string &path, ControlApplication application, http::PeerPolicy peers,
                 std::function<void(std::stop_token)> companion, std::stop_token interrupt,
                 http::ServerOptions options) {
  if (!peers)
    llm::fatal("control socket", "served with no policy of whom it serves");
  auto server =
      openControlServer(path, std::move(application), std::move(peers), std::move(options));
  if (!server)
    return std::unexpected(server.error());
  ServedTogether together(std::move(*server), path);
  // The companion starts once the control server serves: a companion that says it serves (the
  // public API's line) is then true for both, and one that could not start is never begun.
  if (!together.startServer())
    return std::unexpected(failed("the control channel stopped"));
  together.startCompanion(companion);
  return together.untilTheFirstEnds(interrupt);
}

} // namespace gateway
