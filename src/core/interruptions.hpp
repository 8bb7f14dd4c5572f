// How a long or blocked read is stopped from outside: whoever drives it (the
// Python face, which runs the signal handlers) is asked whether to stop.
#pragma once

namespace vesk {

class Interruptions {
 public:
  // Asked when a system call was interrupted by a signal (EINTR), and now and
  // then between the chunks of a long read. True stops the read, which then
  // fails with EINTR; false lets it retry or go on.
  virtual bool stop_requested() = 0;

 protected:
  ~Interruptions() = default;
};

}  // namespace vesk
