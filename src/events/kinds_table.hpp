// The one declaration of the 30 event kinds: each kind's CamelCase name, its
// snake_case kind tag and its payload fields (name and type class), in
// declared order. Everything else about kinds (payload structs, names, tags,
// the writers, the reader, field descriptors) is derived from these macros;
// add a kind or a field here and nowhere else.
//
//   VELK_EVENT_KINDS(K)          calls K(Name, tag) for every kind, in variant order
//   VELK_EVENT_FIELDS_<Name>(F)  calls F(field, Type) for every payload field, in order
//
// `Type` is a member of `FieldType` (field_type.hpp).
#pragma once

// The expansion is bare rows with nothing between them, so K must bring its own comma or
// semicolon. A row's place is the kind's variant index, counted from 0: UserMessageReceived is 0,
// ScheduledTaskTriggered 1 and OutboundFailed 29. Inserting or moving a row therefore renumbers
// the rows after it. The Name in a row must match the ending of a VELK_EVENT_FIELDS_ macro below,
// so that a kind's fields can be reached by token pasting.
#define VELK_EVENT_KINDS(K)                                   \
  K(UserMessageReceived, user_message_received)               \
  K(ScheduledTaskTriggered, scheduled_task_triggered)         \
  K(AgentProcessingStarted, agent_processing_started)         \
  K(AgentProcessingCompleted, agent_processing_completed)     \
  K(LlmCallStarted, llm_call_started)                         \
  K(LlmCallCompleted, llm_call_completed)                     \
  K(ToolCallRequested, tool_call_requested)                   \
  K(ApprovalRequested, approval_requested)                    \
  K(ApprovalGranted, approval_granted)                        \
  K(ApprovalDenied, approval_denied)                          \
  K(ToolCallCompleted, tool_call_completed)                   \
  K(IntentionEmitted, intention_emitted)                      \
  K(IntentionEvaluated, intention_evaluated)                  \
  K(ResponseReady, response_ready)                            \
  K(WorkflowStarted, workflow_started)                        \
  K(WorkflowNodeStarted, workflow_node_started)               \
  K(WorkflowNodeCompleted, workflow_node_completed)           \
  K(WorkflowCompleted, workflow_completed)                    \
  K(MemoryWritten, memory_written)                            \
  K(MemoryDeleted, memory_deleted)                            \
  K(ContextCompacted, context_compacted)                      \
  K(ShellSessionStarted, shell_session_started)               \
  K(ShellSessionClosed, shell_session_closed)                 \
  K(PipelineRequested, pipeline_requested)                    \
  K(PipelineCompleted, pipeline_completed)                    \
  K(McpServerConnected, mcp_server_connected)                 \
  K(McpServerDisconnected, mcp_server_disconnected)           \
  K(ResumeForked, resume_forked)                              \
  K(OutboundDispatched, outbound_dispatched)                  \
  K(OutboundFailed, outbound_failed)

// Expands to two calls, F(content, Message) and F(connector, Text). The field name alone does not
// fix the type class: content is a Message here but Text in ResponseReady, so F must go by its
// second argument.
#define VELK_EVENT_FIELDS_UserMessageReceived(F) F(content, Message) F(connector, Text)
#define VELK_EVENT_FIELDS_ScheduledTaskTriggered(F) F(entry_id, Text) F(task, Text)
#define VELK_EVENT_FIELDS_AgentProcessingStarted(F) F(conversation_id, Text)
#define VELK_EVENT_FIELDS_AgentProcessingCompleted(F) F(conversation_id, Text) F(success, Bool)
#define VELK_EVENT_FIELDS_LlmCallStarted(F) \
  F(iteration, Usize) F(message_count, Usize) F(approx_context_chars, Usize)
// has_tool_calls is the one field here without an optional class. It is a value of its own, so
// nothing in this row ties it to what response_message holds.
#define VELK_EVENT_FIELDS_LlmCallCompleted(F)                                            \
  F(response_message, OptMessage) F(has_tool_calls, Bool) F(usage, OptTokenUsage) \
  F(content_preview, OptText)
