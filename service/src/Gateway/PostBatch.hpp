#pragma once

// Hand-overs to event loops gathered while a batch stands on a thread: a thread that answers
// many requests at once (the runner's drainer) wakes each loop once for all of them, not once
// per request. Without a batch, `postSoon` posts at once.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

// Posts the function to the executor's loop. When memory runs out on the way it is tried again
// for a moment, as other work ends and gives its memory back: a hand-back that is lost leaves
// the coroutine that awaits it, and the server's end, waiting for good.
template <class F> void postBack(const boost::asio::any_io_executor &executor, F function) {
  std::shared_ptr<F> box;
  for (int tries = 0;; ++tries) {
    try {
      if (!box)
        box = std::make_shared<F>(std::move(function));
      postSoon(executor, [box] { (*box)(); });
      return;
    } catch (...) {
      if (tries == 1000)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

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
