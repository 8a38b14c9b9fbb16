#include "python/kind_convert.hpp"

#include <array>
#include <climits>
#include <limits>
#include <type_traits>
#include <string>

#include "core/utf8.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "events/field_type.hpp"
#include "events/kind_held.hpp"
#include "events/kinds_table.hpp"
#include "events/message.hpp"
#include "python/pyutil.hpp"

namespace velk::python {
namespace {

using core::json::HeldValue;

// Deeper values go the text way, which counts nesting against its limit.
constexpr int kMaxDepth = 64;

// ---- Python to held values ----

bool to_held(PyObject* o, int depth, HeldValue& out);

bool text_to_held(PyObject* o, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

bool to_held(PyObject* o, int depth, HeldValue& out) {
  if (depth > kMaxDepth) return false;
  if (o == Py_None) {
    out = HeldValue::Null{};
    return true;
  }
  if (o == Py_True || o == Py_False) {
    out = (o == Py_True);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (v >= 0)
        out = static_cast<std::uint64_t>(v);
      else
        out = static_cast<std::int64_t>(v);
      return true;
    }
    if (overflow < 0) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<std::uint64_t>(u);
    return true;
  }
  if (PyUnicode_CheckExact(o)) {
    std::string s;
    if (!text_to_held(o, s)) return false;
    out = std::move(s);
    return true;
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool list = PyList_CheckExact(o);
    const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
    HeldValue::Array arr;
    arr.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (!to_held(item, depth + 1, arr[static_cast<std::size_t>(i)])) return false;
    }
    out = std::move(arr);
    return true;
  }
  if (PyDict_CheckExact(o)) {
    HeldValue::Object obj;
    obj.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;  // json.dumps would turn it into text
      HeldValue::Member m;
      if (!text_to_held(key, m.first)) return false;
      if (!to_held(value, depth + 1, m.second)) return false;
      obj.push_back(std::move(m));
    }
    out = std::move(obj);
    return true;
  }
  return false;  // floats and everything else
}

// ---- Python straight to payloads ----
//
// For payloads given as a dict whose members are exactly some of the
// payload's fields, each a text, a truth value, an integer or None: their
// fields are read from the dict without a held value in between. Whatever
// this path declines (other member types, unknown members, anything not
// converted exactly) goes the held way, which decides alone; so each value
// read here is the one the held way would read.

bool direct_field(PyObject* v, std::string& out) { return PyUnicode_CheckExact(v) && text_to_held(v, out); }
bool direct_field(PyObject* v, bool& out) {
  if (v != Py_True && v != Py_False) return false;
  out = (v == Py_True);
  return true;
}
bool direct_unsigned(PyObject* v, std::uint64_t max, std::uint64_t& out) {
  if (!PyLong_CheckExact(v)) return false;
  unsigned long long u = PyLong_AsUnsignedLongLong(v);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (u > max) return false;
  out = u;
  return true;
}
bool direct_field(PyObject* v, std::uint64_t& out) {
  return direct_unsigned(v, std::numeric_limits<std::uint64_t>::max(), out);
}
template <class U>
  requires(std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint16_t>)
bool direct_field(PyObject* v, U& out) {
  std::uint64_t n = 0;
  if (!direct_unsigned(v, std::numeric_limits<U>::max(), n)) return false;
  out = static_cast<U>(n);
  return true;
}
bool direct_field(PyObject* v, std::int64_t& out) {
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow != 0) return false;
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = n;
  return true;
}
// Identifiers, ranges, maps, token counts and messages: the held way.
template <class T>
bool direct_field(PyObject*, T&) {
  return false;
}
template <class T>
bool direct_field(PyObject* v, std::optional<T>& out) {
  if (v == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!direct_field(v, value)) return false;
  out = std::move(value);
  return true;
}

