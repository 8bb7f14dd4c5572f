// Hands sample storage to NumPy as a one-dimensional array, without a copy.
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

}  // namespace vesk
