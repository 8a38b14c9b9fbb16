// The ToolRegistry class and its decorator.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/read_error.hpp"
#include "python/classes.hpp"
#include "python/tool.hpp"
#include "rezu/intention.hpp"

namespace velk::python {

namespace {

using PK = ParamKind;

// One registered tool.
struct PyToolEntry {
  // Repeats the entry's key in the map. Both registration paths build key and field from the same
  // text, so code that renames a tool must change the two together.
  std::string name;
  std::string description;
  // Held as parsed JSON and not as the caller's Python dict, so changing that dict after
  // registration has no effect on the tool.
  nlohmann::json parameters;
  // Stored as given, with no check against kTags. A tag not listed there is accepted at
  // registration and makes registry_to_intention treat the tool as a custom one.
  std::optional<std::string> intention;
  // A counted reference: the registry keeps the function alive until the entry is replaced or the
  // map is destroyed.
  PyRef callable;
  // Decided once at registration and passed to the call procedure on each call; it is not worked
  // out again.
  bool is_async = false;
};

using ToolMap = std::unordered_map<std::string, PyToolEntry>;

// The C++ state inside each Python ToolRegistry object. Methods reach it through map_of after
// taking a borrow: Shared to read, Exclusive to add or replace tools.
struct ToolRegistryPayload {
  ToolMap tools;
};

// Sets KeyError with the message as a str object. The nullptr_t return type lets a lambda that
// returns PyObject* raise and return in one statement.
std::nullptr_t raise_key_error(const std::string& message) {
  PyRef msg = PyRef::steal(new_str(message));
  if (!msg) return nullptr;
  PyErr_SetObject(PyExc_KeyError, msg.get());
  return nullptr;
}

// The first line, up to the "--" marker, follows CPython's convention for a text signature; the
// interpreter splits it from the docstring, so its form must stay as it is.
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


constexpr const char* kClass = "ToolRegistry";
// Output slot handed to bind_fast by methods that take no parameters. Their descriptors are empty,
// so there is nothing to bind and the callers never read it.
PyObject* g_no_args[1];
constexpr const char* kDecoratorDoc =
    "Internal decorator returned by `ToolRegistry.tool(description=..., ...)`.\n"
    "Captures registration options and applies them when called with a function.";
constexpr const char* kCallDoc =
    "call($self, name, arguments_json)\n--\n\n"
    "Invoke a registered tool by name with JSON arguments string.\n\n"
    "Handles both sync and async Python callables. For async functions,\n"
    "uses `asyncio.run()` to execute the coroutine.\n\n"
    "Returns the result as a string (str() of the return value).";

PyTypeObject* g_type = nullptr;
// Filled on the first successful decorator_type() call and kept from then on; null means the type
// has not been created yet.
PyTypeObject* g_decorator_type = nullptr;

// Checks neither the type nor the borrow. The caller must know that self is a ToolRegistry and
// must hold a borrow for as long as it uses the returned reference.
ToolMap& map_of(PyObject* self) { return as_instance<ToolRegistryPayload>(self)->value().tools; }

// Runs `body` on the registry under a borrow of the given mode.
template <class F>
PyObject* with_registry(PyObject* self, Borrow::Mode mode, F&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The type check has to come before the borrow, which already treats self as an instance
    // holding a ToolRegistryPayload.
    if (!check_self(self, tool_registry_type(), kClass)) return nullptr;
    // Lives until the lambda returns, so the whole of `body` runs under the borrow, including any
    // Python code it calls.
    Borrow b = borrow_instance<ToolRegistryPayload>(self, mode);
    if (!b.ok()) return nullptr;
    return body(map_of(self));
  });
}

