#include "event_reader.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

#include "core/file_descriptor.hpp"
#include "event_dicts.hpp"
#include "python/call_boundary.hpp"
#include "python/py_ref.hpp"
#include "python/python_errors.hpp"
#include "core/record_stream.hpp"
#include "core/wd1_reader.hpp"
#include "core/wd2_reader.hpp"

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
PyObject* construct_event_reader(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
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

PyObject* event_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_construction([&] { return construct_event_reader(type, args, kwargs); });
}

// Releases the reader, which closes the file.
void event_reader_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<EventReaderObject*>(object);
  guard_release([&] {
    self->reader.~ReaderKind();
    self->borrow_flag.~atomic();
  });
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
  return guard_step([&]() -> PyObject* {
    EventReaderObject* self = as_event_reader(object);
    if (!self) return nullptr;
    if (!borrow_shared(self->borrow_flag)) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return nullptr;
    }
    Py_INCREF(object);
    self->borrow_flag.fetch_sub(1);
    return object;
  });
}

// next(reader): the next event's dict, or the end of the iteration.
// The borrow, the dict and the event are released by their destructors on every
// way out, an exception included; the reader stays as the step left it.
PyObject* event_reader_next(PyObject* object) {
  return guard_step([&]() -> PyObject* {
    EventReaderObject* self = as_event_reader(object);
    if (!self) return nullptr;
    // Declared first, so released last: the flag lives in the object.
    PyRef keep_alive = PyRef::borrow(object);
    ExclusiveBorrow borrow(self->borrow_flag);
    if (!borrow.held()) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return nullptr;
    }
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return python_api_failed();
    return std::visit([&](auto& reader) { return deliver(reader.next(), std::move(dict)); },
                      self->reader);
  });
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
