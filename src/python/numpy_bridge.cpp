#include "numpy_bridge.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "call_boundary.hpp"
#include "gil_safe_once.hpp"
#include "python_errors.hpp"

namespace vesk {

namespace {

// Positions in the table that NumPy publishes as the "_ARRAY_API" capsule. NumPy
// numbers its C API once and keeps the numbers across releases (its generated
// __multiarray_api.h lists them); these hold for 1.x and 2.x alike.
namespace api_slot {
constexpr int kArrayType = 2;         // PyArray_Type
constexpr int kDescrFromType = 45;    // PyArray_DescrFromType
constexpr int kNewFromDescr = 94;     // PyArray_NewFromDescr
constexpr int kSetBaseObject = 282;   // PyArray_SetBaseObject
}  // namespace api_slot

// NumPy's type numbers and flags, as fixed in its ndarraytypes.h.
constexpr int kTypeUInt16 = 4;         // NPY_USHORT
constexpr int kTypeFloat32 = 11;       // NPY_FLOAT
constexpr int kArrayWriteable = 0x0400;  // NPY_ARRAY_WRITEABLE

using npy_intp = Py_ssize_t;
using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*, const npy_intp*,
                                   void*, int, PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);

std::atomic<void**> api_table{nullptr};
GilSafeOnce api_table_once;

// "numpy._core.multiarray" from NumPy 2 on, "numpy.core.multiarray" before.
PyRef import_multiarray() {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return {};
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return {};
  const char* text = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
  char* end = nullptr;
  long major = text ? std::strtol(text, &end, 10) : 0;
  if (!text || end == text) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "unparseable NumPy version %R", version.get());
    return {};
  }
  return PyRef::steal(PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
}

// NumPy's table, obtained once per process; null with the Python exception set.
void** load_numpy_api() {
  if (void** table = api_table.load(std::memory_order_acquire)) return table;
  // Imported outside the once-guard: the import system has locks of its own, and
  // holding ours across an import could deadlock against a thread inside it.
  PyRef multiarray = import_multiarray();
  bool loaded = multiarray && api_table_once.run([&] {
    PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
      PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a capsule");
      return false;
    }
    auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!table) return false;
    api_table.store(table, std::memory_order_release);
    return true;
  });
  return loaded ? api_table.load(std::memory_order_acquire) : nullptr;
}

// The same, with InternalFailure raised on failure.
void** numpy_api() {
  void** table = load_numpy_api();
  if (!table) {
    raise_internal_failure("Failed to access NumPy array API capsule: " + take_pending_exception_text());
  }
  return table;
}

// The address an empty array points at: never read or written, but non-null and
// aligned, so that NumPy does not allocate storage of its own.
alignas(std::max_align_t) unsigned char empty_storage[sizeof(std::max_align_t)];

constexpr const char* kOwnerName = "vesk.samples";

void free_samples(PyObject* owner) {
  guard_release([&] { std::free(PyCapsule_GetPointer(owner, kOwnerName)); });
}

template <class Sample>
PyRef make_sample_array(SampleBuffer<Sample> samples, int type_number) {
  // The owner takes the storage first; from here on only the owner frees it.
  npy_intp count = static_cast<npy_intp>(samples.size());
  PyRef owner = count == 0
                    ? PyRef::steal(PyCapsule_New(empty_storage, kOwnerName, nullptr))
                    : PyRef::steal(PyCapsule_New(samples.bytes(), kOwnerName, free_samples));
  if (!owner) {
    raise_internal_failure("creating the owner of the samples failed: " + take_pending_exception_text());
    return {};
  }
  void* data = count == 0 ? static_cast<void*>(empty_storage) : static_cast<void*>(samples.release());

  void** api = numpy_api();
  if (!api) return {};
  PyObject* descriptor = reinterpret_cast<DescrFromType>(api[api_slot::kDescrFromType])(type_number);
  if (!descriptor) return PyRef::steal(python_api_failed());
  const npy_intp stride = sizeof(Sample);
  // The call takes over the descriptor, whether it succeeds or not.
  PyRef array = PyRef::steal(reinterpret_cast<NewFromDescr>(api[api_slot::kNewFromDescr])(
      static_cast<PyTypeObject*>(api[api_slot::kArrayType]), descriptor, 1, &count, &stride, data,
      kArrayWriteable, nullptr));
  if (!array) return PyRef::steal(python_api_failed());
  // Takes over the owner's reference, also when it fails.
  if (reinterpret_cast<SetBaseObject>(api[api_slot::kSetBaseObject])(array.get(), owner.release()) < 0) {
    return PyRef::steal(python_api_failed());
  }
  return array;
}

