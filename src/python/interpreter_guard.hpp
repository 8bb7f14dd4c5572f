// Both modules keep their objects (module, classes, NumPy's table) once per
// process, so they belong to the first interpreter that imports them and every
// other interpreter of the process is refused.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vesk {

// Claims `owner` (-1 until then) for the calling interpreter, in one atomic
// compare-and-exchange. False with ImportError set when another interpreter holds
// it; false with the interpreter's exception when it cannot tell who it is.
inline bool claim_for_calling_interpreter(std::atomic<std::int64_t>& owner, const char* module_name) {
  std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return false;
  std::int64_t claimed = -1;
  if (!owner.compare_exchange_strong(claimed, interpreter) && claimed != interpreter) {
    PyErr_Format(PyExc_ImportError, "%s does not support sub-interpreters", module_name);
    return false;
  }
  return true;
}

}  // namespace vesk
