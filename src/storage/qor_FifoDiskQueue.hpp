// FifoDiskQueue: a durable first-in-first-out queue of byte records kept in
// one directory, so that undelivered cues survive a restart.
//
// Layout: chunk files "q%05d" (chunk 100000 is "q100000"), each a plain run
// of records framed by a 4-byte big-endian length, and the state file
// "info.json" {"chunksize": N, "size": S, "tail": [chunk, taken, offset],
// "head": [chunk, count]} in Python's default JSON form. The state reaches
// the disk only through `save` (the owner calls it after each change it
// wants durable) and `close`; a restart resumes from the last save, so
// records taken after it come out again (delivery is at least once). A
// chunk file that taking records spent is deleted only once a saved state
// no longer names it, so the folder on disk is whole at every moment: the
// saved state's head and tail chunks exist, and a reader that does not
// repair opens it. A spent chunk left behind by a stop before that save
// lies below the tail, where no reader looks; the next open deletes it, as
// it deletes a chunk file above the head (unsaved records after a fresh start).
// Chunk numbers only grow: dropping every record starts afresh in the next
// chunk number, so no file that holds taken records ever lies at or above
// a saved head, where a reader would count or append to it.
//
// Opening repairs what an unplanned stop can leave behind instead of
// failing for good: a missing, unparsable or incomplete state file is
// rebuilt from the chunk files, a missing tail chunk moves the tail to the
// lowest chunk that exists, records in the head chunk beyond the saved
// count are adopted and a torn last record is cut off. `repaired()` and
// `repairs()` tell the owner, which logs them: the queue itself writes no
// log line. A record that `pop` cannot read whole (its length promises
// more than its chunk holds) is corruption: the rest of that chunk is
// dropped and `pop` goes on with the next chunk. A chunk that cannot be
// read at all (not a regular file, or refused for good: EACCES, EPERM,
// ELOOP, ENOENT) is set aside under the name "unreadable-q%05d" (or, when
// that rename fails, dropped with the next save) and the tail moves on to
// the next chunk; the owner learns of it through the repair listener.
//
// Files are created 0600 with O_NOFOLLOW, directories 0700. Records are
// written and read straight on the descriptors: one write per push,
// usually one read per pop (header and record together; a second read for
// a record longer than the first read's guess), no sync of the chunk files.
//
// An operation that fails (a file that cannot be opened, a save that cannot
// be written) leaves the queue as it was, with its chunks open: a later
// push, pop or save works once the file system has recovered. Two
// exceptions keep the records whole: a record that `pop` has read is taken
// even when the next chunk cannot be opened yet (the next read opens it),
// and a push whose torn record cannot be cut off again refuses every later
// push until a retried cut succeeds (each push and save retries it).
//
// Chunk numbers stop at 10^15, the highest a saved state may name: a push
// or fresh start that would pass it fails with OverflowError.
//
// Ownership: the queue owns its two descriptors. Thread-safety: none; one
// thread uses one queue object, and one object works on a directory at a
// time. Every operation blocks on the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"

namespace qor {

// No record to take.
QOR_DEFINE_PY_ERROR(Empty, PyError);
// The record count limit is reached.
QOR_DEFINE_PY_ERROR(Full, PyError);
// A record larger than the queue's whole byte limit ("a value error").
QOR_DEFINE_PY_ERROR(ElementTooBig, ValueError);
// The byte limit would be passed ("a memory error"); distinct from
// std::bad_alloc, which only real allocation failures throw.
class QueueBytesExceeded : public PyError {
 public:
  using PyError::PyError;
  std::string_view type_name() const override { return "MemoryError"; }
};

class FifoDiskQueue {
 public:
  static constexpr std::string_view szhdr_format = ">L";
  static constexpr std::int64_t szhdr_size = 4;
  static constexpr std::string_view kInfoName = "info.json";
  // The state file is written here first and renamed over "info.json".
  static constexpr std::string_view kInfoTempName = "info.json.tmp";

  // Opens the queue directory `path`, creating it (0700, with missing
  // parents) when absent, and restores the stored state; the stored chunk
  // size wins over `chunksize`. Failures of the file system raise OSError.
  explicit FifoDiskQueue(std::string path, std::int64_t chunksize = 100000, std::int64_t maxcount = 10000,
                         std::int64_t maxbytes = 500000000);
  // Closes the descriptors without saving (call `close` to save).
  ~FifoDiskQueue();
  FifoDiskQueue(const FifoDiskQueue&) = delete;
  FifoDiskQueue& operator=(const FifoDiskQueue&) = delete;

