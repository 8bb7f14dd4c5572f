#include "event_reader.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

#include "file_descriptor.hpp"
#include "numpy_bridge.hpp"
#include "py_ref.hpp"
#include "python_errors.hpp"
#include "record_stream.hpp"
#include "wd1_reader.hpp"
#include "wd2_reader.hpp"

namespace vesk {

namespace {

using ReaderKind = std::variant<WD1Reader, WD2Reader>;

struct EventReaderObject {
  PyObject_HEAD
  ReaderKind reader;
  // 0 when free, -1 while a __next__ holds the reader, n > 0 for n shared users.
  std::atomic<std::int32_t> borrow_flag;
};

PyTypeObject* event_reader_class = nullptr;

// ---- Construction ----------------------------------------------------------

constexpr std::array<const char*, 2> kParameters = {"path", "reader_type"};

// Binds (path, reader_type) as a Python function with that signature would, with
// the interpreter's own messages.
bool bind_arguments(PyObject* args, PyObject* kwargs, std::array<PyObject*, 2>& bound) {
  Py_ssize_t positional = PyTuple_GET_SIZE(args);
  if (positional > 2) {
    PyErr_Format(PyExc_TypeError,
                 "EventReader.__new__() takes 2 positional arguments but %zd were given", positional);
    return false;
  }
  for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = PyTuple_GET_ITEM(args, i);

  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (kwargs && PyDict_Next(kwargs, &position, &key, &value)) {
    std::size_t index = 0;
    while (index < kParameters.size() &&
           !(PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kParameters[index]) == 0)) {
      ++index;
    }
    if (index == kParameters.size()) {
      PyErr_Format(PyExc_TypeError, "EventReader.__new__() got an unexpected keyword argument '%S'", key);
      return false;
    }
    if (bound[index]) {
      PyErr_Format(PyExc_TypeError, "EventReader.__new__() got multiple values for argument '%s'",
                   kParameters[index]);
      return false;
    }
    bound[index] = value;
  }

  if (!bound[0] && !bound[1]) {
    PyErr_SetString(PyExc_TypeError,
                    "EventReader.__new__() missing 2 required positional arguments: 'path' and 'reader_type'");
    return false;
  }
  for (std::size_t index = 0; index < kParameters.size(); ++index) {
    if (!bound[index]) {
      PyErr_Format(PyExc_TypeError, "EventReader.__new__() missing 1 required positional argument: '%s'",
                   kParameters[index]);
      return false;
    }
  }
  return true;
}

// The UTF-8 text of a str argument; empty with TypeError or UnicodeEncodeError set.
std::optional<std::string_view> text_argument(PyObject* value, const char* parameter) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be cast as 'str'", parameter,
                 type_name_of(value).c_str());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (!utf8) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// Opens the file and builds the reader for `reader_type`; empty with an exception set.
std::optional<ReaderKind> open_reader(std::string_view path, std::string_view reader_type,
                                      PyObject* reader_type_object) {
  if (std::memchr(path.data(), '\0', path.size())) {
    raise_with_message(PyExc_OSError, "file name contained an unexpected NUL byte");
    return std::nullopt;
  }
  // The text from PyUnicode_AsUTF8AndSize ends in a NUL of its own.
  OpenResult opened = open_for_reading(path.data());
  if (opened.error) {
    raise_with_message(os_error_to_exception(opened.error), os_error_message(opened.error));
    return std::nullopt;
  }
  std::optional<RecordStream> stream = RecordStream::over(std::move(opened.file));
  if (!stream) {
    PyErr_NoMemory();
    return std::nullopt;
  }

  if (reader_type == "WD1") return ReaderKind(std::in_place_type<WD1Reader>, std::move(*stream));
  if (reader_type == "WD2") {
    auto opened_reader = WD2Reader::open(std::move(*stream));
    if (auto* error = std::get_if<StreamError>(&opened_reader)) {
      raise_with_message(PyExc_OSError, error->message());
      return std::nullopt;
    }
    return ReaderKind(std::get<WD2Reader>(std::move(opened_reader)));
  }
  stream.reset();  // the file is closed before the error is raised
  PyErr_Format(PyExc_ValueError, "unknown reader type '%U', expected 'WD1' or 'WD2'", reader_type_object);
  return std::nullopt;
}

