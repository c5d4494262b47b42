#include "Gateway/PeerCheck.hpp"

#include "Gateway/PostBatch.hpp"
#include "Posix/SocketHolder.hpp"
#include "Posix/SocketOwner.hpp"
#include "Posix/ThreadStack.hpp"
#include "Program/AddressPolicy.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Runs.hpp"
#include "Support/Ascii.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway {
namespace {

namespace asio = boost::asio;

PeerStanding fromMatch(llm::RunMatch match) {
  switch (match) {
  case llm::RunMatch::No:
    return PeerStanding::Person;
  case llm::RunMatch::NoRoom:
    return PeerStanding::NoRoom;
  case llm::RunMatch::Yes:
    break;
  }
  return PeerStanding::Run;
}

// What ran out is told by the look's own errno, read at once.
Looked lookedAt(llm::RunMatch match) {
  const int error = errno;
  return Looked{fromMatch(match), match == llm::RunMatch::NoRoom ? error : 0};
}

Looked processOfRuns(pid_t pid) {
  return llm::anyRunLive() ? lookedAt(llm::isProcessOfRun(pid)) : Looked{PeerStanding::Person};
}

// Whether a process's descriptors are read: not a run's. A process is taken as its group's leader
// is, so that a run's many processes cost one walk up their line for each group; one whose
// leader has ended is asked after itself. A process taken for no run's is only read, and what
// holds the socket is asked after itself in the end.
class Candidates {
public:
  llm::HolderCandidate operator()(pid_t pid) {
    const pid_t group = ::getpgid(pid);
    if (group <= 0)
      return llm::HolderCandidate::passOver; // it has ended
    if (::kill(group, 0) != 0 && errno != EPERM)
      return candidate(llm::isProcessOfRun(pid));
    const auto known = groups_.find(group);
    if (known != groups_.end())
      return known->second;
    return groups_[group] = candidate(llm::isProcessOfRun(group));
  }

private:
  static llm::HolderCandidate candidate(llm::RunMatch match) {
    switch (match) {
    case llm::RunMatch::No:
      return llm::HolderCandidate::look;
    case llm::RunMatch::NoRoom:
      return llm::HolderCandidate::noRoom;
    case llm::RunMatch::Yes:
      break;
    }
    return llm::HolderCandidate::passOver;
  }
  std::unordered_map<pid_t, llm::HolderCandidate> groups_;
};

// Only the holder's process is asked after: a run's processes are passed over unread, so what
// they hold or hide costs the person's connections nothing and refuses none of them.
Looked socketOfRuns(std::uint64_t inode) {
  if (!llm::anyRunLive())
    return PeerStanding::Person;
  const llm::SocketHolder holder = llm::findSocketHolder(inode, Candidates{});
  switch (holder.kind) {
  case llm::SocketHolder::Kind::noRoom:
    return Looked{PeerStanding::NoRoom, errno};
  case llm::SocketHolder::Kind::none:
    return PeerStanding::Run;
  case llm::SocketHolder::Kind::found:
    break;
  }
  return processOfRuns(holder.pid);
}

// The route of the question, beside the control API's own.
constexpr std::string_view peerRoute = "peer-socket";

http::Response textResponse(int status, std::string body) {
  return http::Response{
      status, std::nullopt, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// What the owner and the network tell at once; nothing when the look is to be asked about
// `peer`.
std::optional<PeerStanding> toldAtOnce(int socket, const RunLook *look,
                                       std::optional<llm::PeerSocket> &peer) {
  peer = llm::peerSocket(socket);
  if (!peer || peer->uid != ::geteuid())
    return PeerStanding::AnotherUser;
  if (llm::peerNetwork(socket, *peer) != llm::PeerNetwork::Own)
    return PeerStanding::Run;
  if (look == nullptr || (look->nothingToLookFor && look->nothingToLookFor()))
    return PeerStanding::Person;
  return std::nullopt;
}

// A look that fails otherwise than for room has not told the peer from a run's.
Looked lookAt(const RunLook &look, const llm::PeerSocket &peer) noexcept {
  try {
    return peer.inode > 0 ? look.socket(peer.inode) : look.process(peer.pid);
  } catch (const std::bad_alloc &) {
    return Looked{PeerStanding::NoRoom, ENOMEM};
  } catch (...) {
    return Looked{PeerStanding::Run, 0};
  }
}

// The site a look waits its turn under: what the kernel told of the peer before the look. A
// local peer's process is told with the connection, so one process's connections queue behind
// each other and another's are looked at meanwhile. A TCP peer's socket tells nothing that lasts
// from one connection to the next (its port and inode are new each time), so such a peer is known
// by its address and the listener it came to: a busy peer's connections to the public API queue
// behind each other, while one at the settings page, or from another address, is looked at.
std::string siteOf(int socket, const llm::PeerSocket &peer) {
  if (peer.inode == 0)
    return "process " + std::to_string(peer.pid);
  llm::Address from;
  from.length = sizeof from.storage;
  sockaddr_storage self{};
  socklen_t selfSize = sizeof self;
  if (::getpeername(socket, reinterpret_cast<sockaddr *>(&from.storage), &from.length) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr *>(&self), &selfSize) != 0)
    return "tcp";
  const auto port = self.ss_family == AF_INET6
                        ? reinterpret_cast<const sockaddr_in6 &>(self).sin6_port
                        : reinterpret_cast<const sockaddr_in &>(self).sin_port;
  return "tcp " + llm::authorityText(from, ntohs(port));
}

// The awaiting coroutine is resumed on its own executor with the look's standing. What the
// initiation captures is plain or a shared owner: GCC 12 moves it bytewise.
//
// The task holds the look by its address alone: the coroutine holds the look until the task has
// handed the standing back, and afterwards the task touches it no more. So a look and its
// threads always end on a thread that is not one of them.
asio::awaitable<Looked> lookOffTheLoops(SharedRunLook look, int socket, llm::PeerSocket peer) {
  return asio::async_initiate<const asio::use_awaitable_t<> &, void(Looked)>(
      [look = std::move(look), socket, peer](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto back = [held](Looked looked) {
          postBack(asio::get_associated_executor(**held), [held, looked] {
            Handler resume = std::move(**held);
            std::move(resume)(looked);
          });
        };
        try {
          look->workers->post(siteOf(socket, peer),
                              [at = look.get(), peer, back] { back(lookAt(*at, peer)); });
        } catch (const std::system_error &e) { // no thread for it
          back(Looked{PeerStanding::NoRoom, e.code().value()});
        } catch (...) {
          back(Looked{PeerStanding::NoRoom, ENOMEM});
        }
      },
      asio::use_awaitable);
}

// The verdict of the standing, with what another user's peer and a run's get.
asio::awaitable<http::PeerVerdict> verdictOn(int socket, SharedRunLook look,
                                             http::PeerVerdict anotherUser, http::PeerVerdict run) {
  std::optional<llm::PeerSocket> peer;
  Looked looked;
  if (const auto told = toldAtOnce(socket, look.get(), peer))
    looked.standing = *told;
  else
    looked = co_await lookOffTheLoops(look, socket, *peer);
  switch (looked.standing) {
  case PeerStanding::Person:
    co_return http::PeerVerdict{};
  case PeerStanding::NoRoom:
    co_return http::PeerVerdict{http::PeerVerdict::Kind::outOfMemory, nullptr, looked.lastError};
  case PeerStanding::AnotherUser:
    co_return anotherUser;
  case PeerStanding::Run:
    break;
  }
  co_return run;
}

http::PeerPolicy policyOf(SharedRunLook look, http::PeerVerdict anotherUser,
                          http::PeerVerdict run) {
  return [look = std::move(look), anotherUser, run](int socket) {
    return verdictOn(socket, look, anotherUser, run);
  };
}

} // namespace

std::unique_ptr<FairWorkers> RunLook::lookWorkers() {
  constexpr std::size_t threads = 2;
  constexpr std::size_t room = 32;
  WorkerThreads how;
  how.stack = llm::waitingThreadStack;
  return std::make_unique<FairWorkers>(threads, FairWorkers::Start::WhenNeeded, room, how);
}

SharedRunLook runsOwnLook(std::shared_ptr<llm::RunEncloser> enclosure) {
  // Read without waiting: a listener's loop asks it.
  auto nothing = [enclosure = std::move(enclosure)] {
    return !llm::anyRunLive() ||
           (enclosure && enclosure->phase() == llm::EnclosureState::Phase::Enclosed);
  };
  return std::make_shared<const RunLook>(RunLook{processOfRuns, socketOfRuns, std::move(nothing)});
}

SharedRunLook askingGatewayLook(std::string socketPath) {
  auto ask = [socketPath = std::move(socketPath)](std::uint64_t inode) {
    const auto reply = controlRequest(
        socketPath, "GET", "/control/" + std::string(peerRoute) + "/" + std::to_string(inode), "",
        std::chrono::seconds(5), std::chrono::seconds(5));
    if (!reply)
      return reply.error() == answerOutOfMemoryText ? PeerStanding::NoRoom : PeerStanding::Run;
    return reply->status == 200   ? PeerStanding::Person
           : reply->status == 503 ? PeerStanding::NoRoom
                                  : PeerStanding::Run;
  };
  // A page of the person's connects over TCP only.
  return std::make_shared<const RunLook>(
      RunLook{[](pid_t) { return PeerStanding::Run; }, std::move(ask), nullptr});
}

ControlApplication answeringPeerQuestions(ControlApplication control, SharedRunLook look) {
  return [control = std::move(control), look = std::move(look)](http::Request &request) {
    std::uint64_t inode = 0;
    if (request.method != "GET" || request.segments.size() != 3 ||
        request.segments[0] != "control" || request.segments[1] != peerRoute ||
        !llm::ascii::wholeNumber(request.segments[2], inode))
      return control(request);
    const bool nothing = look->nothingToLookFor && look->nothingToLookFor();
    switch (nothing ? PeerStanding::Person : look->socket(inode).standing) {
    case PeerStanding::Person:
      return textResponse(200, "person\n");
    case PeerStanding::NoRoom:
      return textResponse(503, "no room\n");
    case PeerStanding::AnotherUser:
    case PeerStanding::Run:
      break;
    }
    return textResponse(403, "run\n");
  };
}

PeerStanding peerStanding(int socket, const RunLook *look) {
  std::optional<llm::PeerSocket> peer;
  if (const auto told = toldAtOnce(socket, look, peer))
    return *told;
  return lookAt(*look, *peer).standing;
}

http::PeerPolicy pagePeerPolicy(SharedRunLook look) {
  const http::PeerVerdict refused{http::PeerVerdict::Kind::refuse};
  return policyOf(std::move(look), refused, refused);
}

http::PeerPolicy controlPeerPolicy(SharedRunLook look) {
  // A local peer of another user is told nothing; a run's is told why, for the command line to
  // say.
  return policyOf(std::move(look), http::PeerVerdict{http::PeerVerdict::Kind::close},
                  http::PeerVerdict{http::PeerVerdict::Kind::refuse, &runRefusalAnswer()});
}

const std::string &runRefusalBody() {
  static const std::string body = std::string(runRefusalText) + "\n";
  return body;
}

const std::string &runRefusalAnswer() {
  static const std::string answer = [] {
    const std::string &body = runRefusalBody();
    return "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}

} // namespace gateway
