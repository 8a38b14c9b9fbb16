/*
 * Ties native code to the Python C API: reference release, error reporting, borrow counts,
 * argument conversion and call binding. A reference dropped by a thread that does not hold the GIL
 * goes into a mutex-guarded queue, which a later GIL holder empties. Calls arrive through one of
 * two binders that sort raw arguments into a slot array by parameter; the converters then turn
 * single slots into C++ values. Failures travel as a pending Python exception plus a null, false
 * or empty result, so callers must return at once without setting another error. Nearly everything
 * that touches a Python object needs the GIL.
 */
#include "python/pyutil.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/sqlite.hpp"
#include "core/task.hpp"

namespace velk::python {

// ---------------------------------------------------------------------------
// GIL bookkeeping and deferred releases

namespace {

// Guards pending_releases().
std::mutex& pending_mutex() {
  static std::mutex mu;
  return mu;
}

// Each entry is a reference the queue owns, to be dropped exactly once.
std::vector<PyObject*>& pending_releases() {
  static std::vector<PyObject*> pending;
  return pending;
}

// Set while pending_releases() may be non-empty, so that entering Python
// costs no lock in the usual case.
std::atomic<bool> g_has_pending{false};

// Set by BridgeRuntime::spawn on the thread that runs the body, and not reset afterwards.
thread_local bool tls_bridge_task = false;

}  // namespace

// Starts at zero on every new thread. It is handed out by reference so callers can adjust it;
// release_ref takes a value above zero as the first sign that this thread holds the GIL.
int& gil_depth() {
  thread_local int depth = 0;
  return depth;
}

// The caller must hold the GIL, because the queued references are dropped here.
void apply_deferred_releases() {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex());
    batch.swap(pending_releases());
    // Cleared under the same lock as the swap: a release queued afterwards sets the flag again and
    // is not lost.
    g_has_pending.store(false, std::memory_order_release);
  }
  // Runs after the lock is gone. Dropping a last reference can run finalizers that re-enter
  // release_ref or this function, and the mutex is not recursive.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

