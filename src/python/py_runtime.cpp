// The Runtime class and the run result classes.
#include "python/classes.hpp"

namespace velk::python {

namespace {

using PK = ParamKind;

struct RuntimePayload {};
struct RunPipelineResultPayload {};
struct StepResultPayload {};

constexpr const char* kRuntimeDoc = "Python wrapper over the engine `Runtime`.";
constexpr const char* kRunPipelineResultDoc = "Python-visible result of a full pipeline run.";
constexpr const char* kStepResultDoc = "Python-visible result of a single pipeline step.";

VELK_PY_NOT_AVAILABLE(runtime_for_project, "Runtime.for_project()", {"path"}, {"approval", false})
VELK_PY_NOT_AVAILABLE(runtime_run_pipeline, "Runtime.run_pipeline()", {"name"}, {"inputs", false})
VELK_PY_NOT_AVAILABLE(runtime_bus, "Runtime.bus()")
VELK_PY_NOT_AVAILABLE(runtime_store, "Runtime.store()")
VELK_PY_NOT_AVAILABLE(runtime_project_root, "Runtime.project_root()")
VELK_PY_NOT_AVAILABLE(runtime_pipelines, "Runtime.pipelines()")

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

PyTypeObject* g_runtime_type = nullptr;
PyTypeObject* g_run_result_type = nullptr;
PyTypeObject* g_step_result_type = nullptr;

}  // namespace

PyTypeObject* runtime_type() {
  return type_once(g_runtime_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kRuntimeDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<RuntimePayload>)},
        {Py_tp_methods, g_runtime_methods},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.Runtime", sizeof(Instance<RuntimePayload>), slots);
  });
}

PyTypeObject* run_pipeline_result_type() {
  return type_once(g_run_result_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kRunPipelineResultDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<RunPipelineResultPayload>)},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.RunPipelineResult", sizeof(Instance<RunPipelineResultPayload>), slots);
  });
}

PyTypeObject* step_result_type() {
  return type_once(g_step_result_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kStepResultDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<StepResultPayload>)},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.StepResult", sizeof(Instance<StepResultPayload>), slots);
  });
}

}  // namespace velk::python
