// Loading the marked functions of a project's tools/*.py files.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <cstdio>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "python/tool.hpp"
#include "runtime/catalog_assembly.hpp"

namespace velk::python {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAnonModule = "anon_velk_tool";
constexpr std::string_view kPrivateModulePrefix = "_velk_tool_";
constexpr const char* kMarker = "_velk_tool";
constexpr const char* kNameAttr = "_velk_tool_name";
constexpr const char* kDescriptionAttr = "_velk_tool_description";
constexpr const char* kIntentionAttr = "_velk_tool_intention";
constexpr const char* kApprovalAttr = "_velk_tool_requires_approval";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kSkippedFileWarning = "warning: skipped python tool file {}: {}";

// Position of the extension dot, or npos when the name has no extension.
std::size_t extension_dot(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}

// A real bool, or a NumPy bool; nullopt with the error text otherwise.
std::optional<bool> to_bool(PyObject* v, std::string* error) {
  if (PyBool_Check(v)) return v == Py_True;
  std::string type_name = Py_TYPE(v)->tp_name;
  if (type_name == "numpy.bool_" || type_name == "numpy.bool") {
    int t = PyObject_IsTrue(v);
    if (t >= 0) return t == 1;
    *error = take_exception_text();
    return std::nullopt;
  }
  *error = fmt::format("TypeError: {}", cannot_convert_message(v, "PyBool"));
  return std::nullopt;
}

// Collects the marked objects of one executed module; nullopt with the
// failure message.
std::optional<std::vector<LoadedPythonTool>> collect_tools(PyObject* module, const fs::path& path,
                                                           std::string* error) {
  std::vector<LoadedPythonTool> out;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) {
    *error = take_exception_text();
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    PyRef marker = PyRef::steal(PyObject_GetAttrString(value, kMarker));
    if (!marker) {
      PyErr_Clear();
      continue;
    }
    auto marked = to_bool(marker.get(), error);
    if (!marked) return std::nullopt;
    if (!*marked) continue;
    if (!PyUnicode_Check(key)) {
      *error = fmt::format("attribute name not a string: TypeError: {}", cannot_convert_message(key, "PyString"));
      return std::nullopt;
    }
    auto def = definition_from_function(value);
    if (!def) {
      *error = fmt::format("introspect: {}", take_exception_text());
      return std::nullopt;
    }
    LoadedPythonTool tool;
    tool.name = std::move(def->name);
    tool.description = std::move(def->description);
    tool.parameters = std::move(def->parameters);
    tool.is_async = def->is_async;
    for (auto [attr, field] : {std::pair{kNameAttr, &tool.name}, std::pair{kDescriptionAttr, &tool.description}}) {
      auto v = optional_str_attr(value, attr);
      if (v.error) {
        *error = *v.error;
        return std::nullopt;
      }
      if (v.value) *field = std::move(*v.value);
    }
    auto intention = optional_str_attr(value, kIntentionAttr);
    if (intention.error) {
      *error = *intention.error;
      return std::nullopt;
    }
    tool.intention = std::move(intention.value);
    PyRef approval = PyRef::steal(PyObject_GetAttrString(value, kApprovalAttr));
    if (!approval) PyErr_Clear();
    if (approval && approval.get() != Py_None) {
      std::string why;
      auto flag = to_bool(approval.get(), &why);
      if (!flag) {
        *error = fmt::format("{}: {}", kApprovalAttr, why);
        return std::nullopt;
      }
      tool.requires_approval = *flag;
    }
    tool.callable = share_object(value);
    tool.source_file = path;
    out.push_back(std::move(tool));
  }
  return out;
}

// The `__file__` of `module` as text; empty when it has none.
std::string module_file(PyObject* module) {
  PyRef file = PyRef::steal(PyObject_GetAttrString(module, "__file__"));
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return {};
  }
  auto text = str_to_utf8(file.get());
  if (!text) PyErr_Clear();
  return text.value_or(std::string());
}

// The module name a tool file is executed under: its stem, unless the
// interpreter's module table holds that name for another file (a standard
// module, another project's tool file); then a private name derived from the
// file's absolute path, so that no module of the process is touched.
std::string module_name_for(const std::string& stem, const std::string& shown, const fs::path& path) {
  // Held: reading `__file__` may run the module's own code, which could take
  // it out of the table.
  PyRef taken = PyRef::borrow(PyDict_GetItemString(PyImport_GetModuleDict(), stem.c_str()));
  if (!taken || module_file(taken.get()) == shown) return stem;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  const std::string key = ec ? path.string() : absolute.lexically_normal().string();
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 0x100000001b3ull;
  return fmt::format("{}{:016x}_{}", kPrivateModulePrefix, hash, stem);
}

