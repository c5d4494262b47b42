// The loop's client on curl's multi-socket interface: each hop an easy handle in the client's
// multi handle, curl's sockets and timer watched through the loop, and curl's kept connections
// watched while idle, so that none that something came on is used again.

#include "Llm/LoopHttpImpl.hpp"

namespace llm {
using namespace loophttp;

CURLM *LoopHttpClient::Impl::makeMulti() {
  CURLM *multi = curl_multi_init();
  if (!multi)
    return nullptr;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, curlConnections_);
  return multi;
}

void LoopHttpClient::Impl::curlHop(Transfer &t) {
  // Made for the first hop that curl carries, not before: a multi handle holds a pair of
  // sockets of its own, which a client that speaks only to this machine's servers never needs.
  if (!multi_)
    multi_ = makeMulti();
  if (!t.easy && multi_)
    t.easy = curl_easy_init();
  if (!t.easy)
    return finish(t, failure("The HTTP client could not be started."));
  hop(t);
}

void LoopHttpClient::Impl::hop(Transfer &t) {
  if (auto ready = t.exchange.setUpHop(t.easy, false); !ready)
    return finish(t, std::unexpected(std::move(ready.error())));
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
  // A connection keeps the close callback of the handle that opened it, and this client; the
  // record of what curl opened (curl_) is the client's through these. A socket is opened for
  // the transfer, which notes why one could not be.
  t.socketError = 0;
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
  curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
  curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
  // curl's cache keeps this client's part of what the clients of the process keep, which
  // changes as clients come and go.
  if (const long share = kept_.curlShare(); share != curlConnections_) {
    curlConnections_ = share;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, share);
  }
  spoilUnsound();
  if (const CURLMcode rc = curl_multi_add_handle(multi_, t.easy); rc != CURLM_OK)
    return finish(t, failure(curl_multi_strerror(rc)));
  t.inMulti = true;
  ++inMulti_;
}

// What curl has finished: each hop's outcome ends its transfer or starts the next hop.
void LoopHttpClient::Impl::collect() {
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    CURL *easy = message->easy_handle;
    const CURLcode rc = message->data.result;
    void *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    Transfer &t = *static_cast<Transfer *>(owner);
    auto end = t.exchange.endHop(easy, rc, t.socketError);
    curl_multi_remove_handle(multi_, easy);
    t.inMulti = false;
    leftMulti();
    // curl 7.88 keeps, in an easy handle, a pointer into its last answer's headers, which a
    // later answer whose first header line is folded writes through after it was freed: each
    // hop has a handle of its own. The connections stay in the multi handle's cache.
    curl_easy_cleanup(easy);
    t.easy = nullptr;
    t.exchange.forgetHandle();
    if (!end || std::holds_alternative<HeldResponse>(*end))
      finish(t, answerOf(std::move(end)));
    else if (t.exchange.plainHop(t.hop))
      startPlain(t);
    else
      curlHop(t);
  }
  for (CURL *easy : unwatched_) {
    void *owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto *t = static_cast<Transfer *>(owner);
    if (t && t->easy == easy && t->inMulti)
      finish(*t, failure("The HTTP client could not watch its connection."));
  }
  unwatched_.clear();
}

void LoopHttpClient::Impl::action(curl_socket_t fd, int events) {
  if (!multi_)
    return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect();
}

int LoopHttpClient::Impl::onSocket(CURL *easy, curl_socket_t fd, int what, void *self,
                                   void *) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  try {
    // By number, not by curl's socket pointer: a record may outlive curl's entry for it.
    Socket *s = impl.known(fd).socket;
    if (what == CURL_POLL_REMOVE) {
      if (!s)
        return 0;
      // A connection that curl keeps stays registered for its next request; what a removed
      // transfer leaves, and any other socket, is let go at once.
      if (impl.dropping_ || !impl.known(fd).connection)
        impl.forget(*s);
      else
        impl.idle(*s);
      return 0;
    }
    if (!s && !(s = impl.watch(easy, fd)))
      return 0;
    // A new watch: what waits an earlier one left are ignored.
    if (s->wanted == 0) {
      s->serial = ++impl.nextSerial_;
      s->waiting = {};
    }
    s->wanted = what;
    impl.arm(*s);
  } catch (...) {
    fatal("HTTP client", "a connection could not be watched");
  }
  return 0;
}

LoopHttpClient::Impl::Known &LoopHttpClient::Impl::known(curl_socket_t fd) {
  const auto n = static_cast<std::size_t>(fd);
  if (n >= known_.size())
    known_.resize(n + 1);
  return known_[n];
}

