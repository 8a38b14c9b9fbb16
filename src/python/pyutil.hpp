// The thin layer over the CPython C API that every class of the module uses:
// owned references, GIL bookkeeping with deferred reference releases, the
// entry guard that keeps C++ faults out of the interpreter, exception helpers,
// argument binding and conversion, borrow counters and heap-type instances.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace velk::python {

// ---------------------------------------------------------------------------
// GIL bookkeeping

// How many of our entry scopes the current thread is inside while it holds the
// GIL. Zero on threads that do not hold it (engine threads, or a thread that
// released it while waiting).
int& gil_depth();

// Releases every Python reference that was dropped by a thread without the
// GIL. Call only with the GIL held.
void apply_deferred_releases();

// Drops one reference: at once when this thread holds the GIL through the
// bindings, otherwise queued for the next thread that enters Python.
void release_ref(PyObject* obj) noexcept;

// Blocks the calling thread until the process ends. A thread the interpreter
// ends while it waits for the GIL (at interpreter exit, the interpreter unwinds
// it with a forced unwind) comes here instead of unwinding through frames of
// the engine, which would end the process by a signal.
[[noreturn]] void park_for_ever() noexcept;

// Takes the GIL back after PyEval_SaveThread; parks the thread for ever when
// the interpreter is ending and ends the thread instead.
inline void restore_thread(PyThreadState* ts) {
  try {
    PyEval_RestoreThread(ts);
  } catch (abi::__forced_unwind&) {
    park_for_ever();
  }
}

// Notes that engine threads (which may outlive the interpreter's shut-down)
// exist in this process: from then on the process ends without running the
// destructors of static objects (see mod.cpp).
void note_engine_threads();
bool engine_threads_noted();

// Marks the current thread as holding the GIL for the scope of one call from
// Python (methods, getters, constructors, deallocators, module init).
class EntryScope {
 public:
  EntryScope() {
    ++gil_depth();
    apply_deferred_releases();
  }
  ~EntryScope() { --gil_depth(); }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Takes the GIL on a thread that does not hold it (an engine thread) for the
// lifetime of the object. Use it through with_gil.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {
    saved_ = gil_depth();
    gil_depth() = saved_ + 1;
    apply_deferred_releases();
  }
  ~GilAcquire() {
    gil_depth() = saved_;
    PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
  int saved_;
};

// Runs `body` holding the GIL on a thread that does not hold it (an engine
// thread). When the interpreter ends the thread while it waits for the GIL
// (at interpreter exit, also inside Python code that released it), the thread
// parks for ever here: the engine's frames above are never unwound.
template <class F>
auto with_gil(F&& body) -> decltype(body()) {
  // Outside the try: an unwound thread never releases a GIL it does not hold.
  std::optional<GilAcquire> gil;
  try {
    gil.emplace();
    return body();
  } catch (abi::__forced_unwind&) {
    park_for_ever();
  }
}

// ---------------------------------------------------------------------------
// Owned references

// A strong reference, released through release_ref so that it may be dropped
// on any thread.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) {
    PyRef r;
    r.obj_ = obj;
    return r;
  }
  // Adds a reference to a borrowed one. GIL required.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return steal(obj);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (obj_) release_ref(std::exchange(obj_, nullptr));
  }

 private:
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Exceptions

inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kNoExceptionSet = "attempted to fetch exception but none was set";
inline constexpr const char* kMadeInAnotherProcess =
    "this %s was made in the parent of a fork() and can't be used in the child: make a new %s in this process";

// The exception class of internal faults: derived directly from BaseException,
// made on first need, not an attribute of the module. Null only when it could
// not be made (an error is then set).
PyObject* panic_exception_type();

// Sets PanicException with the message. Always returns null.
std::nullptr_t raise_panic(std::string_view message);
// Sets an exception of the given class with a UTF-8 message. Returns null.
std::nullptr_t raise(PyObject* type, std::string_view message);
// Makes sure an error is set after a failed interpreter call.
std::nullptr_t ensure_error();

// Runs one entry point from Python: the GIL bookkeeping, and every C++
// exception turned into PanicException. `fail` is what the entry point returns
// on failure (null, -1).
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
  EntryScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_for_ever();  // the interpreter is ending this thread
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("internal fault");
  }
  return fail;
}

// ---------------------------------------------------------------------------
// Releasing the GIL while waiting on the engine

