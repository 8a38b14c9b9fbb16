// The Runtime class and the run result classes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "approval/service.hpp"
#include "approval/terminal.hpp"
#include "config/workspace.hpp"
#include "core/read_error.hpp"
#include "core/utf8.hpp"
#include "handlers/run_pipeline.hpp"
#include "python/bus.hpp"
#include "python/classes.hpp"
#include "python/store.hpp"
#include "runtime/mod.hpp"

namespace velk::python {

namespace {

using PK = ParamKind;

// Five minutes. Handed to replay_pending_approvals as its age limit when for_project starts the
// terminal channel; approval mode "none" never uses it.
constexpr std::chrono::seconds kReplayMaxAge{300};

// State behind a Python Runtime object: the engine runtime and the handles of the approval
// channels started for it. With approval mode "none" the handle list stays empty, and the
// destructor then has nothing to stop.
struct RuntimePayload {
  runtime::RuntimePtr rt;
  std::vector<approval::ApprovalChannelHandle> approval_handles;

  RuntimePayload(runtime::RuntimePtr r, std::vector<approval::ApprovalChannelHandle> h)
      : rt(std::move(r)), approval_handles(std::move(h)) {}
  // Has to be spelled out, because the destructor declared below suppresses the implicit move
  // constructor. Moving also empties the source's vector, so destroying the moved-from temporary
  // in for_project stops no task; only the object that ends up with the handles does that.
  RuntimePayload(RuntimePayload&&) = default;
  // The channels' tasks are told to stop and left to end by themselves.
  ~RuntimePayload() {
    for (auto& handle : approval_handles) {
      for (auto& task : handle.tasks) {
        task.request_stop();
        task.detach();
      }
    }
  }
};
using RunPipelineResultPayload = handlers::RunPipelineResult;
using StepResultPayload = handlers::StepResult;

constexpr const char* kRuntimeDoc = "Python wrapper over the engine `Runtime`.";
constexpr const char* kRunPipelineResultDoc = "Python-visible result of a full pipeline run.";
constexpr const char* kStepResultDoc = "Python-visible result of a single pipeline step.";

PyTypeObject* g_runtime_type = nullptr;
PyTypeObject* g_run_result_type = nullptr;
PyTypeObject* g_step_result_type = nullptr;

// Output array for bind_fast in the methods that take no parameters. It has one element because
// C++ has no zero-length arrays, and no method here reads it back, which is why they can all share
// it.
PyObject* g_no_args[1];

// The repr strings built with this show lower-case true and false, not Python's True and False.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Runs in a fixed order: bind the arguments, look for project.yml, load the workspace, get the
// bridge runtime, check the approval mode, build, then start the approval channel. The order
// decides which error a caller sees: with both a missing project.yml and an unknown approval mode,
// the missing file is reported. A Python object exists only once every step has succeeded.
PyObject* runtime_for_project(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.for_project()", {{"path"}, {"approval", false}}};
    PyObject* bound[2];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto path = arg_str(bound[0], "path");
    if (!path) return nullptr;
    std::string approval_mode = "terminal";
    // A null entry means that the argument was left out, and the default "terminal" then stays in
    // place.
    if (bound[1]) {
      auto a = arg_str(bound[1], "approval");
      if (!a) return nullptr;
      approval_mode = std::move(*a);
    }
    std::filesystem::path root(*path);
    // The overload taking an error code does not throw for a file system error but returns false.
    // A project.yml that cannot be examined, for instance for lack of search permission on the
    // directory, is therefore reported as not found too.
    std::error_code ec;
    if (!std::filesystem::exists(root / "project.yml", ec)) {
      return raise(PyExc_RuntimeError,
                   fmt::format("no project.yml found in {}. Run `velk init` first.", core::to_utf8_lossy(*path)));
    }
    auto workspace = config::Workspace::load(root);
    if (!workspace) {
      return raise(PyExc_RuntimeError, fmt::format("failed to load project: {}", workspace.error().message()));
    }
    if (!bridge_runtime()) return raise_panic("failed to create the async runtime for the Python bridge");
    runtime::RuntimeBuilder builder(std::move(*workspace), root);
    if (approval_mode == "terminal") {
      // Only the channel's name is given to the builder. The channel itself is started after
      // build(), since it needs the bus of the finished runtime.
      builder.approval_channel(std::string(approval::kTerminalChannelName));
    } else if (approval_mode != "none") {
      // Reached for any text other than the two exact, case-sensitive modes, so "Terminal" or an
      // empty string ends up here. Mode "none" passes both tests and leaves the builder without an
      // approval channel.
      return raise(PyExc_ValueError,
                   fmt::format("unknown approval handler {} \xE2\x80\x94 expected \"terminal\" or \"none\"",
                               core::debug_quoted(approval_mode)));
    }
    auto rt = builder.build();
    if (!rt) return raise(PyExc_RuntimeError, fmt::format("failed to build runtime: {}", rt.error()));
    std::vector<approval::ApprovalChannelHandle> handles;
    // Must follow build(), which supplies the bus that the channel listens on. If the start fails,
    // the function returns with the error and the runtime just built is dropped with its local
    // handle.
    if (approval_mode == "terminal") {
      approval::TerminalApprovalChannel channel;
      auto handle = channel.start((*rt)->bus);
      if (!handle) {
        return raise(PyExc_RuntimeError, fmt::format("failed to start terminal approval channel: {}", handle.error()));
      }
      // The handle is stored so that the payload's destructor can stop the tasks later. The replay
      // comes after the start, when the channel is already attached to the bus; its result is
      // discarded, so its outcome does not decide whether the Runtime is created.
      handles.push_back(std::move(*handle));
      (void)approval::replay_pending_approvals((*rt)->bus, kReplayMaxAge);
    }
    // The method is registered with METH_CLASS, so Python passes the class it was called on as the
    // first argument, and the instance is made from that class.
    return make_instance(reinterpret_cast<PyTypeObject*>(cls), RuntimePayload(std::move(*rt), std::move(handles)));
  });
}