#define VELK_EVENT_FIELDS_ToolCallRequested(F) F(tool_name, Text) F(arguments, Text) F(call_id, Text)
#define VELK_EVENT_FIELDS_ApprovalRequested(F)                                        \
  F(approval_id, Text) F(stream_id, Text) F(description, Text) F(explanation, OptText) \
  F(channel, Text)
// Has the same fields, in the same order, as ApprovalDenied; the outcome is carried by the kind
// itself, since no field states it.
#define VELK_EVENT_FIELDS_ApprovalGranted(F) \
  F(approval_id, Text) F(stream_id, Text) F(decided_by, Text) F(reason, OptText)
#define VELK_EVENT_FIELDS_ApprovalDenied(F) \
  F(approval_id, Text) F(stream_id, Text) F(decided_by, Text) F(reason, OptText)
// result is the one field in the table with the class TextOrEmpty; result_preview beside it is
// plain Text, so the two go through different type classes.
#define VELK_EVENT_FIELDS_ToolCallCompleted(F)                                          \
  F(call_id, Text) F(result, TextOrEmpty) F(result_preview, Text) F(is_error, Bool) \
  F(duration_ms, U64)
#define VELK_EVENT_FIELDS_IntentionEmitted(F) F(intention_tag, Text) F(intention_data, Text)
#define VELK_EVENT_FIELDS_IntentionEvaluated(F) F(intention_tag, Text) F(verdict, Text)
#define VELK_EVENT_FIELDS_ResponseReady(F) F(conversation_id, Text) F(content, Text)
#define VELK_EVENT_FIELDS_WorkflowStarted(F) F(user_message, Text) F(node_count, Usize)
#define VELK_EVENT_FIELDS_WorkflowNodeStarted(F) F(node_id, Text) F(description, Text)
#define VELK_EVENT_FIELDS_WorkflowNodeCompleted(F) F(node_id, Text) F(success, Bool)
#define VELK_EVENT_FIELDS_WorkflowCompleted(F) F(success, Bool)
// previous_value_seq is optional here but plain U64 in MemoryDeleted, so code that handles both
// kinds must allow for its absence in a write.
#define VELK_EVENT_FIELDS_MemoryWritten(F) F(key, Text) F(value, Text) F(previous_value_seq, OptU64)
#define VELK_EVENT_FIELDS_MemoryDeleted(F) F(key, Text) F(previous_value_seq, U64)
// bytes_saved has the table's one signed class, I64, so it can hold a negative number, as it would
// if a summary were longer than what it replaces.
#define VELK_EVENT_FIELDS_ContextCompacted(F) \
  F(replaces_seq_range, SeqRange) F(summary, Text) F(bytes_saved, I64)
#define VELK_EVENT_FIELDS_ShellSessionStarted(F) F(stream_id, Text) F(pid, U32) F(shell_path, Text)
#define VELK_EVENT_FIELDS_ShellSessionClosed(F) F(stream_id, Text) F(reason, Text)
#define VELK_EVENT_FIELDS_PipelineRequested(F) F(pipeline, Text) F(inputs, StringMap)
#define VELK_EVENT_FIELDS_PipelineCompleted(F) \
  F(pipeline, Text) F(success, Bool) F(final_output, OptText) F(error, OptText)
#define VELK_EVENT_FIELDS_McpServerConnected(F) F(server, Text) F(tool_count, Usize)
#define VELK_EVENT_FIELDS_McpServerDisconnected(F) F(server, Text) F(reason, Text)
#define VELK_EVENT_FIELDS_ResumeForked(F) \
  F(parent_stream_id, Text) F(parent_correlation_id, Uuid) F(fork_at_step, Text)
// Differs from OutboundFailed in the third field alone: status as U16 here, reason as Text there.
// sink, sink_type and triggered_by keep the same positions in both.
#define VELK_EVENT_FIELDS_OutboundDispatched(F) \
  F(sink, Text) F(sink_type, Text) F(status, U16) F(triggered_by, Text)
#define VELK_EVENT_FIELDS_OutboundFailed(F) \
  F(sink, Text) F(sink_type, Text) F(reason, Text) F(triggered_by, Text)
