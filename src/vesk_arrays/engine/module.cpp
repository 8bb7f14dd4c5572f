// vesk_arrays._engine: the columnar engine's thin Python face. It opens files
// into cursors, turns the engine's batches into dicts of NumPy arrays and its
// stops into plain dicts of values; vesk_arrays._reading raises the errors and
// warnings from those. The interpreter lock is released while the engine reads.
#include <Python.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "block_pool.hpp"
#include "column_reader.hpp"
#include "lookahead_source.hpp"
#include "object_source.hpp"
#include "core/wd2_format.hpp"
#include "python/call_boundary.hpp"
#include "python/interpreter_guard.hpp"
#include "python/lock_released.hpp"
#include "python/numpy_bridge.hpp"
#include "python/py_ref.hpp"

namespace vesk::arrays {

namespace {

// ---- Running engine work ------------------------------------------------------

// Runs the signal handlers whenever the engine asks (a system call interrupted,
// or a while gone by in a long read), taking the lock back for the moment it
// takes, as Python's own I/O does. Once a handler raised (KeyboardInterrupt),
// its exception stays pending and every later ask says stop.
class SignalHandlers final : public Interruptions {
 public:
  explicit SignalHandlers(ReleasedLock& lock) : lock_(lock) {}
  bool stop_requested() override {
    if (!raised_) raised_ = lock_.with_lock([] { return PyErr_CheckSignals() < 0; });
    return raised_;
  }
  bool raised() const { return raised_; }

 private:
  ReleasedLock& lock_;
  bool raised_ = false;
};

// Sets the Python exception for a C++ one that came out of engine work, as
// guard_ordinary_call would: MemoryError, or RuntimeError with its text.
// `at` is where a reader stood, for the message of memory that ran out.
void raise_engine_failure(const std::exception& failure, const Position* at) {
  if (!dynamic_cast<const std::bad_alloc*>(&failure)) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
  } else if (auto* refused = dynamic_cast<const AllocationFailure*>(&failure); refused && at) {
    PyErr_Format(PyExc_MemoryError, "cannot allocate %zu bytes for event %llu (the record at byte %llu)",
                 refused->bytes(), static_cast<unsigned long long>(at->entry),
                 static_cast<unsigned long long>(at->offset));
  } else if (refused) {
    PyErr_Format(PyExc_MemoryError, "cannot allocate %zu bytes to read the file", refused->bytes());
  } else if (at) {
    PyErr_Format(PyExc_MemoryError, "out of memory at event %llu (the record at byte %llu)",
                 static_cast<unsigned long long>(at->entry), static_cast<unsigned long long>(at->offset));
  } else {
    PyErr_NoMemory();
  }
}

// Runs `work(interruptions)` with the interpreter lock released. Called from an
// entry point directly, never inside one of the call guards, which are noexcept:
// the runtime may end the thread as it takes the lock back (see
// lock_released.hpp). False with the exception set when a signal handler raised
// (what the work made is then dropped, and a reader it used stopped for good)
// or the work threw; `at` says where a reader stood when it did.
template <class Work>
bool run_without_lock(Work&& work, const Position* at = nullptr) {
  bool raised = false;
  try {
    without_lock([&](ReleasedLock& lock) {
      SignalHandlers handlers(lock);
      work(handlers);
      raised = handlers.raised();
    });
  } catch (const std::exception& failure) {
    PyErr_Clear();
    raise_engine_failure(failure, at);
    return false;
  }
  return !raised;
}

// The reader asks `interruptions` for the length of one call.
class InterruptionsSet {
 public:
  InterruptionsSet(ColumnReader& reader, Interruptions& interruptions) : reader_(reader) {
    reader_.set_interruptions(&interruptions);
  }
  ~InterruptionsSet() { reader_.set_interruptions(nullptr); }
  InterruptionsSet(const InterruptionsSet&) = delete;
  InterruptionsSet& operator=(const InterruptionsSet&) = delete;