// Runs `body` on the payload under a shared borrow.
template <class F>
PyObject* with_runtime(PyObject* self, F&& body) {
  // The type check must come first, because the later steps treat `self` as an
  // Instance<RuntimePayload>. The borrow is a local of this function and so lasts until `body` has
  // returned; for run_pipeline that means the whole run. Whatever `body` returns goes back to
  // Python as it is, null included, so a body that returns null must have set an error.
  if (!check_self(self, runtime_type(), "Runtime")) return nullptr;
  if (!check_made_here<RuntimePayload>(self, "Runtime")) return nullptr;
  Borrow b = borrow_instance<RuntimePayload>(self, Borrow::Shared);
  if (!b.ok()) return nullptr;
  return body(as_instance<RuntimePayload>(self)->value());
}

// Gives an empty map both when the argument was left out (null) and when it is None. nullopt is
// kept for failure, with the error already set, so callers must not read it as "no inputs".
std::optional<std::map<std::string, std::string>> convert_inputs(PyObject* obj) {
  std::map<std::string, std::string> out;
  if (!obj || obj == Py_None) return out;
  if (!PyDict_Check(obj)) {
    argument_type_error("inputs", obj, "PyDict");
    return std::nullopt;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // PyDict_Next hands out borrowed references. Both are turned into C++ strings within the same
  // pass, so no Python pointer is kept after the loop. A key or value that fails to convert is
  // reported under the argument name "inputs", and the entries gathered so far are dropped.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    auto k = arg_str(key, "inputs");
    if (!k) return std::nullopt;
    auto v = arg_str(value, "inputs");
    if (!v) return std::nullopt;
    // Should two distinct dict keys convert to the same text, the one later in dict order wins.
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

PyObject* runtime_run_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.run_pipeline()", {{"name"}, {"inputs", false}}};
    PyObject* bound[2];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    return with_runtime(self, [&](RuntimePayload& p) -> PyObject* {
      auto name = arg_str(bound[0], "name");
      if (!name) return nullptr;
      auto inputs = convert_inputs(bound[1]);
      if (!inputs) return nullptr;
      // The arguments have all become C++ values by this point, while the GIL is still held. The
      // call below runs without it, so its lambda may use only the request, the runtime handle and
      // the stop token, and no Python object.
      auto request = handlers::RunPipelineRequest::create(std::move(*name), std::move(*inputs));
      // The lambda works through this local copy of the handle and so does not reach into the
      // Python object's payload during the run.
      runtime::RuntimePtr rt = p.rt;
      // Ctrl-C stops the run cleanly (recorded as failed with "interrupted")
      // and then raises KeyboardInterrupt here.
      auto result = run_interruptible_without_gil(
          [&](std::stop_token stop) { return handlers::run_pipeline(*rt, std::move(request), stop); });
      // There are two layers of failure. An empty outer value means that a Python error, such as
      // KeyboardInterrupt, is already set and must be passed on untouched. An error in the inner
      // value comes from the pipeline and is turned into a RuntimeError here. A result whose
      // `success` is false is neither: it is returned as a normal object, and the Python caller
      // has to look at it.
      if (!result) return nullptr;
      if (!*result) return raise(PyExc_RuntimeError, fmt::format("pipeline run failed: {}", result->error()));
      return make_instance(run_pipeline_result_type(), std::move(**result));
    });
  });
}