// The bindings' process-wide executor: made on first use by a method that
// waits on the engine, never at import, never shut down. It owns no thread
// until a task is spawned on it.
class BridgeRuntime {
 public:
  // Runs `body` on a new detached thread that is marked as a bridge task
  // thread. The thread holds no GIL.
  void spawn(std::function<void()> body);
};

// Returns the runtime, making it on the first call; null when it can't be made.
BridgeRuntime* bridge_runtime();
bool bridge_runtime_exists();
// True on threads started by BridgeRuntime::spawn: blocking methods refuse to
// run there.
bool on_bridge_task_thread();

// How often a wait started from Python runs Python's pending signal handlers.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{100};

namespace detail {

// The wait of block_on_without_gil and block_on_store_without_gil; with
// `watch_signals`, the store's busy waits look for Ctrl-C between their steps.
template <class F>
auto block_without_gil(F&& work, bool watch_signals) -> std::optional<decltype(work())> {
  using R = decltype(work());
  if (on_bridge_task_thread()) {
    raise_panic("Cannot block on the bridge runtime from a thread that drives its tasks");
    return std::nullopt;
  }
  int saved = gil_depth();
  gil_depth() = 0;
  PyThreadState* ts = PyEval_SaveThread();
  BridgeRuntime* rt = bridge_runtime();
  std::optional<R> result;
  std::exception_ptr fault;
  bool interrupted = false;
  if (rt) {
    std::optional<core::sqlite::BusyStopScope> scope;
    if (watch_signals)
      scope.emplace([&] {
        restore_thread(ts);
        gil_depth() = saved;
        // Takes the signal off Python's list (only the main thread sees it) and
        // puts it back, for its handler to run once the store let go.
        interrupted = PyOS_InterruptOccurred() != 0;
        if (interrupted) PyErr_SetInterruptEx(SIGINT);
        gil_depth() = 0;
        ts = PyEval_SaveThread();
        return interrupted;
      });
    try {
      result.emplace(work());
    } catch (...) {
      fault = std::current_exception();
    }
  }
  restore_thread(ts);
  gil_depth() = saved;
  apply_deferred_releases();
  if (!rt) {
    raise_panic("failed to create the async runtime for the Python bridge: out of resources");
    return std::nullopt;
  }
  if (interrupted && PyErr_CheckSignals() < 0) return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  return result;
}

}  // namespace detail

// Releases the GIL, runs `work` on the calling thread, takes the GIL back.
// `work` must not touch Python objects. Returns nullopt with PanicException set
// when the thread may not block or the runtime can't be made.
template <class F>
auto block_on_without_gil(F&& work) -> std::optional<decltype(work())> {
  return detail::block_without_gil(std::forward<F>(work), false);
}

// block_on_without_gil for work on an event store (an EventStore or EventBus
// method): while the work waits for a store file another connection holds
// locked, the thread takes the GIL between the wait's steps (at most 100 ms
// each) and looks whether Ctrl-C (SIGINT) arrived. When it did, the wait gives
// up as the end of the busy timeout would, so the store writes nothing; once
// the work returned (the store's locks let go), Python's signal handlers run:
// when one raises (the default one: KeyboardInterrupt), nullopt is returned
// with that exception set. No handler runs inside the wait, so a handler may
// use the same store. A wait on a lock held inside this process (another
// thread's append committing) is not ended early.
template <class F>
auto block_on_store_without_gil(F&& work) -> std::optional<decltype(work())> {
  return detail::block_without_gil(std::forward<F>(work), true);
}

