// A once-only initialisation that Python threads can wait on without deadlock.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <thread>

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
    PyThreadState* thread_state = PyEval_SaveThread();
    mutex_.lock();
    PyEval_RestoreThread(thread_state);
    std::lock_guard<std::mutex> claimed(mutex_, std::adopt_lock);

    if (done_.load(std::memory_order_acquire)) return true;
    initialising_thread_.store(std::this_thread::get_id());
    bool succeeded = init();
    initialising_thread_.store(std::thread::id());
    if (succeeded) done_.store(true, std::memory_order_release);
    return succeeded;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
  std::atomic<std::thread::id> initialising_thread_{};
};

}  // namespace vesk