 private:
  ColumnReader& reader_;
};

// Runs `walk()` on the reader as run_without_lock does.
template <class Walk>
bool run_reader(ColumnReader& reader, Walk&& walk) {
  Position at;
  return run_without_lock(
      [&](Interruptions& interruptions) {
        InterruptionsSet asked(reader, interruptions);
        try {
          walk();
        } catch (const std::bad_alloc&) {
          at = reader.position();  // the record that memory was asked for
          throw;
        }
      },
      &at);
}

// Whether engine work just run failed with an exception of Python's own, set as
// the error of the call: one pending (a file object's that ends the call at
// once), or the one a stream's readinto() raised, kept in `failure` until the
// reader stopped at that failed read (`at_failure`): the bytes before it are
// served first.
bool object_raised(StreamFailure* failure, bool at_failure) {
  if (PyErr_Occurred()) return true;
  return failure && at_failure && failure->raise_kept();
}

// Whether the reader stopped at a read that failed as an object's does.
bool at_failed_read(const Stop* stop) { return stop && stop->kind == Stop::Kind::Os && stop->os_error == EIO; }

// ---- Stops as plain values ------------------------------------------------------

const char* kind_name(Stop::Kind kind) {
  switch (kind) {
    case Stop::Kind::Limit: return "limit";
    case Stop::Kind::End: return "end";
    case Stop::Kind::Truncated: return "truncated";
    case Stop::Kind::Format: return "format";
    case Stop::Kind::Os: return "os";
    case Stop::Kind::Undetectable: return "undetectable";
    case Stop::Kind::Damage: return "damage";
  }
  return "unknown";
}

// None for a batch that filled up, else a dict naming why and where it ended.
PyRef stop_value(const Stop& stop) {
  if (stop.resumable()) return PyRef::borrow(Py_None);
  return PyRef::steal(Py_BuildValue("{s:s,s:K,s:K,s:K,s:s,s:L,s:i,s:K}", "kind", kind_name(stop.kind), "entry",
                                    static_cast<unsigned long long>(stop.at.entry), "offset",
                                    static_cast<unsigned long long>(stop.at.offset), "missing_bytes",
                                    static_cast<unsigned long long>(stop.missing_bytes), "field", stop.fault.field,
                                    "value", static_cast<long long>(stop.fault.value), "errno", stop.os_error,
                                    "resume", static_cast<unsigned long long>(stop.resume)));
}

// The damage a reader logged: a list of dicts of offset, length, entry and the
// counters on both sides (None where an event is missing on a side).
PyRef damage_list(const std::vector<DamageRange>& ranges) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const DamageRange& range = ranges[i];
    PyRef before = PyRef::steal(range.counters_known ? PyLong_FromUnsignedLong(range.counter_before)
                                                     : Py_NewRef(Py_None));
    PyRef after = PyRef::steal(range.counters_known ? PyLong_FromUnsignedLong(range.counter_after)
                                                    : Py_NewRef(Py_None));
    if (!before || !after) return {};
    PyObject* item = Py_BuildValue("{s:K,s:K,s:K,s:O,s:O}", "offset", static_cast<unsigned long long>(range.offset),
                                   "length", static_cast<unsigned long long>(range.length), "entry",
                                   static_cast<unsigned long long>(range.entry), "counter_before", before.get(),
                                   "counter_after", after.get());
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// ---- Batches as dicts of arrays -----------------------------------------------

template <class T>
constexpr ElementType element_type_of() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return ElementType::UInt16;
  if constexpr (std::is_same_v<T, std::int32_t>) return ElementType::Int32;
  if constexpr (std::is_same_v<T, std::uint32_t>) return ElementType::UInt32;
  if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
  if constexpr (std::is_same_v<T, std::uint64_t>) return ElementType::UInt64;
  if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
  if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
}

// An array's storage goes back to the pool of the cursor that read it.
void give_back_to_pool(void* data, void* context) {
  auto* pool = static_cast<std::shared_ptr<BlockPool>*>(context);
  if (data) (*pool)->give_back(data);
  delete pool;
}

// Moves a column into the dict as an array of `shape` (1-D of its length by default).
template <class T>
bool insert_array(PyObject* dict, const char* key, GrowableArray<T>& column,
                  std::initializer_list<Py_ssize_t> shape = {}) {
  Py_ssize_t length = static_cast<Py_ssize_t>(column.size());
  const Py_ssize_t* dimensions = shape.size() ? shape.begin() : &length;
  int count = shape.size() ? static_cast<int>(shape.size()) : 1;
  StorageReturn storage_return;
  if (BlockPool* pool = BlockPool::of_this_thread()) {
    storage_return = {give_back_to_pool, new std::shared_ptr<BlockPool>(pool->shared_from_this())};
  }
  PyRef array = owned_array(column.release(), element_type_of<T>(), count, dimensions, storage_return);
  return array && PyDict_SetItemString(dict, key, array.get()) == 0;
}