// Builds a new dict on each call and returns a new reference. The intention tag and the async flag
// are left out, since the dict describes the tool to a model and not to the engine.
PyObject* definition_dict(const PyToolEntry& t) {
  PyRef params = PyRef::steal(json_to_py_dict(t.parameters));
  if (!params) return nullptr;
  PyRef d = PyRef::steal(PyDict_New());
  PyRef name = PyRef::steal(new_str(t.name));
  PyRef desc = PyRef::steal(new_str(t.description));
  // The three results are tested together; whichever were created are released by their PyRef when
  // one of them is null.
  if (!d || !name || !desc) return nullptr;
  // PyDict_SetItemString takes its own reference to the value, so the PyRefs must still drop
  // theirs.
  if (PyDict_SetItemString(d.get(), "name", name.get()) < 0 ||
      PyDict_SetItemString(d.get(), "description", desc.get()) < 0 ||
      PyDict_SetItemString(d.get(), "parameters", params.get()) < 0) {
    return nullptr;
  }
  return d.release();
}

// Derives the definition of `func`, applies the overrides and stores it.
bool register_function(ToolMap& map, PyObject* func, const std::optional<std::string>& name,
                       const std::optional<std::string>& description, const std::optional<std::string>& intention) {
  auto def = definition_from_function(func);
  if (!def) return false;
  // An override counts when it is present, even if it is empty: description="" replaces the
  // docstring text, while None keeps the derived one. With name="find" on `def search`, the entry
  // is stored as "find". The parameters and the async flag have no override.
  PyToolEntry entry{name ? *name : def->name,
                    description ? *description : def->description,
                    std::move(def->parameters),
                    intention,
                    PyRef::borrow(func),
                    def->is_async};
  // Copied, not moved, because the entry keeps its own name beside the key.
  std::string key = entry.name;
  // A second registration under the same name silently replaces the whole entry, callable
  // included.
  map.insert_or_assign(std::move(key), std::move(entry));
  return true;
}

// Registers with metadata supplied by the caller: unlike register_function, it reads nothing from
// the callable's signature or docstring and asks only whether it is a coroutine function.
PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.register()",
                                 {{"name"}, {"description"}, {"parameters"}, {"callable"}, {"intention", false}}};
  // Slots follow the descriptor's order, from 0 for name to 4 for intention; reordering the
  // descriptor means renumbering every use below.
  PyObject* bound[5];
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, bound); })) return nullptr;
  return with_registry(self, Borrow::Exclusive, [&](ToolMap& map) -> PyObject* {
    auto name = arg_str(bound[0], "name");
    if (!name) return nullptr;
    auto description = arg_str(bound[1], "description");
    if (!description) return nullptr;
    if (!PyDict_Check(bound[2])) return argument_type_error("parameters", bound[2], "PyDict"), nullptr;
    // Two levels of optional: the outer one is empty when conversion failed with an exception set,
    // the inner one when no intention was given.
    auto intention = arg_optional_str(bound[4], "intention");
    if (!intention) return nullptr;
    // The dict goes through Python's own json module and is parsed back from text, so Python's
    // rules apply: a tuple becomes an array and the key 1 becomes "1". Values that json.dumps
    // cannot write fail here with its exception.
    PyRef json = PyRef::steal(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef dumped = PyRef::steal(PyObject_CallMethod(json.get(), "dumps", "O", bound[2]));
    if (!dumped) return nullptr;
    auto text = str_to_utf8(dumped.get());
    if (!text) return nullptr;
    std::string error;
    // Text from json.dumps can still be refused: it writes a float nan as NaN, which is not valid
    // JSON, and a strict reader reports that as ValueError.
    auto parameters = parse_json_text(*text, &error);
    if (!parameters) return raise(PyExc_ValueError, fmt::format("Invalid JSON: {}", error));
    PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    PyRef is_coro = PyRef::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", bound[3]));
    if (!is_coro) return nullptr;
    // Guarantees a real bool, which is what makes the identity comparison with Py_True below a
    // valid test.
    if (!PyBool_Check(is_coro.get())) return raise(PyExc_TypeError, cannot_convert_message(is_coro.get(), "PyBool"));
    // The name is copied here while the other values are moved, because the original is still
    // needed as the map key in the next statement.
    PyToolEntry entry{*name, std::move(*description), std::move(*parameters), std::move(*intention),
                      PyRef::borrow(bound[3]), is_coro.get() == Py_True};
    map.insert_or_assign(std::move(*name), std::move(entry));
    Py_RETURN_NONE;
  });
}

