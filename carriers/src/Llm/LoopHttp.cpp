// The loop's HTTP client: requests begun, stopped, finished and delivered on the client's strand,
// whichever way each hop goes (LoopHttpPlain.cpp, LoopHttpCurl.cpp).

#include "Llm/LoopHttpImpl.hpp"

namespace llm {
using namespace loophttp;

LoopHttpClient::Impl::Impl(asio::any_io_executor executor, LoopHttpClient::Threads threads)
    : strand(threads == LoopHttpClient::Threads::One
                 ? std::move(executor)
                 : asio::any_io_executor(asio::make_strand(std::move(executor)))),
      timer_(strand), kept_(strand, lock_), deadlines_(strand), curlIdle_(strand) {
  startHttpClient();
  curlConnections_ = kept_.curlShare();
}

void LoopHttpClient::Impl::begin(const Limits &limits, HttpRequest &&request, std::stop_token stop,
                                 HeldDone done, bool deliverHere) {
  bool later = false;
  {
    std::lock_guard guard(lock_);
    if (closed_)
      ready_.push_back({std::move(done), stopped()});
    else
      open(limits, std::move(request), std::move(stop), std::move(done));
    settle();
    later = !deliverHere && !delivering_.empty();
  }
  if (later)
    asio::post(strand, [self = shared_from_this()] { self->deliver(); });
  else if (deliverHere)
    deliver();
}

bool LoopHttpClient::Impl::onStrand() const {
  if (const auto *loop = strand.target<asio::io_context::executor_type>())
    return loop->running_in_this_thread();
  if (const auto *own = strand.target<asio::strand<asio::any_io_executor>>())
    return own->running_in_this_thread();
  return false;
}

void LoopHttpClient::Impl::open(const Limits &limits, HttpRequest &&request, std::stop_token stop,
                                HeldDone done) {
  Transfer *t;
  if (freeTransfers_.empty()) {
    transfers_.push_back(std::make_unique<Transfer>(*this));
    t = transfers_.back().get();
  } else {
    t = freeTransfers_.back();
    freeTransfers_.pop_back();
  }
  t->serial = ++nextSerial_;
  t->slot = active_.size();
  active_.push_back(t);
  t->done = std::move(done);

  if (auto ready = t->exchange.begin(limits, std::move(request)); !ready)
    return finish(*t, std::unexpected(std::move(ready.error())));
  // Asked before the request: it is not sent.
  if (stop.stop_requested())
    return finish(*t, stopped());
  if (stop.stop_possible())
    t->onStop.emplace(std::move(stop), StopPoster{this, t, t->serial});
  if (t->exchange.plainHop(t->hop))
    return startPlain(*t);
  curlHop(*t);
}

void LoopHttpClient::Impl::finish(Transfer &t, Outcome outcome) {
  t.onStop.reset();
  dropConnection(t);
  t.plain = false;
  if (t.untaken)
    t.untaken->cancel();
  if (t.inMulti) {
    dropping_ = true;
    curl_multi_remove_handle(multi_, t.easy);
    dropping_ = false;
    t.inMulti = false;
    leftMulti();
  }
  // A handle serves one hop (see collect()).
  if (t.easy) {
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    t.exchange.forgetHandle();
  }
  const bool failed = !outcome;
  ready_.push_back({std::move(t.done), std::move(outcome)});
  t.done = nullptr;
  t.serial = 0;
  Transfer *last = active_.back();
  active_[t.slot] = last;
  last->slot = t.slot;
  active_.pop_back();
  freeTransfers_.push_back(&t);
  lighten(t, failed);
}

// A good answer's body has gone with it; a failed or stopped transfer may hold a long one
// still (an endless stream that its page left), in the reader or in curl's sink, and the room
// of a large request stays with either. The request's body goes either way. The next request
// on the transfer may be small.
void LoopHttpClient::Impl::lighten(Transfer &t, bool failed) {
  t.hop.body = {};
  t.exchange.end();
  if (failed) {
    afresh(t.reader);
    afresh(t.hop);
    // The exchange is made afresh: the handle that the old one set up is set up in full by the
    // next hop, and curl uses nothing of it before then.
    std::destroy_at(&t.exchange);
    try {
      std::construct_at(&t.exchange);
    } catch (...) {
      fatal("HTTP client", "a request's state could not be made afresh");
    }
  } else if (t.hop.bytes.capacity() > keptRequestBytes) {
    afresh(t.hop.bytes);
  }
}

void LoopHttpClient::Impl::settle() {
  const auto until = Clock::now() + roundsSlice;
  for (int round = 0; now_ && !closed_ && round < roundsAtOnce && Clock::now() < until; ++round) {
    now_ = false;
    action(CURL_SOCKET_TIMEOUT, 0);
  }
  if (now_ && !closed_) {
    now_ = false;
    asio::post(strand, [self = shared_from_this(), serial = timerSerial_] { self->onNow(serial); });
  }
  // What a delivery still to come holds stays, in its order, ahead of what finished now.
  if (delivering_.empty()) {
    std::swap(ready_, delivering_);
  } else {
    for (Finished &f : ready_)
      delivering_.push_back(std::move(f));
    ready_.clear();
  }
}

void LoopHttpClient::Impl::StopPoster::operator()() noexcept {
  try {
    if (auto self = impl->weak_from_this().lock())
      asio::post(self->strand,
                 [self, t = transfer, serial = serial] { self->stopTransfer(*t, serial); });
  } catch (...) {
    fatal("HTTP client", "a request's stop could not be passed on");
  }
}

void LoopHttpClient::Impl::stopTransfer(Transfer &t, std::uint64_t serial) {
  {
    std::lock_guard guard(lock_);
    // The transfer may have ended (and its slot gone to another) before the stop came.
    if (closed_ || t.serial != serial)
      return;
    finish(t, stopped());
    settle();
  }
  deliver();
}

void LoopHttpClient::Impl::deliver() {
  // Taken out first: a `done` that starts a transfer may deliver what that finishes itself.
  std::vector<Finished> batch;
  batch.swap(delivering_);
  std::exception_ptr first;
  for (Finished &f : batch) {
    try {
      f.done(std::move(f.outcome));
    } catch (...) {
      // Every other `done` is still called once; the first failure goes on to the loop.
      if (!first)
        first = std::current_exception();
    }
  }
  batch.clear();
  if (delivering_.empty())
    delivering_.swap(batch); // its room serves the next delivery
  if (first)
    std::rethrow_exception(first);
}

void LoopHttpClient::Impl::close() {
  std::vector<HeldDone> orphaned;
  {
    std::lock_guard guard(lock_);
    if (closed_)
      return;
    closed_ = true;
    dropping_ = true;
    orphaned.reserve(active_.size());
    for (Transfer *t : active_) {
      t->onStop.reset();
      if (t->inMulti)
        curl_multi_remove_handle(multi_, t->easy);
      t->inMulti = false;
      orphaned.push_back(std::move(t->done));
      t->serial = 0;
    }
    active_.clear();
    for (auto &t : transfers_)
      if (t->easy) {
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
        t->exchange.forgetHandle();
      }
    if (multi_)
      curl_multi_cleanup(multi_); // closes the kept connections
    multi_ = nullptr;
    for (auto &s : sockets_)
      if (s->fd != CURL_SOCKET_BAD)
        forget(*s);
    timer_.cancel();
    for (auto &t : transfers_) {
      dropConnection(*t);
      if (t->untaken)
        t->untaken->cancel();
    }
    kept_.close();
    deadlines_.cancel();
    curlIdle_.cancel();
  }
  for (HeldDone &done : orphaned)
    asio::post(strand, [done = std::move(done)] { done(stopped()); });
}

LoopHttpClient::LoopHttpClient(asio::any_io_executor executor, Threads threads)
    : impl_(std::make_shared<Impl>(std::move(executor), threads)) {
  impl_->kept_.ownedBy(impl_);
}

LoopHttpClient::~LoopHttpClient() { close(); }

std::expected<HttpResponse, LlmError> joinAnswer(std::expected<HeldResponse, LlmError> held) {
  if (!held)
    return std::unexpected(std::move(held.error()));
  try {
    return held->join();
  } catch (const std::bad_alloc &) {
    held->body.clear();
    return failure(outOfMemoryText);
  }
}

void LoopHttpClient::start(Limits limits, HttpRequest request, std::stop_token stop, Done done) {
  startHeld(std::move(limits), std::move(request), std::move(stop),
            [done = std::move(done)](std::expected<HeldResponse, LlmError> held) {
              done(joinAnswer(std::move(held)));
            });
}

void LoopHttpClient::startHeld(Limits limits, HttpRequest request, std::stop_token stop,
                               HeldDone done) {
  // On the strand's own thread the transfer begins at once (its request is written now);
  // `done` is still never called inside start().
  if (impl_->onStrand())
    return impl_->begin(limits, std::move(request), std::move(stop), std::move(done), false);
  asio::post(impl_->strand, [impl = impl_, limits = std::move(limits), request = std::move(request),
                             stop = std::move(stop), done = std::move(done)]() mutable {
    impl->begin(limits, std::move(request), std::move(stop), std::move(done));
  });
}

void LoopHttpClient::close() { impl_->close(); }

void LoopHttpClient::setIdleLife(std::chrono::steady_clock::duration life) {
  std::lock_guard guard(impl_->lock_);
  impl_->kept_.setIdleLife(life);
  // curl's connections wait for the new life, not for the rest of the old one.
  if (impl_->curlIdleArmed_ && !impl_->closed_)
    impl_->armCurlIdle(impl_->curlIdleSince_ + life);
}

} // namespace llm
