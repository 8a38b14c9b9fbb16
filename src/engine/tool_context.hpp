// What every tool call carries besides its name and arguments: the project
// root, the run's memory, the run's stream and correlation id; and the
// outcome a tool call yields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.hpp"
#include "rezu/contracts.hpp"
#include "rezu/held_shell.hpp"
#include "rezu/step_gate.hpp"
#include "events/bus.hpp"

namespace velk::engine {

// The sequence recorded for a memory entry once written (the largest
// unsigned 64-bit value, not the store's sequence of the event).
inline constexpr std::uint64_t kMemoryEntrySequence = UINT64_MAX;

// The key/value memory of one pipeline run, shared by all its steps.
// Every method may be called from any thread.
class RunMemory {
 public:
  struct Entry {
    std::string value;
    std::uint64_t sequence = kMemoryEntrySequence;
  };

  explicit RunMemory(events::EventBusPtr bus) : bus_(std::move(bus)) {}

  const events::EventBusPtr& bus() const { return bus_; }

  std::optional<Entry> get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string key, Entry entry) {
    std::unique_lock lock(mu_);
    entries_[std::move(key)] = std::move(entry);
  }
  // Every key and value, in ascending key order.
  std::vector<std::pair<std::string, std::string>> list() const {
    std::shared_lock lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.emplace_back(k, e.value);
    return out;
  }
  bool empty() const {
    std::shared_lock lock(mu_);
    return entries_.empty();
  }

 private:
  events::EventBusPtr bus_;
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

using RunMemoryPtr = std::shared_ptr<RunMemory>;

// Handed to ActionExecutor::execute with every call.
struct ToolExecutionContext {
  std::string project_root;  // file paths are joined onto it; new shells start in it
  RunMemoryPtr memory;       // the run's memory (may be null: memory tools then fail)
  std::string stream_id;     // the run stream (not a step's sub-stream)
  core::Uuid correlation_id;
  // The file contract's allowed directories: a write the contract lets
  // through must really stay inside the one it lies in. The standard
  // executor fills them in from the project's contract.
  std::vector<std::string> write_allowed_dirs = {};
  // Files whose reading needs a person (absolute paths): a file tool whose
  // call went through without one refuses to read such a file (or a
  // process's environment) once opened. The standard executor fills them in.
  std::vector<std::string> protected_reads = {};
  // A person approved this very call: the file tools then read a protected
  // file, and write the file the person approved (`approved_write`) and no
  // other.
  bool approved_by_person = false;
  std::optional<rezu::WriteTarget> approved_write = {};
  // The run's gate for the calling step: what a tool publishes passes it, so
  // nothing of a call follows the run's end. None: straight to the bus.
  rezu::StepGatePtr gate = nullptr;
  // A shell command: the step's shell it was judged in, held until the step
  // ends. It runs there and nowhere else (see ShellSessionPool::execute).
  // None: the stream's shell is taken when the command runs.
  std::shared_ptr<rezu::HeldShell> held_shell = nullptr;
};
using ToolCallContext = ToolExecutionContext;

// The outcome of one tool call: a result text, or a failure text that the
// agent loop shows to the model after "[tool error] ".
struct ToolOutcome {
  bool success = true;
  std::string text;

  static ToolOutcome ok(std::string t) { return {true, std::move(t)}; }
  static ToolOutcome fail(std::string t) { return {false, std::move(t)}; }
  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace velk::engine