int type_number_of(ElementType type) {
  // NumPy's type numbers, as fixed in its ndarraytypes.h. On LP64 Linux C long
  // is the 64-bit type, the one NumPy names int64 and uint64.
  static_assert(sizeof(long) == 8, "int64 is NPY_LONG only where long has 64 bits");
  switch (type) {
    case ElementType::UInt16: return kTypeUInt16;
    case ElementType::Int32: return 5;   // NPY_INT
    case ElementType::UInt32: return 6;  // NPY_UINT
    case ElementType::Int64: return 7;   // NPY_LONG
    case ElementType::UInt64: return 8;  // NPY_ULONG
    case ElementType::Float32: return kTypeFloat32;
    case ElementType::Float64: return 12;  // NPY_DOUBLE
  }
  return -1;
}

}  // namespace

void return_samples(PyObject* owner) {
  guard_release([&] {
    auto* storage_return = static_cast<StorageReturn*>(PyCapsule_GetContext(owner));
    storage_return->give_back(PyCapsule_GetPointer(owner, kOwnerName), storage_return->context);
    delete storage_return;
  });
}

PyRef owned_array(void* data, ElementType type, int dimensions, const Py_ssize_t* shape,
                  StorageReturn storage_return) {
  bool empty = false;
  for (int i = 0; i < dimensions; ++i) empty = empty || shape[i] == 0;
  bool returned = storage_return.give_back && !empty;
  StorageReturn* context = returned ? new (std::nothrow) StorageReturn(storage_return) : nullptr;
  if (empty || (returned && !context)) {
    if (storage_return.give_back) storage_return.give_back(empty ? nullptr : data, storage_return.context);
    if (!empty) {
      PyErr_NoMemory();
      return {};
    }
    std::free(data);
    data = empty_storage;
  }
  PyRef owner = PyRef::steal(PyCapsule_New(data, kOwnerName, empty ? nullptr : returned ? return_samples : free_samples));
  if (!owner) {
    if (returned) {
      storage_return.give_back(data, storage_return.context);
      delete context;
    } else if (!empty) {
      std::free(data);
    }
    return {};
  }
  if (returned) PyCapsule_SetContext(owner.get(), context);
  // From here on only the owner frees the storage.
  void** api = load_numpy_api();
  if (!api) return {};
  PyObject* descriptor = reinterpret_cast<DescrFromType>(api[api_slot::kDescrFromType])(type_number_of(type));
  if (!descriptor) return {};
  PyRef array = PyRef::steal(reinterpret_cast<NewFromDescr>(api[api_slot::kNewFromDescr])(
      static_cast<PyTypeObject*>(api[api_slot::kArrayType]), descriptor, dimensions, shape, nullptr, data,
      kArrayWriteable, nullptr));
  if (!array) return {};
  if (reinterpret_cast<SetBaseObject>(api[api_slot::kSetBaseObject])(array.get(), owner.release()) < 0) {
    return {};
  }
  return array;
}

PyRef sample_array(SampleBuffer<std::uint16_t> samples) {
  return make_sample_array(std::move(samples), kTypeUInt16);
}

PyRef sample_array(SampleBuffer<float> samples) {
  return make_sample_array(std::move(samples), kTypeFloat32);
}

}  // namespace vesk