template <class Records>
bool insert_header_columns(PyObject* dict, typename Records::Columns& columns) {
  static_assert(std::size(Records::kColumnNames) == Records::Columns::kCount);
  return columns.for_each(
      [&](std::size_t index, auto& column) { return insert_array(dict, Records::kColumnNames[index], column); });
}

// The samples: (events, samples) for WD1 and (events, channels, samples) for WD2
// when every event has as many; else flat, with "offsets" saying where each starts.
template <class Records>
bool insert_samples(PyObject* dict, Batch<Records>& batch, std::int32_t channel_count) {
  auto events = static_cast<Py_ssize_t>(batch.events);
  if (!batch.regular) {
    return insert_array(dict, "data", batch.data) && insert_array(dict, "offsets", batch.offsets);
  }
  auto samples = static_cast<Py_ssize_t>(batch.samples);
  if constexpr (std::is_same_v<Records, WD1Records>) {
    return insert_array(dict, "data", batch.data, {events, samples});
  } else {
    // A count below 1 (a detected 0 or negative word) leaves no samples at all.
    Py_ssize_t channels = channel_count > 0 ? channel_count : 0;
    return insert_array(dict, "data", batch.data, {events, channels, samples});
  }
}

// Without `samples`, the header columns alone.
template <class Records>
PyRef batch_dict(Batch<Records>& batch, std::int32_t channel_count, bool samples) {
  // Batches of events of one length come back alike, and their blocks fit the
  // next; those of varying events would only be kept to serve none.
  std::optional<BlockPool::Use> not_recycled;
  if (!batch.regular) not_recycled.emplace(nullptr);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !insert_header_columns<Records>(dict.get(), batch.columns) ||
      (samples && !insert_samples(dict.get(), batch, channel_count))) {
    return {};
  }
  return dict;
}

// The features of a pulse batch, after its header columns: (events,) for WD1,
// (events, channels) for WD2.
template <class Records>
PyRef pulse_batch_dict(PulseBatch<Records>& batch, std::int32_t channel_count) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !insert_header_columns<Records>(dict.get(), batch.columns)) return {};
  auto events = static_cast<Py_ssize_t>(batch.events);
  Py_ssize_t channels = channel_count > 0 ? channel_count : 0;
  const char* names[] = {"baseline", "baseline_rms", "amplitude", "peak_index",
                         "integral", "cfd_index", "time_over_threshold"};
  std::size_t index = 0;
  bool inserted = true;
  batch.features.for_each([&](auto& column) {
    const char* name = names[index++];
    if (!inserted) return;
    if constexpr (std::is_same_v<Records, WD1Records>) {
      inserted = insert_array(dict.get(), name, column, {events});
    } else {
      inserted = insert_array(dict.get(), name, column, {events, channels});
    }
  });
  if (!inserted) return {};
  return dict;
}

template <class Records>
PyRef summary_dict(const Summary<Records>& summary) {
  PyRef channels = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(summary.board_channels.size())));
  if (!channels) return {};
  for (std::size_t i = 0; i < summary.board_channels.size(); ++i) {
    PyObject* value = PyLong_FromLong(summary.board_channels[i]);
    if (!value) return {};
    PyTuple_SET_ITEM(channels.get(), static_cast<Py_ssize_t>(i), value);
  }
  auto wide = [](auto value) {
    if constexpr (std::is_signed_v<decltype(value)>) return PyLong_FromLongLong(value);
    else return PyLong_FromUnsignedLongLong(value);
  };
  PyRef timestamp_min = PyRef::steal(wide(summary.timestamp_min));
  PyRef timestamp_max = PyRef::steal(wide(summary.timestamp_max));
  if (!timestamp_min || !timestamp_max) return {};
  return PyRef::steal(Py_BuildValue("{s:K,s:K,s:K,s:O,s:O,s:O}", "events",
                                    static_cast<unsigned long long>(summary.events), "samples_min",
                                    static_cast<unsigned long long>(summary.samples_min), "samples_max",
                                    static_cast<unsigned long long>(summary.samples_max), "timestamp_min",
                                    timestamp_min.get(), "timestamp_max", timestamp_max.get(), "board_channels",
                                    channels.get()));
}

// ---- The Cursor type -------------------------------------------------------------

