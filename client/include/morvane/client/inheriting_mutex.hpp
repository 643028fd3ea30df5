// A mutex with priority inheritance, for the state that the real-time
// audio thread shares with normal threads (the stream, the time provider,
// the equalisers).
//
// With a plain mutex, a normal thread that is preempted on a busy machine
// while it holds the lock (adding a chunk, a clock sample) keeps the
// real-time thread waiting until the scheduler runs it again, which can be
// longer than the device's whole ring: an underrun. With priority
// inheritance the holder runs at the waiter's priority until it unlocks.
//
// Uncontended locking, unlocking and trying stay in user space (an atomic
// exchange on the lock word), as with std::mutex. Meets the Lockable
// requirements, so std::lock_guard and std::unique_lock take it; it does
// not work with std::condition_variable. When the system refuses the
// protocol the mutex is a plain one.
#pragma once

#include <pthread.h>

namespace morvane::client {

class InheritingMutex {
 public:
  InheritingMutex() noexcept {
    pthread_mutexattr_t attr;
    bool with_attr = pthread_mutexattr_init(&attr) == 0;
    if (with_attr && pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0) {
      pthread_mutexattr_destroy(&attr);
      with_attr = false;
    }
    // Without the protocol, or refused, a plain mutex (whose set-up cannot fail).
    if (pthread_mutex_init(&mutex_, with_attr ? &attr : nullptr) != 0) (void)pthread_mutex_init(&mutex_, nullptr);
    if (with_attr) pthread_mutexattr_destroy(&attr);
  }
  ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock() noexcept { (void)pthread_mutex_lock(&mutex_); }
  [[nodiscard]] bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { (void)pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace morvane::client
