#include "event_dicts.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "python/numpy_bridge.hpp"
#include "python/py_ref.hpp"
#include "python/python_errors.hpp"

namespace vesk {

namespace {

// A key of the event dicts. Every event gets str objects of its own, but their
// text is fixed, so the hash is computed once and written into each new string:
// hashing seven fresh strings per event would otherwise be the largest single
// cost of building the dict. The text is ASCII, so the string is made without
// scanning for wide characters.
class EventKey {
 public:
  constexpr explicit EventKey(std::string_view text) : text_(text) {}

  // A new reference to a new str holding the key, or null.
  PyObject* fresh() {
    PyObject* key = PyUnicode_New(static_cast<Py_ssize_t>(text_.size()), 127);
    if (!key) return nullptr;
    std::memcpy(PyUnicode_DATA(key), text_.data(), text_.size());
    if (hash_ == -1) {
      hash_ = PyObject_Hash(key);  // a str hash never fails, and is never -1
    } else {
      reinterpret_cast<PyASCIIObject*>(key)->hash = hash_;
    }
    return key;
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  Py_hash_t hash_ = -1;
};

// Adds one entry, taking over `value`. False with InternalFailure raised.
bool insert(PyObject* dict, EventKey& key, PyObject* new_value) {
  PyRef value = PyRef::steal(new_value);
  if (!value) return python_api_failed(), false;
  PyRef name = PyRef::steal(key.fresh());
  if (!name) return python_api_failed(), false;
  if (PyDict_SetItem(dict, name.get(), value.get()) < 0) {
    raise_internal_failure("inserting \"" + std::string(key.text()) +
                           "\" into the event dictionary failed: " + take_pending_exception_text());
    return false;
  }
  return true;
}

EventKey data_key("data");

bool insert_samples(PyObject* dict, PyRef array) {
  if (!array) return false;  // the bridge has raised
  return insert(dict, data_key, array.release());
}

// The header keys of each format, in file order.
namespace wd1_key {
EventKey event_size("event_size"), board_id("board_id"), pattern("pattern"),
    board_channel("board_channel"), event_counter("event_counter"), timestamp("timestamp");
}
namespace wd2_key {
EventKey event_counter("event_counter"), timestamp("timestamp"), samples("samples"),
    sampling_period("sampling_period"), channels("channels");
}

}  // namespace

bool fill_event(PyObject* dict, WD1Event& event) {
  return insert(dict, wd1_key::event_size, PyLong_FromLong(event.event_size)) &&
         insert(dict, wd1_key::board_id, PyLong_FromLong(event.board_id)) &&
         insert(dict, wd1_key::pattern, PyLong_FromLong(event.pattern)) &&
         insert(dict, wd1_key::board_channel, PyLong_FromLong(event.board_channel)) &&
         insert(dict, wd1_key::event_counter, PyLong_FromLong(event.event_counter)) &&
         insert(dict, wd1_key::timestamp, PyLong_FromLong(event.timestamp)) &&
         insert_samples(dict, sample_array(std::move(event.data)));
}

bool fill_event(PyObject* dict, WD2Event& event) {
  return insert(dict, wd2_key::event_counter, PyLong_FromUnsignedLong(event.event_counter)) &&
         insert(dict, wd2_key::timestamp, PyLong_FromUnsignedLongLong(event.timestamp)) &&
         insert(dict, wd2_key::samples, PyLong_FromUnsignedLong(event.samples)) &&
         insert(dict, wd2_key::sampling_period, PyLong_FromUnsignedLongLong(event.sampling_period)) &&
         insert(dict, wd2_key::channels, PyLong_FromLong(event.channels)) &&
         insert_samples(dict, sample_array(std::move(event.data)));
}

}  // namespace vesk