// A new record for curl's socket, or null when it cannot be watched (the transfer then ends).
LoopHttpClient::Impl::Socket *LoopHttpClient::Impl::watch(CURL *easy, curl_socket_t fd) {
  if (freeSockets_.empty()) {
    sockets_.push_back(std::make_unique<Socket>(strand));
    freeSockets_.push_back(sockets_.back().get());
  }
  Socket *s = freeSockets_.back();
  // The loop watches a descriptor of its own for the socket: curl closes its own at times
  // before it says so, and the loop must never touch a number that may by then name another
  // file of the process.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (own >= 0)
    s->descriptor.assign(own, ec);
  if (own < 0 || ec) {
    if (own >= 0)
      ::close(own);
    unwatched_.push_back(easy);
    return nullptr;
  }
  freeSockets_.pop_back();
  s->fd = fd;
  known(fd).socket = s;
  return s;
}

curl_socket_t LoopHttpClient::Impl::onOpen(void *transfer, curlsocktype,
                                           curl_sockaddr *address) noexcept {
  Transfer &t = *static_cast<Transfer *>(transfer);
  Impl &impl = t.impl;
  const curl_socket_t fd = impl.curl_.open(*address);
  if (fd == CURL_SOCKET_BAD) {
    t.socketError = errno;
    return CURL_SOCKET_BAD;
  }
  t.socketError = 0;
  try {
    Known &k = impl.known(fd);
    // The number was free, so curl closed the socket that had it without saying so.
    if (k.socket)
      impl.forget(*k.socket);
    k.connection = true;
    // Nor is any other kept connection that curl may have dropped so held open any longer.
    impl.forgetChanged();
  } catch (...) {
    impl.curl_.close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int LoopHttpClient::Impl::onClose(void *self, curl_socket_t fd) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  if (static_cast<std::size_t>(fd) < impl.known_.size()) {
    if (Socket *s = impl.known_[static_cast<std::size_t>(fd)].socket)
      impl.forget(*s);
    impl.known_[static_cast<std::size_t>(fd)].connection = false;
  }
  return impl.curl_.close(fd);
}

void LoopHttpClient::Impl::arm(Socket &s) {
  for (std::size_t d = 0; d < directions.size(); ++d) {
    if (!(s.wanted & directions[d].curlBit) || s.waiting[d])
      continue;
    s.waiting[d] = true;
    s.descriptor.async_wait(
        directions[d].wait,
        [self = shared_from_this(), socket = &s, serial = s.serial,
         d](const boost::system::error_code &ec) { self->onReady(*socket, serial, d, ec); });
  }
}

// curl is done with the socket for now but keeps the connection: no wait stays pending (so
// that nothing holds the loop), the registration stays for the next request.
void LoopHttpClient::Impl::idle(Socket &s) {
  if (s.waiting[0] || s.waiting[1]) {
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
  }
  s.serial = ++nextSerial_;
  s.wanted = 0;
  s.waiting = {};
  // Looked at once curl's call has returned: curl may take the connection again within it.
  asio::post(strand, [self = shared_from_this(), socket = &s, serial = s.serial] {
    std::lock_guard guard(self->lock_);
    if (!self->closed_)
      self->checkIdle(*socket, serial);
  });
}

// A connection that curl keeps idle is watched: whatever comes on it before curl takes it
// again (an answer nobody asked for, the rest of a body whose length was short, a time-out's
// answer or the end) makes it unfit, and curl, which would read those bytes as the next answer,
// is kept from it.
void LoopHttpClient::Impl::checkIdle(Socket &s, std::uint64_t serial) {
  if (s.serial != serial || s.wanted != 0 || s.fd == CURL_SOCKET_BAD || usedByTransfer(s.fd))
    return;
  if (!quietConnection(s.descriptor.native_handle()))
    return spoil(s);
  s.descriptor.async_wait(
      asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), socket = &s, serial](const boost::system::error_code &ec) {
        std::lock_guard guard(self->lock_);
        if (!self->closed_ && !ec)
          self->checkIdle(*socket, serial);
      });
}

// Whether a transfer in curl's hands is on the connection, one that waits without watching it
// (or one that used it last and may take it again).
bool LoopHttpClient::Impl::usedByTransfer(curl_socket_t fd) {
  for (Transfer *t : active_) {
    curl_socket_t used = CURL_SOCKET_BAD;
    if (t->inMulti && curl_easy_getinfo(t->easy, CURLINFO_ACTIVESOCKET, &used) == CURLE_OK &&
        used == fd)
      return true;
  }
  return false;
}

// The look that an answer's end posts may come after the next hop has taken the connection (a
// redirect's hop goes out at once): each hop looks again, first.
void LoopHttpClient::Impl::spoilUnsound() {
  curl_.endUnsound([this](curl_socket_t fd) {
    const Socket *s = known(fd).socket;
    return s && s->wanted == 0 && !usedByTransfer(fd);
  });
  forgetChanged();
}

// The idle connections whose number names no longer the socket that the loop watches: one that
// curl closed without a word (its number may name another file now, not ours to end), or one
// ended. The connection itself closes with the loop's descriptor of it.
void LoopHttpClient::Impl::forgetChanged() {
  for (auto &s : sockets_)
    if (s->fd != CURL_SOCKET_BAD && s->wanted == 0 && !curl_.same(s->fd))
      forget(*s);
}