PyObject* runtime_bus(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.bus()", {}};
    if (!bind_fast(desc, args, nargs, kwnames, g_no_args)) return nullptr;
    // This is the runtime's own bus, the same one for_project starts the terminal approval channel
    // on.
    return with_runtime(self, [&](RuntimePayload& p) { return wrap_bus(p.rt->bus); });
  });
}

PyObject* runtime_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.store()", {}};
    if (!bind_fast(desc, args, nargs, kwnames, g_no_args)) return nullptr;
    return with_runtime(self, [&](RuntimePayload& p) { return wrap_store(p.rt->store); });
  });
}

PyObject* runtime_project_root(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.project_root()", {}};
    if (!bind_fast(desc, args, nargs, kwnames, g_no_args)) return nullptr;
    return with_runtime(self, [&](RuntimePayload& p) {
      // File system paths may hold bytes that are not valid UTF-8, while new_str needs text, hence
      // the conversion. For such a path the returned string is not an exact copy of the root.
      return new_str(core::to_utf8_lossy(p.rt->project_root_text()));
    });
  });
}

// Copies the names and sorts them, so the order seen from Python does not depend on how the
// workspace stores its pipelines. The comparison is by bytes, not by language rules: "Zeta" comes
// before "alpha".
std::vector<std::string> pipeline_names(const RuntimePayload& p) {
  std::vector<std::string> names;
  for (const auto& [name, pipeline] : p.rt->workspace->pipelines) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

PyObject* runtime_pipelines(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"Runtime.pipelines()", {}};
    if (!bind_fast(desc, args, nargs, kwnames, g_no_args)) return nullptr;
    return with_runtime(self, [&](RuntimePayload& p) -> PyObject* {
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      // The vector is a temporary, which the range-for keeps alive until the loop ends.
      // PyList_Append takes a reference of its own, so `s` can drop its one at the end of each
      // pass; on failure the partly filled list is freed by its PyRef.
      for (const auto& name : pipeline_names(p)) {
        PyRef s = PyRef::steal(new_str(name));
        if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
      }
      return list.release();
    });
  });
}

PyObject* runtime_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return with_runtime(self, [&](RuntimePayload& p) {
      // Goes through the same checks and borrow as the other methods, so repr() raises the same
      // errors they do when one of these fails.
      return new_str(fmt::format("Runtime(project_root={}, pipelines={})",
                                 core::debug_quoted(core::to_utf8_lossy(p.rt->project_root_text())),
                                 p.rt->workspace->pipelines.size()));
    });
  });
}

// ---- run results ----

template <class T, class F>
PyObject* read_value(PyObject* self, PyTypeObject* type, const char* cls, F&& read) {
  // Common path for reading the two result classes: type check, shared borrow, then `read` on the
  // payload, all inside one guarded scope. Unlike with_runtime it makes no check_made_here call,
  // in line with these types using dealloc_instance where Runtime uses dealloc_process_bound.
  // `read` must build a new Python object, as the borrow ends when it returns.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_self(self, type, cls)) return nullptr;
    Borrow b = borrow_instance<T>(self, Borrow::Shared);
    if (!b.ok()) return nullptr;
    return read(as_instance<T>(self)->value());
  });
}

template <class F>
PyObject* read_run(PyObject* self, F&& read) {
  return read_value<RunPipelineResultPayload>(self, run_pipeline_result_type(), "RunPipelineResult",
                                              std::forward<F>(read));
}
template <class F>
PyObject* read_step(PyObject* self, F&& read) {
  return read_value<StepResultPayload>(self, step_result_type(), "StepResult", std::forward<F>(read));
}

PyObject* new_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }

PyObject* run_pipeline_name(PyObject* self, void*) {
  return read_run(self, [](const RunPipelineResultPayload& r) { return new_str(r.pipeline_name); });
}
PyObject* run_success(PyObject* self, void*) {
  return read_run(self, [](const RunPipelineResultPayload& r) { return new_bool(r.success); });
}
PyObject* run_final_output(PyObject* self, void*) {
  return read_run(self, [](const RunPipelineResultPayload& r) -> PyObject* {
    // None stands for a run without a final output. An output that is present but empty comes back
    // as an empty string, so callers can tell the two apart.
    if (!r.final_output) Py_RETURN_NONE;
    return new_str(*r.final_output);
  });
}