struct CursorObject {
  PyObject_HEAD
  std::optional<ColumnReader> reader;  // empty once closed
  std::atomic<bool> busy;              // a call is reading with the lock released
  std::shared_ptr<BlockPool> pool;     // blocks of dropped batches, for the next ones
  PyObject* file_object;               // what an object source reads, which it borrows; or null
  std::shared_ptr<StreamFailure> stream_failure;  // of a file object's reads; none for a path
};

PyTypeObject* cursor_class = nullptr;

// Holds a cursor for one call; a second thread's overlapping call is refused.
class CursorUse {
 public:
  explicit CursorUse(CursorObject* cursor) : cursor_(cursor) {
    bool expected = false;
    held_ = cursor_->busy.compare_exchange_strong(expected, true);
    if (!held_) {
      PyErr_SetString(PyExc_RuntimeError, "the cursor is in use by another thread");
    } else if (!cursor_->reader) {
      PyErr_SetString(PyExc_ValueError, "the cursor is closed");
    }
  }
  ~CursorUse() {
    if (held_) cursor_->busy.store(false);
  }
  CursorUse(const CursorUse&) = delete;
  CursorUse& operator=(const CursorUse&) = delete;
  bool usable() const { return held_ && cursor_->reader; }
  ColumnReader& reader() { return *cursor_->reader; }
  StreamFailure* stream_failure() { return cursor_->stream_failure.get(); }

 private:
  CursorObject* cursor_;
  bool held_;
};

CursorObject* as_cursor(PyObject* object) { return reinterpret_cast<CursorObject*>(object); }

// `file_object`, when given, is what the reader's object source borrows: the
// cursor holds it for as long as the reader lives; `stream_failure` is where
// that source keeps the object's exception.
PyObject* make_cursor(ColumnReader reader, PyObject* file_object, std::shared_ptr<StreamFailure> stream_failure) {
  auto pool = std::make_shared<BlockPool>();
  PyObject* object = cursor_class->tp_alloc(cursor_class, 0);
  if (!object) return nullptr;
  auto* self = as_cursor(object);
  new (&self->reader) std::optional<ColumnReader>(std::move(reader));
  new (&self->busy) std::atomic<bool>(false);
  new (&self->pool) std::shared_ptr<BlockPool>(std::move(pool));
  Py_XINCREF(file_object);
  self->file_object = file_object;
  new (&self->stream_failure) std::shared_ptr<StreamFailure>(std::move(stream_failure));
  return object;
}