// curl's number for the connection is made to name a socket that has ended, so that curl finds
// the connection dead when it comes to reuse it (or fails to send on it, and connects anew).
void LoopHttpClient::Impl::spoil(Socket &s) {
  // Without a descriptor to spare, the connection is shut down and stays watched.
  if (curl_.end(s.fd))
    forget(s);
}

// Taken out of the loop's watch by its own number, then closed: the socket itself is curl's.
void LoopHttpClient::Impl::forget(Socket &s) {
  ::close(s.descriptor.release());
  known_[static_cast<std::size_t>(s.fd)] = {};
  s.fd = CURL_SOCKET_BAD;
  s.serial = 0;
  s.wanted = 0;
  s.waiting = {};
  freeSockets_.push_back(&s);
}

void LoopHttpClient::Impl::onReady(Socket &s, std::uint64_t serial, std::size_t direction,
                                   const boost::system::error_code &ec) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || s.serial != serial)
      return;
    s.waiting[direction] = false;
    if (ec == asio::error::operation_aborted || !(s.wanted & directions[direction].curlBit))
      return;
    action(s.fd, ec ? CURL_CSELECT_ERR : directions[direction].ready);
    if (s.serial == serial)
      arm(s);
    settle();
  }
  deliver();
}

int LoopHttpClient::Impl::onTimer(CURLM *, long milliseconds, void *self) noexcept {
  auto &impl = *static_cast<Impl *>(self);
  ++impl.timerSerial_;
  try {
    impl.due_.reset();
    impl.now_ = milliseconds == 0;
    // Never curl's call from within its callback: "at once" is done when its call returns.
    if (milliseconds <= 0)
      return 0;
    impl.due_ = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (!impl.armed_ || *impl.due_ < *impl.armed_)
      impl.setTimer(*impl.due_);
  } catch (...) {
    fatal("HTTP client", "curl's timer could not be set");
  }
  return 0;
}

void LoopHttpClient::Impl::setTimer(Clock::time_point when) {
  armed_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this(), serial = ++waitSerial_](
                        const boost::system::error_code &ec) { self->onTimeout(serial, ec); });
}

void LoopHttpClient::Impl::onNow(std::uint64_t serial) {
  {
    std::lock_guard guard(lock_);
    // curl has set another timeout since.
    if (closed_ || serial != timerSerial_)
      return;
    action(CURL_SOCKET_TIMEOUT, 0);
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::onTimeout(std::uint64_t serial, const boost::system::error_code &ec) {
  {
    std::lock_guard guard(lock_);
    // A wait that was replaced by an earlier one.
    if (closed_ || ec == asio::error::operation_aborted || serial != waitSerial_)
      return;
    armed_.reset();
    if (!due_)
      return;
    if (*due_ > Clock::now())
      return setTimer(*due_);
    due_.reset();
    action(CURL_SOCKET_TIMEOUT, 0);
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::leftMulti() {
  if (--inMulti_ != 0)
    return;
  curlIdleSince_ = Clock::now();
  if (!curlIdleArmed_)
    armCurlIdle(curlIdleSince_ + kept_.idleLife());
}

void LoopHttpClient::Impl::armCurlIdle(Clock::time_point when) {
  curlIdleArmed_ = true;
  curlIdle_.expires_at(when);
  curlIdle_.async_wait([self = shared_from_this(), serial = ++curlIdleSerial_](
                           const boost::system::error_code &ec) { self->onCurlIdle(serial, ec); });
}

void LoopHttpClient::Impl::onCurlIdle(std::uint64_t serial, const boost::system::error_code &ec) {
  std::lock_guard guard(lock_);
  if (closed_ || ec == asio::error::operation_aborted || serial != curlIdleSerial_)
    return;
  curlIdleArmed_ = false;
  // A transfer under way: its end sets the timer again.
  if (inMulti_ != 0)
    return;
  // One ended since the timer was set: the idle life runs from its end.
  if (const auto end = curlIdleSince_ + kept_.idleLife(); end > Clock::now())
    return armCurlIdle(end);
  dropMulti();
}

void LoopHttpClient::Impl::dropMulti() {
  // Every connection goes, through onClose or with its record below; none stays watched.
  dropping_ = true;
  curl_multi_cleanup(multi_);
  dropping_ = false;
  multi_ = nullptr;
  for (auto &s : sockets_)
    if (s->fd != CURL_SOCKET_BAD)
      forget(*s);
  std::fill(known_.begin(), known_.end(), Known{});
  curl_.clear();
  // What curl's timer was set for was the old handle's; a late handler finds another serial.
  ++timerSerial_;
  due_.reset();
  now_ = false;
}

} // namespace llm
