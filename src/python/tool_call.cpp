// Definitions of tools derived from Python functions, and the call procedure
// (with coroutines and other awaitables run to completion) shared by ToolRegistry.call and the
// engine.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "core/json/reader.hpp"
#include "core/utf8.hpp"
#include "python/tool.hpp"

namespace velk::python {

namespace {

// Imports a module and reads one attribute of it; null with the error set.
PyRef module_attr(const char* module, const char* attr) {
  PyRef mod = PyRef::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return PyRef::steal(PyObject_GetAttrString(mod.get(), attr));
}

PyRef call1(PyObject* fn, PyObject* arg) { return PyRef::steal(PyObject_CallOneArg(fn, arg)); }

std::string trim(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::nullptr_t conversion_error(PyObject* given, const char* expected) {
  return raise(PyExc_TypeError, cannot_convert_message(given, expected));
}

// The typing helpers used by type_hint_schema, looked up once per derivation.
struct Typing {
  PyRef get_origin, get_args, union_obj;
};

std::optional<nlohmann::json> type_hint_schema(PyObject* hint, const Typing& t) {
  using nlohmann::json;
  if (hint == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return json{{"type", "string"}};
  if (hint == reinterpret_cast<PyObject*>(&PyLong_Type)) return json{{"type", "integer"}};
  if (hint == reinterpret_cast<PyObject*>(&PyFloat_Type)) return json{{"type", "number"}};
  if (hint == reinterpret_cast<PyObject*>(&PyBool_Type)) return json{{"type", "boolean"}};
  PyRef origin = call1(t.get_origin.get(), hint);
  if (!origin) PyErr_Clear();
  if (origin && origin.get() == t.union_obj.get()) {
    PyRef args = call1(t.get_args.get(), hint);
    if (!args) {
      PyErr_Clear();
    } else {
      if (!PyTuple_Check(args.get())) return conversion_error(args.get(), "PyTuple"), std::nullopt;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
        PyObject* member = PyTuple_GET_ITEM(args.get(), i);
        if (member != reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) return type_hint_schema(member, t);
      }
    }
  } else if (origin && origin.get() == reinterpret_cast<PyObject*>(&PyList_Type)) {
    json items = json::object();
    PyRef args = call1(t.get_args.get(), hint);
    if (!args) {
      PyErr_Clear();
    } else {
      if (!PyTuple_Check(args.get())) return conversion_error(args.get(), "PyTuple"), std::nullopt;
      if (PyTuple_GET_SIZE(args.get()) > 0) {
        auto inner = type_hint_schema(PyTuple_GET_ITEM(args.get(), 0), t);
        if (!inner) return std::nullopt;
        items = std::move(*inner);
      }
    }
    return json{{"type", "array"}, {"items", std::move(items)}};
  } else if (origin && origin.get() == reinterpret_cast<PyObject*>(&PyDict_Type)) {
    return json{{"type", "object"}};
  }
  if (hint == reinterpret_cast<PyObject*>(&PyList_Type)) return json{{"type", "array"}};
  if (hint == reinterpret_cast<PyObject*>(&PyDict_Type)) return json{{"type", "object"}};
  return json{{"type", "string"}};
}

// Sleeps for one millisecond without the GIL, resuming after signals.
void sleep_one_ms_without_gil() {
  int saved = gil_depth();
  gil_depth() = 0;
  PyThreadState* ts = PyEval_SaveThread();
  timespec req{0, 1'000'000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  restore_thread(ts);
  gil_depth() = saved;
  apply_deferred_releases();
}

// Every exception that ends the coroutine is kept, BaseException included:
// a cancelled coroutine, KeyboardInterrupt or SystemExit reach the caller as
// they would from asyncio.run, never an empty result.
constexpr const char* kRunnerSource =
    "def _velk_run_coro(coro, holder):\n"
    "    try:\n"
    "        import asyncio\n"
    "        loop = asyncio.new_event_loop()\n"
    "        try:\n"
    "            holder[0] = loop.run_until_complete(coro)\n"
    "        finally:\n"
    "            loop.close()\n"
    "    except BaseException as e:\n"
    "        holder[1] = e\n";

// Wraps an awaitable that is not a coroutine (an object with `__await__`, a
// future) in one, since asyncio.run takes coroutines only.
constexpr const char* kAwaitSource =
    "async def _velk_await(awaitable):\n"
    "    return await awaitable\n";

// Runs a coroutine (or another awaitable) to completion: asyncio.run when the
// calling thread runs no event loop, else a fresh loop on a runner thread.
// The choice is made before anything runs, so the awaitable's own exception
// always reaches the caller unchanged. New reference or null with the
// exception set.
PyObject* run_coroutine(PyObject* awaitable) {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef coro = PyRef::borrow(awaitable);
  PyRef is_coro = PyRef::steal(PyObject_CallMethod(asyncio.get(), "iscoroutine", "O", awaitable));
  if (!is_coro) return nullptr;
  if (is_coro.get() != Py_True) {
    PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    PyRef is_awaitable = PyRef::steal(PyObject_CallMethod(inspect.get(), "isawaitable", "O", awaitable));
    if (!is_awaitable) return nullptr;
    if (is_awaitable.get() == Py_True) {
      PyRef ns = PyRef::steal(PyDict_New());
      if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
      if (!PyRef::steal(PyRun_String(kAwaitSource, Py_file_input, ns.get(), ns.get()))) return nullptr;
      PyRef wrap = PyRef::borrow(PyDict_GetItemString(ns.get(), "_velk_await"));
      if (!wrap) return raise(PyExc_NameError, "name '_velk_await' is not defined");
      coro = call1(wrap.get(), awaitable);
      if (!coro) return nullptr;
    }
  }
  PyRef running = PyRef::steal(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
  if (!running) return nullptr;
  if (running.get() == Py_None) {
    PyRef run = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "run"));
    if (!run) return nullptr;
    return call1(run.get(), coro.get()).release();
  }

  PyRef thread_cls = module_attr("threading", "Thread");
  if (!thread_cls) return nullptr;
  PyRef holder = PyRef::steal(PyList_New(2));
  if (!holder) return nullptr;
  PyList_SET_ITEM(holder.get(), 0, Py_NewRef(Py_None));
  PyList_SET_ITEM(holder.get(), 1, Py_NewRef(Py_None));
  // Held: the runner's definition runs Python code, during which other
  // threads may run and take `__main__` out of the module table.
  PyRef main_mod = PyRef::borrow(PyImport_AddModule("__main__"));
  if (!main_mod) return nullptr;
  PyObject* ns = PyModule_GetDict(main_mod.get());  // owned by the module held above
  PyRef defined = PyRef::steal(PyRun_String(kRunnerSource, Py_file_input, ns, ns));
  if (!defined) return nullptr;
  PyRef runner = PyRef::borrow(PyDict_GetItemString(ns, "_velk_run_coro"));
  if (!runner) return raise(PyExc_NameError, "name '_velk_run_coro' is not defined");
  PyRef args = PyRef::steal(PyTuple_Pack(2, coro.get(), holder.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "target", runner.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "args", args.get()) < 0) {
    return nullptr;
  }
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  PyRef thread = PyRef::steal(PyObject_Call(thread_cls.get(), empty.get(), kwargs.get()));
  if (!thread) return nullptr;
  if (!PyRef::steal(PyObject_CallMethod(thread.get(), "start", nullptr))) return nullptr;
  sleep_one_ms_without_gil();
  if (!PyRef::steal(PyObject_CallMethod(thread.get(), "join", nullptr))) return nullptr;
  PyObject* exc = PyList_GET_ITEM(holder.get(), 1);
  if (exc != Py_None) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return nullptr;
  }
  return Py_NewRef(PyList_GET_ITEM(holder.get(), 0));
}

}  // namespace

std::optional<FunctionToolDefinition> definition_from_function(PyObject* func) {
  FunctionToolDefinition def;
  PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return std::nullopt;

  PyRef name = PyRef::steal(PyObject_GetAttrString(func, "__name__"));
  if (!name) return std::nullopt;
  if (!PyUnicode_Check(name.get())) return conversion_error(name.get(), "PyString"), std::nullopt;
  auto name_text = str_to_utf8(name.get());
  if (!name_text) return std::nullopt;
  def.name = std::move(*name_text);

  PyRef doc = PyRef::steal(PyObject_GetAttrString(func, "__doc__"));
  if (!doc) PyErr_Clear();
  if (doc && PyUnicode_Check(doc.get())) {
    auto text = str_to_utf8(doc.get());
    if (!text) {
      PyErr_Clear();
    } else {
      std::string_view line = *text;
      if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      def.description = trim(line);
    }
  }

  PyRef is_coro = PyRef::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", func));
  if (!is_coro) return std::nullopt;
  if (!PyBool_Check(is_coro.get())) return conversion_error(is_coro.get(), "PyBool"), std::nullopt;
  def.is_async = is_coro.get() == Py_True;

  PyRef sig = PyRef::steal(PyObject_CallMethod(inspect.get(), "signature", "O", func));
  if (!sig) return std::nullopt;
  PyRef params = PyRef::steal(PyObject_GetAttrString(sig.get(), "parameters"));
  if (!params) return std::nullopt;
  PyRef items = PyRef::steal(PyObject_CallMethod(params.get(), "items", nullptr));
  if (!items) return std::nullopt;

  Typing t;
  PyRef typing = PyRef::steal(PyImport_ImportModule("typing"));
  if (!typing) return std::nullopt;
  PyRef hints = PyRef::steal(PyObject_CallMethod(typing.get(), "get_type_hints", "O", func));
  if (!hints) return std::nullopt;
  if (!PyDict_Check(hints.get())) return conversion_error(hints.get(), "PyDict"), std::nullopt;
  t.get_origin = PyRef::steal(PyObject_GetAttrString(typing.get(), "get_origin"));
  t.get_args = PyRef::steal(PyObject_GetAttrString(typing.get(), "get_args"));
  t.union_obj = PyRef::steal(PyObject_GetAttrString(typing.get(), "Union"));
  if (!t.get_origin || !t.get_args || !t.union_obj) return std::nullopt;

  PyRef param_cls = PyRef::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!param_cls) return std::nullopt;
  PyRef empty = PyRef::steal(PyObject_GetAttrString(param_cls.get(), "empty"));
  if (!empty) return std::nullopt;

  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  PyRef iter = PyRef::steal(PyObject_GetIter(items.get()));
  if (!iter) return std::nullopt;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    if (!PyTuple_Check(item.get())) return conversion_error(item.get(), "PyTuple"), std::nullopt;
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      return raise(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}",
                                                  PyTuple_GET_SIZE(item.get()))),
             std::nullopt;
    }
    PyObject* pname = PyTuple_GET_ITEM(item.get(), 0);
    PyObject* param = PyTuple_GET_ITEM(item.get(), 1);
    if (!PyUnicode_Check(pname)) return conversion_error(pname, "PyString"), std::nullopt;
    auto key = str_to_utf8(pname);
    if (!key) return std::nullopt;
    // Held: reading the hint runs Python code (typing's helpers), which could
    // change the dict it came from.
    PyRef hint = PyRef::borrow(PyDict_GetItemWithError(hints.get(), pname));
    if (!hint && PyErr_Occurred()) return std::nullopt;
    nlohmann::json fragment = {{"type", "string"}};
    if (hint) {
      auto f = type_hint_schema(hint.get(), t);
      if (!f) return std::nullopt;
      fragment = std::move(*f);
    }
    properties[*key] = std::move(fragment);
    PyRef dflt = PyRef::steal(PyObject_GetAttrString(param, "default"));
    if (!dflt) return std::nullopt;
    if (dflt.get() == empty.get()) required.push_back(*key);
  }
  if (PyErr_Occurred()) return std::nullopt;
  def.parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return def;
}

