#pragma once

// Hand-overs to event loops gathered while a batch stands on a thread: a thread that answers
// many requests at once (the runner's drainer) wakes each loop once for all of them, not once
// per request. Without a batch, `postSoon` posts at once.

#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace gateway {

// Gathers, on this thread, what `postSoon` is given until it ends; then posts, for each
// executor, one function that runs its functions in the order given.
// Batches nest: the outermost one posts.
class PostBatch {
public:
  PostBatch();
  ~PostBatch();
  PostBatch(const PostBatch &) = delete;
  PostBatch &operator=(const PostBatch &) = delete;
};

// Posts what the batch standing on this thread gathered so far (nothing without one), as its end
// would; it goes on gathering. For answers that should not wait for the rest of the batch.
void postGathered();

// Runs the function on the executor: within a batch on this thread, when the batch ends.
void postSoon(const boost::asio::any_io_executor &executor, std::function<void()> function);

// Marks this thread, while it stands, as the one that runs the event loop of the executor.
class HomeLoop {
public:
  explicit HomeLoop(boost::asio::any_io_executor executor);
  ~HomeLoop();
  HomeLoop(const HomeLoop &) = delete;
  HomeLoop &operator=(const HomeLoop &) = delete;

private:
  boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor *outer_;
};

// The executor of the event loop this thread runs (`HomeLoop`); null on any other thread.
const boost::asio::any_io_executor *homeLoop();

} // namespace gateway