  // Appends one record. Tests in this order: ElementTooBig "Element is
  // bigger than maximum space", Full "Maximum number of elements exceeded",
  // QueueBytesExceeded "Maximum number of bytes exceeded"; a refused or
  // failed push leaves the queue and its records as they were (a failed
  // one may leave the next chunk's file behind, empty, above the head).
  void push(std::string_view string);
  // Takes the oldest record: Empty "Queue is empty" when none is left,
  // Empty "File pointer is None" when the positions promise a record that
  // the head chunk's file does not hold. A record read is taken: a tail
  // chunk it spends goes, and the next one is opened by the next read.
  std::string pop();
  // Takes the oldest record out to make room, as `pop` does; when the read
  // finds it damaged and drops its chunk instead (or sets an unreadable
  // chunk aside), that made room and nothing more is taken or raised.
  // Empty only when no record left the queue.
  void drop_oldest();
  // The oldest record, left in place: the same failures as `pop`, and a
  // damaged chunk is dropped as `pop` drops it. A record taken this way is
  // still the oldest for as long as `tail_moves()` gives the same count.
  std::string peek();
  // Drops the tail chunk with every record still in it (all records when
  // head and tail share a chunk, which starts the queue afresh, empty, in
  // the next chunk number). Empty "Queue is empty" at a starting position:
  // head and tail in a chunk no record was pushed into. Like `pop`, it
  // saves nothing: the dropped chunk's file goes with the next save.
  void _pop_chunk();
  // Saves the state, then deletes the chunk files it no longer names.
  void save();
  // Drops chunks from the tail until a record of `element_to_make_room_for`
  // fits under the byte limit (or nothing is left).
  void make_room_for_element(std::string_view element_to_make_room_for);
  // Whether a record of `element` fits under the byte limit as the queue
  // stands (the test `push` makes; the record limit aside).
  bool has_room_for(std::string_view element) const;

  // Saves the state, closes both chunks and, when the queue is empty,
  // removes its files and then its directory if nothing else is in it (an
  // empty queue first starts afresh, so that the state saved names an empty
  // chunk). A failed save leaves the queue open.
  void close();
  // Whether the chunks are open: false once `close` has passed its save.
  bool is_open() const { return headf_ >= 0; }

  // The number of records held (the "size" entry).
  std::int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Counts every change of the oldest record: each record taken and each
  // chunk dropped (by `pop`, `_pop_chunk`, `make_room_for_element`).
  std::uint64_t tail_moves() const { return tail_moves_; }
  // The tail chunk's number (a `pop` that spends a chunk moves it on).
  std::int64_t tail_chunk() const { return pos_.tail_chunk; }

  // The state record: the loaded mapping (key order and unknown keys kept)
  // with the current "chunksize", "size", "tail" and "head".
  Json info() const;
  // Writes `info` as the state file: a temporary file renamed over it.
  void _saveinfo(const Json& info) const;
  // The stored state record, or the fresh one for `chunksize` when there is
  // no state file. Raises ValueError for text that is not JSON.
  Json _loadinfo(std::int64_t chunksize) const;
  std::string _infopath() const;
  // The chunk file's name: "q%05d".
  static std::string chunk_name(std::int64_t number);
  // Whether a directory entry is one of the queue's chunk files.
  static bool is_chunk_name(std::string_view name);
  // The summed sizes of the queue's chunk files.
  std::int64_t _get_file_footprint() const;
  // Removes the queue's files and, if nothing else is left, its directory.
  void _cleanup() const;