OptionalStrAttr optional_str_attr(PyObject* obj, const char* attribute) {
  OptionalStrAttr out;
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, attribute));
  if (!v) {
    PyErr_Clear();
    return out;
  }
  if (v.get() == Py_None) return out;
  if (!PyUnicode_Check(v.get())) {
    out.error = fmt::format("{}: TypeError: {}", attribute, cannot_convert_message(v.get(), "PyString"));
    return out;
  }
  auto text = str_to_utf8(v.get());
  if (!text) {
    out.error = fmt::format("{}: {}", attribute, take_exception_text());
    return out;
  }
  out.value = std::move(*text);
  return out;
}

namespace {

// The Python value json.loads makes of `value`'s compact text, built without
// the text (a long string is not held three times more on its way). Null,
// with no error set, when the value has a part that this does not build as
// the text would (a string that is not UTF-8, a binary or discarded value):
// the text's way then decides.
PyObject* json_to_py_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  auto fail = [] {
    PyErr_Clear();
    return static_cast<PyObject*>(nullptr);
  };
  switch (value.type()) {
    case Type::null:
      Py_RETURN_NONE;
    case Type::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Type::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case Type::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case Type::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) Py_RETURN_NONE;  // the text writes null for these
      return PyFloat_FromDouble(d);
    }
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
      return out ? out : fail();
    }
    case Type::array: {
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(value.size())));
      if (!list) return fail();
      Py_ssize_t i = 0;
      for (const auto& item : value) {
        PyObject* v = json_to_py_value(item);
        if (!v) return fail();
        PyList_SET_ITEM(list.get(), i++, v);
      }
      return list.release();
    }
    case Type::object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return fail();
      for (const auto& [key, item] : value.items()) {
        PyRef k = PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"));
        if (!k) return fail();
        PyRef v = PyRef::steal(json_to_py_value(item));
        if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return fail();
      }
      return dict.release();
    }
    default:
      return nullptr;
  }
}

