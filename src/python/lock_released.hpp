// The interpreter lock given up for work that touches no Python object: other
// threads run meanwhile.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace vesk {

// Before Python 3.14 a thread that asks for the lock back while the interpreter
// finalizes is ended by the runtime with pthread_exit, a forced unwind, which
// ends the process instead (std::terminate) if it meets a noexcept frame on its
// way out: a destructor, or any function declared noexcept. So the lock is taken
// back here in plain function frames, never in a destructor, and with no
// exception in flight.

template <class Work>
void without_lock(Work&& work);

// The lock as `without_lock` gave it up: the work may take it back for a moment.
class ReleasedLock {
 public:
  explicit ReleasedLock(PyThreadState* state) : state_(state) {}
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs `body` with the lock held, then gives it up again; `body` must not throw.
  template <class Body>
  auto with_lock(Body&& body) {
    PyEval_RestoreThread(state_);
    held_ = true;
    auto result = body();
    held_ = false;
    state_ = PyEval_SaveThread();
    return result;
  }
  PyThreadState* state() const { return state_; }
  bool held() const { return held_; }

  // The lock that this thread gave up in `without_lock`, while it runs the
  // work there; else null. Code deep in the work that needs the lock takes it
  // back through this, by the thread's own state: PyGILState_Ensure finds that
  // state by a key that the runtime deletes as it finalizes, while daemon
  // threads may still run, and then makes a state for an interpreter that is gone.
  static ReleasedLock* of_this_thread() { return of_this_thread_; }

 private:
  template <class Work>
  friend void without_lock(Work&& work);

  PyThreadState* state_;
  bool held_ = false;
  static inline thread_local ReleasedLock* of_this_thread_ = nullptr;
};

// Runs `work(ReleasedLock&)` with the lock released and holds it again when this
// returns. An exception of the work is caught while the lock is released and
// thrown again once it is held.
template <class Work>
void without_lock(Work&& work) {
  std::exception_ptr failure;
  ReleasedLock released(PyEval_SaveThread());
  ReleasedLock* outer = std::exchange(ReleasedLock::of_this_thread_, &released);
  try {
    std::forward<Work>(work)(released);
  } catch (const std::exception&) {
    // Not catch (...): that would stop the runtime's forced unwind too.
    failure = std::current_exception();
  }
  ReleasedLock::of_this_thread_ = outer;
  PyEval_RestoreThread(released.state());
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vesk