// Options remembered between `registry.tool(...)` and the later call with the function. The fields
// hold the inner optionals, so an empty one means "derive it from the function".
struct DecoratorPayload {
  std::optional<std::string> description;
  std::optional<std::string> name;
  std::optional<std::string> intention;
  // A counted reference, so a decorator kept in a variable still works after the caller has
  // dropped the registry.
  PyRef registry;
};

// Declared ahead because registry_tool needs the type, while the type's definition needs
// decorator_call, which comes later.
PyTypeObject* decorator_type();

// Serves both decorator forms. Given a function, it registers it at once and returns it; without
// one, it returns a _ToolDecorator that does the same work when called.
PyObject* registry_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"ToolRegistry.tool()",
                                   {{"func", false, PK::PositionalOnly},
                                    {"description", false, PK::KeywordOnly},
                                    {"name", false, PK::KeywordOnly},
                                    {"intention", false, PK::KeywordOnly}}};
    if (!check_self(self, tool_registry_type(), kClass)) return nullptr;
    PyObject* bound[4];
    if (!bind_fast(desc, args, nargs, kwnames, bound)) return nullptr;
    auto description = arg_optional_str(bound[1], "description");
    if (!description) return nullptr;
    auto name = arg_optional_str(bound[2], "name");
    if (!name) return nullptr;
    auto intention = arg_optional_str(bound[3], "intention");
    if (!intention) return nullptr;
    // An explicit None counts as no function, so `registry.tool(None, name="x")` also gives a
    // decorator.
    if (bound[0] && bound[0] != Py_None) {
      // Taken in this branch alone: the factory form does not touch the map, and its decorator
      // takes its own borrow later.
      Borrow b = borrow_instance<ToolRegistryPayload>(self, Borrow::Exclusive);
      if (!b.ok()) return nullptr;
      // Each dereference strips the outer "conversion worked" level and passes the inner optional,
      // where empty means no override.
      if (!register_function(map_of(self), bound[0], *name, *description, *intention)) return nullptr;
      // Returns the very same function with a new reference, so the decorated name in the user's
      // module stays an ordinary function.
      return Py_NewRef(bound[0]);
    }
    PyTypeObject* type = decorator_type();
    if (!type) return nullptr;
    return make_instance(type, DecoratorPayload{std::move(*description), std::move(*name), std::move(*intention),
                                                PyRef::borrow(self)});
  });
}

// Applies the stored options to one function. The payload is left unchanged, so a decorator can be
// used again; if it carries a name, the second function replaces the first under that name.
PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"_ToolDecorator.__call__()", {{"func"}}};
    PyObject* bound[1];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    Borrow own = borrow_instance<DecoratorPayload>(self, Borrow::Shared);
    if (!own.ok()) return nullptr;
    DecoratorPayload& d = as_instance<DecoratorPayload>(self)->value();
    // Not a new reference: the payload owns it. No type check is needed, since registry_tool
    // checked the object before storing it.
    PyObject* registry = d.registry.get();
    Borrow b = borrow_instance<ToolRegistryPayload>(registry, Borrow::Exclusive);
    if (!b.ok()) return nullptr;
    // Copies, so that register_function, which inspects a Python object, does not work on
    // references into the decorator's payload.
    auto name = d.name;
    auto description = d.description;
    auto intention = d.intention;
    if (!register_function(map_of(registry), bound[0], name, description, intention)) return nullptr;
    return Py_NewRef(bound[0]);
  });
}

PyTypeObject* decorator_type() {
  if (g_decorator_type) return g_decorator_type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDecoratorDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<DecoratorPayload>)},
      {Py_tp_call, reinterpret_cast<void*>(&decorator_call)},
      {0, nullptr},
  };
  g_decorator_type = make_heap_type("_velk_core._ToolDecorator", sizeof(Instance<DecoratorPayload>), slots);
  if (!g_decorator_type) {
    // Prints and clears the pending exception before the panic is raised in its place. The cached
    // pointer is still null, so a later call tries the creation again.
    PyErr_Print();
    return raise_panic("failed to create type object for _ToolDecorator");
  }
  return g_decorator_type;
}

