// The interpreter lock given up for a scope, for work that touches no Python
// object: other threads run meanwhile.
#pragma once

#include <Python.h>

namespace vesk {

// Takes the lock back however the scope ends, an exception included, so that
// whoever catches it holds the lock again.
class LockReleased {
 public:
  LockReleased() : thread_state_(PyEval_SaveThread()) {}
  ~LockReleased() { PyEval_RestoreThread(thread_state_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* thread_state_;
};

}  // namespace vesk