// The payload's field names as interned Python texts, made once; null when
// they could not be made.
template <class P>
PyObject* const* field_keys() {
  static PyObject* const* keys = []() -> PyObject* const* {
    constexpr std::size_t n = std::size(P::kFields);
    auto* made = new PyObject*[n];
    for (std::size_t i = 0; i < n; ++i) {
      made[i] = PyUnicode_InternFromString(std::string(P::kFields[i].name).c_str());
      if (!made[i]) {
        PyErr_Clear();
        return nullptr;
      }
    }
    return made;
  }();
  return keys;
}

template <class P>
std::optional<events::EventKind> payload_direct(PyObject* data) {
  if (!PyDict_CheckExact(data)) return std::nullopt;
  PyObject* const* keys = field_keys<P>();
  if (!keys) return std::nullopt;
  constexpr std::size_t n = std::size(P::kFields);
  // Each member's value by field, borrowed: nothing below runs Python code,
  // so the dict stays as it is. Keys must be exact texts (comparing them
  // then runs no Python code either) naming a field.
  std::array<PyObject*, n> values{};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(data, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    std::size_t i = 0;
    while (i < n && key != keys[i]) ++i;  // most keys are the interned names themselves
    if (i == n) {
      i = 0;
      while (i < n && PyUnicode_Compare(key, keys[i]) != 0) ++i;
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      if (i == n) return std::nullopt;
    }
    values[i] = value;
  }
  P p{};
  bool ok = true;
  std::size_t i = 0;
  P::for_each_field(p, [&](const events::FieldDesc& f, auto& member) {
    PyObject* v = values[i++];
    if (!ok) return;
    if (!v) {
      ok = events::field_may_be_absent(f.type);
      return;
    }
    ok = direct_field(v, member);
  });
  if (!ok) return std::nullopt;
  return events::EventKind(std::move(p));
}

using DirectPayload = std::optional<events::EventKind> (*)(PyObject*);
constexpr DirectPayload kDirectPayloads[] = {
#define VELK_DIRECT_PAYLOAD_(Name, tag) &payload_direct<events::Name>,
    VELK_EVENT_KINDS(VELK_DIRECT_PAYLOAD_)
#undef VELK_DIRECT_PAYLOAD_
};

// ---- Held values and payload fields to Python ----