// Runs `work(stop)` on a thread of its own, started with SIGINT blocked so
// that neither it nor the engine threads it starts take the signal, while the
// calling thread waits without the GIL. At least every kSignalCheckInterval
// the calling thread takes the GIL and runs Python's pending signal handlers;
// when one raises (Ctrl-C: KeyboardInterrupt), `stop` is requested, the work
// is awaited to its end, and nullopt is returned with that exception set.
// `work` must not touch Python objects. Also nullopt with PanicException set
// when the thread may not block or the bridge runtime can't be made.
template <class F>
auto run_interruptible_without_gil(F&& work) -> std::optional<decltype(work(std::stop_token{}))> {
  using R = decltype(work(std::stop_token{}));
  if (on_bridge_task_thread()) {
    raise_panic("Cannot block on the bridge runtime from a thread that drives its tasks");
    return std::nullopt;
  }
  if (!bridge_runtime()) {
    raise_panic("failed to create the async runtime for the Python bridge: out of resources");
    return std::nullopt;
  }
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<R> result;
  std::exception_ptr fault;

  sigset_t only_int, previous;
  sigemptyset(&only_int);
  sigaddset(&only_int, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_int, &previous);
  std::thread worker([&] {
    try {
      result.emplace(work(stop.get_token()));
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  int saved = gil_depth();
  gil_depth() = 0;
  PyThreadState* ts = PyEval_SaveThread();
  bool raised = false;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, kSignalCheckInterval, [&] { return done; })) break;
    }
    if (raised) continue;
    restore_thread(ts);
    gil_depth() = saved;
    if (PyErr_CheckSignals() < 0) raised = true;
    gil_depth() = 0;
    ts = PyEval_SaveThread();
    if (raised) stop.request_stop();
  }
  worker.join();
  restore_thread(ts);
  gil_depth() = saved;
  apply_deferred_releases();
  if (raised) return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  return result;
}

// Waits on the calling thread with the GIL released by calling `poll()` until
// it returns a value; each call of `poll` waits at most about
// kSignalCheckInterval. Between calls the thread takes the GIL and runs
// Python's pending signal handlers: when one raises (Ctrl-C:
// KeyboardInterrupt), nullopt is returned with that exception set. A thread
// the interpreter ends at exit parks there (restore_thread). `poll` must not
// touch Python objects. Also nullopt with PanicException set when the thread
// may not block or the bridge runtime can't be made.
template <class F>
auto poll_without_gil(F&& poll) -> decltype(poll()) {
  if (on_bridge_task_thread()) {
    raise_panic("Cannot block on the bridge runtime from a thread that drives its tasks");
    return std::nullopt;
  }
  int saved = gil_depth();
  gil_depth() = 0;
  PyThreadState* ts = PyEval_SaveThread();
  decltype(poll()) out;
  std::exception_ptr fault;
  bool raised = false;
  if (!bridge_runtime()) {
    restore_thread(ts);
    gil_depth() = saved;
    raise_panic("failed to create the async runtime for the Python bridge: out of resources");
    return std::nullopt;
  }
  for (;;) {
    try {
      out = poll();
    } catch (...) {
      fault = std::current_exception();
    }
    if (out || fault) break;
    restore_thread(ts);
    gil_depth() = saved;
    raised = PyErr_CheckSignals() < 0;
    if (raised) break;
    gil_depth() = 0;
    ts = PyEval_SaveThread();
  }
  if (!raised) restore_thread(ts);
  gil_depth() = saved;
  apply_deferred_releases();
  if (raised) return std::nullopt;
  if (fault) std::rethrow_exception(fault);
  return out;
}

// ---------------------------------------------------------------------------
// Instances: header, one payload value, borrow counter

// How many fork()s lie between the process that loaded the module and this
// one: 0 in that process, one more in each child (counted by an at-fork
// handler installed at module initialisation).
std::uint64_t fork_generation();
void install_fork_counter();

template <class T>
struct Instance {
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];
  Py_ssize_t borrow;
  // The fork generation of the process that made the instance.
  std::uint64_t made_in;

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
Instance<T>* as_instance(PyObject* obj) {
  return reinterpret_cast<Instance<T>*>(obj);
}

// Allocates an instance of `type` holding `value`. Null with an error set on
// failure.
template <class T>
PyObject* make_instance(PyTypeObject* type, T value) {
  if (!type) return nullptr;
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* inst = as_instance<T>(obj);
  new (inst->storage) T(std::move(value));
  inst->borrow = 0;
  inst->made_in = fork_generation();
  return obj;
}

// Instances holding engine objects that live on threads and locks of the
// process that made them (a store's connection, a bus, a subscription, a
// runtime) can't be used in a child made by fork(): those threads are not in
// the child, and a lock one of them held at the fork stays held for ever.
// False with RuntimeError set for an instance made in another process.
template <class T>
bool check_made_here(PyObject* obj, const char* class_name) {
  if (as_instance<T>(obj)->made_in == fork_generation()) return true;
  PyErr_Format(PyExc_RuntimeError, kMadeInAnotherProcess, class_name, class_name);
  return false;
}