// A new list with one item per registered tool; `item` returns
// a new reference or nullptr with an exception set.
template <class F>
PyObject* registry_list(PyObject* self, F item) {
  // Items come in the hash map's iteration order, which is unspecified and may change after a
  // registration; callers must not rely on registration order.
  return with_registry(self, Borrow::Shared, [&](ToolMap& map) -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [name, entry] : map) {
      PyRef x = PyRef::steal(item(name, entry));
      // PyList_Append adds its own reference and x releases the one from `item`. One failing item
      // discards the partial list and lets the exception through.
      if (!x || PyList_Append(list.get(), x.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* registry_definitions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.definitions()", {}};
  // With an empty descriptor, binding serves to reject arguments that the method does not take.
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, g_no_args); })) return nullptr;
  return registry_list(self, [](const std::string&, const auto& entry) { return definition_dict(entry); });
}

PyObject* registry_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.names()", {}};
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, g_no_args); })) return nullptr;
  return registry_list(self, [](const std::string& name, const auto&) { return new_str(name); });
}

// Looks up one tool. An unknown name gives None here, whereas with_named_tool raises KeyError for
// it.
PyObject* registry_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.get()", {{"name"}}};
  PyObject* bound[1];
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, bound); })) return nullptr;
  return with_registry(self, Borrow::Shared, [&](ToolMap& map) -> PyObject* {
    auto name = arg_str(bound[0], "name");
    if (!name) return nullptr;
    auto it = map.find(*name);
    if (it == map.end()) Py_RETURN_NONE;
    return definition_dict(it->second);
  });
}

// The first placeholder takes the field and the second the tag, as in "Missing or non-string field
// 'path' in arguments for intention 'read_file'".
constexpr const char* kIntentionMissingField = "Missing or non-string field '{}' in arguments for intention '{}'";

// The intention tags a tool may carry, with the string fields each reads.
const std::vector<std::pair<std::string_view, std::vector<const char*>>> kTags = {
    {"execute_shell_command", {"command"}}, {"write_file", {"path", "content"}}, {"read_file", {"path"}},
    {"web_search", {"query"}},              {"web_scrape", {"url"}},            {"write_memory", {"key", "content"}},
    {"spawn_sub_agent", {"name", "task"}},
};

