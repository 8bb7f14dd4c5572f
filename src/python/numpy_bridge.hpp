// Hands native storage to NumPy as arrays, without a copy.
// NumPy's C API table is found at run time, on the first array, so that building
// needs no NumPy and one build serves NumPy 1.x and 2.x.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py_ref.hpp"
#include "core/sample_buffer.hpp"

namespace vesk {

// A writeable array over the samples, whose base frees them once the array and
// every view of it are gone. Null with InternalFailure raised on failure; the
// samples are freed either way.
PyRef sample_array(SampleBuffer<std::uint16_t> samples);
PyRef sample_array(SampleBuffer<float> samples);

enum class ElementType { UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

// A writeable C-contiguous array of `shape` over `data`, malloc'd storage of
// exactly that many elements (or null for none), which it takes over: the base
// frees it once the array and every view of it are gone. Null with the ordinary
// Python exception set on failure; `data` is freed either way.
// Where such storage goes once its array is gone, instead of std::free:
// `give_back(data, context)`, which also takes `context` back (with a null
// `data` when there is no storage to give).
struct StorageReturn {
  void (*give_back)(void* data, void* context) = nullptr;
  void* context = nullptr;
};
PyRef owned_array(void* data, ElementType type, int dimensions, const Py_ssize_t* shape,
                  StorageReturn storage_return = {});

}  // namespace vesk
