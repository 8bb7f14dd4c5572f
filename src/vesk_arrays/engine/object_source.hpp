// A Python file object as a byte source of the engine. The walk runs with the
// interpreter lock released; each large piece takes the lock, calls the
// object's readinto() straight into the engine's memory, and gives it back.
#pragma once

#include <Python.h>

#include <memory>

#include "byte_source.hpp"

namespace vesk::arrays {

// The exception a file object raised, taken off the thread that met it: a
// stream is read ahead of the reader (lookahead_source.hpp), and its failure
// must wait for the reader to reach it, which may serve megabytes of good
// bytes before. Shared by the object's source and the cursor that raises it
// again; its members run with the interpreter lock held, and the destructor
// frees the exception only where it is (see the definition).
class StreamFailure {
 public:
  StreamFailure() = default;
  // Drops an exception never raised again (an iteration left after the
  // failure), when the lock is held.
  ~StreamFailure();
  StreamFailure(const StreamFailure&) = delete;
  StreamFailure& operator=(const StreamFailure&) = delete;

  // Takes the pending exception, to be raised where the reader meets the
  // failure. One that must end the call at once (KeyboardInterrupt,
  // SystemExit: no Exception) stays pending.
  void keep_pending();
  // Whether an exception was kept (and perhaps raised again since): the
  // object is read no further.
  bool failed() const { return failed_; }
  // Sets the kept exception as the pending one, which the call raises, once;
  // false when none is kept.
  bool raise_kept();

 private:
  // Sets `exception` (a reference handed on) as the pending one.
  static void set_pending(PyObject* exception);

  PyObject* exception_ = nullptr;  // owned; its traceback attached
  bool failed_ = false;
};

// Calls `readinto(memoryview)` and `seek(offset)` of a reader that vesk_arrays
// made over the user's object (offsets from where the object stood), and
// `expected_size()` where it has one (a decompressing reader). When the
// object's readinto() raises, the read fails with EIO and its exception is kept
// in `failure`, for the entry point whose reader stops there to raise; every
// later call fails with EIO without touching the object. An exception of a
// seek, of expected_size(), or one that must end the call at once stays
// pending on the calling thread, where the entry point that ran the walk finds
// it (PyErr_Occurred) and raises it.
class ObjectSource final : public ByteSource {
 public:
  // Borrows `reader`, which the cursor that reads through this source holds:
  // a destructor may not take the interpreter lock, since a thread that the
  // runtime ends at exit (see python/lock_released.hpp) may be unwinding
  // through it. `size` is negative when unknown.
  ObjectSource(PyObject* reader, bool seekable, long long size, std::shared_ptr<StreamFailure> failure);
  ObjectSource(const ObjectSource&) = delete;
  ObjectSource& operator=(const ObjectSource&) = delete;

  ReadResult read_some(std::byte* destination, std::size_t count) override;
  bool seekable() const override { return seekable_; }
  int seek(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override;
  ReadResult read_at(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                     std::size_t count) const override;
  bool costly_reads() const override { return true; }
  // The reader's expected_size(), where it has one and it gives an int.
  std::optional<std::uint64_t> expected_size() override;

 private:
  // These run with the lock held.
  ReadResult read_locked(std::byte* destination, std::size_t count) const;
  // readinto() into `destination`; EIO with the exception pending when it fails.
  ReadResult call_readinto(std::byte* destination, std::size_t count) const;
  int seek_locked(std::uint64_t offset) const;
  std::optional<std::uint64_t> expected_size_locked() const;
  ReadResult read_at_locked(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                            std::size_t count) const;

  // Whether an exception, kept or pending, ended the object's reading.
  bool failed_before() const;

  PyObject* reader_;
  std::shared_ptr<StreamFailure> failure_;
  bool seekable_;
  bool estimates_size_;  // whether the reader has expected_size()
  long long size_;
};

}  // namespace vesk::arrays
