// curl's callbacks of an exchange's easy handle: the head's framing held to what the loop's own
// client takes, the body handed to the answer reader, and the check of who runs the server.

#include "Llm/CurlAnswer.hpp"

#include "Llm/Req.hpp"
#include "Posix/ServerOwner.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace llm {
namespace {

// Whether curl reads no byte past the answer's end: it reads what has come, as much as its
// buffer holds, and drops whatever follows an end that it finds among those bytes (a chunked
// body's, or the head's when no body follows), where the socket no longer shows it. Only a
// body of a length that it knows is read to its end and no further, and a read that holds
// more than the body closes the connection.
[[nodiscard]] bool readExactly(const HttpAnswerReader::Framing &head) noexcept {
  return !head.transferCoded && head.lengths.length && *head.lengths.length > 0 &&
         head.status != 204 && head.status != 304 && head.status >= 200;
}

} // namespace

void BodySink::fail(std::string_view sentence) noexcept {
  const std::size_t n = std::min(sentence.size(), failure.size() - 1);
  std::memcpy(failure.data(), sentence.data(), n);
  failure[n] = '\0';
}

bool BodySink::heed(HttpAnswerReader::Step step) noexcept {
  if (step == HttpAnswerReader::Step::Failed) {
    if (reader.tooLarge())
      tooLarge = true;
    else
      refused = true;
    return false;
  }
  if (!reader.keepAlive())
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  return true;
}

std::size_t BodySink::write(char *data, std::size_t size, std::size_t count, void *self) noexcept {
  auto *sink = static_cast<BodySink *>(self);
  const std::size_t n = size * count;
  if (!sink->reading) {
    sink->fail(cutAnswerText);
    return 0;
  }
  // The reader holds memory running out as its failure.
  return sink->heed(sink->reader.feed(std::string_view(data, n))) ? n : 0;
}

