// Where C++ exceptions stop. Every function that the interpreter calls into
// (module initialisation, a type's slots, a capsule's destructor) runs its body
// through one of these, so that no exception unwinds into C code, which would end
// the process. Whatever the body holds is released by its destructors on the way
// out: an open file is closed, a borrow is returned, a half-built object dropped.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <type_traits>

#include "python_errors.hpp"

namespace vesk {

// Text for memory that ran out inside a step: static, since building a message
// would need memory too.
inline constexpr const char* kOutOfMemory = "out of memory";

namespace call_boundary_detail {

// What a C API entry point returns for "failed, exception set".
template <class Result>
constexpr Result failed() {
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return Result(-1);
  }
}

// Runs `body`; a failed allocation raises through `out_of_memory`, any other
// exception through `other` with its text, replacing whatever was pending.
template <class Body, class OutOfMemory, class Other>
auto guarded(Body& body, OutOfMemory out_of_memory, Other other) noexcept -> std::invoke_result_t<Body&> {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_Clear();
    out_of_memory();
  } catch (const std::exception& error) {
    PyErr_Clear();
    other(error.what());
  } catch (...) {
    PyErr_Clear();
    other("unknown C++ exception");
  }
  return failed<std::invoke_result_t<Body&>>();
}

inline void raise_no_memory() { PyErr_NoMemory(); }
inline void raise_internal(const char* message) { raise_internal_failure(message); }

}  // namespace call_boundary_detail

// For calls that make something new (module initialisation, construction):
// memory that cannot be had is MemoryError, any other exception InternalFailure.
template <class Body>
auto guard_construction(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  return call_boundary_detail::guarded(body, call_boundary_detail::raise_no_memory,
                                       call_boundary_detail::raise_internal);
}

// For one step of an object that lives on (__next__, __iter__): every exception is
// InternalFailure, so that the caller knows the step, not the object, failed.
template <class Body>
auto guard_step(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  return call_boundary_detail::guarded(
      body, [] { raise_internal_failure(kOutOfMemory); }, call_boundary_detail::raise_internal);
}

// For the calls of a module whose errors are all ordinary exceptions (the engine
// of vesk_arrays): MemoryError for memory that cannot be had, RuntimeError with
// its text for any other exception.
template <class Body>
auto guard_ordinary_call(Body&& body) noexcept -> std::invoke_result_t<Body&> {
  return call_boundary_detail::guarded(body, call_boundary_detail::raise_no_memory,
                                       [](const char* message) { PyErr_SetString(PyExc_RuntimeError, message); });
}

// For releases (deallocation, a capsule's destructor), which have nobody to
// report to: an exception is named on standard error and goes no further.
template <class Body>
void guard_release(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Formats into a fixed buffer and keeps any exception that is pending.
    PySys_WriteStderr("vesk: a failure while releasing memory or a file was ignored\n");
  }
}

}  // namespace vesk