  const std::string& path() const { return path_; }
  std::int64_t size_in_bytes() const { return size_in_bytes_; }
  std::int64_t max_count() const { return max_count_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  std::int64_t chunksize() const { return chunksize_; }

  // Whether opening repaired anything, and what (short texts such as
  // "State Rebuilt from Chunks").
  bool repaired() const { return !repairs_.empty(); }
  const std::vector<std::string>& repairs() const { return repairs_; }
  // Called once with each repair made after opening (a chunk set aside
  // as unreadable), in the form of `repairs()`, for the owner to log.
  void set_repair_listener(std::function<void(const std::string&)> listener) {
    repair_listener_ = std::move(listener);
  }
  // The highest chunk number the queue writes or reads.
  static constexpr std::int64_t kMaxChunk = 1'000'000'000'000'000;

 private:
  struct Position {
    std::int64_t tail_chunk = 0, tail_count = 0, tail_offset = 0;
    std::int64_t head_chunk = 0, head_count = 0;
  };
  struct ChunkScan {
    std::int64_t records = 0;      // whole records
    std::int64_t whole_bytes = 0;  // bytes those records take
    std::int64_t file_bytes = 0;   // the file's size
  };

  std::string chunk_path(std::int64_t number) const;
  // Opens a chunk file: mode "ab+" (read and append, created) or "rb".
  int _openchunk(std::int64_t number, std::string_view mode = "rb") const;
  std::vector<std::int64_t> list_chunks() const;
  // The oldest whole record and its length, without taking it.
  std::string read_oldest(std::int64_t& length);
  // Opens the tail chunk when it is not open. A chunk below the head that
  // cannot be read is set aside and the tail moves on; other failures raise
  // and leave the tail in place.
  void open_tail_chunk();
  // Takes the unreadable chunk file `number` out of the folder (see the
  // class comment); `error` tells why. Returns the repair text.
  // When the rename fails: `may_drop` spends the file (it goes with the next
  // save), else the rename's error is raised.
  std::string set_aside(std::int64_t number, int error, bool may_drop);
  // Notes a repair made after opening.
  void note_repair(const std::string& repair);
  // Cuts a torn record left after the head chunk's last whole one; false
  // when the cut fails again.
  bool cut_torn_head();
  // Whole records from the chunk's start, at most `max_records` of them.
  static ChunkScan scan_chunk(int fd, std::int64_t max_records = std::numeric_limits<std::int64_t>::max());
  bool take_state(const Json& stored);
  void rebuild_from_chunks(std::int64_t chunksize_argument);
  void repair_head();
  void open_tail();
  std::int64_t expected_size() const;
  // A spent chunk's file waits for the next save (see `save`).
  void spend_chunk(std::int64_t number);
  // Deletes the spent chunks' files; one that cannot go waits for the next save.
  void delete_spent_chunks();
  // At open: deletes the spent chunk files a stop left below the tail; one
  // that cannot go is noted among the repairs and waits for the next save.
  void delete_chunks_below_tail();
  // At open: deletes the chunk files above the repaired head, which hold
  // records no saved state counts (see the definition).
  void delete_chunks_above_head();
  // Opens chunk `number` as the head, emptied (a stale file's bytes leave the total).
  int open_head_chunk(std::int64_t number);
  bool tail_reached_head() const;

  std::string path_;
  std::int64_t size_in_bytes_ = 0;
  Json stored_info_;  // the loaded mapping: order and unknown keys
  std::int64_t max_count_;
  std::int64_t max_bytes_;
  std::int64_t chunksize_ = 0;
  std::int64_t size_ = 0;
  Position pos_;
  int headf_ = -1;
  int tailf_ = -1;
  // Sizes of the open chunk files, kept in step with every write, so pop
  // can bound a record by what its chunk holds without asking the system.
  std::int64_t head_file_bytes_ = 0;
  std::int64_t tail_file_bytes_ = 0;
  // What one pop reads at most in its first read: header and record.
  static constexpr std::size_t kReadAheadBytes = 16384;
  std::unique_ptr<char[]> read_buffer_;
  std::int64_t last_popped_length_ = 0;  // the first read's guess of the next record's length
  std::uint64_t tail_moves_ = 0;
  std::vector<std::string> repairs_;
  std::function<void(const std::string&)> repair_listener_;
  // Chunks taken out of the queue whose files wait for the next save.
  std::vector<std::int64_t> spent_chunks_;
  // Chunk files above the head that opening could neither remove nor
  // empty: their bytes are not counted; the next save removes them.
  std::vector<std::int64_t> stale_above_head_;
  // A push's part-written record stayed after the head's last whole one.
  bool head_torn_ = false;
  // Set once construction is done: later repairs go to the listener.
  bool opened_ = false;
};

}  // namespace qor
