// Private module functions that reach the engine-side Python tool code from
// Python, so that loading and engine-thread calls can be tested without a
// project runtime. Not part of __all__.
#include <fmt/format.h>

#include <thread>

#include "python/classes.hpp"
#include "python/tool.hpp"

namespace velk::python {

namespace {

// Returns a new reference, with None for an unset value, so that a missing text stays distinct
// from an empty one.
PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return new_str(*s);
}

// _load_python_tools(root) -> (list of tool dicts, list of (path, message))
PyObject* load_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"_load_python_tools()", {{"root"}}};
    PyObject* bound[1];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto root = arg_str(bound[0], "root");
    if (!root) return nullptr;
    // A file that fails to load becomes an entry in load.failures, not an exception, so the tools
    // of the other files are still returned.
    PythonToolLoad load = load_python_tools(*root);
    PyRef tools = PyRef::steal(PyList_New(0));
    PyRef failures = PyRef::steal(PyList_New(0));
    if (!tools || !failures) return nullptr;
    for (const auto& t : load.tools) {
      PyRef params = PyRef::steal(json_to_py_dict(t.parameters));
      if (!params) return nullptr;
      // Keeps three states: None when the tool file set no approval flag, else True or False.
      PyObject* approval = t.requires_approval ? PyBool_FromLong(*t.requires_approval) : Py_NewRef(Py_None);
      // "N" hands over the new references, approval included, while "O" adds one of its own, so
      // params stays owned by its PyRef. An early return placed between creating approval and this
      // call would leak it.
      PyRef d = PyRef::steal(Py_BuildValue("{s:N,s:N,s:O,s:N,s:O,s:O,s:N,s:N}", "name", new_str(t.name),
                                           "description", new_str(t.description), "parameters", params.get(),
                                           "intention", opt_str(t.intention), "callable", t.callable.get(),
                                           "is_async", t.is_async ? Py_True : Py_False, "requires_approval",
                                           approval, "source_file", new_str(t.source_file.string())));
      if (!d || PyList_Append(tools.get(), d.get()) < 0) return nullptr;
    }
    for (const auto& f : load.failures) {
      PyRef pair = PyRef::steal(Py_BuildValue("(NN)", new_str(f.path.string()), new_str(f.message)));
      if (!pair || PyList_Append(failures.get(), pair.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, tools.get(), failures.get());
  });
}

// _call_python_tool(name, callable, is_async, arguments_json) -> (ok, text):
// runs the engine's call on a thread of its own while this one waits without
// the GIL.
PyObject* call_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"_call_python_tool()", {{"name"}, {"callable"}, {"is_async"}, {"arguments_json"}}};
    PyObject* bound[4];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto name = arg_str(bound[0], "name");
    if (!name) return nullptr;
    bool is_async = PyObject_IsTrue(bound[2]) == 1;
    auto text = arg_str(bound[3], "arguments_json");
    if (!text) return nullptr;
    std::string error;
    // Malformed JSON raises ValueError here, before a thread starts. Valid JSON that is not an
    // object, such as [1], passes, and comes back as (False, text) with an "arg conversion"
    // message.
    auto parsed = parse_json_text(*text, &error);
    if (!parsed) return raise(PyExc_ValueError, error);
    // This reference keeps the callable alive while the GIL is released.
    SharedPyObject callable = bound[1] == Py_None ? nullptr : share_object(bound[1]);
    PythonCallResult result;
    // call_python_tool takes the GIL on the worker, so joining while holding it would deadlock.
    // The join also makes the by-reference captures and the later read of result sound. As the new
    // thread runs no event loop, run_coroutine takes its asyncio.run path.
    auto done = block_on_without_gil([&] {
      std::thread worker([&] {
        if (!callable) {
          result = {false, fmt::format(fmt::runtime(kErrNotRegistered), *name)};
          return;
        }
        result = call_python_tool(*name, callable.get(), is_async, *parsed);
      });
      worker.join();
      return true;
    });
    if (!done) return nullptr;
    // An exception raised by the tool is reported as False with its text, not raised again.
    return Py_BuildValue("(ON)", result.success ? Py_True : Py_False, new_str(result.text));
  });
}

// Needs static storage, since the function objects made from it keep pointers to its entries.
PyMethodDef g_hooks[] = {
    {"_load_python_tools", as_cfunction(&load_hook), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_call_python_tool", as_cfunction(&call_hook), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_tool_hooks(PyObject* module) { return PyModule_AddFunctions(module, g_hooks) == 0; }

}  // namespace velk::python