// Executes `code` into a new module registered as `name` (replacing an
// earlier entry, which is this file's own). When execution raises, the table
// is given back what it held before and null is returned with the exception
// set.
PyRef execute_fresh_module(const std::string& name, const std::string& shown, PyObject* code) {
  PyRef module = PyRef::steal(PyModule_New(name.c_str()));
  if (!module) return {};
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  PyRef file = PyRef::steal(PyUnicode_FromString(shown.c_str()));
  if (!file || PyDict_SetItemString(dict, "__file__", file.get()) < 0 ||
      PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) {
    return {};
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyRef previous = PyRef::borrow(PyDict_GetItemString(modules, name.c_str()));
  if (PyDict_SetItemString(modules, name.c_str(), module.get()) < 0) return {};
  PyRef result = PyRef::steal(PyEval_EvalCode(code, dict, dict));
  if (result) return module;
  // Only what this load put there goes; the exception stays set.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (PyDict_GetItemString(modules, name.c_str()) == module.get()) {
    if (previous) {
      PyDict_SetItemString(modules, name.c_str(), previous.get());
    } else {
      PyDict_DelItemString(modules, name.c_str());
    }
  }
  PyErr_Restore(type, value, trace);
  return {};
}

// Imports one file; nullopt with the failure message.
std::optional<std::vector<LoadedPythonTool>> load_file(const fs::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad()) {
    std::error_code ec(errno ? errno : EIO, std::generic_category());
    *error = fmt::format("read: {}", ec.message());
    return std::nullopt;
  }
  std::string text = buf.str();
  if (!core::is_valid_utf8(text)) {
    *error = fmt::format("read: {}", kNotUtf8);
    return std::nullopt;
  }
  std::string file_name = path.filename().string();
  std::string stem = kAnonModule;
  if (core::is_valid_utf8(file_name)) stem = file_name.substr(0, extension_dot(file_name));
  std::string shown = core::to_utf8_lossy(path.string());
  if (text.find('\0') != std::string::npos) {
    *error = "import: ValueError: source code string cannot contain null bytes";
    return std::nullopt;
  }
  PyRef code = PyRef::steal(Py_CompileStringExFlags(text.c_str(), shown.c_str(), Py_file_input, nullptr, -1));
  PyRef module;
  if (code) module = execute_fresh_module(module_name_for(stem, shown, path), shown, code.get());
  if (!module) {
    *error = fmt::format("import: {}", take_exception_text());
    return std::nullopt;
  }
  return collect_tools(module.get(), path, error);
}

}  // namespace

std::vector<fs::path> list_python_tool_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = extension_dot(name);
    if (dot != std::string::npos && name.compare(dot + 1, std::string::npos, "py") == 0) {
      out.push_back(dir / it->path().filename());
    }
  }
  return out;
}

PythonToolLoad load_python_tools(const fs::path& project_root) {
  PythonToolLoad result;
  fs::path dir = project_root / "tools";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return result;
  fs::directory_iterator probe(dir, ec);
  if (ec) {
    result.failures.push_back({dir, ec.message()});
    return result;
  }
  auto paths = list_python_tool_files(dir);
  std::sort(paths.begin(), paths.end());
  if (paths.empty() || !Py_IsInitialized()) return result;
  with_gil([&] {
    for (const auto& path : paths) {
      std::string error;
      auto tools = load_file(path, &error);
      if (!tools) {
        PyErr_Clear();
        result.failures.push_back({path, std::move(error)});
        continue;
      }
      for (auto& t : *tools) result.tools.push_back(std::move(t));
    }
  });
  return result;
}

}  // namespace velk::python

namespace velk::python {

void install_python_tool_loader() {
  runtime::set_python_tool_loader([](const std::filesystem::path& root) {
    PythonToolLoad load = load_python_tools(root);
    for (const auto& f : load.failures) {
      // The path and the exception text are outside text: keep them printable.
      std::string line = core::escape_controls(
          fmt::format(kSkippedFileWarning, core::to_utf8_lossy(f.path.string()), f.message),
          core::LayoutControls::kEscape);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::vector<engine::PythonTool> out;
    out.reserve(load.tools.size());
    for (auto& t : load.tools) {
      engine::PythonTool tool;
      tool.name = t.name;
      tool.description = std::move(t.description);
      tool.parameters = std::move(t.parameters);
      tool.source_file = std::move(t.source_file);
      tool.is_async = t.is_async;
      tool.requires_approval = t.requires_approval.value_or(false);
      tool.call = [name = t.name, callable = t.callable, is_async = t.is_async](const nlohmann::json& args) {
        PythonCallResult r = call_python_tool(name, callable.get(), is_async, args);
        return r.success ? engine::ToolOutcome::ok(std::move(r.text)) : engine::ToolOutcome::fail(std::move(r.text));
      };
      tool.callable = std::static_pointer_cast<void>(t.callable);
      out.push_back(std::move(tool));
    }
    return out;
  });
}

}  // namespace velk::python
