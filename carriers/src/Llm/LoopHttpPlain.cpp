// The loop's own client of this machine's servers: a hop's request written on a kept connection
// or a new one while an early answer is listened for, its answer read as it comes, and the time
// limits of these hops on one timer.

#include "Llm/LoopHttpImpl.hpp"

namespace llm {
using namespace loophttp;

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
  // Without descriptors no other address, nor curl, could have a socket either.
  if (fd < 0)
    if (auto text = noSocketText(t.connection->address, t.hop.port, errno))
      return finish(t, failure(std::move(*text)));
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
        } else {
          t.untakenSince = Clock::now();
          t.untakenRound = 0;
          self.vetPlain(t);
        }
      }));
}

// While the server has not taken the connection yet, the loop looks again on a timer of the
// transfer's own, and does its other work meanwhile.
void LoopHttpClient::Impl::vetPlain(Transfer &t) {
  const auto now = Clock::now();
  auto until = t.untakenSince + untakenWait;
  const bool timeUp = t.deadline && *t.deadline < until;
  if (timeUp)
    until = *t.deadline;
  const bool lastLook = now >= until;
  if (lastLook && timeUp)
    return finish(t, std::unexpected(t.exchange.timedOut()));
  auto checked = [&]() -> std::expected<ServerCheck, LlmError> {
    const auto ends = connectionEnds(t.connection->socket.native_handle());
    if (!ends)
      return failure("The HTTP client could not tell where its connection goes.");
    return checkServerOwner(*ends, t.connection->address, t.hop.port, lastLook);
  }();
  // Not another address of the server either: the request goes nowhere.
  if (!checked)
    return finish(t, std::unexpected(std::move(checked.error())));
  if (*checked == ServerCheck::Passed)
    return writePlain(t);
  if (!t.untaken)
    t.untaken.emplace(strand);
  t.untaken->expires_at(
      std::min<Clock::time_point>(until, now + untakenLookAfter(t.untakenRound++)));
  t.untaken->async_wait(
      onPlain(t, [](Impl &self, Transfer &t, const boost::system::error_code &ec) {
        if (!ec)
          self.vetPlain(t);
      }));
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

} // namespace llm
