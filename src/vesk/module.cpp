// The module vesk: one module object per process, holding the class EventReader.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "event_reader.hpp"
#include "python/call_boundary.hpp"
#include "python/gil_safe_once.hpp"
#include "python/interpreter_guard.hpp"
#include "python/py_ref.hpp"

namespace vesk {

namespace {

// The first interpreter to import the module owns it; -1 until then, never reset.
std::atomic<std::int64_t> owner_interpreter{-1};
// The module, once made, for every later import in the process.
std::atomic<PyObject*> module_object{nullptr};
GilSafeOnce module_once;

// No per-module state (m_size 0): importing again after the module left
// sys.modules calls PyInit_vesk again, which returns the module made first.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "vesk",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

bool add_event_reader(PyObject* module) {
  PyObject* type = event_reader_type();
  if (!type) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef name = PyRef::steal(PyUnicode_FromString("EventReader"));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return false;
  return PyModule_AddObjectRef(module, "EventReader", type) == 0;
}

bool create_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
  if (!module || !add_event_reader(module.get())) return false;
  module_object.store(module.release());  // held for the life of the process
  return true;
}

PyObject* initialise_module() {
  if (!claim_for_calling_interpreter(owner_interpreter, "vesk")) return nullptr;
  if (PyObject* module = module_object.load()) return Py_NewRef(module);
  if (!module_once.run(create_module)) return nullptr;
  return Py_NewRef(module_object.load());
}

}  // namespace

}  // namespace vesk

// No C++ exception may reach the interpreter's import machinery.
extern "C" PyMODINIT_FUNC PyInit_vesk() {
  return vesk::guard_construction(vesk::initialise_module);
}
