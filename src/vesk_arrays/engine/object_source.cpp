#include "object_source.hpp"

#include <cerrno>
#include <utility>

#include "python/lock_released.hpp"
#include "python/py_ref.hpp"

namespace vesk::arrays {

namespace {

// Runs `body` with the interpreter lock, from a thread that gave it up (or
// holds it). Not a scope's destructor: a thread that the runtime ends as it asks
// for the lock back during finalization (inside the object's code, which may
// wait) unwinds through here, and must not give up a lock it no longer holds
// (see python/lock_released.hpp). `body` must not throw. A thread inside
// `without_lock` takes the lock back by its own state, which is safe at exit.
template <class Body>
auto with_lock(Body&& body) {
  if (ReleasedLock* released = ReleasedLock::of_this_thread(); released && !released->held()) {
    return released->with_lock(std::forward<Body>(body));
  }
  PyGILState_STATE state = PyGILState_Ensure();
  auto result = body();
  PyGILState_Release(state);
  return result;
}

// Ends a view of the engine's memory, which no object may use once the call that
// got it returns (a traceback may hold it), keeping a pending exception pending.
// False when the view cannot be released (the object still exports it).
bool release_view(PyObject* view) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* pending = PyErr_GetRaisedException();
  PyRef released = PyRef::steal(PyObject_CallMethod(view, "release", nullptr));
  if (pending) PyErr_SetRaisedException(pending);
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef released = PyRef::steal(PyObject_CallMethod(view, "release", nullptr));
  if (type) {
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
#endif
  return static_cast<bool>(released);
}

}  // namespace

StreamFailure::~StreamFailure() {
  // Its owners drop it with the lock held (the cursor, or the call that opened
  // the object). Without the lock, this is a thread that the runtime ends at
  // exit unwinding: taking the lock there would end the process (see
  // python/lock_released.hpp), so the exception is left to the exit. Inside
  // `without_lock` the thread knows whether it holds the lock; PyGILState_Check
  // answers "held" to every thread once the runtime deleted its key at exit.
  if (!exception_) return;
  const ReleasedLock* released = ReleasedLock::of_this_thread();
  if (released ? released->held() : PyGILState_Check()) Py_CLEAR(exception_);
}

void StreamFailure::keep_pending() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *exception = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &exception, &traceback);
  PyErr_NormalizeException(&type, &exception, &traceback);
  if (exception && traceback) PyException_SetTraceback(exception, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  if (!exception) return;
  if (!PyObject_TypeCheck(exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    set_pending(exception);  // Ctrl-C while the object read, or an exit asked for
    return;
  }
  Py_XSETREF(exception_, exception);
  failed_ = true;
}

bool StreamFailure::raise_kept() {
  if (!exception_) return false;
  set_pending(std::exchange(exception_, nullptr));
  return true;
}

void StreamFailure::set_pending(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
#endif
}

ObjectSource::ObjectSource(PyObject* reader, bool seekable, long long size, std::shared_ptr<StreamFailure> failure)
    : reader_(reader),
      failure_(std::move(failure)),
      seekable_(seekable),
      estimates_size_(PyObject_HasAttrString(reader, "expected_size") == 1),
      size_(size) {}

// An exception raised earlier is waiting to be raised: nothing more is asked of
// the object, which must not be called with one pending, nor read past its failure.
bool ObjectSource::failed_before() const { return failure_->failed() || PyErr_Occurred() != nullptr; }

ReadResult ObjectSource::read_some(std::byte* destination, std::size_t count) {
  return with_lock([&] { return read_locked(destination, count); });
}

ReadResult ObjectSource::read_locked(std::byte* destination, std::size_t count) const {
  // A long read of a slow object still answers Ctrl-C, between pieces.
  // The signal handlers' exception stays pending: the call ends with it at once.
  if (failed_before() || PyErr_CheckSignals() < 0) return {0, EIO};
  ReadResult got = call_readinto(destination, count);
  if (got.error) failure_->keep_pending();
  return got;
}

ReadResult ObjectSource::call_readinto(std::byte* destination, std::size_t count) const {
  PyRef view = PyRef::steal(PyMemoryView_FromMemory(reinterpret_cast<char*>(destination),
                                                    static_cast<Py_ssize_t>(count), PyBUF_WRITE));
  if (!view) return {0, EIO};
  PyRef got = PyRef::steal(PyObject_CallMethod(reader_, "readinto", "O", view.get()));
  bool released = release_view(view.get());
  if (!got || !released) return {0, EIO};
  Py_ssize_t bytes = PyLong_AsSsize_t(got.get());
  if (bytes == -1 && PyErr_Occurred()) return {0, EIO};
  if (bytes < 0 || static_cast<std::size_t>(bytes) > count) {
    PyErr_Format(PyExc_ValueError, "readinto returned %zd for a buffer of %zu bytes", bytes, count);
    return {0, EIO};
  }
  return {static_cast<std::size_t>(bytes), 0};
}

int ObjectSource::seek(std::uint64_t offset) {
  return with_lock([&] { return seek_locked(offset); });
}

int ObjectSource::seek_locked(std::uint64_t offset) const {
  if (!seekable_) return ESPIPE;
  if (failed_before()) return EIO;
  PyRef result = PyRef::steal(PyObject_CallMethod(reader_, "seek", "K", static_cast<unsigned long long>(offset)));
  return result ? 0 : EIO;
}

std::optional<std::uint64_t> ObjectSource::size() {
  if (size_ < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size_);
}

std::optional<std::uint64_t> ObjectSource::expected_size() {
  if (!estimates_size_) return std::nullopt;
  return with_lock([this] { return expected_size_locked(); });
}

std::optional<std::uint64_t> ObjectSource::expected_size_locked() const {
  if (failed_before()) return std::nullopt;
  // An exception stays pending, for the next read to stop at and the call to raise.
  PyRef expected = PyRef::steal(PyObject_CallMethod(reader_, "expected_size", nullptr));
  if (!expected || !PyLong_Check(expected.get())) return std::nullopt;
  unsigned long long bytes = PyLong_AsUnsignedLongLong(expected.get());
  if (bytes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // a negative or huge estimate is no estimate
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(bytes);
}

ReadResult ObjectSource::read_at(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                                 std::size_t count) const {
  return with_lock([&] { return read_at_locked(offset, position, destination, count); });
}

ReadResult ObjectSource::read_at_locked(std::uint64_t offset, std::uint64_t position, std::byte* destination,
                                        std::size_t count) const {
  if (int error = seek_locked(offset)) return {0, error};
  std::size_t done = 0;
  while (done < count) {
    ReadResult got = read_locked(destination + done, count - done);
    if (got.error) return {done, got.error};
    if (got.bytes == 0) break;
    done += got.bytes;
  }
  if (int error = seek_locked(position)) return {done, error};
  return {done, 0};
}

}  // namespace vesk::arrays