// EventReader(path, reader_type): checks the arguments, opens the file, and
// prepares the reader for the named format.
PyObject* event_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 2> bound = {nullptr, nullptr};
  if (!bind_arguments(args, kwargs, bound)) return nullptr;
  auto path = text_argument(bound[0], "path");
  if (!path) return nullptr;
  auto reader_type = text_argument(bound[1], "reader_type");
  if (!reader_type) return nullptr;

  std::optional<ReaderKind> reader = open_reader(*path, *reader_type, bound[1]);
  if (!reader) return nullptr;

  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return nullptr;  // `reader` closes the file on the way out
  auto* self = reinterpret_cast<EventReaderObject*>(object);
  new (&self->reader) ReaderKind(std::move(*reader));
  new (&self->borrow_flag) std::atomic<std::int32_t>(0);
  return object;
}

// Releases the reader, which closes the file.
void event_reader_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<EventReaderObject*>(object);
  self->reader.~ReaderKind();
  self->borrow_flag.~atomic();
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

// ---- Borrowing ---------------------------------------------------------------

EventReaderObject* as_event_reader(PyObject* object) {
  if (!PyObject_TypeCheck(object, event_reader_class)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as 'EventReader'", type_name_of(object).c_str());
    return nullptr;
  }
  return reinterpret_cast<EventReaderObject*>(object);
}

// Holds a reader exclusively for one __next__; overlapping use is an error
// rather than interleaved reads.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<std::int32_t>& flag) : flag_(flag) {
    std::int32_t expected = 0;
    held_ = flag_.compare_exchange_strong(expected, -1);
  }
  ~ExclusiveBorrow() {
    if (held_) flag_.store(0);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<std::int32_t>& flag_;
  bool held_;
};

bool borrow_shared(std::atomic<std::int32_t>& flag) {
  std::int32_t users = flag.load();
  while (users >= 0) {
    if (flag.compare_exchange_weak(users, users + 1)) return true;
  }
  return false;
}

// ---- Event dictionaries --------------------------------------------------------

// A key of the event dicts. Every event gets str objects of its own, but their
// text is fixed, so the hash is computed once and written into each new string:
// hashing seven fresh strings per event would otherwise be the largest single
// cost of building the dict. The text is ASCII, so the string is made without
// scanning for wide characters.
class EventKey {
 public:
  constexpr explicit EventKey(std::string_view text) : text_(text) {}

