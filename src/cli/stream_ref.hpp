// A stream named the way a person copies it from the command line's own
// displays: the whole id, the shortened form `velk runs` shows (its head,
// "…", its tail), or a prefix of the id.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "events/store/store.hpp"

namespace velk::cli {

// "stream '{}' is ambiguous; it matches: {}" (the given text, the matching
// ids joined by ", ", at most kAmbiguousListed of them, then "and N more").
inline constexpr std::string_view kAmbiguousStream = "stream '{}' is ambiguous; it matches: {}";
inline constexpr std::size_t kAmbiguousListed = 10;

// "no stream '{}' in the event store at {}; `velk events` lists its streams"
// (the stream as given, the database path): `-s` naming a stream the store
// does not hold.
std::string no_such_stream(std::string_view stream, const std::filesystem::path& db);

// The id among `ids` that `given` names: `given` itself when it is one of
// them; else the one id that `given` names as a shortened form (head "…"
// tail: the id starts with the head, ends with the tail and is longer than
// both together) or, without "…", as a prefix. Of the ids it names, a run's
// id stands for its own step streams ("<run>:step:<id>"); any other id that
// extends another is a candidate of its own. `given`
// unchanged when it names none (the caller then reports the stream as it does
// an unknown one). Fails with kAmbiguousStream when it names several. Ids are
// compared both as stored and as the displays print them. `ids` in sorted
// order; an id listed several times (a stream with several runs) counts once.
std::expected<std::string, std::string> match_stream_ref(std::string_view given, std::span<const std::string> ids);

// match_stream_ref over every stream of `store`; a failed listing fails
// with the command line's text for it. An id the store holds is taken as it
// is without listing the streams.
std::expected<std::string, std::string> resolve_stream_ref(events::EventStore& store, std::string_view given);

// match_stream_ref over the runs (streams with a PipelineRequested) of the
// store of the project at `root`. `given` unchanged when that store cannot
// be resolved, does not exist or cannot be read: the command then says so
// in its own words.
std::expected<std::string, std::string> resolve_run_ref(const std::filesystem::path& root, std::string_view given);

}  // namespace velk::cli
