// The statements of the SQLite event database, exactly as the file format and
// its tests expect them.
#pragma once

#include <string_view>

namespace velk::events::sql {

inline constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA busy_timeout=5000;";

// The wait on a locked database that kPragmas sets, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

// The log size, in pages, at which a commit of the store's connection copies
// the write-ahead log into the database file itself (SQLite's own default is
// 1,000): a log of about 16 MiB at most. A row with its four index entries
// writes about seven pages, and the copy writes about two pages of the file
// per row (the index entries of random ids land all over their indexes), so
// a copy of the whole log inside a commit held up every append queued behind
// it for milliseconds, and a copy of thousands of pages beside the commits
// still slowed the ones under way. So a thread of the store copies the log
// each kBackgroundCheckpointPages pages (a pass syncs both files: not after
// every commit), and the commit at kCheckpointPages copies only what the
// passes left. Commits stay as durable: only when and where the copying
// happens changes.
inline constexpr int kCheckpointPages = 4000;
inline constexpr int kBackgroundCheckpointPages = 256;

// Ten columns only: the hash columns always come from kMigration.
inline constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "                 id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 event_id TEXT NOT NULL UNIQUE,\n"
    "                 stream_id TEXT NOT NULL,\n"
    "                 sequence INTEGER NOT NULL,\n"
    "                 timestamp TEXT NOT NULL,\n"
    "                 kind_tag TEXT NOT NULL,\n"
    "                 data TEXT NOT NULL,\n"
    "                 correlation_id TEXT,\n"
    "                 causation_id TEXT,\n"
    "                 source TEXT NOT NULL\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_correlation\n"
    "                 ON events(correlation_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind\n"
    "                 ON events(kind_tag);";

inline constexpr std::string_view kHashColumnTest =
    "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";

inline constexpr std::string_view kMigration =
    "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';\n"
    "                 ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';";

inline constexpr std::string_view kNextSequence =
    "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE(\n"
    "                            (SELECT hash FROM events WHERE stream_id = ?1 ORDER BY sequence DESC LIMIT 1),\n"
    "                            ''\n"
    "                         ) FROM events WHERE stream_id = ?1";

inline constexpr std::string_view kInsert =
    "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, "
    "causation_id, source, prev_hash, hash)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

inline constexpr std::string_view kChain =
    "SELECT event_id, data, prev_hash, hash FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

// The chain of a stream with every other column of its rows, so that verify
// checks each against the hashed event (readers select and filter by them,
// and the router decides by the source).
inline constexpr std::string_view kChainColumns =
    "SELECT event_id, data, prev_hash, hash, sequence, stream_id, kind_tag, correlation_id, timestamp, "
    "causation_id, source FROM events "
    "WHERE stream_id = ?1 ORDER BY sequence ASC, id ASC";

inline constexpr std::string_view kReadStream =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC";
inline constexpr std::string_view kReadStreamPage =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC LIMIT ?3";
inline constexpr std::string_view kReadStreamKindPage =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 AND kind_tag = ?3 "
    "ORDER BY sequence ASC LIMIT ?4";
// Rows of one kind past a global position: one seek in the kind index,
// whose entries are in row order within one kind.
inline constexpr std::string_view kScanKindAfter =
    "SELECT stream_id, sequence, id, data FROM events WHERE kind_tag = ?1 AND id > ?2 ORDER BY id ASC";
inline constexpr std::string_view kReadAll =
    "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
inline constexpr std::string_view kReadAllIds =
    "SELECT id, event_id FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
inline constexpr std::string_view kReadRow = "SELECT data, sequence FROM events WHERE id = ?1";
inline constexpr std::string_view kMaxGlobalSeq = "SELECT COALESCE(MAX(id), 0) FROM events";
inline constexpr std::string_view kLastSequence =
    "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE stream_id = ?1";
inline constexpr std::string_view kStreamHasEventOf =
    "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE correlation_id = ?1 AND stream_id = ?2 AND source = ?3 LIMIT 1)";
inline constexpr std::string_view kStreamHasEventOfAfter =
    "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE correlation_id = ?1 AND stream_id = ?2 AND source = ?3 "
    "AND sequence > ?4 LIMIT 1)";
// Serve's marks: per pipeline, the global position up to which every request
// it serves has its end, and the position below which ends may name their
// request by correlation id only (rows written before ends named it). A table
// of its own, made when first written: files without it read as unmarked.
inline constexpr std::string_view kServeMarkTable =
    "CREATE TABLE IF NOT EXISTS serve_marks (pipeline TEXT PRIMARY KEY, through INTEGER NOT NULL, "
    "legacy_below INTEGER NOT NULL)";
inline constexpr std::string_view kServeMarkTableTest =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'serve_marks'";
inline constexpr std::string_view kReadServeMark =
    "SELECT through, legacy_below FROM serve_marks WHERE pipeline = ?1";
inline constexpr std::string_view kWriteServeMark =
    "INSERT INTO serve_marks (pipeline, through, legacy_below) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(pipeline) DO UPDATE SET through = excluded.through, legacy_below = excluded.legacy_below";
inline constexpr std::string_view kStreamHasKindOf =
    "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE correlation_id = ?1 AND stream_id = ?2 AND source = ?3 "
    "AND kind_tag = ?4 LIMIT 1)";
inline constexpr std::string_view kCount = "SELECT COUNT(*) FROM events WHERE stream_id = ?1";
inline constexpr std::string_view kCountKind =
    "SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND kind_tag = ?2";
inline constexpr std::string_view kListStreams =
    "SELECT stream_id, COUNT(*) FROM events GROUP BY stream_id ORDER BY stream_id";
// The first stream id at or after ?1 (and before ?2): one seek in the
// (stream_id, sequence) index, however many events the stream holds.
inline constexpr std::string_view kStreamIdFrom =
    "SELECT stream_id FROM events WHERE stream_id >= ?1 ORDER BY stream_id LIMIT 1";
inline constexpr std::string_view kStreamIdInRange =
    "SELECT stream_id FROM events WHERE stream_id >= ?1 AND stream_id < ?2 ORDER BY stream_id LIMIT 1";

inline constexpr std::string_view kReadUnmatched =
    "SELECT i.data FROM events i\n"
    "                     WHERE i.kind_tag = ?1\n"
    "                       AND i.correlation_id IS NOT NULL\n"
    "                       AND NOT EXISTS (\n"
    "                           SELECT 1 FROM events c\n"
    "                           WHERE c.kind_tag = ?2\n"
    "                             AND c.correlation_id = i.correlation_id\n"
    "                       )\n"
    "                     ORDER BY i.id ASC";

// Hash-chain break texts.
inline constexpr std::string_view kPrevHashMismatch =
    "Hash chain broken at event {}: prev_hash mismatch (expected '{}', got '{}')";
inline constexpr std::string_view kHashMismatch =
    "Hash chain broken at event {}: hash mismatch (computed '{}', stored '{}')";
// A row whose sequence is not the next of its stream (duplicated, skipped,
// negative or not an integer).
inline constexpr std::string_view kSequenceMismatch =
    "Hash chain broken at event {}: sequence mismatch (expected {}, got {})";
// A column readers use that says something else than the hashed event.
inline constexpr std::string_view kColumnMismatch =
    "Hash chain broken at event {}: {} column does not match the hashed event (expected '{}', got '{}')";
// A hashed event that cannot be read.
inline constexpr std::string_view kUnreadableEvent = "Hash chain broken at event {}: stored event unreadable: {}";

}  // namespace velk::events::sql