// Closes the file with the cursor. A cursor still in use by a call that reads
// with the lock released is dropped only by the runtime as it finalizes: it
// clears the frames of daemon threads, which hold the cursor, while they run
// in the engine. That thread goes on with the reader until it asks for the
// lock back and is ended, so nothing of the cursor is freed: the process is
// exiting.
void cursor_dealloc(PyObject* object) {
  auto* self = as_cursor(object);
  if (self->busy.load()) return;
  self->reader.~optional();
  self->busy.~atomic();
  self->pool->close();
  self->pool.~shared_ptr();
  Py_XDECREF(self->file_object);  // after the reader that borrows it
  self->stream_failure.~shared_ptr();
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

// (dict of arrays, stop or None) of the batch that `read(reader)` makes; without
// `samples`, of its header columns alone.
template <class Read>
PyObject* batch_of(PyObject* object, Read&& read, bool samples = true) {
  CursorUse use(as_cursor(object));
  if (!use.usable()) return nullptr;
  BlockPool::Use use_pool(as_cursor(object)->pool.get());
  std::optional<std::pair<AnyBatch, Stop>> result;
  if (!run_reader(use.reader(), [&] { result = read(use.reader()); })) return nullptr;
  if (object_raised(use.stream_failure(), at_failed_read(&result->second))) return nullptr;
  return guard_ordinary_call([&]() -> PyObject* {
    std::int32_t channel_count = use.reader().channel_count();
    PyRef dict = std::visit([&](auto& batch) { return batch_dict(batch, channel_count, samples); }, result->first);
    PyRef stop = stop_value(result->second);
    if (!dict || !stop) return nullptr;
    return PyTuple_Pack(2, dict.get(), stop.get());
  });
}

// read(max_events, max_bytes, samples=True) -> (dict of arrays, stop or None)
PyObject* cursor_read(PyObject* object, PyObject* args) {
  unsigned long long max_events = 0, max_bytes = 0;
  int samples = 1;
  if (!PyArg_ParseTuple(args, "KK|p:read", &max_events, &max_bytes, &samples)) return nullptr;
  return batch_of(
      object, [&](ColumnReader& reader) { return reader.read(max_events, max_bytes, nullptr, samples != 0); },
      samples != 0);
}

// read_parallel(max_events, max_bytes, threads, samples=True, part_bytes=0) -> (dict of arrays, stop or None)
// part_bytes: the smallest part, 0 for the engine's own; tests ask for small ones.
PyObject* cursor_read_parallel(PyObject* object, PyObject* args) {
  unsigned long long max_events = 0, max_bytes = 0, part_bytes = 0;
  unsigned int threads = 1;
  int samples = 1;
  if (!PyArg_ParseTuple(args, "KKI|pK:read_parallel", &max_events, &max_bytes, &threads, &samples, &part_bytes)) {
    return nullptr;
  }
  return batch_of(
      object,
      [&](ColumnReader& reader) {
        return reader.read_parallel(max_events, max_bytes, threads, samples != 0, part_bytes);
      },
      samples != 0);
}

// read_pulses(max_events, max_bytes, (baseline_start, baseline_stop, window_start,
// window_stop, negative, fraction, threshold or None), threads=1, part_bytes=0)
// -> (dict of arrays, stop or None); threads and part_bytes as for read_parallel.
PyObject* cursor_read_pulses(PyObject* object, PyObject* args) {
  unsigned long long max_events = 0, max_bytes = 0, part_bytes = 0;
  unsigned long long baseline_start = 0, baseline_stop = 0, window_start = 0, window_stop = 0;
  int negative = 0;
  double fraction = 0;
  PyObject* threshold = nullptr;
  unsigned int threads = 1;
  if (!PyArg_ParseTuple(args, "KK(KKKKpdO)|IK:read_pulses", &max_events, &max_bytes, &baseline_start,
                        &baseline_stop, &window_start, &window_stop, &negative, &fraction, &threshold, &threads,
                        &part_bytes)) {
    return nullptr;
  }
  PulseSettings settings{baseline_start, baseline_stop, window_start, window_stop, negative != 0, fraction,
                         threshold != Py_None, 0.0};
  if (settings.has_threshold) {
    settings.threshold = PyFloat_AsDouble(threshold);
    if (settings.threshold == -1.0 && PyErr_Occurred()) return nullptr;
  }
  CursorUse use(as_cursor(object));
  if (!use.usable()) return nullptr;
  std::optional<std::pair<AnyPulseBatch, Stop>> result;
  if (!run_reader(use.reader(), [&] {
        result = use.reader().read_pulses_parallel(settings, max_events, max_bytes, threads, part_bytes);
      })) {
    return nullptr;
  }
  if (object_raised(use.stream_failure(), at_failed_read(&result->second))) return nullptr;
  return guard_ordinary_call([&]() -> PyObject* {
    std::int32_t channel_count = use.reader().channel_count();
    PyRef dict = std::visit([&](auto& batch) { return pulse_batch_dict(batch, channel_count); }, result->first);
    PyRef stop = stop_value(result->second);
    if (!dict || !stop) return nullptr;
    return PyTuple_Pack(2, dict.get(), stop.get());
  });
}

// skip(count) -> stop or None
PyObject* cursor_skip(PyObject* object, PyObject* args) {
  unsigned long long count = 0;
  if (!PyArg_ParseTuple(args, "K:skip", &count)) return nullptr;
  CursorUse use(as_cursor(object));
  if (!use.usable()) return nullptr;
  Stop stop;
  if (!run_reader(use.reader(), [&] { stop = use.reader().skip(count); })) return nullptr;
  if (object_raised(use.stream_failure(), at_failed_read(&stop))) return nullptr;
  return guard_ordinary_call([&] { return stop_value(stop).release(); });
}

// scan() -> (dict of what the headers show, stop)
PyObject* cursor_scan(PyObject* object, PyObject*) {
  CursorUse use(as_cursor(object));
  if (!use.usable()) return nullptr;
  std::optional<std::pair<AnySummary, Stop>> result;
  if (!run_reader(use.reader(), [&] { result = use.reader().scan(); })) return nullptr;
  if (object_raised(use.stream_failure(), at_failed_read(&result->second))) return nullptr;
  return guard_ordinary_call([&]() -> PyObject* {
    PyRef dict = std::visit([](const auto& summary) { return summary_dict(summary); }, result->first);
    PyRef stop = stop_value(result->second);
    if (!dict || !stop) return nullptr;
    return PyTuple_Pack(2, dict.get(), stop.get());
  });
}

// take_damage() -> the damage read past since the last call, as a list of dicts, or None
PyObject* cursor_take_damage(PyObject* object, PyObject*) {
  return guard_ordinary_call([&]() -> PyObject* {
    CursorUse use(as_cursor(object));
    if (!use.usable()) return nullptr;
    // None when there is none: the common case allocates nothing.
    std::vector<DamageRange> ranges = use.reader().take_damage();
    if (ranges.empty()) Py_RETURN_NONE;
    return damage_list(ranges).release();
  });
}

// rewind() -> 0, or the error number when the file cannot seek
PyObject* cursor_rewind(PyObject* object, PyObject*) {
  CursorUse use(as_cursor(object));
  if (!use.usable()) return nullptr;
  int error = use.reader().rewind();
  if (object_raised(use.stream_failure(), error == EIO)) return nullptr;
  return PyLong_FromLong(error);
}

// close(): closes the file now; later calls of close do nothing.
PyObject* cursor_close(PyObject* object, PyObject*) {
  auto* self = as_cursor(object);
  if (self->busy.load()) {
    PyErr_SetString(PyExc_RuntimeError, "the cursor is in use by another thread");
    return nullptr;
  }
  self->reader.reset();
  self->pool->close();
  Py_CLEAR(self->file_object);
  self->stream_failure.reset();  // an exception kept for a stop never reached
  Py_RETURN_NONE;
}

PyObject* cursor_channel_count(PyObject* object, void*) {
  auto* self = as_cursor(object);
  return PyLong_FromLong(self->reader ? self->reader->channel_count() : 0);
}

PyObject* cursor_multi_channel(PyObject* object, void*) {
  auto* self = as_cursor(object);
  return PyBool_FromLong(self->reader && self->reader->multi_channel());
}

PyObject* cursor_uncontinued_channel_count(PyObject* object, void*) {
  auto* self = as_cursor(object);
  return PyLong_FromLong(self->reader ? self->reader->uncontinued_channel_count() : 0);
}

PyObject* cursor_seekable(PyObject* object, void*) {
  auto* self = as_cursor(object);
  return PyBool_FromLong(self->reader && self->reader->seekable());
}

PyObject* cursor_closed(PyObject* object, void*) { return PyBool_FromLong(!as_cursor(object)->reader); }

PyObject* cursor_position(PyObject* object, void*) {
  auto* self = as_cursor(object);
  Position at = self->reader ? self->reader->position() : Position{};
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(at.entry), static_cast<unsigned long long>(at.offset));
}