// Deallocator shared by every class: drops the payload, then frees the object
// through the base object's free function.
template <class T>
void dealloc_instance(PyObject* obj) noexcept {
  EntryScope scope;
  PyTypeObject* type = Py_TYPE(obj);
  as_instance<T>(obj)->value().~T();
  PyBaseObject_Type.tp_free(obj);
  Py_DECREF(type);
}

// Deallocator of the classes that check_made_here guards: in a child of a
// fork() the payload is let go without being destroyed, since destroying it
// could wait for a lock or thread of the parent.
template <class T>
void dealloc_process_bound(PyObject* obj) noexcept {
  EntryScope scope;
  PyTypeObject* type = Py_TYPE(obj);
  if (as_instance<T>(obj)->made_in == fork_generation()) as_instance<T>(obj)->value().~T();
  PyBaseObject_Type.tp_free(obj);
  Py_DECREF(type);
}

// Shared or exclusive hold on an instance's borrow counter. Check ok() after
// construction; on failure the borrow error is set.
class Borrow {
 public:
  enum Mode { Shared, Exclusive };
  Borrow(Py_ssize_t* counter, Mode mode);
  ~Borrow();
  Borrow(Borrow&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)), mode_(o.mode_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return counter_ != nullptr; }

 private:
  Py_ssize_t* counter_;
  Mode mode_;
};

template <class T>
Borrow borrow_instance(PyObject* obj, Borrow::Mode mode) {
  return Borrow(&as_instance<T>(obj)->borrow, mode);
}

// Checks that `self` is an instance of `type` (or a subclass); otherwise sets
// TypeError "'{}' object cannot be converted to '{}'".
bool check_self(PyObject* self, PyTypeObject* type, const char* class_name);

// ---------------------------------------------------------------------------
// Argument binding

enum class ParamKind { PositionalOrKeyword, PositionalOnly, KeywordOnly };

struct Param {
  const char* name;
  bool required = true;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

struct FunctionDesc {
  const char* full_name;  // e.g. "Event.with_correlation()"
  std::vector<Param> params;
};

// Binds fast-call arguments (positional array plus keyword names) to the
// parameters; `out` receives borrowed references, null for left-out optional
// parameters. False with TypeError set on a binding error.
bool bind_fast(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);
// The same for a tuple and a keyword dict (constructors).
bool bind_tuple(const FunctionDesc& desc, PyObject* args, PyObject* kwargs, PyObject** out);

// ---------------------------------------------------------------------------
// Argument conversion. On failure each returns nullopt / false with the error
// set in the "argument '{}': {}" form when the conversion failed with TypeError.

// Wraps a pending TypeError as "argument '{}': {}" with it as __cause__;
// other pending errors stay as they are.
void wrap_argument_error(const char* name);
// Sets TypeError "argument '{}': '{}' object cannot be converted to '{}'" with
// the plain conversion error as its cause.
void argument_type_error(const char* name, PyObject* given, const char* expected);
// "'{}' object cannot be converted to '{}'" for the object's qualified type name.
std::string cannot_convert_message(PyObject* given, const char* expected);
// The qualified name of the object's type ("ValueError", "PosixPath").
std::string type_qualname(PyObject* obj);
// An exception as "{qualified type name}: {str()}" (or "{name}: <exception
// str() failed>").
std::string render_exception(PyObject* exc);
// Renders the pending exception the same way and clears it.
std::string take_exception_text();

std::optional<std::string> arg_str(PyObject* obj, const char* name);
std::optional<std::optional<std::string>> arg_optional_str(PyObject* obj, const char* name);
std::optional<std::uint64_t> arg_u64(PyObject* obj, const char* name);
std::optional<double> arg_f64(PyObject* obj, const char* name);

// Converts a Python str to UTF-8 (no argument wrapping). Lone surrogates fail
// with the interpreter's UnicodeEncodeError.
std::optional<std::string> str_to_utf8(PyObject* obj);

// New Python objects from engine values.
PyObject* new_str(std::string_view text);
PyObject* new_u64(std::uint64_t v);

// Builds a heap type from a spec; on failure returns null with the error set.
// `name` is the class name without the module prefix.
PyTypeObject* make_heap_type(const char* qualified_name, int basicsize, PyType_Slot* slots);

// tp_new of classes without a constructor: "No constructor defined for {}".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace velk::python
