// A Python file object as a byte source of the engine. The walk runs with the
// interpreter lock released; each large piece takes the lock, calls the
// object's readinto() straight into the engine's memory, and gives it back.
#pragma once

#include <Python.h>

#include "byte_source.hpp"

namespace vesk::arrays {

// Calls `readinto(memoryview)` and `seek(offset)` of a reader that vesk_arrays
// made over the user's object (offsets from where the object stood), and
// `expected_size()` where it has one (a decompressing reader). When the
// object raises, its exception stays pending on the calling thread and every
// later call fails with EIO without touching the object: the entry point that
// ran the walk finds it there (PyErr_Occurred) and raises it.
class ObjectSource final : public ByteSource {
 public:
  // Borrows `reader`, which the cursor that reads through this source holds:
  // a destructor may not take the interpreter lock, since a thread that the
  // runtime ends at exit (see python/lock_released.hpp) may be unwinding
  // through it. `size` is negative when unknown.
  ObjectSource(PyObject* reader, bool seekable, long long size);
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
  int seek_locked(std::uint64_t offset) const;
  std::optional<std::uint64_t> expected_size_locked() const;
  ReadResult read_at_locked(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                            std::size_t count) const;

  PyObject* reader_;
  bool seekable_;
  bool estimates_size_;  // whether the reader has expected_size()
  long long size_;
};

}  // namespace vesk::arrays
