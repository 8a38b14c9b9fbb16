// Events of every kind with a fixed id and time, and their exact JSON text.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "events/event.hpp"

namespace velk::events::testing {

// The text is a whole envelope, not only the kind, so member order, the lack of spaces and the
// explicit nulls are all part of what is expected.
struct Golden {
  Event event;
  std::string json;
};

// Unwraps the parse result at once, so the literal passed in must be a well-formed id.
inline core::Uuid fixed_uuid(const char* text) { return core::Uuid::parse(text).value(); }

// The envelope set here is spelled out again as text in fixed_line. The id, stream, sequence, time
// and source must be changed in both places together, or every pair built by add stops matching.
inline Event fixed_event(EventKind kind) {
  Event e;
  e.id = fixed_uuid("0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f");
  e.stream_id = "run-1";
  e.sequence = 0;
  // The last argument is in nanoseconds: 120'000'000 is 0.12 s, which the expected text shows as
  // ".120", with three digits and not nine.
  e.timestamp = core::Timestamp::from_utc(2025, 3, 1, 12, 0, 0, 120'000'000).value();
  e.kind = std::move(kind);
  e.source = "engine";
  return e;
}

// Wraps the JSON of a kind in the envelope that fixed_event sets. The kind text goes in verbatim,
// so it must be a complete JSON object. Both correlation and causation are null because
// fixed_event leaves them unset.
inline std::string fixed_line(const std::string& kind_json) {
  return R"({"id":"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f","stream_id":"run-1","sequence":0,)"
         R"("timestamp":"2025-03-01T12:00:00.120Z","kind":)" +
         kind_json + R"(,"correlation_id":null,"causation_id":null,"source":"engine"})";
}

// Kinds with optional or boundary values appear more than once, so that both the null and the
// filled form, or a usual and an extreme number, are pinned down.
inline std::vector<Golden> golden_events() {
  using events::Message;
  std::vector<Golden> g;
  // Builds both halves of a pair from one call, so an entry below states only its kind and the
  // JSON of that kind.
  auto add = [&](EventKind kind, std::string kind_json) {
    g.push_back({fixed_event(std::move(kind)), fixed_line(kind_json)});
  };
  // 2^64 - 1, which is 18446744073709551615. A signed 64-bit integer cannot hold it and a double
  // cannot hold it exactly, so a writer that passes through either type produces other digits.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

  // Two tagging styles meet here: the kind is written as "type" and "data", while the message
  // inside it is an object whose single key names the variant.
  add(UserMessageReceived{Message::user("hi"), "cli"},
      R"({"type":"UserMessageReceived","data":{"content":{"User":"hi"},"connector":"cli"}})");
  add(ScheduledTaskTriggered{"nightly", "sweep"},
      R"({"type":"ScheduledTaskTriggered","data":{"entry_id":"nightly","task":"sweep"}})");
  add(AgentProcessingStarted{"c1"}, R"({"type":"AgentProcessingStarted","data":{"conversation_id":"c1"}})");
  add(AgentProcessingCompleted{"c1", false},
      R"({"type":"AgentProcessingCompleted","data":{"conversation_id":"c1","success":false}})");
  add(LlmCallStarted{1, 2, 300},
      R"({"type":"LlmCallStarted","data":{"iteration":1,"message_count":2,"approx_context_chars":300}})");
  // The call's arguments are a string that happens to contain JSON, not a nested object. The text
  // {"path":"a"} therefore comes out quoted, with each inner quote escaped.
  add(LlmCallCompleted{Message::assistant("ok", {{"call_1", "read_file", R"({"path":"a"})"}}), true,
                       TokenUsage{10, 20}, "ok"},
      R"({"type":"LlmCallCompleted","data":{"response_message":{"Assistant":{"content":"ok","tool_calls":[)"
      R"({"id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"}]}},"has_tool_calls":true,)"
      R"("usage":{"input_tokens":10,"output_tokens":20},"content_preview":"ok"}})");
  // A default-made value shows that unset members are written as null and are not left out.
  add(LlmCallCompleted{},
      R"({"type":"LlmCallCompleted","data":{"response_message":null,"has_tool_calls":false,"usage":null,)"
      R"("content_preview":null}})");
  add(ToolCallRequested{"read_file", R"({"path":"a"})", "call_1"},
      R"({"type":"ToolCallRequested","data":{"tool_name":"read_file","arguments":"{\"path\":\"a\"}","call_id":"call_1"}})");
  // The explanation is absent here and given in the next entry, so both forms of the optional
  // member are covered.
  add(ApprovalRequested{"ap1", "run-1:step:a", "run rm", std::nullopt, "terminal"},
      R"({"type":"ApprovalRequested","data":{"approval_id":"ap1","stream_id":"run-1:step:a","description":"run rm",)"
      R"("explanation":null,"channel":"terminal"}})");
  add(ApprovalRequested{"ap1", "s", "d", "because", "telegram"},
      R"({"type":"ApprovalRequested","data":{"approval_id":"ap1","stream_id":"s","description":"d",)"
      R"("explanation":"because","channel":"telegram"}})");
  add(ApprovalGranted{"ap1", "s", "alice", "fine"},
      R"({"type":"ApprovalGranted","data":{"approval_id":"ap1","stream_id":"s","decided_by":"alice","reason":"fine"}})");
  add(ApprovalDenied{"ap1", "s", "bob", std::nullopt},
      R"({"type":"ApprovalDenied","data":{"approval_id":"ap1","stream_id":"s","decided_by":"bob","reason":null}})");
  // The duration takes the largest unsigned 64-bit value and must be written digit for digit.
  add(ToolCallCompleted{"call_1", "full", "fu", true, kMax},
      R"({"type":"ToolCallCompleted","data":{"call_id":"call_1","result":"full","result_preview":"fu",)"
      R"("is_error":true,"duration_ms":18446744073709551615}})");
  add(IntentionEmitted{"ExecuteShellCommand", R"({"command":"ls"})"},
      R"({"type":"IntentionEmitted","data":{"intention_tag":"ExecuteShellCommand","intention_data":"{\"command\":\"ls\"}"}})");
  add(IntentionEvaluated{"ExecuteShellCommand", "allow"},
      R"({"type":"IntentionEvaluated","data":{"intention_tag":"ExecuteShellCommand","verdict":"allow"}})");
  add(ResponseReady{"c1", "done"}, R"({"type":"ResponseReady","data":{"conversation_id":"c1","content":"done"}})");
  add(WorkflowStarted{"go", 3}, R"({"type":"WorkflowStarted","data":{"user_message":"go","node_count":3}})");
  add(WorkflowNodeStarted{"n1", "first"},
      R"({"type":"WorkflowNodeStarted","data":{"node_id":"n1","description":"first"}})");
  add(WorkflowNodeCompleted{"n1", true}, R"({"type":"WorkflowNodeCompleted","data":{"node_id":"n1","success":true}})");
  add(WorkflowCompleted{true}, R"({"type":"WorkflowCompleted","data":{"success":true}})");
  // Without a previous value the sequence is null. The next entry has 5, and the deletion after it
  // has 0, which is a real sequence and must not be written as null.
  add(MemoryWritten{"k", "v", std::nullopt},
      R"({"type":"MemoryWritten","data":{"key":"k","value":"v","previous_value_seq":null}})");
  add(MemoryWritten{"k", "v", 5}, R"({"type":"MemoryWritten","data":{"key":"k","value":"v","previous_value_seq":5}})");
  add(MemoryDeleted{"k", 0}, R"({"type":"MemoryDeleted","data":{"key":"k","previous_value_seq":0}})");
  // The range becomes an array of two numbers, and the saving is signed: a summary longer than
  // what it replaced gives a negative number.
  add(ContextCompacted{{3, 9}, "sum", -40},
      R"({"type":"ContextCompacted","data":{"replaces_seq_range":[3,9],"summary":"sum","bytes_saved":-40}})");
  // Both ends of the number types at once: the upper bound is the unsigned maximum and the saving
  // is the signed minimum. The empty summary stays an empty string and does not become null.
  add(ContextCompacted{{0, kMax}, "", std::numeric_limits<std::int64_t>::min()},
      R"({"type":"ContextCompacted","data":{"replaces_seq_range":[0,18446744073709551615],"summary":"",)"
      R"("bytes_saved":-9223372036854775808}})");
  // 4294967295 is 2^32 - 1; read as a signed 32-bit number it would print as -1.
  add(ShellSessionStarted{"s", 4294967295u, "/bin/bash"},
      R"({"type":"ShellSessionStarted","data":{"stream_id":"s","pid":4294967295,"shell_path":"/bin/bash"}})");
  add(ShellSessionClosed{"s", "workflow_end"},
      R"({"type":"ShellSessionClosed","data":{"stream_id":"s","reason":"workflow_end"}})");
  // No inputs gives an empty object, not null; the next entry has one input as an ordinary member.
  add(PipelineRequested{"p", {}}, R"({"type":"PipelineRequested","data":{"pipeline":"p","inputs":{}}})");
  add(PipelineRequested{"p", {{"topic", "cats"}}},
      R"({"type":"PipelineRequested","data":{"pipeline":"p","inputs":{"topic":"cats"}}})");
  add(PipelineCompleted{"p", false, std::nullopt, "boom"},
      R"({"type":"PipelineCompleted","data":{"pipeline":"p","success":false,"final_output":null,"error":"boom"}})");
  add(McpServerConnected{"fs", 12}, R"({"type":"McpServerConnected","data":{"server":"fs","tool_count":12}})");
  add(McpServerDisconnected{"fs", "shutdown"},
      R"({"type":"McpServerDisconnected","data":{"server":"fs","reason":"shutdown"}})");
  add(ResumeForked{"pipeline-p-1", fixed_uuid("123e4567-e89b-42d3-a456-426614174000"), "b"},
      R"({"type":"ResumeForked","data":{"parent_stream_id":"pipeline-p-1",)"
      R"("parent_correlation_id":"123e4567-e89b-42d3-a456-426614174000","fork_at_step":"b"}})");
  // 65535 is the largest value of an unsigned 16-bit number.
  add(OutboundDispatched{"hook", "http_post", 65535, "ev1"},
      R"({"type":"OutboundDispatched","data":{"sink":"hook","sink_type":"http_post","status":65535,"triggered_by":"ev1"}})");
  add(OutboundFailed{"hook", "http_post", "timeout", "ev1"},
      R"({"type":"OutboundFailed","data":{"sink":"hook","sink_type":"http_post","reason":"timeout","triggered_by":"ev1"}})");

  // Envelope variations: ids present, a large sequence, a leap second.
  Event e = fixed_event(WorkflowCompleted{false});
  e.sequence = kMax;
  e.correlation_id = fixed_uuid("123e4567-e89b-42d3-a456-426614174000");
  e.causation_id = fixed_uuid("ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Second 60 has to survive as written and not roll over into the first second of 2017. The
  // single nanosecond needs all nine fraction digits, unlike the three of the fixed time.
  e.timestamp = core::Timestamp::from_utc(2016, 12, 31, 23, 59, 60, 1).value();
  e.stream_id = "pipeline-p-x:step:a";
  e.source = "velk-serve";
  // The full text is written out because fixed_line can only produce the fixed envelope.
  g.push_back({e, R"({"id":"0b9f6c1e-3c1a-4d2b-9f6e-8a7b6c5d4e3f","stream_id":"pipeline-p-x:step:a",)"
                  R"("sequence":18446744073709551615,"timestamp":"2016-12-31T23:59:60.000000001Z",)"
                  R"("kind":{"type":"WorkflowCompleted","data":{"success":false}},)"
                  R"("correlation_id":"123e4567-e89b-42d3-a456-426614174000",)"
                  R"("causation_id":"ffffffff-ffff-4fff-bfff-ffffffffffff","source":"velk-serve"})"});
  return g;
}

}  // namespace velk::events::testing