// Copies the step into a new instance, which therefore stays valid after the run result is gone.
// It also means that asking twice for the same step gives two separate objects, so compare their
// fields and not their identity.
PyObject* new_step(const handlers::StepResult& s) {
  PyObject* obj = make_instance(step_result_type(), s);
  // Returning null to Python without an error set would itself be an error, so one is raised here
  // if make_instance left none.
  if (!obj && !PyErr_Occurred()) raise_panic("failed to allocate StepResult");
  return obj;
}

PyObject* run_step_results(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"RunPipelineResult.step_results()", {}};
  // read_run opens its guarded scope only further down, so the binding gets one of its own, with
  // false as the value for failure.
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, g_no_args); })) return nullptr;
  return read_run(self, [](const RunPipelineResultPayload& r) -> PyObject* {
    // Takes a copy of the map, so the loop that creates Python objects walks a local and not the
    // payload. Python dicts keep insertion order, so the result follows the map's own iteration
    // order.
    auto steps = r.step_results;
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return raise_panic("failed to allocate a dict");
    for (const auto& [id, step] : steps) {
      PyRef key = PyRef::steal(new_str(id));
      PyRef value = PyRef::steal(new_step(step));
      // Both objects are made before either is tested; the PyRefs release whichever one succeeded.
      // The dict takes its own references, so theirs are dropped on each pass as well.
      if (!key || !value) return nullptr;
      if (PyDict_SetItem(d.get(), key.get(), value.get()) < 0) return raise_panic("Failed to set_item on dict");
    }
    return d.release();
  });
}

PyObject* run_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"RunPipelineResult.step()", {{"step_id"}}};
  PyObject* bound[1];
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, bound); })) return nullptr;
  return read_run(self, [&](const RunPipelineResultPayload& r) -> PyObject* {
    auto id = arg_str(bound[0], "step_id");
    if (!id) return nullptr;
    auto it = r.step_results.find(*id);
    // An unknown id gives None and not a KeyError, so callers must test the result before using
    // it. The lookup is by exact text.
    if (it == r.step_results.end()) Py_RETURN_NONE;
    return new_step(it->second);
  });
}

PyObject* run_repr(PyObject* self) {
  return read_run(self, [](const RunPipelineResultPayload& r) {
    return new_str(fmt::format("RunPipelineResult(pipeline={}, success={}, steps={})",
                               core::debug_quoted(r.pipeline_name), bool_text(r.success), r.step_results.size()));
  });
}

PyObject* step_id(PyObject* self, void*) {
  return read_step(self, [](const StepResultPayload& s) { return new_str(s.step_id); });
}
PyObject* step_agent_name(PyObject* self, void*) {
  return read_step(self, [](const StepResultPayload& s) { return new_str(s.agent_name); });
}
PyObject* step_output(PyObject* self, void*) {
  return read_step(self, [](const StepResultPayload& s) { return new_str(s.output); });
}
PyObject* step_iterations(PyObject* self, void*) {
  return read_step(self, [](const StepResultPayload& s) { return new_u64(s.iterations); });
}
PyObject* step_success(PyObject* self, void*) {
  return read_step(self, [](const StepResultPayload& s) { return new_bool(s.success); });
}
PyObject* step_repr(PyObject* self) {
  return read_step(self, [](const StepResultPayload& s) {
    return new_str(fmt::format("StepResult(step_id={}, success={}, iterations={})", core::debug_quoted(s.step_id),
                               bool_text(s.success), s.iterations));
  });
}