PyMethodDef cursor_methods[] = {
    {"read", cursor_read, METH_VARARGS, "read(max_events, max_bytes, samples=True) -> (arrays, stop)"},
    {"read_parallel", cursor_read_parallel, METH_VARARGS,
     "read_parallel(max_events, max_bytes, threads, samples=True, part_bytes=0) -> (arrays, stop): read by up to "
     "`threads` threads"},
    {"read_pulses", cursor_read_pulses, METH_VARARGS,
     "read_pulses(max_events, max_bytes, settings, threads=1, part_bytes=0) -> (arrays, stop)"},
    {"skip", cursor_skip, METH_VARARGS, "skip(count) -> stop"},
    {"scan", cursor_scan, METH_NOARGS, "scan() -> (summary, stop)"},
    {"rewind", cursor_rewind, METH_NOARGS, "rewind() -> error number, 0 on success"},
    {"take_damage", cursor_take_damage, METH_NOARGS, "take_damage() -> the damage read past since the last call"},
    {"close", cursor_close, METH_NOARGS, "close()"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cursor_properties[] = {
    {"channel_count", cursor_channel_count, nullptr, "the WD2 layout's channel count (1 for WD1)", nullptr},
    {"multi_channel", cursor_multi_channel, nullptr, "whether WD2 records are read in the multi-channel layout",
     nullptr},
    {"uncontinued_channel_count", cursor_uncontinued_channel_count, nullptr,
     "the channel count of a first WD2 record that no second continues, when the layout detection took the "
     "single-channel layout for it; else 0",
     nullptr},
    {"seekable", cursor_seekable, nullptr, "whether the file can seek (a regular file)", nullptr},
    {"closed", cursor_closed, nullptr, "whether the file is closed", nullptr},
    {"position", cursor_position, nullptr, "(entry, offset) of the next record", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>("An open event file being read into columns; made by open().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc)},
    {Py_tp_methods, cursor_methods},
    {Py_tp_getset, cursor_properties},
    {0, nullptr},
};

PyType_Spec cursor_spec = {
    .name = "vesk_arrays._engine.Cursor",
    .basicsize = sizeof(CursorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = cursor_slots,
};

// ---- Module functions --------------------------------------------------------------

std::optional<Format> format_named(const char* reader_type) {
  if (std::strcmp(reader_type, "WD1") == 0) return Format::WD1;
  if (std::strcmp(reader_type, "WD2") == 0) return Format::WD2;
  PyErr_Format(PyExc_ValueError, "unknown reader type '%s', expected 'WD1' or 'WD2'", reader_type);
  return std::nullopt;
}

// What both open functions return for the engine's opening of a source.
// `skip_damage`: the cursor reads past damage, logging it, instead of stopping at it.
// `file_object` and `stream_failure`: the file object that the reader reads, and
// where its reads keep its exception; none for a path.
PyObject* opened_value(std::optional<std::variant<ColumnReader, Stop>>& opened, bool skip_damage,
                       PyObject* file_object = nullptr, std::shared_ptr<StreamFailure> stream_failure = nullptr) {
  auto* stop = std::get_if<Stop>(&*opened);
  if (object_raised(stream_failure.get(), at_failed_read(stop))) return nullptr;
  if (stop) {
    PyRef value = stop_value(*stop);
    if (!value) return nullptr;
    return PyTuple_Pack(2, Py_None, value.get());
  }
  auto& reader = std::get<ColumnReader>(*opened);
  if (skip_damage) reader.skip_damage();
  PyRef cursor = PyRef::steal(make_cursor(std::move(reader), file_object, std::move(stream_failure)));
  if (!cursor) return nullptr;
  return PyTuple_Pack(2, cursor.get(), Py_None);
}

// The WD2 layout that `channels` (0: from the file) and `layout` (null: by the
// count, "single" or "multi") ask for; empty with ValueError set for another layout.
std::optional<WD2Layout> wd2_layout(int channels, const char* layout) {
  if (!layout) return WD2Layout{channels, false};
  if (std::strcmp(layout, "single") == 0) return WD2Layout{1, false};
  if (std::strcmp(layout, "multi") == 0) return WD2Layout{channels, true};
  PyErr_Format(PyExc_ValueError, "unknown layout '%s', expected 'single' or 'multi'", layout);
  return std::nullopt;
}

// open(path: bytes, reader_type: "WD1" | "WD2", channels: int, layout: str | None = None,
//      skip_damage: bool = False) -> (cursor, None) or (None, stop)
PyObject* engine_open(PyObject*, PyObject* args) {
  const char* path = nullptr;
  const char* reader_type = nullptr;
  int channels = 0;
  const char* layout_name = nullptr;
  int skip_damage = 0;
  if (!PyArg_ParseTuple(args, "ysi|zp:open", &path, &reader_type, &channels, &layout_name, &skip_damage)) {
    return nullptr;
  }
  std::optional<Format> format = format_named(reader_type);
  if (!format) return nullptr;
  std::optional<WD2Layout> layout = wd2_layout(channels, layout_name);
  if (!layout) return nullptr;
  std::optional<std::variant<ColumnReader, Stop>> opened;
  if (!run_without_lock([&](Interruptions& interruptions) {
        opened = ColumnReader::open(path, *format, *layout, &interruptions);
      })) {
    return nullptr;
  }
  return guard_ordinary_call([&]() -> PyObject* { return opened_value(opened, skip_damage != 0); });
}

// A file object is read in pieces this large: each takes the interpreter lock and
// a call of Python, and decompressors run best on large pieces.
constexpr std::size_t kObjectChunkSize = std::size_t{1} << 20;

// open_object(reader, reader_type, channels, seekable: bool, size: int, layout=None,
//             skip_damage: bool = False) -> as open().
// `reader` has readinto(view) and, when seekable, seek(offset); size is -1 when unknown.
PyObject* engine_open_object(PyObject*, PyObject* args) {
  PyObject* reader = nullptr;
  const char* reader_type = nullptr;
  int channels = 0, seekable = 0;
  long long size = -1;
  const char* layout_name = nullptr;
  int skip_damage = 0;
  if (!PyArg_ParseTuple(args, "Osipl|zp:open_object", &reader, &reader_type, &channels, &seekable, &size,
                        &layout_name, &skip_damage)) {
    return nullptr;
  }
  std::optional<Format> format = format_named(reader_type);
  if (!format) return nullptr;
  std::optional<WD2Layout> layout = wd2_layout(channels, layout_name);
  if (!layout) return nullptr;
  std::shared_ptr<StreamFailure> failure;
  std::unique_ptr<ByteSource> source;
  try {
    failure = std::make_shared<StreamFailure>();
    source = std::make_unique<ObjectSource>(reader, seekable != 0, size, failure);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // A stream of unknown size is looked ahead, so that its damage is judged as a file's.
  if (size < 0) {
    try {
      source = std::make_unique<LookaheadSource>(std::move(source));
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  }
  std::optional<std::variant<ColumnReader, Stop>> opened;
  if (!run_without_lock([&](Interruptions&) {
        opened = ColumnReader::over(std::move(source), *format, *layout, kObjectChunkSize);
      })) {
    return nullptr;
  }
  return guard_ordinary_call([&]() -> PyObject* { return opened_value(opened, skip_damage != 0, reader, failure); });
}

// The bytes of a file that is not written yet, as a byte source for the layout
// detection: `read_at(offset, count)` returns them, fewer where the file would end.
class CallbackSource {
 public:
  explicit CallbackSource(PyObject* read_at) : read_at_(read_at) {}

  StreamStatus read_exact(std::byte* destination, std::size_t count) {
    PyRef piece = PyRef::steal(PyObject_CallFunction(read_at_, "Kn", static_cast<unsigned long long>(offset_),
                                                     static_cast<Py_ssize_t>(count)));
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (!piece || PyBytes_AsStringAndSize(piece.get(), &bytes, &size) < 0) {
      raised_ = true;  // the callable's exception stays pending
      return StreamError::os(EIO);
    }
    if (static_cast<std::size_t>(size) < count) return StreamError::early_end();
    std::memcpy(destination, bytes, count);
    offset_ += count;
    return std::nullopt;
  }
  StreamStatus skip(std::size_t count) {
    offset_ += count;
    return std::nullopt;
  }
  bool raised() const { return raised_; }

 private:
  PyObject* read_at_;
  std::uint64_t offset_ = 0;
  bool raised_ = false;
};

// detect_channel_count(read_at) -> the channel count the WD2 layout detection
// finds in a file, or None when the file ends before it can tell.
PyObject* engine_detect_channel_count(PyObject*, PyObject* read_at) {
  return guard_ordinary_call([&]() -> PyObject* {
    CallbackSource source(read_at);
    auto detected = wd2::detect_channel_count(source);
    if (source.raised()) return nullptr;
    if (std::holds_alternative<StreamError>(detected)) Py_RETURN_NONE;
    return PyLong_FromLong(std::get<std::int32_t>(detected));
  });
}

PyMethodDef engine_functions[] = {
    {"open", engine_open, METH_VARARGS,
     "open(path, reader_type, channels, layout=None, skip_damage=False) -> (cursor, None) or (None, stop)"},
    {"open_object", engine_open_object, METH_VARARGS,
     "open_object(reader, reader_type, channels, seekable, size, layout=None, skip_damage=False) -> (cursor, None) "
     "or (None, stop)"},
    {"detect_channel_count", engine_detect_channel_count, METH_O,
     "detect_channel_count(read_at) -> the WD2 layout detection's channel count, or None"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef engine_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vesk_arrays._engine",
    .m_doc = "The columnar engine of vesk_arrays; use the functions of vesk_arrays instead.",
    .m_size = -1,
    .m_methods = engine_functions,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace vesk::arrays

extern "C" PyMODINIT_FUNC PyInit__engine() {
  using namespace vesk::arrays;
  using vesk::PyRef;
  // The Cursor class is made once per process and belongs to the interpreter
  // that made it, so only that interpreter may import the engine.
  static std::atomic<std::int64_t> owner_interpreter{-1};
  if (!vesk::claim_for_calling_interpreter(owner_interpreter, "vesk_arrays")) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create(&engine_module));
  if (!module) return nullptr;
  if (!cursor_class) {
    cursor_class = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&cursor_spec));
    if (!cursor_class) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "Cursor", reinterpret_cast<PyObject*>(cursor_class)) < 0) return nullptr;
  return module.release();
}