// Takes over one reference from the caller, who must not use the pointer afterwards unless it
// holds another. Null is ignored.
void release_ref(PyObject* obj) noexcept {
  if (!obj) return;
  // The second test holds only while a thread the interpreter ends at exit is
  // unwound: its references are then queued, never released without the GIL.
  if (gil_depth() > 0 && PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  try {
    std::lock_guard lock(pending_mutex());
    // The push comes before the flag, so a failed allocation leaves the flag as it was.
    pending_releases().push_back(obj);
    g_has_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: the reference is leaked rather than released without the GIL.
  }
}

void park_for_ever() noexcept {
  // pause() returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

namespace {
std::atomic<bool> g_engine_threads{false};
}  // namespace

namespace {
// Number of forks between the process that installed the handler and this one: 0 there, 1 in its
// child, 2 in that child's child. A remembered value that differs from the current one means a
// fork has happened since.
std::atomic<std::uint64_t> g_fork_generation{0};
void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

void install_fork_counter() {
  // Handlers registered with pthread_atfork add up, so a second registration would count each fork
  // twice.
  static std::once_flag once;
  std::call_once(once, [] {
    // Only the child handler is given; the parent's count stays unchanged.
    pthread_atfork(nullptr, nullptr, &count_fork_in_child);
    core::sqlite::hold_library_across_fork();
  });
}

// One-way: nothing here clears the flag again.
void note_engine_threads() { g_engine_threads.store(true, std::memory_order_release); }

bool engine_threads_noted() { return g_engine_threads.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Exceptions

PyObject* panic_exception_type() {
  // Created on first use and kept for the life of the process. The GIL guards this variable. If
  // creation fails it stays null with the Python error pending, and the next call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_velk_core.PanicException",
        "An internal fault of the native module.\n\nDerives from BaseException, so `except Exception` "
        "does not catch it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// The null result lets a function that returns a pointer raise and return in one statement.
std::nullptr_t raise(PyObject* type, std::string_view message) {
  // Malformed UTF-8 turns into replacement characters, so a bad message cannot hide the intended
  // exception behind a decoding error.
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

std::nullptr_t raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (!type) return nullptr;  // the failure to make the class is the error
  return raise(type, message);
}

// For failure paths where a callee may have failed without raising: a pending exception is kept,
// otherwise a SystemError is set, since returning null to the interpreter requires one.
std::nullptr_t ensure_error() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNoExceptionSet);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Bridge runtime

namespace {
std::once_flag g_bridge_once;
std::atomic<BridgeRuntime*> g_bridge{nullptr};
}  // namespace

void BridgeRuntime::spawn(std::function<void()> body) {
  // The stop token is ignored, so the body gets no stop request. As the task is detached, the body
  // must own or outlive-proof everything it uses.
  core::Task task([body = std::move(body)](std::stop_token) {
    tls_bridge_task = true;
    body();
  });
  task.detach();
}

BridgeRuntime* bridge_runtime() {
  // Fast path once the runtime exists; the acquire load pairs with the release store below, so the
  // object is seen fully built.
  if (BridgeRuntime* rt = g_bridge.load(std::memory_order_acquire)) return rt;
  try {
    std::call_once(g_bridge_once, [] {
      // Noted before construction, so whoever sees the runtime also sees the flag. It stays set
      // even if construction throws.
      note_engine_threads();
      g_bridge.store(new BridgeRuntime(), std::memory_order_release);
    });
  } catch (...) {
    return nullptr;  // the once-flag stays unset: the next call tries again
  }
  return g_bridge.load(std::memory_order_acquire);
}

// Unlike bridge_runtime(), this never creates the runtime.
bool bridge_runtime_exists() { return g_bridge.load(std::memory_order_acquire) != nullptr; }

bool on_bridge_task_thread() { return tls_bridge_task; }

// ---------------------------------------------------------------------------
// Borrows

Borrow::Borrow(Py_ssize_t* counter, Mode mode) : counter_(counter), mode_(mode) {
  // The counter holds the number of shared borrows, 0 when free, or -1 for one exclusive borrow.
  // Two shared borrows make it 2, and an exclusive request then fails until both are gone. It is a
  // plain integer, so access must be serialised by the caller, and it must outlive the Borrow.
  if (mode == Shared) {
    if (*counter_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
      // A null counter marks a refused borrow, so the destructor leaves the other holders' count
      // alone.
      counter_ = nullptr;
      return;
    }
    ++*counter_;
  } else {
    if (*counter_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
      counter_ = nullptr;
      return;
    }
    *counter_ = -1;
  }
}

Borrow::~Borrow() {
  if (!counter_) return;
  if (mode_ == Shared) {
    --*counter_;
  } else {
    *counter_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Conversion helpers

std::string type_qualname(PyObject* obj) {
  // Falls back to tp_name and clears the lookup error, so no new exception is left behind.
  PyObject* name = PyType_GetQualName(Py_TYPE(obj));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  const char* utf8 = PyUnicode_AsUTF8(name);
  // Copied before the decref, because the UTF-8 buffer belongs to the name object.
  std::string out = utf8 ? utf8 : Py_TYPE(obj)->tp_name;
  if (!utf8) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

// Gives for example "ValueError: bad value". An exception whose own str() raises still yields its
// type name, and that second error is discarded.
std::string render_exception(PyObject* exc) {
  std::string out = type_qualname(exc);
  PyObject* text = PyObject_Str(exc);
  const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8) {
    out += ": ";
    out += utf8;
  } else {
    PyErr_Clear();
    out += ": <exception str() failed>";
  }
  Py_XDECREF(text);
  return out;
}

std::string take_exception_text() {
  PyObject *type, *value, *tb;
  // Fetching also clears the pending exception, so the str() call made while rendering starts
  // without one.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return kNoExceptionSet;
  // The fetched value may not yet be an exception instance; normalizing makes it one.
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = value ? render_exception(value) : std::string(kNoExceptionSet);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

std::string cannot_convert_message(PyObject* given, const char* expected) {
  return fmt::format("'{}' object cannot be converted to '{}'", type_qualname(given), expected);
}

// Call with an exception pending. A TypeError is replaced by one that names the argument, such as
// "argument 'path': 'int' object cannot be converted to 'PyString'", with the original as its
// cause. Other kinds, OverflowError for instance, pass through untouched.
void wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Fetching separated the traceback from the exception; attaching it keeps it visible on the
  // cause.
  if (tb && value) PyException_SetTraceback(value, tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  std::string message;
  if (text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (utf8) message = utf8;
    Py_DECREF(text);
  }
  PyErr_Clear();
  PyObject* msg = PyUnicode_FromString(fmt::format("argument '{}': {}", name, message).c_str());
  PyObject* wrapped = msg ? PyObject_CallOneArg(PyExc_TypeError, msg) : nullptr;
  Py_XDECREF(msg);
  // The error raised while building the replacement stays pending in place of the original.
  if (!wrapped) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return;
  }
  if (value) PyException_SetCause(wrapped, value);  // steals value
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_TypeError, wrapped);
  Py_DECREF(wrapped);
}

void argument_type_error(const char* name, PyObject* given, const char* expected) {
  PyErr_SetString(PyExc_TypeError, cannot_convert_message(given, expected).c_str());
  wrap_argument_error(name);
}

// Needs a str object. Taking the size keeps embedded NUL characters; a lone surrogate cannot be
// encoded and gives nullopt with the error pending.
std::optional<std::string> str_to_utf8(PyObject* obj) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> arg_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    argument_type_error(name, obj, "PyString");
    return std::nullopt;
  }
  auto text = str_to_utf8(obj);
  // An encoding failure is not a TypeError, so it reaches the caller without the argument name.
  if (!text) wrap_argument_error(name);
  return text;
}

// Two levels of result: an empty outer optional means failure with an exception set, while an
// empty inner one means the argument was omitted or None.
std::optional<std::optional<std::string>> arg_optional_str(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::optional<std::string>{};
  auto text = arg_str(obj, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>{std::move(*text)};
}

std::optional<std::uint64_t> arg_u64(PyObject* obj, const char* name) {
  // Accepts integers and objects with __index__; floats and strings are refused instead of being
  // truncated or parsed.
  PyObject* index = PyNumber_Index(obj);
  if (!index) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // 18446744073709551615 equals the error marker, so only a pending exception tells failure from
  // that valid value. Negative or larger numbers end here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<double> arg_f64(PyObject* obj, const char* name) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  // -1.0 is also a legitimate value, hence the second test. NaN and infinities pass unchanged.
  if (v == -1.0 && PyErr_Occurred()) {
    wrap_argument_error(name);
    return std::nullopt;
  }
  return v;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

bool check_self(PyObject* self, PyTypeObject* type, const char* class_name) {
  // A null type, such as one not yet created, is also refused and reported as a conversion error.
  if (self && type && PyObject_TypeCheck(self, type)) return true;
  if (!self) {
    PyErr_SetString(PyExc_TypeError, "missing instance");
    return false;
  }
  PyErr_SetString(PyExc_TypeError, cannot_convert_message(self, class_name).c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Heap types

PyTypeObject* make_heap_type(const char* qualified_name, int basicsize, PyType_Slot* slots) {
  // Without the base-type flag Python code cannot subclass the type, and the immutable flag stops
  // it from setting attributes on it. The slots array must end with a zero entry.
  PyType_Spec spec{qualified_name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::string name = "<unknown>";
    if (PyObject* n = PyType_GetName(type)) {
      if (const char* utf8 = PyUnicode_AsUTF8(n)) name = utf8;
      Py_DECREF(n);
    }
    // Drops any error from the name lookup; the message then uses "<unknown>".
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, fmt::format("No constructor defined for {}", name).c_str());
    return nullptr;
  });
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// Yields "'a'", "'a' and 'b'", or "'a', 'b' and 'c'".
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? " and " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// `lookup(i)` gives the value of keyword i.
template <class KwName, class KwValue>
bool bind_impl(const FunctionDesc& desc, PyObject* const* pos, Py_ssize_t nargs, Py_ssize_t nkw,
               KwName kw_name, KwValue kw_value, PyObject** out) {
  // `out` needs one slot per parameter and receives borrowed references, valid only while the
  // caller's arguments live. Omitted optional parameters stay null. After a false result the slots
  // may be partly filled and must not be used.
  const auto& params = desc.params;
  std::size_t max_pos = 0, min_pos = 0;
  for (const Param& p : params) {
    if (p.kind == ParamKind::KeywordOnly) continue;
    ++max_pos;
    // Ends as the position of the last required positional parameter. With a and b required, c
    // optional and d keyword-only, min_pos is 2 and max_pos is 3.
    if (p.required) min_pos = max_pos;
  }
  for (std::size_t i = 0; i < params.size(); ++i) out[i] = nullptr;

  if (static_cast<std::size_t>(nargs) > max_pos) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (min_pos == max_pos) {
      return type_error(fmt::format("{} takes {} positional arguments but {} {} given", desc.full_name, max_pos,
                                    nargs, verb));
    }
    return type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", desc.full_name,
                                  min_pos, max_pos, nargs, verb));
  }
  // Positional values go to the slots of the same index, so a descriptor must list its
  // keyword-only parameters last.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = pos[i];

  std::vector<std::string> posonly_as_kw;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kw_name(k);
    const char* key_utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!key_utf8) {
      PyErr_Clear();
      PyObject* r = PyObject_Repr(key);
      std::string shown = r && PyUnicode_AsUTF8(r) ? PyUnicode_AsUTF8(r) : "?";
      Py_XDECREF(r);
      PyErr_Clear();
      return type_error(fmt::format("{} got an unexpected keyword argument '{}'", desc.full_name, shown));
    }
    std::string_view key_name(key_utf8);
    std::size_t found = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (key_name == params[i].name) {
        found = i;
        break;
      }
    }
    if (found == params.size()) {
      return type_error(fmt::format("{} got an unexpected keyword argument '{}'", desc.full_name, key_name));
    }
    if (params[found].kind == ParamKind::PositionalOnly) {
      // Collected instead of reported at once, so one message can name them all. An unknown or
      // duplicate keyword met later in the loop is reported first.
      posonly_as_kw.emplace_back(key_name);
      continue;
    }
    // The slot was filled by a positional value or by an earlier keyword of the same name.
    if (out[found]) {
      return type_error(fmt::format("{} got multiple values for argument '{}'", desc.full_name, key_name));
    }
    out[found] = kw_value(k);
  }
  if (!posonly_as_kw.empty()) {
    return type_error(fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                                  desc.full_name, join_names(posonly_as_kw)));
  }

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].kind != ParamKind::KeywordOnly && params[i].required && !out[i]) missing.emplace_back(params[i].name);
  }
  if (!missing.empty()) {
    return type_error(fmt::format("{} missing {} required positional {}: {}", desc.full_name, missing.size(),
                                  missing.size() == 1 ? "argument" : "arguments", join_names(missing)));
  }
  // `missing` is empty again here, as any missing positional argument has already returned.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].kind == ParamKind::KeywordOnly && params[i].required && !out[i]) missing.emplace_back(params[i].name);
  }
  if (!missing.empty()) {
    return type_error(fmt::format("{} missing {} required keyword {}: {}", desc.full_name, missing.size(),
                                  missing.size() == 1 ? "argument" : "arguments", join_names(missing)));
  }
  return true;
}

}  // namespace

bool bind_fast(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  // The raw count may carry the vectorcall offset flag in its top bit, which must be removed
  // before it serves as an index. Keyword values follow the positional ones: for f(1, 2, x=3)
  // nargs is 2 and x is args[2].
  nargs = PyVectorcall_NARGS(nargs);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return bind_impl(
      desc, args, nargs, nkw, [&](Py_ssize_t k) { return PyTuple_GET_ITEM(kwnames, k); },
      [&](Py_ssize_t k) { return args[nargs + k]; }, out);
}

bool bind_tuple(const FunctionDesc& desc, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  PyObject* const* pos = args ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  // A dict has no access by index, so its entries are copied out first. The pointers are borrowed,
  // and kwargs must stay alive and unchanged while the bound slots are in use.
  std::vector<PyObject*> keys, values;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) {
      keys.push_back(key);
      values.push_back(value);
    }
  }
  return bind_impl(
      desc, pos, nargs, static_cast<Py_ssize_t>(keys.size()), [&](Py_ssize_t k) { return keys[k]; },
      [&](Py_ssize_t k) { return values[k]; }, out);
}

}  // namespace velk::python