PyObject* text(std::string_view s) {
  // The text path writes other bytes as replacement characters; that form is
  // left to it.
  if (!core::is_valid_utf8(s)) return nullptr;
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

PyObject* held_to_python(const HeldValue& v) {
  const auto& var = v.variant();
  if (v.is_null()) Py_RETURN_NONE;
  if (const bool* b = std::get_if<bool>(&var)) return PyBool_FromLong(*b);
  if (const auto* u = std::get_if<std::uint64_t>(&var)) return PyLong_FromUnsignedLongLong(*u);
  if (const auto* i = std::get_if<std::int64_t>(&var)) return PyLong_FromLongLong(*i);
  if (const auto* s = std::get_if<std::string>(&var)) return text(*s);
  if (const auto* arr = v.as_array()) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(arr->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      PyObject* item = held_to_python((*arr)[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
  if (const auto* obj = v.as_object()) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [k, val] : *obj) {
      PyRef key = PyRef::steal(text(k));
      if (!key) return nullptr;
      PyRef item = PyRef::steal(held_to_python(val));
      if (!item) return nullptr;
      if (PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
    }
    return dict.release();
  }
  return nullptr;  // a floating-point number: Python's own reading of its text decides
}

PyObject* field(const std::string& v) { return text(v); }
PyObject* field(bool v) { return PyBool_FromLong(v); }
PyObject* field(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* field(std::uint32_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* field(std::uint16_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* field(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* field(const core::Uuid& v) { return text(v.to_string()); }
PyObject* field(const events::SeqRange& v) {
  PyRef a = PyRef::steal(PyLong_FromUnsignedLongLong(v.first));
  PyRef b = PyRef::steal(PyLong_FromUnsignedLongLong(v.second));
  if (!a || !b) return nullptr;
  PyObject* list = PyList_New(2);
  if (!list) return nullptr;
  PyList_SET_ITEM(list, 0, a.release());
  PyList_SET_ITEM(list, 1, b.release());
  return list;
}
PyObject* field(const events::StringMap& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, val] : v) {
    PyRef key = PyRef::steal(text(k));
    PyRef item = PyRef::steal(text(val));
    if (!key || !item) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) != 0) return nullptr;
  }
  return dict.release();
}
PyObject* field(const events::TokenUsage& v) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef in = PyRef::steal(PyLong_FromUnsignedLongLong(v.input_tokens));
  PyRef out = PyRef::steal(PyLong_FromUnsignedLongLong(v.output_tokens));
  if (!in || !out) return nullptr;
  if (PyDict_SetItemString(dict.get(), "input_tokens", in.get()) != 0) return nullptr;
  if (PyDict_SetItemString(dict.get(), "output_tokens", out.get()) != 0) return nullptr;
  return dict.release();
}
PyObject* field(const events::Message& v) {
  // A message has many shapes; its own writer and the reader's held values
  // give the document order that json.loads keeps.
  std::string json;
  core::json::JsonWriter w(json);
  v.serialize(w);
  core::json::JsonReader r(json);
  auto held = r.read_held();
  if (!held) return nullptr;
  return held_to_python(*held);
}
template <class T>
PyObject* field(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return field(*v);
}

}  // namespace

std::optional<events::EventKind> kind_from_python(PyObject* dict) {
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != 2) return std::nullopt;
  // The two members are found by walking the dict, not by looking keys up: a
  // lookup compares keys of equal hash, which runs a key's __eq__, and that
  // code could change the dict and free a value found before (the text path
  // compares no keys either). Keys must be exact texts, whose comparison
  // runs no Python code. The values are held all the same.
  PyRef type, data;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    if (PyUnicode_CompareWithASCIIString(key, "type") == 0) {
      type = PyRef::borrow(value);
    } else if (PyUnicode_CompareWithASCIIString(key, "data") == 0) {
      data = PyRef::borrow(value);
    }
  }
  if (!type || !data || !PyUnicode_CheckExact(type.get())) return std::nullopt;
  Py_ssize_t name_size = 0;
  const char* name = PyUnicode_AsUTF8AndSize(type.get(), &name_size);
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  auto index = events::kind_index_from_name(std::string_view(name, static_cast<std::size_t>(name_size)));
  if (!index) return std::nullopt;
  if (auto kind = kDirectPayloads[*index](data.get())) return kind;
  HeldValue held;
  if (!to_held(data.get(), 1, held)) return std::nullopt;
  auto kind = events::kind_from_held(*index, held);
  if (!kind) return std::nullopt;
  return std::move(*kind);
}

PyObject* kind_to_python(const events::EventKind& kind) {
  PyRef dict = PyRef::steal(PyDict_New());
  PyRef data = PyRef::steal(PyDict_New());
  PyRef name = PyRef::steal(text(kind.name()));
  if (!dict || !data || !name) {
    PyErr_Clear();
    return nullptr;
  }
  bool ok = true;
  kind.visit([&](const auto& payload) {
    using P = std::remove_cvref_t<decltype(payload)>;
    P::for_each_field(payload, [&](const events::FieldDesc& f, const auto& member) {
      if (!ok) return;
      PyRef value = PyRef::steal(field(member));
      if (!value) {
        ok = false;
        return;
      }
      PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(f.name.data(), static_cast<Py_ssize_t>(f.name.size())));
      if (!key || PyDict_SetItem(data.get(), key.get(), value.get()) != 0) ok = false;
    });
  });
  if (!ok || PyDict_SetItemString(dict.get(), "type", name.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "data", data.get()) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return dict.release();
}

}  // namespace velk::python
