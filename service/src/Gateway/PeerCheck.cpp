#include "Gateway/PeerCheck.hpp"

#include "Posix/SocketOwner.hpp"
#include "Program/Runs.hpp"

#include <unistd.h>

namespace gateway {

PeerStanding peerStanding(int socket) {
  const auto peer = llm::peerSocket(socket);
  if (!peer || peer->uid != ::geteuid())
    return PeerStanding::AnotherUser;
  if (!llm::anyRunLive())
    return PeerStanding::Person;
  // A local peer names the process that connected; a TCP one only its socket, which is looked
  // for among the runs' processes.
  const llm::RunMatch run = peer->pid > 0     ? llm::isProcessOfRun(peer->pid)
                           : peer->inode > 0 ? llm::runHoldsSocket(peer->inode)
                                             : llm::RunMatch::Yes;
  switch (run) {
  case llm::RunMatch::No:
    return PeerStanding::Person;
  case llm::RunMatch::NoRoom:
    return PeerStanding::NoRoom;
  case llm::RunMatch::Yes:
    break;
  }
  return PeerStanding::Run;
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
