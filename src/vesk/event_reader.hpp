// The Python class EventReader: construction, iteration and the event dicts.
#pragma once

#include <Python.h>

namespace vesk {

// The class, created on first use and kept for the life of the process.
// Null with an exception set if it cannot be created.
PyObject* event_reader_type();

}  // namespace vesk