// curl names the connection's ends but not its socket, nor whether it is a kept one, so each
// request looks: one question to the kernel, for a server of this machine only.
int vetServer(void *self, char *serverAddress, char *localAddress, int serverPort,
              int localPort) noexcept {
  auto &sink = *static_cast<BodySink *>(self);
  // A local socket's own permissions say who may serve on it.
  if (sink.overLocalSocket)
    return CURL_PREREQFUNC_OK;
  const auto ends = connectionEnds(localAddress, localPort, serverAddress, serverPort);
  if (!ends) {
    sink.fail("The HTTP client could not tell where its connection goes.");
    return CURL_PREREQFUNC_ABORT;
  }
  try {
    // The thread that performs the request may wait for the server to take the connection; the
    // loop's waits but a little, as the loop's other work waits with it, and its own client
    // (which does not wait on the thread) carries most of its requests to this machine's servers.
    // The request's time may be up before.
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + (sink.requestsOwnThread ? std::chrono::milliseconds(untakenWait)
                                                     : std::chrono::milliseconds(loopUntakenWait));
    const bool timeUp = sink.deadline && *sink.deadline < until;
    const auto checked = awaitServerOwner(*ends, serverAddress, serverPort,
                                          timeUp ? std::max(now, *sink.deadline) : until, !timeUp);
    if (!checked) {
      sink.fail(checked.error().errorMessage);
      return CURL_PREREQFUNC_ABORT;
    }
    if (*checked == ServerCheck::NotYetTaken) {
      sink.timedOut = true;
      return CURL_PREREQFUNC_ABORT;
    }
  } catch (...) {
    sink.fail(outOfMemoryText);
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t FramingCheck::header(char *data, std::size_t size, std::size_t count,
                                 void *self) noexcept {
  const std::size_t n = size * count;
  // One line break: a CR before it is the value's, as the loop's client reads it.
  std::string_view line(data, n);
  if (line.ends_with('\n'))
    line.remove_suffix(1);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return static_cast<FramingCheck *>(self)->readLine(line, n);
}

std::size_t FramingCheck::refuse(std::string_view sentence) noexcept {
  sink->fail(sentence);
  return 0;
}

// One line of the head, without its line break; `n` bytes came with it.
std::size_t FramingCheck::readLine(std::string_view line, std::size_t n) noexcept {
  if (part == Part::After)
    return n;
  if (part == Part::Before) {
    // A status line that curl has read ("HTTP/1.1 100 Continue"), held to what the loop's
    // client takes: curl takes "http/1.1", "HTTP/2 200" and two spaces before the status.
    const auto status = readStatusLine(line);
    if (!status)
      return refuse(status.error());
    head = Head{};
    head.framing.status = status->status;
    head.framing.minor = status->minor;
    head.interim = isInterimStatus(status->status);
    part = Part::Head;
    return n;
  }
  if (head.interim) {
    if (line.empty())
      part = Part::Before;
    // An interim answer that frames a body it cannot have leaves where the answers end in
    // doubt: the connection goes with this one.
    else if (HttpAnswerReader::Framing::framesBody(line))
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    return n;
  }
  HttpAnswerReader::Framing &framing = head.framing;
  if (line.empty()) {
    part = Part::After;
    if (framing.lengths.differ && !framing.transferCoded)
      return refuse(differentLengthsText);
    // The connection closes as the transfer ends unless curl cannot have read past the
    // answer; the next request connects anew.
    if (!readExactly(framing))
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // What the head says of the body goes to the body's reader, which frames it and finds what
    // unfits the connection (a transfer coding in HTTP/1.0, or beside a length). curl heeds
    // Connection itself.
    framing.closes = false;
    framing.keeps = true;
    BodySink &body = *sink;
    body.reading = true;
    return body.heed(body.reader.readBody(body.limit, framing)) ? n : 0;
  }
  try {
    if (!framing.add(line))
      return refuse(invalidLengthText);
  } catch (...) {
    return refuse(outOfMemoryText);
  }
  return n;
}

std::expected<ServerCheck, LlmError>
checkServerOwner(const ConnectionEnds &ends, std::string_view host, long port, bool lastLook) {
  if (!reachesLoopback(ends))
    return ServerCheck::Passed;
  const auto reading = serverOwner(ends);
  if (reading.untaken && !lastLook)
    return ServerCheck::NotYetTaken;
  const auto owner = ownerOnceWaited(reading);
  if (owner && !anotherLoginUser(*owner))
    return ServerCheck::Passed;
  std::string where;
  if (host.find(':') != std::string_view::npos)
    where.append("[").append(host).append("]");
  else
    where.append(host);
  where.append(":").append(std::to_string(port));
  return std::unexpected(LlmError{
      Transport{}, owner ? "The model server at " + where +
                               " is run by another user of this computer; nothing was sent to it."
                         : "Who runs the model server at " + where +
                               " cannot be told; nothing was sent to it."});
}

std::chrono::microseconds untakenLookAfter(unsigned round) noexcept {
  constexpr std::chrono::microseconds first{100}, longest{20000};
  return round >= 8 ? longest : std::min(longest, first * (1u << round));
}

std::expected<ServerCheck, LlmError> awaitServerOwner(const ConnectionEnds &ends,
                                                      std::string_view host, long port,
                                                      std::chrono::steady_clock::time_point until,
                                                      bool decideThen) {
  using Clock = std::chrono::steady_clock;
  for (unsigned round = 0;; ++round) {
    const auto now = Clock::now();
    const bool over = now >= until;
    const auto checked = checkServerOwner(ends, host, port, over && decideThen);
    if (!checked || *checked == ServerCheck::Passed || over)
      return checked;
    if (StopOnThisThread::requested())
      return std::unexpected(LlmError{Transport{}, std::string(stoppedText)});
    std::this_thread::sleep_for(std::min<Clock::duration>(untakenLookAfter(round), until - now));
  }
}

} // namespace llm
