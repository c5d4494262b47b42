#pragma once

// A stop that work on one thread heeds without taking it as an argument: while a
// `StopOnThisThread` stands, the carriers' work on that thread (an HTTP request, a program run)
// ends when its token is asked to stop. A question's worker stands one with the request's stop,
// so a page that goes ends its backend call, whatever the backend is. Scopes nest, and each
// one's stop reaches the work started within it.

#include <functional>
#include <stop_token>

namespace llm {

class StopOnThisThread {
public:
  explicit StopOnThisThread(std::stop_token stop);
  ~StopOnThisThread();
  StopOnThisThread(const StopOnThisThread &) = delete;
  StopOnThisThread &operator=(const StopOnThisThread &) = delete;

  // Each token that stands on this thread, innermost first.
  static void forEach(const std::function<void(const std::stop_token &)> &visit);
  // Whether one of them can stop; whether one of them was asked to.
  static bool possible();
  static bool requested();

private:
  friend std::stop_token stopOfThisThread();
  const StopOnThisThread *outer_;
  std::stop_token stop_;
};

// The innermost stop that stands on this thread, else a token that never stops.
std::stop_token stopOfThisThread();

} // namespace llm
