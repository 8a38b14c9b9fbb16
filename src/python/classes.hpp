// Type objects of the module's classes and the conversions between them.
// Each getter makes its type object on first need (once per process) and
// returns a borrowed pointer, or null with the interpreter error set.
#pragma once

#include "python/pyutil.hpp"

namespace velk::python {

PyTypeObject* event_type();
PyTypeObject* event_store_type();
PyTypeObject* event_bus_type();
PyTypeObject* subscription_type();
PyTypeObject* tool_registry_type();
PyTypeObject* runtime_type();
PyTypeObject* run_pipeline_result_type();
PyTypeObject* step_result_type();

// Casts a fast-call method for a PyMethodDef entry.
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Makes a type object once and keeps it for the life of the process.
template <class Make>
PyTypeObject* type_once(PyTypeObject*& cell, Make make) {
  if (!cell) cell = make();
  return cell;
}

// RuntimeError saying that a method is not part of this build yet.
std::nullptr_t raise_not_available(const char* full_name);

// Defines a fast-call method `fn` that binds its arguments like the finished
// method will and then raises the not-available RuntimeError.
#define VELK_PY_NOT_AVAILABLE(fn, full_name, ...)                                                   \
  PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {             \
    return ::velk::python::guarded<PyObject*>(nullptr, [&]() -> PyObject* {                         \
      static const ::velk::python::FunctionDesc desc{full_name, {__VA_ARGS__}};                     \
      PyObject* bound[8];                                                                            \
      if (!::velk::python::bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;             \
      return ::velk::python::raise_not_available(full_name);                                         \
    });                                                                                              \
  }

}  // namespace velk::python
