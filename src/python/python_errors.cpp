/*
 * Turns failures into pending Python exceptions, and a pending exception back into text. The
 * raising functions return null, so a caller can pass their result straight on as its own failure.
 * An unexpected C API error is first taken and printed, then replaced by an internal failure,
 * whose class is built on first need and is the only state kept between calls. The interpreter
 * lock must be held, since nearly all of this works on Python objects.
 */
#include "python_errors.hpp"

#include <cerrno>

#include "py_ref.hpp"

namespace vesk {

namespace {

// Made on first use and kept for the life of the process. It is not an attribute
// of the module: `except Exception` must not catch it and nothing should raise it.
PyObject* internal_failure_class() {
  static PyObject* created = nullptr;
  if (!created) {
    // On failure this stays null with Python's own exception set, so the next call tries again.
    created = PyErr_NewExceptionWithDoc(
        "vesk.InternalFailure",
        "A call into vesk failed inside instead of on a user error.", PyExc_BaseException,
        nullptr);
  }
  return created;
}

}  // namespace

PyObject* raise_with_message(PyObject* exception_class, std::string_view message) noexcept {
  // Invalid bytes become replacement characters, so a badly encoded message is still raised. If
  // the decoding or the call below fails, that error stays pending in place of the requested one.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  PyRef exception = PyRef::steal(PyObject_CallOneArg(exception_class, text.get()));
  if (!exception) return nullptr;
  PyErr_SetObject(exception_class, exception.get());
  return nullptr;
}

PyObject* raise_internal_failure(std::string_view message) noexcept {
  // Made of Python objects only, so that it still works when C++ memory ran out.
  std::string_view first_line = message.substr(0, message.find('\n'));
  // Only the first line is printed, while the exception carries the whole message: "a\nb" prints
  // "a". Without a newline, find gives npos and substr keeps everything.
  PyRef line = PyRef::steal(PyUnicode_DecodeUTF8(
      first_line.data(), static_cast<Py_ssize_t>(first_line.size()), "replace"));
  if (line) PySys_FormatStderr("vesk: internal failure: %U\n", line.get());
  // Drops a failed decode or an exception the caller left pending, because the class must not be
  // created or called with one set.
  PyErr_Clear();
  PyObject* exception_class = internal_failure_class();
  if (!exception_class) return nullptr;
  return raise_with_message(exception_class, message);
}

PyObject* python_api_failed() {
  if (PyErr_Occurred()) {
    // Taken before raising, since raise_internal_failure clears whatever is pending.
    std::string pending = take_pending_exception_text();
    PySys_FormatStderr("%s\n", pending.c_str());
  }
  return raise_internal_failure("Python API call failed");
}

std::string take_pending_exception_text() {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on the exception is one object, already normalized. Taking it clears the error
  // indicator, which the calls into Python below need.
  PyRef owned_value = PyRef::steal(PyErr_GetRaisedException());
  if (!owned_value) return "no exception was set";
  PyObject* value = owned_value.get();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef owned_traceback = PyRef::steal(PyException_GetTraceback(value));
  PyObject* traceback = owned_traceback.get();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be null or a bare argument; this makes it an instance of the type.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value),
        owned_traceback = PyRef::steal(traceback);
  if (!type) return "no exception was set";
#endif

  // "Type: value" first, so that the one-line diagnostic names the cause, then
  // the traceback.
  std::string rendered = "an exception that cannot be rendered";
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef summary = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_exception_only", "OO",
                                                            type, value ? value : Py_None))
                         : PyRef();
  // Without a traceback the empty list joins to an empty string, and the "Traceback" header is
  // left out.
  PyRef frames = module && traceback
                     ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback))
                     : PyRef::steal(PyList_New(0));
  PyRef separator = PyRef::steal(PyUnicode_FromString(""));
  if (summary && frames && separator) {
    PyRef summary_text = PyRef::steal(PyUnicode_Join(separator.get(), summary.get()));
    PyRef frames_text = PyRef::steal(PyUnicode_Join(separator.get(), frames.get()));
    const char* summary_utf8 = summary_text ? PyUnicode_AsUTF8(summary_text.get()) : nullptr;
    const char* frames_utf8 = frames_text ? PyUnicode_AsUTF8(frames_text.get()) : nullptr;
    if (summary_utf8 && frames_utf8) {
      // Copied here because the UTF-8 buffers belong to the str objects, which die with this
      // block. "ValueError: bad\n" without frames ends up as "ValueError: bad" after the trimming
      // below.
      rendered = summary_utf8;
      if (*frames_utf8) rendered += std::string("Traceback (most recent call last):\n") + frames_utf8;
    }
  }
  // Errors from the rendering itself are dropped, leaving the fallback text and nothing pending.
  PyErr_Clear();
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  return rendered;
}

// Returns a borrowed class and raises nothing. ENOMEM is the one case that leaves the OSError
// family.
PyObject* os_error_to_exception(int error_number) {
  switch (error_number) {
    case EPERM:
    case EACCES: return PyExc_PermissionError;
    case ENOENT: return PyExc_FileNotFoundError;
    case EINTR: return PyExc_InterruptedError;
    case EAGAIN: return PyExc_BlockingIOError;
    case ENOMEM: return PyExc_MemoryError;
    case EEXIST: return PyExc_FileExistsError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    default: return PyExc_OSError;
  }
}

std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)),
                                                   "__qualname__"));
  const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!utf8) {
    // The name usually goes into another error message, so a failed lookup must not stay pending.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return utf8;
}

}  // namespace vesk