// The null setters make these attributes read-only: assigning to one from Python raises
// AttributeError. The all-null entry marks the end of the table and must stay last.
PyGetSetDef g_run_getset[] = {
    {"pipeline_name", run_pipeline_name, nullptr, nullptr, nullptr},
    {"success", run_success, nullptr, nullptr, nullptr},
    {"final_output", run_final_output, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the docstrings, the part before "--" and the blank line is the signature. CPython splits it
// off into __text_signature__ and shows only the rest as __doc__, so the exact form matters when a
// parameter changes.
PyMethodDef g_run_methods[] = {
    {"step_results", as_cfunction(&run_step_results), METH_FASTCALL | METH_KEYWORDS,
     "step_results($self)\n--\n\nOrdered mapping of `step_id \xE2\x86\x92 StepResult`."},
    {"step", as_cfunction(&run_step), METH_FASTCALL | METH_KEYWORDS,
     "step($self, step_id)\n--\n\nLookup a single step result by id."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_step_getset[] = {
    {"step_id", step_id, nullptr, nullptr, nullptr},
    {"agent_name", step_agent_name, nullptr, nullptr, nullptr},
    {"output", step_output, nullptr, nullptr, nullptr},
    {"iterations", step_iterations, nullptr, nullptr, nullptr},
    {"success", step_success, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type keeps pointing into this table, so it needs static storage, unlike the slot arrays
// built inside the type functions. The signatures written in the docstrings are separate from the
// FunctionDesc in each function, which does the actual binding; a change of parameter or default
// has to be made in both.
PyMethodDef g_runtime_methods[] = {
    {"for_project", as_cfunction(&runtime_for_project), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "for_project($cls, path, approval=\"terminal\")\n--\n\n"
     "Load a project from disk and build a [`Runtime`] for it.\n\nArgs:\n    path: Project root containing "
     "``project.yml``.\n    approval: One of ``\"terminal\"`` (default) or ``\"none\"``.\n        Matches the "
     "behaviour of ``velk run`` / ``velk serve``:\n        with ``\"terminal\"``, any tool call requiring human\n"
     "        approval prompts on stdin and fail-closes on EOF; with\n        ``\"none\"``, such tool calls resolve "
     "to\n        ``[requires approval but no approval handler configured]``.\n        A pluggable Python callback "
     "handler is a follow-up."},
    {"run_pipeline", as_cfunction(&runtime_run_pipeline), METH_FASTCALL | METH_KEYWORDS,
     "run_pipeline($self, name, inputs=None)\n--\n\n"
     "Execute a pipeline by name. Blocks the calling thread until the\npipeline completes.\n\nArgs:\n    name: "
     "Pipeline name as declared in ``pipelines/<name>.yml``.\n    inputs: Mapping of input name to string value. "
     "Defaults to\n        an empty dict."},
    {"bus", as_cfunction(&runtime_bus), METH_FASTCALL | METH_KEYWORDS,
     "bus($self)\n--\n\n"
     "Return a Python ``EventBus`` wrapping the same ``Arc`` the\nruntime publishes into. Subscribing via the "
     "returned bus sees the\nsame events the handler emits."},
    {"store", as_cfunction(&runtime_store), METH_FASTCALL | METH_KEYWORDS,
     "store($self)\n--\n\n"
     "Return a Python ``EventStore`` wrapping the same ``Arc`` the\nruntime uses. Reading through it goes straight "
     "to the same SQLite\nfile the pipeline writes to."},
    {"project_root", as_cfunction(&runtime_project_root), METH_FASTCALL | METH_KEYWORDS,
     "project_root($self)\n--\n\nAbsolute path of the project root."},
    {"pipelines", as_cfunction(&runtime_pipelines), METH_FASTCALL | METH_KEYWORDS,
     "pipelines($self)\n--\n\nNames of pipelines declared in the loaded workspace."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python code cannot call the type to get an instance, as its constructor slot is
// no_constructor_new; for_project is the way in. The dealloc slot must name the same payload type
// as the instance size below, since it destroys what make_instance stored.
PyTypeObject* runtime_type() {
  return type_once(g_runtime_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kRuntimeDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_process_bound<RuntimePayload>)},
        {Py_tp_methods, g_runtime_methods},
        {Py_tp_repr, reinterpret_cast<void*>(&runtime_repr)},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.Runtime", sizeof(Instance<RuntimePayload>), slots);
  });
}

// Instances come from run_pipeline, which moves the engine's result into them. The same getter
// serves module set-up, instance creation and the type check in read_run, so all three refer to
// one type object.
PyTypeObject* run_pipeline_result_type() {
  return type_once(g_run_result_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kRunPipelineResultDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<RunPipelineResultPayload>)},
        {Py_tp_getset, g_run_getset},
        {Py_tp_methods, g_run_methods},
        {Py_tp_repr, reinterpret_cast<void*>(&run_repr)},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.RunPipelineResult", sizeof(Instance<RunPipelineResultPayload>), slots);
  });
}

// Instances are made by new_step, for both step() and step_results(). There is no methods slot,
// since the class offers only attributes and a repr.
PyTypeObject* step_result_type() {
  return type_once(g_step_result_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kStepResultDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<StepResultPayload>)},
        {Py_tp_getset, g_step_getset},
        {Py_tp_repr, reinterpret_cast<void*>(&step_repr)},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.StepResult", sizeof(Instance<StepResultPayload>), slots);
  });
}

}  // namespace velk::python
