// How failures become Python exceptions. Every exception raised here carries
// exactly one argument, its message.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace vesk {

// Raises InternalFailure (a direct subclass of BaseException, made on first use)
// with `message`, after a one-line diagnostic on standard error. Returns null.
// Needs no C++ memory, so it can report that memory ran out.
PyObject* raise_internal_failure(std::string_view message) noexcept;

// A C API call failed: prints the interpreter's pending exception, if any, then
// raises InternalFailure "Python API call failed". Returns null.
PyObject* python_api_failed();

// Takes the pending exception and renders its type, value and traceback as text.
std::string take_pending_exception_text();

// The exception class for an operating-system error number.
PyObject* os_error_to_exception(int error_number);

// Raises `exception_class` with the one argument `message` (UTF-8, invalid
// sequences replaced). Returns null.
PyObject* raise_with_message(PyObject* exception_class, std::string_view message) noexcept;

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_name_of(PyObject* object);

}  // namespace vesk
