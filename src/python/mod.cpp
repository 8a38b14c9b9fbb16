// Module initialisation of `_velk_core` and the `cli_main` function.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/cli.hpp"
#include "python/classes.hpp"
#include "python/pyutil.hpp"
#include "python/renderer.hpp"
#include "python/tool.hpp"

namespace velk::python {

bool add_tool_hooks(PyObject* module);

namespace {

constexpr const char* kModuleName = "_velk_core";
constexpr const char* kModuleDoc = "The native Python module. Importable as `import _velk_core`.";
constexpr const char* kSubInterpreterRefused =
    "_velk_core does not support sub-interpreters: it can be imported in the main interpreter only";
constexpr const char* kCliMainDoc =
    "cli_main(args)\n--\n\nRun the CLI from Python with explicit argv (e.g. `[\"velk\", \"init\"]`).";
constexpr const char* kCantExtractStr = "Can't extract `str` to `Vec`";

constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_interpreter_id{kNoInterpreter};
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, kModuleName, kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Converts the `args` argument of cli_main; nothing runs before it succeeded.
std::optional<std::vector<std::string>> convert_argv(PyObject* obj) {
  constexpr const char* name = "args";
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, kCantExtractStr);
    wrap_argument_error(name);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    argument_type_error(name, obj, "Sequence");
    return std::nullopt;
  }
  std::vector<std::string> out;
  Py_ssize_t len = PySequence_Size(obj);
  if (len < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(len));
  }
  PyObject* iter = PyObject_GetIter(obj);
  if (!iter) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  while (PyObject* item = PyIter_Next(iter)) {
    std::optional<std::string> text;
    if (PyUnicode_Check(item)) {
      text = str_to_utf8(item);
      if (!text) wrap_argument_error(name);
    } else {
      argument_type_error(name, item, "PyString");
    }
    Py_DECREF(item);
    if (!text) {
      Py_DECREF(iter);
      return std::nullopt;
    }
    out.push_back(std::move(*text));
  }
  Py_DECREF(iter);
  if (PyErr_Occurred()) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  return out;
}

PyObject* cli_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"cli_main()", {{"args"}}};
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto argv = convert_argv(bound[0]);
    if (!argv) return nullptr;
    // The command builds its own executor; the GIL stays released for all of it
    // so that Python tools run by the command can take it.
    note_engine_threads();
    int saved = gil_depth();
    gil_depth() = 0;
    PyThreadState* ts = PyEval_SaveThread();
    std::exception_ptr fault;
    try {
      cli::run_from_args(std::move(*argv));
    } catch (...) {
      fault = std::current_exception();
    }
    restore_thread(ts);
    gil_depth() = saved;
    apply_deferred_releases();
    if (fault) std::rethrow_exception(fault);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_cli_main_def = {"cli_main", as_cfunction(&cli_main), METH_FASTCALL | METH_KEYWORDS, kCliMainDoc};

// Sets `obj` as attribute `name` of the module and appends the name to __all__.
bool add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  PyObject* name_obj = PyUnicode_FromString(name);
  bool ok = name_obj && PyList_Append(all, name_obj) == 0 && PyObject_SetAttr(module, name_obj, obj) == 0;
  Py_XDECREF(name_obj);
  Py_DECREF(all);
  return ok;
}

// The end of a process whose engine started threads. Tasks a shut-down gave
// up on, and engine threads serving a daemon thread's call, may still run
// while the process exits: they use static objects of the engine (and of the
// libraries under it), so the process ends with the status given to exit()
// without running the destructors of static objects. C streams are flushed
// first; the interpreter has written its own files by then.
void end_without_static_destruction(int status, void*) {
  if (!engine_threads_noted()) return;
  std::fflush(nullptr);
  ::_exit(status);
}

// Runs at the end of the interpreter's shut-down (Py_AtExit), so that the
// handler above is the last one registered with the C library and the first
// to run at exit().
void at_interpreter_end() { ::on_exit(&end_without_static_destruction, nullptr); }

bool init_module(PyObject* module) {
  struct Entry {
    const char* name;
    PyTypeObject* (*get)();
  };
  static const Entry classes[] = {
      {"Event", &event_type},
      {"EventStore", &event_store_type},
      {"EventBus", &event_bus_type},
      {"Subscription", &subscription_type},
      {"ToolRegistry", &tool_registry_type},
      {"Runtime", &runtime_type},
      {"RunPipelineResult", &run_pipeline_result_type},
      {"StepResult", &step_result_type},
  };
  for (const Entry& e : classes) {
    PyTypeObject* type = e.get();
    if (!type) return false;
    if (!add_to_module(module, e.name, reinterpret_cast<PyObject*>(type))) return false;
  }
  PyObject* mod_name = PyUnicode_FromString(kModuleName);
  if (!mod_name) return false;
  PyObject* fn = PyCFunction_NewEx(&g_cli_main_def, nullptr, mod_name);
  Py_DECREF(mod_name);
  if (!fn) return false;
  bool ok = add_to_module(module, "cli_main", fn);
  Py_DECREF(fn);
  if (!ok || !add_tool_hooks(module)) return false;
  install_fork_counter();
  install_python_tool_loader();
  install_template_renderer();
  // With the interpreter's table of exit functions full, the handler is
  // registered now: static objects made later are then still destroyed.
  if (Py_AtExit(&at_interpreter_end) < 0) at_interpreter_end();
  return true;
}

PyObject* module_init() {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    // The main interpreter only: engine threads take the GIL through the
    // GIL-state calls, which know the main interpreter alone, so in a
    // sub-interpreter a Python tool call would wait for ever on a GIL its own
    // thread holds. A sub-interpreter is refused even when it imports first.
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return ensure_error();
    std::int64_t expected = kNoInterpreter;
    if (interp != PyInterpreterState_Main() ||
        (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id)) {
      PyErr_SetString(PyExc_ImportError, kSubInterpreterRefused);
      return nullptr;
    }
    if (g_module) {
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (!module) return ensure_error();
    if (!init_module(module)) {
      Py_DECREF(module);
      return ensure_error();
    }
    g_module = module;
    Py_INCREF(g_module);  // the process-wide cell keeps one reference
    return module;
  });
}

}  // namespace

std::nullptr_t raise_not_available(const char* full_name) {
  return raise(PyExc_RuntimeError, fmt::format("{} is not available yet in this build", full_name));
}

}  // namespace velk::python

PyMODINIT_FUNC PyInit__velk_core(void) { return velk::python::module_init(); }
