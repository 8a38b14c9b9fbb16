// Python tools: definitions derived from functions, the call procedure shared
// by ToolRegistry.call and the engine's calls, and loading a project's
// tools/*.py files. Every function here needs the GIL unless it says otherwise.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "python/pyutil.hpp"

namespace velk::python {

// What a function's signature, hints and docstring say about it as a tool.
struct FunctionToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // {"properties": {...}, "required": [...], "type": "object"}
  bool is_async = false;
};

// Derives the definition; nullopt with the interpreter's exception set.
std::optional<FunctionToolDefinition> definition_from_function(PyObject* func);

// The attribute as optional text. Missing or None: nullopt inside. Another
// type: the error text "{attribute}: {rendered exception}".
struct OptionalStrAttr {
  std::optional<std::string> value;
  std::optional<std::string> error;
};
OptionalStrAttr optional_str_attr(PyObject* obj, const char* attribute);

// A new dict from a JSON object; null with TypeError "Expected dict: {}" for
// other values, RuntimeError "Serialization error: {}" when it can't be written.
PyObject* json_to_py_dict(const nlohmann::json& value);

// Parses a whole text with the engine's strict JSON reader; the error is the
// reader's message with its position.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::string* error);

// The TypeError of a tool whose call gave a generator or an async generator:
// what it got ("a generator" or "an async generator") and its qualified name.
inline constexpr const char* kGeneratorResultFormat =
    "the tool gave {} ({}) instead of a result, so its body did not run: return the value instead of yielding it";

// Where the call procedure failed.
enum class CallStage { ArgConversion, Raised, Coroutine, Result, Str };

// Calls `callable` with the JSON object as keyword arguments, runs the
// coroutine of an async tool (or any awaitable result) to completion and returns str() of the result
// as UTF-8 (lone surrogates replaced). A generator or async generator as the
// result is refused with TypeError (kGeneratorResultFormat): its body never
// ran. nullopt with the exception set and `stage` saying where.
std::optional<std::string> call_tool_procedure(PyObject* callable, bool is_async, const nlohmann::json& arguments,
                                               CallStage& stage);

// A Python object shared between engine threads; the last owner releases it
// through the deferred-release pool, so it may go on any thread.
using SharedPyObject = std::shared_ptr<PyObject>;
SharedPyObject share_object(PyObject* obj);  // adds a reference; GIL required

// Result of one engine call of a Python tool.
struct PythonCallResult {
  bool success = false;
  std::string text;
};

// Calls a tool from an engine thread: takes the GIL itself (a thread that
// holds it keeps it) and turns every failure into the engine's error texts.
// Never raises. Callable without the GIL.
PythonCallResult call_python_tool(const std::string& name, PyObject* callable, bool is_async,
                                  const nlohmann::json& arguments);

inline constexpr const char* kErrNotRegistered = "python tool '{}' not registered";

// One marked function of a project's tools/*.py.
struct LoadedPythonTool {
  std::string name;
  std::string description;
  nlohmann::json parameters;
  std::optional<std::string> intention;
  SharedPyObject callable;
  bool is_async = false;
  std::optional<bool> requires_approval;
  std::filesystem::path source_file;
};

struct PythonToolLoadFailure {
  std::filesystem::path path;
  std::string message;
};

struct PythonToolLoad {
  std::vector<LoadedPythonTool> tools;
  std::vector<PythonToolLoadFailure> failures;
};

// The paths of the *.py entries of a directory (exact, lower-case extension;
// a name whose only dot is its first character has none), unsorted.
std::vector<std::filesystem::path> list_python_tool_files(const std::filesystem::path& dir);

// Imports every tools/*.py file of the project (sorted by name) and collects
// the module-level objects whose `_velk_tool` is True. Takes the GIL itself;
// with no initialised interpreter nothing is loaded. Never fails as a whole.
PythonToolLoad load_python_tools(const std::filesystem::path& project_root);

// Makes runtime builds load the project's Python tools through this module
// (failed files are reported on standard error and skipped).
void install_python_tool_loader();

}  // namespace velk::python
