// The dicts that iteration hands out: one entry per header field, in file order,
// then the samples under "data" as a NumPy array.
#pragma once

#include <Python.h>

#include "core/wd1_reader.hpp"
#include "core/wd2_reader.hpp"

namespace vesk {

// Fills an empty dict from the event, whose samples move into the array. False
// with InternalFailure raised when an entry cannot be made.
bool fill_event(PyObject* dict, WD1Event& event);
bool fill_event(PyObject* dict, WD2Event& event);

}  // namespace vesk