// Calling a generator function only creates the generator: none of its body
// runs until something iterates it. Such a result (from a generator function,
// an async one, a decorated one or any callable returning one) is refused
// rather than turned into its repr as if the tool had done its work. The
// structural checks of collections.abc also catch compiled generators. False
// with TypeError set.
bool refuse_generator(PyObject* result) {
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return false;
  struct Kind {
    const char* abc_name;
    const char* said;
  };
  for (const Kind& kind : {Kind{"Generator", "a generator"}, Kind{"AsyncGenerator", "an async generator"}}) {
    PyRef cls = PyRef::steal(PyObject_GetAttrString(abc.get(), kind.abc_name));
    if (!cls) return false;
    int is = PyObject_IsInstance(result, cls.get());
    if (is < 0) return false;
    if (is == 0) continue;
    std::string name = Py_TYPE(result)->tp_name;
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(result, "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
      if (const char* text = PyUnicode_AsUTF8(qualname.get())) name = text;
    }
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format(fmt::runtime(kGeneratorResultFormat), kind.said, name));
    return false;
  }
  return true;
}

}  // namespace

PyObject* json_to_py_dict(const nlohmann::json& value) {
  if (value.is_object()) {
    if (PyObject* direct = json_to_py_value(value)) return direct;
  }
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return raise(PyExc_RuntimeError, fmt::format("Serialization error: {}", e.what()));
  }
  PyRef loads = module_attr("json", "loads");
  if (!loads) return nullptr;
  PyRef arg = PyRef::steal(new_str(text));
  if (!arg) return nullptr;
  PyRef obj = call1(loads.get(), arg.get());
  if (!obj) return nullptr;
  if (!PyDict_Check(obj.get())) {
    return raise(PyExc_TypeError, fmt::format("Expected dict: {}", cannot_convert_message(obj.get(), "PyDict")));
  }
  return obj.release();
}

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::string* error) {
  core::json::JsonReader r(text);
  nlohmann::json v;
  auto fail = [&](const core::ReadError& e) -> std::optional<nlohmann::json> {
    if (error) *error = e.display();
    return std::nullopt;
  };
  if (auto ok = r.expect_value_start(); !ok) return fail(ok.error());
  if (auto ok = r.read_json(v); !ok) return fail(ok.error());
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return v;
}