  // A new reference to a new str holding the key, or null.
  PyObject* fresh() {
    PyObject* key = PyUnicode_New(static_cast<Py_ssize_t>(text_.size()), 127);
    if (!key) return nullptr;
    std::memcpy(PyUnicode_DATA(key), text_.data(), text_.size());
    if (hash_ == -1) {
      hash_ = PyObject_Hash(key);  // a str hash never fails, and is never -1
    } else {
      reinterpret_cast<PyASCIIObject*>(key)->hash = hash_;
    }
    return key;
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  Py_hash_t hash_ = -1;
};

// Adds one entry, taking over `value`. False with InternalFailure raised.
bool insert(PyObject* dict, EventKey& key, PyObject* new_value) {
  PyRef value = PyRef::steal(new_value);
  if (!value) return python_api_failed(), false;
  PyRef name = PyRef::steal(key.fresh());
  if (!name) return python_api_failed(), false;
  if (PyDict_SetItem(dict, name.get(), value.get()) < 0) {
    raise_internal_failure("inserting \"" + std::string(key.text()) +
                           "\" into the event dictionary failed: " + take_pending_exception_text());
    return false;
  }
  return true;
}

EventKey data_key("data");

bool insert_samples(PyObject* dict, PyRef array) {
  if (!array) return false;  // the bridge has raised
  return insert(dict, data_key, array.release());
}

// The header keys of each format, in file order.
namespace wd1_key {
EventKey event_size("event_size"), board_id("board_id"), pattern("pattern"),
    board_channel("board_channel"), event_counter("event_counter"), timestamp("timestamp");
}
namespace wd2_key {
EventKey event_counter("event_counter"), timestamp("timestamp"), samples("samples"),
    sampling_period("sampling_period"), channels("channels");
}

bool fill_event(PyObject* dict, WD1Event& event) {
  return insert(dict, wd1_key::event_size, PyLong_FromLong(event.event_size)) &&
         insert(dict, wd1_key::board_id, PyLong_FromLong(event.board_id)) &&
         insert(dict, wd1_key::pattern, PyLong_FromLong(event.pattern)) &&
         insert(dict, wd1_key::board_channel, PyLong_FromLong(event.board_channel)) &&
         insert(dict, wd1_key::event_counter, PyLong_FromLong(event.event_counter)) &&
         insert(dict, wd1_key::timestamp, PyLong_FromLong(event.timestamp)) &&
         insert_samples(dict, sample_array(std::move(event.data)));
}

bool fill_event(PyObject* dict, WD2Event& event) {
  return insert(dict, wd2_key::event_counter, PyLong_FromUnsignedLong(event.event_counter)) &&
         insert(dict, wd2_key::timestamp, PyLong_FromUnsignedLongLong(event.timestamp)) &&
         insert(dict, wd2_key::samples, PyLong_FromUnsignedLong(event.samples)) &&
         insert(dict, wd2_key::sampling_period, PyLong_FromUnsignedLongLong(event.sampling_period)) &&
         insert(dict, wd2_key::channels, PyLong_FromLong(event.channels)) &&
         insert_samples(dict, sample_array(std::move(event.data)));
}

// The dict for an event; null at the end of the data or after a read failure
// (no exception: the iteration ends quietly) and null with InternalFailure raised
// when the step fails inside.
template <class Event>
PyObject* deliver(ReadOutcome<Event> outcome, PyRef dict) {
  if (auto* event = std::get_if<Event>(&outcome)) {
    if (!fill_event(dict.get(), *event)) return nullptr;
    return dict.release();
  }
  if (auto* failure = std::get_if<InternalError>(&outcome)) return raise_internal_failure(failure->message);
  return nullptr;
}

// ---- Iteration ---------------------------------------------------------------

// iter(reader) is the reader itself.
PyObject* event_reader_iter(PyObject* object) {
  EventReaderObject* self = as_event_reader(object);
  if (!self) return nullptr;
  if (!borrow_shared(self->borrow_flag)) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
  }
  Py_INCREF(object);
  self->borrow_flag.fetch_sub(1);
  return object;
}

// next(reader): the next event's dict, or the end of the iteration.
PyObject* event_reader_next(PyObject* object) {
  EventReaderObject* self = as_event_reader(object);
  if (!self) return nullptr;
  ExclusiveBorrow borrow(self->borrow_flag);
  if (!borrow.held()) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  PyRef keep_alive = PyRef::borrow(object);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return python_api_failed();
  return std::visit([&](auto& reader) { return deliver(reader.next(), std::move(dict)); }, self->reader);
}

PyType_Slot event_reader_slots[] = {
    {Py_tp_doc, const_cast<char*>("EventReader(path, reader_type)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(event_reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_reader_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(event_reader_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(event_reader_next)},
    {0, nullptr},
};

// "builtins." gives the class the __module__ "builtins" and the repr
// "<class 'builtins.EventReader'>". Without Py_TPFLAGS_BASETYPE it cannot be
// subclassed; without Py_TPFLAGS_IMMUTABLETYPE its attributes can be set.
PyType_Spec event_reader_spec = {
    .name = "builtins.EventReader",
    .basicsize = sizeof(EventReaderObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = event_reader_slots,
};

}  // namespace

PyObject* event_reader_type() {
  if (!event_reader_class) {
    event_reader_class = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&event_reader_spec));
  }
  return reinterpret_cast<PyObject*>(event_reader_class);
}

}  // namespace vesk