// Builds the Intention for a tagged tool; nullopt with ValueError set.
std::optional<rezu::Intention> tagged_intention(std::string_view tag, std::string_view arguments_json) {
  auto it = std::find_if(kTags.begin(), kTags.end(), [&](const auto& p) { return p.first == tag; });
  // This exit sets no exception, so a caller must test is_known_tag first, as
  // registry_to_intention does; returning null to Python from here would be an error without a
  // cause.
  if (it == kTags.end()) return std::nullopt;
  std::string error;
  auto args = parse_json_text(arguments_json, &error);
  if (!args) {
    raise(PyExc_ValueError, fmt::format("Invalid JSON arguments for intention '{}': {}", tag, error));
    return std::nullopt;
  }
  // Filled in the order kTags lists the fields, and the constructors below index it by position.
  // Swapping "path" and "content" in the table would swap them in the WriteFile too.
  std::vector<std::string> fields;
  for (const char* field : it->second) {
    // Stays null when the field is absent and also when the arguments are not an object, so `[]`
    // ends in the same error as `{}`, naming the first field.
    const nlohmann::json* v = nullptr;
    if (args->is_object()) {
      auto f = args->find(field);
      if (f != args->end()) v = &*f;
    }
    // Only the type is tested: an empty string passes, while null or a number is refused.
    if (!v || !v->is_string()) {
      raise(PyExc_ValueError, fmt::format(fmt::runtime(kIntentionMissingField), field, tag));
      return std::nullopt;
    }
    fields.push_back(v->get<std::string>());
  }
  if (tag == "execute_shell_command") {
    std::optional<std::uint64_t> timeout;
    // The arguments are certain to be an object by now, because the loop has already found
    // "command" in them.
    auto t = args->find("timeout_secs");
    if (t != args->end()) {
      // The timeout is optional and lenient: 30 gives 30, while -5, 2.5 or "30" leave it unset
      // without an error.
      if (t->is_number_unsigned()) {
        timeout = t->get<std::uint64_t>();
      } else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
        timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
      }
    }
    return rezu::Intention(rezu::ExecuteShellCommand{fields[0], timeout});
  }
  if (tag == "write_file") return rezu::Intention(rezu::WriteFile{fields[0], fields[1]});
  if (tag == "read_file") return rezu::Intention(rezu::ReadFile{fields[0]});
  if (tag == "web_search") return rezu::Intention(rezu::WebSearch{fields[0]});
  if (tag == "web_scrape") return rezu::Intention(rezu::WebScrape{fields[0]});
  if (tag == "write_memory") return rezu::Intention(rezu::WriteMemory{fields[0], fields[1]});
  // Reached for whatever tag the tests above did not match, today just spawn_sub_agent. A tag
  // added to kTags needs its own branch, or it would end up here and read two fields.
  return rezu::Intention(rezu::SpawnSubAgent{fields[0], fields[1]});
}

bool is_known_tag(std::string_view tag) {
  return std::any_of(kTags.begin(), kTags.end(), [&](const auto& p) { return p.first == tag; });
}

// Binds the arguments (name, arguments_json) of `desc`, finds the tool and
// returns `body(name, arguments, entry)`; an unknown name raises KeyError.
template <class Body>
PyObject* with_named_tool(PyObject* self, const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Body&& body) {
  // Sized for exactly two parameters, so `desc` must declare just the name and the arguments.
  PyObject* bound[2];
  if (!guarded<bool>(false, [&] { return bind_fast(desc, args, nargs, kwnames, bound); })) return nullptr;
  // The shared borrow lasts for the whole body, which in registry_call includes the running time
  // of the Python tool.
  return with_registry(self, Borrow::Shared, [&](ToolMap& map) -> PyObject* {
    auto name = arg_str(bound[0], "name");
    if (!name) return nullptr;
    // Both arguments are converted before the lookup, so a wrongly typed arguments_json is
    // reported even when the tool name is unknown too.
    auto arguments = arg_str(bound[1], "arguments_json");
    if (!arguments) return nullptr;
    auto it = map.find(*name);
    if (it == map.end()) return raise_key_error(fmt::format("Unknown tool: {}", *name));
    return body(*name, *arguments, it->second);
  });
}

// Describes a call as an intention without running the tool; the callable is not touched.
PyObject* registry_to_intention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.to_intention()", {{"name"}, {"arguments_json"}}};
  auto body = [](const std::string& name, const std::string& arguments, auto& entry) -> PyObject* {
    const auto& tag = entry.intention;
    if (tag && is_known_tag(*tag)) {
      auto intention = tagged_intention(*tag, arguments);
      // The tag is known at this point, so an empty result means that tagged_intention has set a
      // ValueError.
      if (!intention) return nullptr;
      return new_str(intention->serialize());
    }
    // Taken for a tool with no tag or with an unlisted one. The arguments go in as raw text
    // without being parsed here, so malformed JSON is not reported on this path as it is for a
    // known tag.
    return new_str(rezu::Intention(rezu::CallCustomTool{name, arguments}).serialize());
  };
  return with_named_tool(self, desc, args, nargs, kwnames, body);
}