std::optional<std::string> call_tool_procedure(PyObject* callable, bool is_async, const nlohmann::json& arguments,
                                               CallStage& stage) {
  stage = CallStage::ArgConversion;
  PyRef kwargs = PyRef::steal(json_to_py_dict(arguments));
  if (!kwargs) return std::nullopt;
  stage = CallStage::Raised;
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!empty) return std::nullopt;
  PyRef result = PyRef::steal(PyObject_Call(callable, empty.get(), kwargs.get()));
  if (!result) return std::nullopt;
  // An awaitable result is awaited whatever the flag says: an `async def`
  // under a plain decorator, or an object whose `__call__` is `async def`,
  // returns a coroutine from a callable that does not look async.
  bool await_result = is_async;
  if (!await_result) {
    PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return std::nullopt;
    PyRef awaitable = PyRef::steal(PyObject_CallMethod(inspect.get(), "isawaitable", "O", result.get()));
    if (!awaitable) return std::nullopt;
    await_result = awaitable.get() == Py_True;
  }
  if (await_result) {
    stage = CallStage::Coroutine;
    result = PyRef::steal(run_coroutine(result.get()));
    if (!result) return std::nullopt;
  }
  stage = CallStage::Result;
  if (!refuse_generator(result.get())) return std::nullopt;
  stage = CallStage::Str;
  PyRef text = PyRef::steal(PyObject_Str(result.get()));
  if (!text) return std::nullopt;
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  return core::to_utf8_lossy(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

SharedPyObject share_object(PyObject* obj) {
  Py_INCREF(obj);
  return SharedPyObject(obj, [](PyObject* o) { release_ref(o); });
}

PythonCallResult call_python_tool(const std::string& name, PyObject* callable, bool is_async,
                                  const nlohmann::json& arguments) {
  return with_gil([&]() -> PythonCallResult {
    CallStage stage{};
    auto text = call_tool_procedure(callable, is_async, arguments, stage);
    if (text) return {true, std::move(*text)};
    std::string rendered = take_exception_text();
    const char* format = "python tool '{}' raised: {}";
    switch (stage) {
      case CallStage::ArgConversion: format = "python tool '{}' arg conversion: {}"; break;
      case CallStage::Raised: format = "python tool '{}' raised: {}"; break;
      case CallStage::Coroutine: format = "python tool '{}' coroutine: {}"; break;
      case CallStage::Result: format = "python tool '{}' result: {}"; break;
      case CallStage::Str: format = "python tool '{}' str(): {}"; break;
    }
    return {false, fmt::format(fmt::runtime(format), name, rendered)};
  });
}

}  // namespace velk::python
