// A once-only initialisation that Python threads can wait on without deadlock.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lock_released.hpp"

namespace vesk {

// The guard is claimed and waited for with the interpreter lock released, so the
// thread that holds it can take the lock back and run Python code meanwhile.
class GilSafeOnce {
 public:
  // Runs `init` unless an earlier run succeeded. `init` returns true on success,
  // false with a Python exception set; a failure leaves the next call to try again.
  // Call with the interpreter lock held.
  template <class Init>
  bool run(Init&& init) {
    if (done_.load(std::memory_order_acquire)) return true;
    if (initialising_thread_.load() == std::this_thread::get_id()) {
      PyErr_SetString(PyExc_RuntimeError, "initialisation re-entered on the same thread");
      return false;
    }
    std::unique_lock<std::mutex> claimed = lock_without_interpreter();

    if (done_.load(std::memory_order_acquire)) return true;
    // Cleared however `init` ends, an exception included, so that a later call
    // tries again instead of seeing a re-entry.
    struct ClearedOnExit {
      std::atomic<std::thread::id>& thread;
      ~ClearedOnExit() { thread.store(std::thread::id()); }
    } cleared{initialising_thread_};
    initialising_thread_.store(std::this_thread::get_id());
    bool succeeded = init();
    if (succeeded) done_.store(true, std::memory_order_release);
    return succeeded;
  }

 private:
  // The interpreter lock is taken back whether locking succeeds or throws.
  std::unique_lock<std::mutex> lock_without_interpreter() {
    std::unique_lock<std::mutex> claimed;
    without_lock([&](ReleasedLock&) { claimed = std::unique_lock<std::mutex>(mutex_); });
    return claimed;
  }

  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::atomic<std::thread::id> initialising_thread_{};
};

}  // namespace vesk
