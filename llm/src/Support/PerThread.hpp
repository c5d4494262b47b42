#pragma once

// A value of each thread's own whose set-up can fail without ending the program. The C library
// registers a `thread_local`'s destructor on the thread's first use of it, and ends the program
// when it has no memory for that; here the value is made, and its end registered, where a failure
// is only an answer: no value.

#include <pthread.h>

#include <new>

namespace llm {

// The calling thread's own T: made (value-initialised) on the thread's first call, destroyed as
// the thread ends. Null when it cannot be had (no memory, or the thread is ending): a cache then
// does without, anything else fails as out of memory does. A thread has one value of each type:
// each use names a type of its own.
template <class T> class PerThread {
public:
  static T *get() noexcept {
    if (value_) [[likely]]
      return value_;
    return make();
  }

private:
  struct Key {
    Key() noexcept : made(::pthread_key_create(&key, &destroy) == 0) {}
    pthread_key_t key{};
    bool made;
  };

  static void destroy(void *value) noexcept {
    delete static_cast<T *>(value);
    value_ = nullptr;
    gone_ = true; // what the thread's last destructors use goes without
  }

  [[gnu::noinline]] static T *make() noexcept {
    static const Key key;
    if (gone_ || !key.made)
      return nullptr;
    T *made = nullptr;
    try {
      made = new T();
    } catch (...) {
      return nullptr;
    }
    // Within the thread's own first block of keys this needs no memory; beyond, it fails as a
    // value when there is none.
    if (::pthread_setspecific(key.key, made) != 0) {
      delete made;
      return nullptr;
    }
    value_ = made;
    return made;
  }

  static inline constinit thread_local T *value_ = nullptr;
  static inline constinit thread_local bool gone_ = false;
};

} // namespace llm
