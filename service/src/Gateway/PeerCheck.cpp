#include "Gateway/PeerCheck.hpp"

#include "Posix/SocketHolder.hpp"
#include "Posix/SocketOwner.hpp"
#include "Program/Runs.hpp"
#include "Support/Ascii.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <unordered_map>

#include <signal.h>
#include <unistd.h>

namespace gateway {
namespace {

std::atomic<bool> lookNeeded{true};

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

PeerStanding processOfRuns(pid_t pid) {
  return llm::anyRunLive() ? fromMatch(llm::isProcessOfRun(pid)) : PeerStanding::Person;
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
PeerStanding socketOfRuns(std::uint64_t inode) {
  if (!llm::anyRunLive())
    return PeerStanding::Person;
  const llm::SocketHolder holder = llm::findSocketHolder(inode, Candidates{});
  switch (holder.kind) {
  case llm::SocketHolder::Kind::noRoom:
    return PeerStanding::NoRoom;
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

// The verdicts of the standings, with what another user's peer and a run's get.
http::PeerPolicy policyOf(SharedRunLook look, http::PeerVerdict anotherUser,
                          http::PeerVerdict run) {
  return [look = std::move(look), anotherUser, run](int socket) {
    switch (peerStanding(socket, look.get())) {
    case PeerStanding::Person:
      return http::PeerVerdict{};
    case PeerStanding::NoRoom:
      return http::PeerVerdict{http::PeerVerdict::Kind::outOfMemory};
    case PeerStanding::AnotherUser:
      return anotherUser;
    case PeerStanding::Run:
      break;
    }
    return run;
  };
}

} // namespace

void setRunsLookNeeded(bool needed) { lookNeeded.store(needed, std::memory_order_release); }

bool runsLookNeeded() { return lookNeeded.load(std::memory_order_acquire); }

SharedRunLook runsOwnLook() {
  static const SharedRunLook look =
      std::make_shared<const RunLook>(RunLook{processOfRuns, socketOfRuns});
  return look;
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
      RunLook{[](pid_t) { return PeerStanding::Run; }, std::move(ask)});
}

ControlApplication answeringPeerQuestions(ControlApplication control) {
  return [control = std::move(control)](http::Request &request) {
    std::uint64_t inode = 0;
    if (request.method != "GET" || request.segments.size() != 3 ||
        request.segments[0] != "control" || request.segments[1] != peerRoute ||
        !llm::ascii::wholeNumber(request.segments[2], inode))
      return control(request);
    switch (runsLookNeeded() ? socketOfRuns(inode) : PeerStanding::Person) {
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
  const auto peer = llm::peerSocket(socket);
  if (!peer || peer->uid != ::geteuid())
    return PeerStanding::AnotherUser;
  if (llm::peerNetwork(socket, *peer) != llm::PeerNetwork::Own)
    return PeerStanding::Run;
  if (look == nullptr || !runsLookNeeded())
    return PeerStanding::Person;
  try {
    return peer->inode > 0 ? look->socket(peer->inode) : look->process(peer->pid);
  } catch (const std::bad_alloc &) {
    return PeerStanding::NoRoom;
  }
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