PyObject* registry_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const FunctionDesc desc{"ToolRegistry.call()", {{"name"}, {"arguments_json"}}};
  auto body = [](const std::string&, const std::string& arguments, auto& entry) -> PyObject* {
    std::string error;
    // Parsed before anything is called, so malformed JSON raises ValueError and the tool does not
    // run.
    auto parsed = parse_json_text(arguments, &error);
    if (!parsed) return raise(PyExc_ValueError, fmt::format("Invalid JSON arguments: {}", error));
    // Keep the callable alive even if the tool replaces its own entry.
    PyRef callable = PyRef::borrow(entry.callable.get());
    bool is_async = entry.is_async;
    // Required by the procedure's signature. This method does not read it: the exception already
    // set goes straight to the Python caller, whatever the stage.
    CallStage stage{};
    auto text = call_tool_procedure(callable.get(), is_async, *parsed, stage);
    if (!text) return nullptr;
    return new_str(*text);
  };
  return with_named_tool(self, desc, args, nargs, kwnames, body);
}

// The length slot signals an error with -1, so that is the fallback on each failing path, not
// null.
Py_ssize_t registry_len(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    if (!check_self(self, tool_registry_type(), kClass)) return -1;
    Borrow b = borrow_instance<ToolRegistryPayload>(self, Borrow::Shared);
    if (!b.ok()) return -1;
    return static_cast<Py_ssize_t>(map_of(self).size());
  });
}

// Returns 1 or 0 for the answer and -1 for an error, as the contains slot requires. A key that
// arg_str rejects is therefore an error, not simply "not in the registry".
int registry_contains(PyObject* self, PyObject* key) {
  return guarded<int>(-1, [&]() -> int {
    if (!check_self(self, tool_registry_type(), kClass)) return -1;
    Borrow b = borrow_instance<ToolRegistryPayload>(self, Borrow::Shared);
    if (!b.ok()) return -1;
    auto name = arg_str(key, "name");
    if (!name) return -1;
    return map_of(self).contains(*name) ? 1 : 0;
  });
}

// Shows the names in map order, so two registries with the same tools may print differently; an
// empty one gives "ToolRegistry(tools=[])".
PyObject* registry_repr(PyObject* self) {
  return with_registry(self, Borrow::Shared, [&](ToolMap& map) -> PyObject* {
    std::string out = "ToolRegistry(tools=[";
    bool first = true;
    for (const auto& [name, entry] : map) {
      if (!first) out += ", ";
      first = false;
      out += core::debug_quoted(name);
    }
    out += "])";
    return new_str(out);
  });
}

// Must have static lifetime, because CPython's method objects keep pointing into this table. The
// flags have to match the functions' signature of argument array, count and keyword names, since
// the cast hides a mismatch from the compiler. The null entry ends the table.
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
    {"call", as_cfunction(&registry_call), METH_FASTCALL | METH_KEYWORDS, kCallDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const FunctionDesc desc{"ToolRegistry.__new__()", {}};
    // One unused slot, as C++ has no zero-length arrays; the empty descriptor binds nothing to it.
    PyObject* bound[1];
    if (!bind_tuple(desc, args, kwargs, bound)) return nullptr;
    // Creates an instance of the type passed in, starting with an empty map.
    return make_instance(type, ToolRegistryPayload{});
  });
}

}  // namespace

// Gives the one ToolRegistry type object, with g_type as its cache. Methods also use it to check
// self, so they must all see the same object.
PyTypeObject* tool_registry_type() {
  return type_once(g_type, [] {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kToolRegistryDoc)},
        {Py_tp_new, reinterpret_cast<void*>(&registry_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ToolRegistryPayload>)},
        {Py_tp_methods, g_methods},
        {Py_tp_repr, reinterpret_cast<void*>(&registry_repr)},
        {Py_sq_length, reinterpret_cast<void*>(&registry_len)},
        {Py_sq_contains, reinterpret_cast<void*>(&registry_contains)},
        {0, nullptr},
    };
    // The size and the dealloc slot must name the same payload type as as_instance and
    // borrow_instance use; a mismatch would read or destroy the wrong memory.
    return make_heap_type("_velk_core.ToolRegistry", sizeof(Instance<ToolRegistryPayload>), slots);
  });
}

}  // namespace velk::python
