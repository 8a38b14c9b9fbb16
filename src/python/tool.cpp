// The ToolRegistry class.
#include "python/classes.hpp"

namespace velk::python {

namespace {

using PK = ParamKind;

struct ToolRegistryPayload {};

constexpr const char* kToolRegistryDoc =
    "ToolRegistry()\n--\n\n"
    "Registry of Python tools. Bridges `@tool`-decorated Python functions\n"
    "to [`ToolDefinition`] for LLM providers and handles invocation.\n\n"
    "Usage from Python:\n"
    "```python\n"
    "from _velk_core import ToolRegistry\n\n"
    "registry = ToolRegistry()\n\n"
    "@registry.tool\n"
    "def search(query: str) -> str:\n"
    "    \"\"\"Search the web for information.\"\"\"\n"
    "    return requests.get(f\"https://example.com/search?q={query}\").text\n\n"
    "@registry.tool(intention=\"web_search\")\n"
    "async def deep_search(query: str, max_results: int = 10) -> str:\n"
    "    \"\"\"Deep search with pagination.\"\"\"\n"
    "    ...\n"
    "```";

VELK_PY_NOT_AVAILABLE(registry_register, "ToolRegistry.register()", {"name"}, {"description"}, {"parameters"},
                      {"callable"}, {"intention", false})
VELK_PY_NOT_AVAILABLE(registry_tool, "ToolRegistry.tool()", {"func", false, PK::PositionalOnly},
                      {"description", false, PK::KeywordOnly}, {"name", false, PK::KeywordOnly},
                      {"intention", false, PK::KeywordOnly})
VELK_PY_NOT_AVAILABLE(registry_definitions, "ToolRegistry.definitions()")
VELK_PY_NOT_AVAILABLE(registry_to_intention, "ToolRegistry.to_intention()", {"name"}, {"arguments_json"})
VELK_PY_NOT_AVAILABLE(registry_names, "ToolRegistry.names()")
VELK_PY_NOT_AVAILABLE(registry_get, "ToolRegistry.get()", {"name"})
VELK_PY_NOT_AVAILABLE(registry_call, "ToolRegistry.call()", {"name"}, {"arguments_json"})

PyMethodDef g_methods[] = {
    {"register", as_cfunction(&registry_register), METH_FASTCALL | METH_KEYWORDS,
     "register($self, name, description, parameters, callable, intention=None)\n--\n\n"
     "Register a Python callable as a tool with explicit metadata.\n\nArgs:\n    name: Tool name (what the LLM will "
     "call).\n    description: Human-readable description for the LLM.\n    parameters: JSON Schema dict for "
     "function parameters.\n    callable: The Python function to invoke.\n    intention: Optional REZU intention "
     "tag for contract mapping."},
    {"tool", as_cfunction(&registry_tool), METH_FASTCALL | METH_KEYWORDS,
     "tool($self, func=None, /, *, description=None, name=None, intention=None)\n--\n\n"
     "Decorator to register a Python function as a tool.\n\nSupports two forms:\n"
     "- `@registry.tool` — infers name, description, and parameters from the function.\n"
     "- `@registry.tool(description=\"...\", intention=\"...\")` — decorator factory with overrides."},
    {"definitions", as_cfunction(&registry_definitions), METH_FASTCALL | METH_KEYWORDS,
     "definitions($self)\n--\n\n"
     "Get all tool definitions as a list of dicts for the LLM API.\n\nEach dict has `name`, `description`, and "
     "`parameters` keys."},
    {"to_intention", as_cfunction(&registry_to_intention), METH_FASTCALL | METH_KEYWORDS,
     "to_intention($self, name, arguments_json)\n--\n\n"
     "Map a tool call to an REZU Intention JSON string.\n\nBuilt-in tools (execute_shell_command, web_search, "
     "etc.) map to their\ncorresponding Intention variants. Custom tools map to `CallCustomTool`.\n\nReturns the "
     "Intention serialized as JSON."},
    {"names", as_cfunction(&registry_names), METH_FASTCALL | METH_KEYWORDS,
     "names($self)\n--\n\nList all registered tool names."},
    {"get", as_cfunction(&registry_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, name)\n--\n\nGet a single tool definition by name, or None."},
    {"call", as_cfunction(&registry_call), METH_FASTCALL | METH_KEYWORDS, "call($self, name, arguments_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"ToolRegistry.__new__()", {}};
    PyObject* bound[1];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    return make_instance(type, ToolRegistryPayload{});
  });
}

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* tool_registry_type() {
  return type_once(g_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kToolRegistryDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&registry_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ToolRegistryPayload>)},
        {Py_tp_methods, g_methods},
        {0, nullptr},
    };
    return make_heap_type("_velk_core.ToolRegistry", sizeof(Instance<ToolRegistryPayload>), slots);
  });
}

}  // namespace velk::python
