#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_queue_folder_strictly;
using test::TempDir;
using test::write_file;

std::string framed(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

std::string saved_state(const FifoDiskQueue& q) {
  q._saveinfo(q.info());
  return read_file(fs::path(q.path()) / "info.json");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The bytes of the chunk files (regular files of a chunk's name).
std::int64_t chunk_bytes_on_disk(const fs::path& dir) {
  std::int64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (FifoDiskQueue::is_chunk_name(e.path().filename().string()) && e.is_regular_file() && !e.is_symlink())
      total += static_cast<std::int64_t>(fs::file_size(e.path()));
  return total;
}

// The chunk numbers of a queue folder's files, in order.
std::vector<std::int64_t> chunks_on_disk(const fs::path& dir) {
  std::vector<std::int64_t> chunks;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (FifoDiskQueue::is_chunk_name(name)) chunks.push_back(std::stoll(name.substr(1)));
  }
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

// The bytes of the chunks from the queue's tail chunk to its head chunk:
// a chunk taken out of the queue keeps its file until the next save.
std::int64_t live_chunk_bytes(const fs::path& dir, const FifoDiskQueue& q) {
  const Json info = q.info();
  const std::int64_t tail = info["tail"][0].get<std::int64_t>();
  const std::int64_t head = info["head"][0].get<std::int64_t>();
  std::int64_t total = 0;
  for (const std::int64_t n : chunks_on_disk(dir)) {
    if (n >= tail && n <= head) total += static_cast<std::int64_t>(fs::file_size(dir / FifoDiskQueue::chunk_name(n)));
  }
  return total;
}

template <class E>
void expect_throw_message(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// ---- layout and state file -----------------------------------------------------

TEST(FifoDiskQueueLayout, FreshQueueCreatesDirectoryAndEmptyHeadChunkOnly) {
  TempDir tmp;
  const fs::path dir = tmp / "a/b/queue";
  {
    FifoDiskQueue q(dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    ASSERT_TRUE(fs::exists(dir / "q00000"));
    EXPECT_EQ(fs::file_size(dir / "q00000"), 0u);
    EXPECT_EQ(mode_of(dir / "q00000"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "info.json"));
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.size_in_bytes(), 0);
    EXPECT_FALSE(q.repaired());
    q.close();
  }
  // Closing the empty queue leaves nothing behind, the directory included.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(tmp / "a/b"));
}

TEST(FifoDiskQueueLayout, FreshStateRecordIsThe67CharacterText) {
  TempDir tmp;
  FifoDiskQueue q((tmp / "q").string());
  const std::string expected = R"({"chunksize": 100000, "size": 0, "tail": [0, 0, 0], "head": [0, 0]})";
  ASSERT_EQ(expected.size(), 67u);
  EXPECT_EQ(json_dumps(q._loadinfo(100000)), expected);
  EXPECT_EQ(saved_state(q), expected);
  EXPECT_EQ(mode_of(tmp / "q/info.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "q/info.json.tmp"));
}

TEST(FifoDiskQueueLayout, ChunkNames) {
  struct Case {
    std::int64_t number;
    const char* name;
  };
  for (const Case& c : {Case{0, "q00000"}, Case{7, "q00007"}, Case{99999, "q99999"}, Case{100000, "q100000"},
                        Case{1234567, "q1234567"}}) {
    EXPECT_EQ(FifoDiskQueue::chunk_name(c.number), c.name);
    EXPECT_TRUE(FifoDiskQueue::is_chunk_name(c.name)) << c.name;
  }
  for (const char* other : {"q", "q0000", "q000001", "qnotes", "q0000a", "info.json", "info.json.tmp", "Q00000"})
    EXPECT_FALSE(FifoDiskQueue::is_chunk_name(other)) << other;
}

TEST(FifoDiskQueueLayout, AbcPushAndPopAreByteExact) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string());
  q.push("abc");
  EXPECT_EQ(read_file(dir / "q00000"), std::string("\x00\x00\x00\x03"
                                                   "abc",
                                                   7));
  EXPECT_EQ(q.size_in_bytes(), 7);
  EXPECT_EQ(saved_state(q), R"({"chunksize": 100000, "size": 1, "tail": [0, 0, 0], "head": [0, 1]})");
  EXPECT_EQ(q.pop(), "abc");
  EXPECT_EQ(saved_state(q), R"({"chunksize": 100000, "size": 0, "tail": [0, 1, 7], "head": [0, 1]})");
  EXPECT_EQ(fs::file_size(dir / "q00000"), 7u);
  EXPECT_EQ(q.size_in_bytes(), 7);
}

TEST(FifoDiskQueueLayout, ChunkSizeThreeRollsOverAndSpendsChunks) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 3);
  q.push("a");
  q.push("bb");
  EXPECT_FALSE(fs::exists(dir / "q00001"));
  q.push("ccc");
  EXPECT_EQ(q.info()["head"], Json::parse("[1, 0]"));
  ASSERT_TRUE(fs::exists(dir / "q00001"));
  EXPECT_EQ(fs::file_size(dir / "q00001"), 0u);
  q.push("d");
  const std::int64_t chunk0 = static_cast<std::int64_t>(fs::file_size(dir / "q00000"));
  EXPECT_EQ(chunk0, 5 + 6 + 7);
  EXPECT_EQ(q.size_in_bytes(), chunk0 + 5);
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.pop(), "bb");
  EXPECT_EQ(q.pop(), "ccc");
  // The saved state still names chunk 0: its file goes with the next save.
  EXPECT_TRUE(fs::exists(dir / "q00000"));
  EXPECT_EQ(q.size_in_bytes(), 5);
  EXPECT_EQ(q.info()["tail"], Json::parse("[1, 0, 0]"));
  q.save();
  EXPECT_FALSE(fs::exists(dir / "q00000"));
  EXPECT_EQ(q.pop(), "d");
  EXPECT_EQ(q.size(), 0);
}

TEST(FifoDiskQueueLayout, StoredChunkSizeWinsAndLimitsComeFromConstruction) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"chunksize": 130, "size": 0, "tail": [0, 0, 0], "head": [0, 0]})");
  FifoDiskQueue q(dir.string(), 200, 17, 9999);
  EXPECT_EQ(q.chunksize(), 130);
  EXPECT_EQ(q.max_count(), 17);
  EXPECT_EQ(q.max_bytes(), 9999);
  EXPECT_EQ(saved_state(q), R"({"chunksize": 130, "size": 0, "tail": [0, 0, 0], "head": [0, 0]})");
}

TEST(FifoDiskQueueLayout, ByteTotalIsCountedFromTheChunkFiles) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  fs::create_directories(dir);
  std::string chunk0, chunk1;
  for (int i = 0; i < 7; ++i) chunk0 += framed(std::string(96, 'a'));
  for (int i = 0; i < 2; ++i) chunk1 += framed(std::string(126, 'b'));
  write_file(dir / "q00000", chunk0);
  write_file(dir / "q00001", chunk1);
  write_file(dir / "notes.txt", std::string(50, 'x'));  // not a chunk: not counted
  write_file(dir / "info.json", R"({"chunksize": 7, "size": 9, "tail": [0, 0, 0], "head": [1, 2]})");
  FifoDiskQueue q(dir.string());
  EXPECT_EQ(q.size_in_bytes(), 960);
  EXPECT_EQ(q.size(), 9);
  EXPECT_FALSE(q.repaired());
}

TEST(FifoDiskQueueLayout, CloseWithRecordsKeepsFilesAndReopenResumesAtSavedTail) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string(), 2);
    for (const char* s : {"r0", "r1", "r2", "r3", "r4"}) q.push(s);
    EXPECT_EQ(q.pop(), "r0");
    EXPECT_EQ(q.pop(), "r1");
    EXPECT_EQ(q.pop(), "r2");
    q.close();
  }
  EXPECT_FALSE(fs::exists(dir / "q00000"));
  EXPECT_TRUE(fs::exists(dir / "q00001"));
  EXPECT_TRUE(fs::exists(dir / "q00002"));
  EXPECT_EQ(read_file(dir / "info.json"), R"({"chunksize": 2, "size": 2, "tail": [1, 1, 6], "head": [2, 1]})");
  FifoDiskQueue q(dir.string(), 50);
  EXPECT_EQ(q.chunksize(), 2);
  EXPECT_EQ(q.size(), 2);
  EXPECT_EQ(q.pop(), "r3");
  EXPECT_EQ(q.pop(), "r4");
}

TEST(FifoDiskQueueLayout, CleanupRemovesOnlyTheQueuesOwnFiles) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string());
    write_file(dir / "notes.txt", "keep");
    write_file(dir / "qnotes", "keep too");
    write_file(dir / "q00042", "");  // a stray chunk of this queue's naming
    q.push("x");
    EXPECT_EQ(q.pop(), "x");
    q.close();
  }
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(read_file(dir / "notes.txt"), "keep");
  EXPECT_EQ(read_file(dir / "qnotes"), "keep too");
  EXPECT_FALSE(fs::exists(dir / "q00000"));
  EXPECT_FALSE(fs::exists(dir / "q00042"));
  EXPECT_FALSE(fs::exists(dir / "info.json"));
}

TEST(FifoDiskQueueLayout, UnknownStateKeyKeepsItsPlaceThroughSaves) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"chunksize": 5, "note": "x", "size": 0, "tail": [0, 0, 0], "head": [0, 0]})");
  FifoDiskQueue q(dir.string());
  q.push("abc");
  EXPECT_EQ(saved_state(q), R"({"chunksize": 5, "note": "x", "size": 1, "tail": [0, 0, 0], "head": [0, 1]})");
}

TEST(FifoDiskQueueLayout, PathThatIsARegularFileFails) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  EXPECT_THROW(FifoDiskQueue((tmp / "file").string()), OSError);
  EXPECT_THROW(FifoDiskQueue((tmp / "file/sub").string()), OSError);
}

// ---- push limits -------------------------------------------------------------------

TEST(FifoDiskQueuePush, LimitsAreTestedInOrderAndRefusalsChangeNothing) {
  enum class Want { Accepted, TooBig, Full, Bytes };
  struct Case {
    const char* name;
    std::int64_t maxcount, maxbytes;
    std::vector<std::size_t> before;  // records pushed first
    int pops;                         // then taken
    std::size_t element;
    Want want;
  };
  const Case cases[] = {
      {"record of exactly max_bytes into a new queue", 10, 100, {}, 0, 96, Want::Accepted},
      {"one byte more than max_bytes", 10, 100, {}, 0, 97, Want::TooBig},
      {"too big wins over full by count", 1, 100, {1}, 0, 97, Want::TooBig},
      {"full by count wins over the byte limit", 1, 100, {90}, 0, 50, Want::Full},
      {"full by count", 2, 1000, {1, 1}, 0, 1, Want::Full},
      {"byte limit", 10, 100, {60}, 0, 40, Want::Bytes},
      {"taken records still count until their chunk is spent", 10, 100, {60}, 1, 40, Want::Bytes},
      {"byte limit is strict", 10, 100, {60}, 0, 32, Want::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FifoDiskQueue q((tmp / "q").string(), 100000, c.maxcount, c.maxbytes);
    for (std::size_t n : c.before) q.push(std::string(n, 'p'));
    for (int i = 0; i < c.pops; ++i) q.pop();
    const std::string state = saved_state(q);
    const std::int64_t bytes = q.size_in_bytes();
    const std::string element(c.element, 'e');
    auto call = [&] { q.push(element); };
    switch (c.want) {
      case Want::Accepted:
        EXPECT_NO_THROW(call());
        continue;
      case Want::TooBig:
        expect_throw_message<ElementTooBig>(call, "Element is bigger than maximum space");
        break;
      case Want::Full:
        expect_throw_message<Full>(call, "Maximum number of elements exceeded");
        break;
      case Want::Bytes:
        expect_throw_message<QueueBytesExceeded>(call, "Maximum number of bytes exceeded");
        break;
    }
    EXPECT_EQ(saved_state(q), state);
    EXPECT_EQ(q.size_in_bytes(), bytes);
    EXPECT_EQ(chunk_bytes_on_disk(tmp / "q"), bytes);
  }
}

TEST(FifoDiskQueuePush, ErrorTypesKeepTheirPythonNames) {
  EXPECT_EQ(ElementTooBig("x").type_name(), "ElementTooBig");
  EXPECT_NE(dynamic_cast<const ValueError*>(&static_cast<const PyError&>(ElementTooBig("x"))), nullptr);
  EXPECT_EQ(QueueBytesExceeded("x").type_name(), "MemoryError");
  EXPECT_EQ(Full("x").type_name(), "Full");
  EXPECT_EQ(Empty("x").type_name(), "Empty");
}

// ---- pop ------------------------------------------------------------------------------

TEST(FifoDiskQueuePop, EmptyCasesTouchNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string());
  expect_throw_message<Empty>([&] { q.pop(); }, "Queue is empty");
  q.push("one");
  q.push("two");
  EXPECT_EQ(q.pop(), "one");
  EXPECT_EQ(q.pop(), "two");
  const std::string state = saved_state(q);
  expect_throw_message<Empty>([&] { q.pop(); }, "Queue is empty");
  EXPECT_EQ(saved_state(q), state);
  EXPECT_EQ(fs::file_size(dir / "q00000"), 14u);
}

TEST(FifoDiskQueuePop, FileEndingBeforePromisedRecordIsFilePointerIsNone) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string());
  q.push("one");
  q.push("two");
  EXPECT_EQ(q.pop(), "one");
  fs::resize_file(dir / "q00000", 7);
  const std::string state = saved_state(q);
  expect_throw_message<Empty>([&] { q.pop(); }, "File pointer is None");
  EXPECT_EQ(saved_state(q), state);
  EXPECT_EQ(q.size(), 1);
}

TEST(FifoDiskQueuePop, LengthPromisingMoreThanTheChunkDropsThatChunkAndGoesOn) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string(), 3);
    for (const char* s : {"a0", "a1", "a2", "b0", "b1"}) q.push(s);
    q.close();
  }
  // The second record of chunk 0 claims almost 4 GiB.
  std::string chunk0 = read_file(dir / "q00000");
  chunk0.replace(6, 4, std::string("\xff\xff\xff\xf0", 4));
  write_file(dir / "q00000", chunk0);
  FifoDiskQueue q(dir.string());
  EXPECT_EQ(q.pop(), "a0");
  // A peek drops the damaged chunk as a pop does.
  EXPECT_EQ(q.peek(), "b0");
  EXPECT_EQ(q.tail_chunk(), 1);
  EXPECT_EQ(q.pop(), "b0");
  EXPECT_EQ(q.size(), 1);
  EXPECT_EQ(q.pop(), "b1");
  EXPECT_THROW(q.pop(), Empty);
  EXPECT_EQ(q.size_in_bytes(), live_chunk_bytes(dir, q));
  q.save();
  EXPECT_FALSE(fs::exists(dir / "q00000"));
  EXPECT_EQ(q.size_in_bytes(), chunk_bytes_on_disk(dir));
}

// A peek leaves the record where it is (positions, files, state unchanged);
// every change of the oldest record moves the count that tells a reader
// whether a record it peeked is still the oldest.
TEST(FifoDiskQueuePeek, LeavesTheRecordInPlaceAndTailMovesCountEveryChange) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 2);
  expect_throw_message<Empty>([&] { q.peek(); }, "Queue is empty");
  for (const char* s : {"a0", "a1", "b0", "b1", "c0"}) q.push(s);
  const std::string state = saved_state(q);
  EXPECT_EQ(q.peek(), "a0");
  EXPECT_EQ(q.peek(), "a0");
  EXPECT_EQ(saved_state(q), state);
  EXPECT_EQ(q.size(), 5);
  EXPECT_EQ(q.tail_moves(), 0u);
  EXPECT_EQ(q.pop(), "a0");
  EXPECT_EQ(q.tail_moves(), 1u);
  EXPECT_EQ(q.peek(), "a1");
  EXPECT_EQ(q.tail_chunk(), 0);
  EXPECT_EQ(q.pop(), "a1");  // spends chunk 0
  EXPECT_EQ(q.tail_chunk(), 1);
  q.save();
  EXPECT_FALSE(fs::exists(dir / "q00000"));
  q._pop_chunk();  // b0 and b1 go with chunk 1
  EXPECT_EQ(q.tail_moves(), 3u);
  EXPECT_EQ(q.peek(), "c0");
  q.close();
  FifoDiskQueue reopened(dir.string());
  EXPECT_EQ(reopened.peek(), "c0");
  EXPECT_EQ(reopened.pop(), "c0");
  expect_throw_message<Empty>([&] { reopened.peek(); }, "Queue is empty");
}

TEST(FifoDiskQueuePop, CorruptRecordInASharedHeadChunkEmptiesTheQueue) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string());
  q.push("good");
  q.push("bad");
  std::string chunk = read_file(dir / "q00000");
  chunk.replace(8, 4, std::string("\x00\x00\x01\x00", 4));
  write_file(dir / "q00000", chunk);
  EXPECT_EQ(q.pop(), "good");
  expect_throw_message<Empty>([&] { q.pop(); }, "Queue is empty");
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(q.info()["head"], Json::parse("[1, 0]"));
  q.push("after");
  EXPECT_EQ(q.pop(), "after");
}

// ---- _pop_chunk and make_room_for_element ----------------------------------------------

TEST(FifoDiskQueuePopChunk, StartingPositionIsEmptyAndTouchesNothing) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string());
  const auto before = fs::last_write_time(dir / "q00000");
  expect_throw_message<Empty>([&] { q._pop_chunk(); }, "Queue is empty");
  EXPECT_TRUE(fs::exists(dir / "q00000"));
  EXPECT_EQ(fs::last_write_time(dir / "q00000"), before);
}

TEST(FifoDiskQueuePopChunk, SharedChunkDropsEverythingAndStartsAfreshInTheNextChunk) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 10);
  for (const char* s : {"a", "b", "c"}) q.push(s);
  EXPECT_EQ(q.pop(), "a");
  q._pop_chunk();
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(q.size_in_bytes(), 0);
  EXPECT_EQ(fs::file_size(dir / "q00001"), 0u);
  // The saved state still names chunk 0, which keeps its records until a
  // save names chunk 1.
  EXPECT_EQ(read_file(dir / "q00000"), framed("a") + framed("b") + framed("c"));
  q.save();
  EXPECT_EQ(read_file(dir / "info.json"), R"({"chunksize": 10, "size": 0, "tail": [1, 0, 0], "head": [1, 0]})");
  EXPECT_EQ(chunks_on_disk(dir), std::vector<std::int64_t>{1});
  q.push("d");
  EXPECT_EQ(q.pop(), "d");
}

// A chunk that no record was pushed into, at any number, is a starting
// position; a queue popped empty inside its head chunk starts afresh once.
TEST(FifoDiskQueuePopChunk, EmptyQueuesStartAfreshAtMostOnce) {
  struct Case {
    const char* name;
    int records;
    const char* fresh_head;
  };
  const Case cases[] = {
      {"popped empty at a chunk boundary: nothing to drop", 10, "[5, 0]"},
      {"popped empty inside chunk 4: starts afresh at chunk 5", 9, "[5, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    FifoDiskQueue q(dir.string(), 2);
    for (int i = 0; i < c.records; ++i) q.push("x");
    for (int i = 0; i < c.records; ++i) q.pop();
    q.save();
    if (c.records % 2 != 0) q._pop_chunk();
    EXPECT_EQ(q.info()["head"], Json::parse(c.fresh_head));
    EXPECT_EQ(q.size_in_bytes(), 0);
    const auto before = chunks_on_disk(dir);
    expect_throw_message<Empty>([&] { q._pop_chunk(); }, "Queue is empty");
    EXPECT_EQ(chunks_on_disk(dir), before);
    EXPECT_EQ(q.info()["head"], Json::parse(c.fresh_head));
    q.save();
    EXPECT_EQ(chunks_on_disk(dir), std::vector<std::int64_t>{5});
  }
}

// Tail and head share chunk 1 and chunk 2 holds records a stop left above
// the saved head, which no reader counts: opening removes that file and
// its bytes leave the total. A record found damaged starts the queue afresh
// at chunk 2, in an empty file: the record pushed next is the one popped,
// not an old one.
TEST(FifoDiskQueuePopChunk, AStaleFileAtTheFreshChunkGoesAtOpenAndTheFreshStartIsEmpty) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"chunksize": 3, "size": 2, "tail": [1, 0, 0], "head": [1, 2]})");
  write_file(dir / "q00001", framed("g") + framed("hi"));
  write_file(dir / "q00002", framed("abc") + framed("de"));
  FifoDiskQueue q(dir.string(), 3);
  EXPECT_EQ(q.repairs(), std::vector<std::string>{"Unsaved Chunk(q00002) above the Head Removed"});
  EXPECT_FALSE(fs::exists(dir / "q00002"));
  EXPECT_EQ(q.size_in_bytes(), 5 + 6);
  write_file(dir / "q00001", framed("g") + std::string("\x00\x01\x00\x00hi", 6));
  EXPECT_EQ(q.pop(), "g");
  expect_throw_message<Empty>([&] { q.pop(); }, "Queue is empty");
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(fs::file_size(dir / "q00002"), 0u);
  EXPECT_EQ(q.size_in_bytes(), 0);
  q.push("after");
  EXPECT_EQ(q.size_in_bytes(), 9);
  EXPECT_EQ(q.pop(), "after");
}

// A saved tail offset that is not where the saved tail count ends moves to
// where it ends: no record is read twice or skipped, and a record pushed
// afterwards is the one popped.
TEST(FifoDiskQueueRepair, TailOffsetFollowsTheTailCount) {
  struct Case {
    const char* name;
    const char* state;
    std::string chunk;
    std::vector<std::string> popped;
  };
  const std::vector<Case> cases = {
      {"offset inside the second record", R"({"chunksize": 3, "size": 1, "tail": [0, 1, 7], "head": [0, 2]})",
       framed("g") + framed("hi"), {"hi"}},
      {"offset at the start after one record taken", R"({"chunksize": 3, "size": 0, "tail": [0, 1, 0], "head": [0, 1]})",
       framed("one") + std::string("\x00\x00\x00\x09" "ab", 6), {}},
      {"offset before the start of the untaken record", R"({"chunksize": 5, "size": 1, "tail": [0, 2, 3], "head": [0, 3]})",
       framed("a") + framed("b") + framed("c"), {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    fs::create_directories(dir);
    write_file(dir / "info.json", c.state);
    write_file(dir / "q00000", c.chunk);
    FifoDiskQueue q(dir.string());
    for (const std::string& want : c.popped) EXPECT_EQ(q.pop(), want);
    EXPECT_THROW(q.pop(), Empty);
    q.push("after");
    EXPECT_EQ(q.pop(), "after");
  }
}

TEST(FifoDiskQueuePopChunk, OlderTailChunkLeavesWithItsUntakenRecords) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 3);
  for (const char* s : {"a0", "a1", "a2", "b0"}) q.push(s);
  EXPECT_EQ(q.pop(), "a0");
  q._pop_chunk();
  EXPECT_EQ(q.size(), 1);
  EXPECT_EQ(q.size_in_bytes(), 6);
  EXPECT_EQ(q.info()["tail"], Json::parse("[1, 0, 0]"));
  EXPECT_EQ(q.pop(), "b0");
}

TEST(FifoDiskQueueMakeRoom, DropsChunksOnlyWhileBytesExceedTheTarget) {
  struct Case {
    const char* name;
    std::int64_t maxcount;
    std::size_t element;
    std::int64_t want_size;
  };
  // Three chunks of two 14-byte records (10-byte payloads): 84 bytes; limit 100.
  const Case cases[] = {
      {"fits already: nothing dropped", 100, 12, 6},
      {"fits already though full by count", 6, 12, 6},
      {"one chunk must go", 100, 20, 4},
      {"two chunks must go", 100, 50, 2},
      {"longer than max_bytes - 4: everything goes and it returns", 100, 97, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FifoDiskQueue q((tmp / "q").string(), 2, c.maxcount, 100);
    for (int i = 0; i < 6; ++i) q.push(std::string(10, static_cast<char>('a' + i)));
    EXPECT_NO_THROW(q.make_room_for_element(std::string(c.element, 'e')));
    EXPECT_EQ(q.size(), c.want_size);
    EXPECT_EQ(q.size_in_bytes(), live_chunk_bytes(tmp / "q", q));
    q.save();
    EXPECT_EQ(q.size_in_bytes(), chunk_bytes_on_disk(tmp / "q"));
    if (c.want_size > 0) {
      EXPECT_EQ(q.pop(), std::string(10, static_cast<char>('a' + 6 - c.want_size)));
    }
  }
}

// ---- repair after an unplanned stop ---------------------------------------------------

// Seven records with chunk size 3, each push saved as the backlog saves it,
// the first two taken and saved: on disk tail (0, 2, 12), head (2, 1); then
// a stop without a save, and the damage of each case.
TEST(FifoDiskQueueRepair, EveryRecordWholeOnDiskComesOut) {
  struct Case {
    const char* name;
    // Runs on the live queue before it is dropped without a save.
    std::function<void(FifoDiskQueue&, std::vector<std::string>&)> live;
    // Damages the directory afterwards.
    std::function<void(const fs::path&)> damage;
    // Index of the first record still whole on disk and not taken before the last save.
    std::size_t first_due;
  };
  auto none_live = [](FifoDiskQueue&, std::vector<std::string>&) {};
  auto none_damage = [](const fs::path&) {};
  const Case cases[] = {
      {"state cut short", none_live, [](const fs::path& d) { fs::resize_file(d / "info.json", 20); }, 2},
      {"state empty", none_live, [](const fs::path& d) { fs::resize_file(d / "info.json", 0); }, 2},
      {"state missing beside chunks", none_live, [](const fs::path& d) { fs::remove(d / "info.json"); }, 2},
      {"state lacking a key", none_live,
       [](const fs::path& d) { write_file(d / "info.json", R"({"chunksize": 3, "size": 5, "tail": [0, 2, 12]})"); }, 2},
      {"tail chunk deleted by hand", none_live, [](const fs::path& d) { fs::remove(d / "q00000"); }, 3},
      {"unsaved records in the head chunk",
       [](FifoDiskQueue& q, std::vector<std::string>& pushed) {
         for (const char* s : {"r7", "r8"}) {
           q.push(s);
           pushed.push_back(s);
         }
       },
       none_damage, 2},
      {"unsaved records filling the head chunk and starting the next",
       [](FifoDiskQueue& q, std::vector<std::string>& pushed) {
         for (const char* s : {"r7", "r8", "r9", "r10"}) {
           q.push(s);
           pushed.push_back(s);
         }
       },
       none_damage, 2},
      {"torn last record: part of its length field", none_live,
       [](const fs::path& d) { write_file(d / "q00002", read_file(d / "q00002") + std::string("\x00\x00", 2)); }, 2},
      {"torn last record: part of its payload", none_live,
       [](const fs::path& d) {
         write_file(d / "q00002", read_file(d / "q00002") + std::string("\x00\x00\x00\x09"
                                                                        "abc",
                                                                        7));
       },
       2},
      {"leftover temporary state file", none_live,
       [](const fs::path& d) { write_file(d / "info.json.tmp", "{\"chunksi"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    std::vector<std::string> pushed;
    {
      FifoDiskQueue q(dir.string(), 3);
      for (int i = 0; i < 7; ++i) {
        pushed.push_back("r" + std::to_string(i));
        q.push(pushed.back());
        q._saveinfo(q.info());
      }
      EXPECT_EQ(q.pop(), "r0");
      EXPECT_EQ(q.pop(), "r1");
      q._saveinfo(q.info());
      c.live(q, pushed);
    }  // dropped without a save, as by a crash
    c.damage(dir);

    FifoDiskQueue q(dir.string(), 3);
    EXPECT_TRUE(q.repaired());
    EXPECT_FALSE(fs::exists(dir / "info.json.tmp"));
    EXPECT_EQ(q.size_in_bytes(), chunk_bytes_on_disk(dir));
    std::vector<std::string> drained;
    const std::int64_t announced = q.size();
    for (;;) {
      try {
        drained.push_back(q.pop());
      } catch (const Empty&) {
        break;
      }
    }
    EXPECT_EQ(static_cast<std::int64_t>(drained.size()), announced);
    // In order, nothing lost: a run of what was pushed, ending with the last
    // record and starting no later than the first one due.
    ASSERT_FALSE(drained.empty());
    const auto start = std::find(pushed.begin(), pushed.end(), drained.front());
    ASSERT_NE(start, pushed.end());
    EXPECT_LE(static_cast<std::size_t>(start - pushed.begin()), c.first_due);
    EXPECT_EQ(drained, std::vector<std::string>(start, pushed.end()));
    // The framing is sound afterwards.
    q.push("next");
    EXPECT_EQ(q.pop(), "next");
  }
}

TEST(FifoDiskQueueRepair, TornRecordIsCutFromTheHeadChunk) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string());
    q.push("abc");
    q.close();
  }
  write_file(dir / "q00000", read_file(dir / "q00000") + std::string("\x00\x00\x00\x05"
                                                                     "ab",
                                                                     6));
  FifoDiskQueue q(dir.string());
  ASSERT_EQ(q.repairs().size(), 1u);
  EXPECT_EQ(q.repairs()[0], "Torn Record Cut from Chunk(q00000)");
  EXPECT_EQ(fs::file_size(dir / "q00000"), 7u);
  EXPECT_EQ(q.size_in_bytes(), 7);
}

TEST(FifoDiskQueueRepair, EmptyChunksWithoutStateGiveAFreshQueue) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  fs::create_directories(dir);
  write_file(dir / "q00000", "");
  FifoDiskQueue q(dir.string(), 9);
  EXPECT_FALSE(q.repaired());
  EXPECT_EQ(q.chunksize(), 9);
  EXPECT_EQ(q.size(), 0);
}

TEST(FifoDiskQueueRepair, RebuildTakesChunkSizeFromAFullChunk) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string(), 4);
    for (int i = 0; i < 6; ++i) q.push("r" + std::to_string(i));
    q.close();
  }
  fs::remove(dir / "info.json");
  FifoDiskQueue q(dir.string(), 100);
  EXPECT_TRUE(q.repaired());
  EXPECT_EQ(q.chunksize(), 4);
  EXPECT_EQ(q.size(), 6);
  EXPECT_EQ(q.info()["head"], Json::parse("[1, 2]"));
}

// ---- the folder on disk at every moment ---------------------------------------------

// Every change that takes a chunk out of the queue, followed by a stop
// before the owner's save: the folder as such a stop leaves it opens in the
// format's other reader, which repairs nothing, and gives the records from
// the last saved state on (taken ones again: at least once). After the
// save it gives just the records left, and no spent chunk file remains.
TEST(FifoDiskQueueFolder, ASpentChunkKeepsItsFileUntilASavedStateStopsNamingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> damage;  // before the queue is opened
    std::function<void(FifoDiskQueue&)> change;
    // What the stopped folder gives; none for a folder damaged on purpose.
    std::optional<std::vector<std::string>> stopped;
    std::vector<std::string> after_save;
  };
  const auto none = [](const fs::path&) {};
  const std::vector<std::string> from_r2{"r2", "r3", "r4", "r5", "r6"};
  const Case cases[] = {
      {"a pop spends the tail chunk", none, [](FifoDiskQueue& q) { EXPECT_EQ(q.pop(), "r2"); }, from_r2,
       {"r3", "r4", "r5", "r6"}},
      {"a chunk dropped whole", none, [](FifoDiskQueue& q) { q._pop_chunk(); }, from_r2, {"r3", "r4", "r5", "r6"}},
      {"room made for a large record", none,
       [](FifoDiskQueue& q) { q.make_room_for_element(std::string(q.max_bytes() - 20, 'x')); }, from_r2, {"r6"}},
      {"the last chunk dropped: the queue starts afresh at chunk 3", none,
       [](FifoDiskQueue& q) {
         while (q.tail_chunk() < 2) q._pop_chunk();
         q._pop_chunk();
       },
       from_r2, {}},
      {"a peek drops a damaged chunk",
       [](const fs::path& dir) {
         std::string chunk1 = read_file(dir / "q00001");
         chunk1.replace(0, 4, std::string("\xff\xff\xff\xf0", 4));
         write_file(dir / "q00001", chunk1);
       },
       [](FifoDiskQueue& q) {
         EXPECT_EQ(q.pop(), "r2");
         EXPECT_EQ(q.peek(), "r6");
       },
       std::nullopt, {"r6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    {
      FifoDiskQueue q(dir.string(), 3, 10000, 200);
      for (int i = 0; i < 7; ++i) q.push("r" + std::to_string(i));
      EXPECT_EQ(q.pop(), "r0");
      EXPECT_EQ(q.pop(), "r1");
      q.save();
    }
    c.damage(dir);
    FifoDiskQueue q(dir.string(), 3, 10000, 200);
    c.change(q);
    if (c.stopped) {
      const fs::path stopped = tmp / "stopped";
      fs::copy(dir, stopped);
      EXPECT_EQ(read_queue_folder_strictly(stopped), *c.stopped);
      FifoDiskQueue reopened(stopped.string());
      EXPECT_FALSE(reopened.repaired()) << ::testing::PrintToString(reopened.repairs());
      EXPECT_EQ(reopened.size_in_bytes(), chunk_bytes_on_disk(stopped));
    }
    q.save();
    EXPECT_EQ(read_queue_folder_strictly(dir), c.after_save);
    for (const std::int64_t n : chunks_on_disk(dir)) {
      EXPECT_TRUE(n >= q.tail_chunk() && n <= q.info()["head"][0].get<std::int64_t>()) << "spent chunk " << n;
    }
  }
}

// The records `count` pushes and a pop of everything give in each folder,
// read by queuelib, the format's other reader, in one process: per folder
// the records, or {"error": ...}.
Json queuelib_push_and_pop(int count, const std::vector<fs::path>& folders) {
  std::vector<std::string> args{std::string(QOR_SOURCE_DIR) + "/tests/storage/queuelib_push_pop.py",
                                std::to_string(count)};
  for (const fs::path& folder : folders) args.push_back(folder.string());
  const CommandResult result = PosixCommandRunner().run("/usr/bin/python3", args);
  if (!result.succeeded()) {
    ADD_FAILURE() << "queuelib (python3-queuelib) " << result.describe() << ": " << result.stderr_text;
    return Json::array();
  }
  return json_loads(result.stdout_text);
}

// What the queue gives when popped dry, taken from a queue opened on `folder`.
std::vector<std::string> popped_dry(const fs::path& folder) {
  FifoDiskQueue q(folder.string());
  std::vector<std::string> out;
  for (;;) {
    try {
      out.push_back(q.pop());
    } catch (const Empty&) {
      return out;
    }
  }
}

// Every change to the folder, copied before each call that changes it and
// once after, as a crash at that moment leaves it. The agent's reader,
// which repairs, never gives a record that was taken and saved as taken;
// where the saved state has changed, it gives just the records the change
// left, and queuelib, which repairs nothing, gives those and then exactly
// what it pushed: no file at or above the head holds records the state
// does not count.
TEST(FifoDiskQueueFolder, WholeAtEveryCrashPoint) {
  // Records of 28 bytes, 32 on disk.
  const auto record = [](int i) {
    std::string r = "record-" + std::to_string(i);
    return r + std::string(28 - r.size(), '.');
  };
  const std::string large(980, 'L');  // with a chunk of 32-byte records, past the limit of 1000
  // Pushes records 0..n-1 and takes the first `taken`, saving both.
  const auto pushed_and_taken = [&](FifoDiskQueue& q, int n, int taken) {
    for (int i = 0; i < n; ++i) q.push(record(i));
    for (int i = 0; i < taken; ++i) EXPECT_EQ(q.pop(), record(i));
    q.save();
  };
  // Makes the length field at `offset` of a chunk promise almost 4 GiB.
  const auto damage = [](const fs::path& chunk, std::size_t offset) {
    std::string bytes = read_file(chunk);
    bytes.replace(offset, 4, std::string("\xff\xff\xff\xf0", 4));
    write_file(chunk, bytes);
  };
  const auto make_room_and_push = [&](FifoDiskQueue& q) {
    EXPECT_THROW(q.push(large), QueueBytesExceeded);
    q.make_room_for_element(large);
    q.push(large);
    q.save();
  };
  struct Case {
    const char* name;
    std::int64_t chunksize;
    std::function<void(FifoDiskQueue&, const fs::path&)> setup;  // not recorded
    std::function<void(FifoDiskQueue&)> change;                  // recorded, with its save
    std::vector<int> taken;                                      // taken and saved in the setup
    std::vector<std::string> after;                              // what the changed state gives
  };
  const std::vector<Case> cases = {
      {"shared chunk 0 dropped by a peek", 130,
       [&](FifoDiskQueue& q, const fs::path& dir) {
         pushed_and_taken(q, 5, 3);
         damage(dir / "q00000", 3 * 32);
       },
       [](FifoDiskQueue& q) {
         EXPECT_THROW(q.peek(), Empty);
         q.save();
       },
       {0, 1, 2}, {}},
      {"shared chunk 2 dropped by a peek", 2,
       [&](FifoDiskQueue& q, const fs::path& dir) {
         pushed_and_taken(q, 5, 4);
         damage(dir / "q00002", 0);
       },
       [](FifoDiskQueue& q) {
         EXPECT_THROW(q.peek(), Empty);
         q.save();
       },
       {0, 1, 2, 3}, {}},
      {"shared chunk 0 dropped to make room", 130, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 3, 1); },
       make_room_and_push, {0}, {large}},
      {"shared chunk 2 dropped to make room", 2, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 5, 4); },
       make_room_and_push, {0, 1, 2, 3}, {large}},
      {"a pop across a chunk boundary", 2, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 5, 1); },
       [&](FifoDiskQueue& q) {
         EXPECT_EQ(q.pop(), record(1));
         q.save();
       },
       {0}, {record(2), record(3), record(4)}},
      {"a push that opens a new chunk", 2, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 1, 0); },
       [&](FifoDiskQueue& q) {
         q.push(record(1));
         q.save();
       },
       {}, {record(0), record(1)}},
      {"a save after pops that spent a chunk", 2,
       [&](FifoDiskQueue& q, const fs::path&) {
         pushed_and_taken(q, 4, 0);
         q.pop();
         q.pop();
       },
       [](FifoDiskQueue& q) { q.save(); }, {}, {record(2), record(3)}},
      {"a close with records left", 2, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 3, 1); },
       [&](FifoDiskQueue& q) {
         EXPECT_EQ(q.pop(), record(1));
         q.close();
       },
       {0}, {record(2)}},
      {"a close of a queue popped empty", 130, [&](FifoDiskQueue& q, const fs::path&) { pushed_and_taken(q, 2, 1); },
       [&](FifoDiskQueue& q) {
         EXPECT_EQ(q.pop(), record(1));
         q.close();
       },
       {0}, {}},
      {"an open beside a chunk above the head, then a pop", 4,
       [&](FifoDiskQueue& q, const fs::path&) {
         // A fresh start and a push into its chunk that a stop kept from
         // being saved.
         pushed_and_taken(q, 3, 1);
         q.make_room_for_element(large);
         q.push(large);
       },
       [&](FifoDiskQueue& q) {
         FifoDiskQueue reopened(q.path(), 4, 10000, 1000);
         EXPECT_EQ(reopened.pop(), record(1));
         reopened.save();
       },
       {0}, {record(2)}},
  };
  constexpr int kPushes = 6;
  std::vector<std::string> pushed_by_queuelib;
  for (int i = 0; i < kPushes; ++i) pushed_by_queuelib.push_back("NEW" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    FifoDiskQueue q(dir.string(), c.chunksize, 10000, 1000);
    c.setup(q, dir);
    const std::string saved_before = read_file(dir / "info.json");
    test::CrashPoints points(dir, tmp / "copies");
    c.change(q);
    const std::vector<test::CrashCopy> copies = points.finish();
    ASSERT_GT(copies.size(), 1u);

    std::vector<fs::path> for_queuelib;
    std::vector<std::string> described;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const test::CrashCopy& copy = copies[i];
      const std::string at = "before " + copy.call + " " + fs::path(copy.path).filename().string();
      const fs::path info = copy.folder / "info.json";
      const bool changed = !fs::exists(info) || read_file(info) != saved_before;
      if (changed) {
        for_queuelib.push_back(tmp / "queuelib" / std::to_string(i));
        fs::create_directories(for_queuelib.back().parent_path());
        if (fs::exists(copy.folder)) fs::copy(copy.folder, for_queuelib.back(), fs::copy_options::recursive);
        described.push_back(at);
      }
      const std::vector<std::string> records = popped_dry(copy.folder);
      for (const int t : c.taken) {
        EXPECT_EQ(std::count(records.begin(), records.end(), record(t)), 0) << at << ": taken " << record(t);
      }
      if (changed) {
        EXPECT_EQ(records, c.after) << at;
      }
    }
    ASSERT_FALSE(for_queuelib.empty()) << test::describe(copies);
    std::vector<std::string> want = c.after;
    want.insert(want.end(), pushed_by_queuelib.begin(), pushed_by_queuelib.end());
    const Json got = queuelib_push_and_pop(kPushes, for_queuelib);
    ASSERT_EQ(got.size(), for_queuelib.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Json(want)) << described[i];
  }
}

// A stop after a fresh start's first push but before its save leaves that
// record in the next chunk's file, above a saved head chunk that is not
// full, where opening adopts nothing. Opening removes such a file: else the
// next save is a state that the file contradicts (queuelib, appending to
// the next chunk, hands out the stale record and loses its own last one),
// and its bytes count against the byte limit.
TEST(FifoDiskQueueFolder, AChunkAboveTheHeadThatNoStateCountsGoesAtOpen) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string(), 4, 10000, 1000);
    for (const char* s : {"r0", "r1", "r2"}) q.push(s);
    EXPECT_EQ(q.pop(), "r0");
    q.save();
    const std::string large(990, 'L');
    q.make_room_for_element(large);  // starts afresh in chunk 1
    ASSERT_EQ(q.info()["head"], Json::parse("[1, 0]"));
    q.push(large);
  }  // a stop before the save
  FifoDiskQueue q(dir.string(), 4, 10000, 1000);
  EXPECT_EQ(q.repairs(), std::vector<std::string>{"Unsaved Chunk(q00001) above the Head Removed"});
  EXPECT_EQ(chunks_on_disk(dir), std::vector<std::int64_t>{0});
  EXPECT_EQ(q.size_in_bytes(), 3 * 6);  // r0, r1 and r2 in chunk 0
  EXPECT_EQ(q.pop(), "r1");
  q.save();
  const std::vector<fs::path> saved{dir};
  EXPECT_EQ(queuelib_push_and_pop(6, saved),
            Json::parse(R"([["r2", "NEW0", "NEW1", "NEW2", "NEW3", "NEW4", "NEW5"]])"));
}

// ---- failures of the file system -------------------------------------------------------

// Pushes as the backlog does: on the byte limit, room is made and the
// record pushed once more. The error's text, or "" when it is stored.
std::string push_as_the_backlog_does(FifoDiskQueue& q, const std::string& record) {
  try {
    try {
      q.push(record);
    } catch (const QueueBytesExceeded&) {
      q.make_room_for_element(record);
      q.push(record);
    }
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A folder where the state file's temporary copy goes makes every save
// fail, as a full or failing disk does. Once it is gone, pushes and the
// next save succeed, and a reopen gives the records in order.
TEST(FifoDiskQueueFailure, ASaveThatFailsLeavesTheQueueUsable) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  const std::string big(63, 'b');  // with its digit, 64 bytes
  FifoDiskQueue q(dir.string(), 130, 10000, 2 * (64 + 4) + 1);
  q.push(big + "0");
  q.push(big + "1");
  q.save();
  fs::create_directory(dir / "info.json.tmp");
  // Room is made by starting afresh in chunk 1; the save then fails.
  EXPECT_EQ(push_as_the_backlog_does(q, big + "2"), "");
  EXPECT_THROW(q.save(), OSError);
  fs::remove(dir / "info.json.tmp");
  std::vector<std::string> failures;
  for (const char* s : {"s0", "s1", "s2", "s3"}) {
    const std::string error = push_as_the_backlog_does(q, s);
    if (!error.empty()) failures.push_back(error);
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  q.save();
  const std::vector<std::string> expected{big + "2", "s0", "s1", "s2", "s3"};
  EXPECT_EQ(read_queue_folder_strictly(dir), expected);
  EXPECT_EQ(chunks_on_disk(dir), std::vector<std::int64_t>{1});
  FifoDiskQueue reopened(dir.string());
  EXPECT_FALSE(reopened.repaired()) << ::testing::PrintToString(reopened.repairs());
  std::vector<std::string> popped;
  while (!reopened.empty()) popped.push_back(reopened.pop());
  EXPECT_EQ(popped, expected);
}

// Moving the head to another chunk opens that chunk first: an open that
// fails (here EMFILE, injected) leaves the queue as it was, its records and
// descriptors in place, and the same call succeeds once the cause is gone.
TEST(FifoDiskQueueFailure, AMoveToAnotherChunkWhoseOpenFailsLeavesTheQueueAsItWas) {
  // Chunk size 2 and records r0..r2: chunk 0 full, the head at [1, 1].
  struct Case {
    const char* name;
    bool drop_chunk_0;                         // so that tail and head share chunk 1
    std::function<void(FifoDiskQueue&)> call;  // fails, then succeeds
    std::vector<std::string> after;            // what the queue gives after the call succeeded
  };
  const Case cases[] = {
      {"a push that completes its chunk", false, [](FifoDiskQueue& q) { q.push("r3"); }, {"r0", "r1", "r2", "r3"}},
      {"a shared chunk dropped: the fresh start", true, [](FifoDiskQueue& q) { q._pop_chunk(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    FifoDiskQueue q(dir.string(), 2);
    for (const char* s : {"r0", "r1", "r2"}) q.push(s);
    if (c.drop_chunk_0) q._pop_chunk();
    const std::string state = saved_state(q);
    const std::int64_t size = q.size();
    const std::int64_t bytes = q.size_in_bytes();
    {
      test::FailingCalls failing(dir, test::FailPlan{0, EMFILE});
      EXPECT_THROW(c.call(q), OSError);
      const auto calls = failing.calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls[0].call, "open");
      EXPECT_EQ(calls[0].path, (dir / "q00002").string());
    }
    EXPECT_EQ(saved_state(q), state);
    EXPECT_EQ(q.size(), size);
    EXPECT_EQ(q.size_in_bytes(), bytes);
    c.call(q);
    std::vector<std::string> popped;
    while (!q.empty()) popped.push_back(q.pop());
    EXPECT_EQ(popped, c.after);
    q.push("next");
    EXPECT_EQ(q.pop(), "next");
    q.save();
    EXPECT_EQ(q.size_in_bytes(), chunk_bytes_on_disk(dir));
  }
}

// A spent chunk below the saved tail that cannot be removed is no reason
// not to open: it is noted once, leaves the byte total, and goes with the
// next save once it can.
TEST(FifoDiskQueueFailure, OpeningBesideASpentChunkThatCannotGoNotesItOnce) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue q(dir.string(), 2);
    for (const char* s : {"r0", "r1", "r2", "r3"}) q.push(s);
    q.pop();
    q.pop();
    q._saveinfo(q.info());  // a stop before the save that deletes chunk 0
  }
  std::optional<FifoDiskQueue> q;
  {
    test::FailingCalls failing(dir, test::FailPlan{0, EBUSY});
    q.emplace(dir.string());
    const auto calls = failing.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].call + " " + calls[0].path, "unlink " + (dir / "q00000").string());
  }
  EXPECT_EQ(q->repairs(), std::vector<std::string>{
                              "Spent Chunk(q00000) Left until the Next Save with Error(Device or resource busy)"});
  EXPECT_EQ(q->size_in_bytes(), static_cast<std::int64_t>(fs::file_size(dir / "q00001")));
  q->save();
  EXPECT_EQ(chunks_on_disk(dir), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(q->pop(), "r2");
  EXPECT_EQ(q->pop(), "r3");
}

// ---- chunks that cannot be read, and failures the queue must not hide ----------------

// Pops until the queue is empty: each record, or "error" for a pop that
// raised (at most `tries` pops).
std::vector<std::string> pop_noting_errors(FifoDiskQueue& q, int tries = 20) {
  std::vector<std::string> got;
  for (int i = 0; i < tries && !q.empty(); ++i) {
    try {
      got.push_back(q.pop());
    } catch (const Empty&) {
      break;
    } catch (const std::exception&) {
      got.push_back("error");
    }
  }
  return got;
}

// The index of the first watched call on `path` that `sequence` makes
// after `setup`, counted in a run of its own: the call a test then fails.
std::size_t first_call_on(const fs::path& watched, const fs::path& path, const std::function<void()>& setup,
                          const std::function<void()>& sequence) {
  setup();
  test::FailingCalls counting(watched, test::Watch::changes_and_reads);
  sequence();
  const auto calls = counting.calls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].path == path.string()) return i;
  }
  ADD_FAILURE() << "no call on " << path << ":\n" << test::describe(calls);
  return calls.size();
}

// The pop that takes a chunk's last record moves the tail on at once; the
// next chunk is opened by the next read. An open that fails for now
// (EMFILE) fails that read and leaves its record in place: no record comes
// out twice or goes missing.
TEST(FifoDiskQueueUnreadableChunk, ARecordReadIsTakenEvenWhenTheNextChunkCannotBeOpenedYet) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  std::optional<FifoDiskQueue> q;
  const auto setup = [&] {
    q.reset();
    fs::remove_all(dir);
    q.emplace(dir.string(), 2);
    for (const char* s : {"r0", "r1", "r2", "r3", "r4"}) q->push(s);
    q->save();
  };
  std::vector<std::string> got;
  const auto sequence = [&] { got = pop_noting_errors(*q); };
  const std::size_t k = first_call_on(dir, dir / "q00001", setup, sequence);
  setup();
  {
    test::FailingCalls failing(dir, test::FailPlan{k, EMFILE}, test::Watch::changes_and_reads);
    sequence();
    EXPECT_TRUE(failing.fired());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"r0", "r1", "error", "r2", "r3", "r4"}));
  q->save();
  EXPECT_EQ(q->size_in_bytes(), chunk_bytes_on_disk(dir));
  EXPECT_EQ(popped_dry(dir), std::vector<std::string>{});
}

// A chunk that cannot be read (a folder, a link, a file the system will
// not open) is set aside under "unreadable-q00001" with one repair note,
// its records leave the count, and the chunks after it drain. Met by a pop
// the note goes to the repair listener; met at opening it is a repair of
// the open.
TEST(FifoDiskQueueUnreadableChunk, AChunkThatCannotBeReadIsSetAsideOnceAndTheChunksAfterItDrain) {
  struct Case {
    const char* name;
    bool at_open;  // r0 and r1 taken and saved before: q00001 is the saved tail chunk
    std::function<void(const fs::path& chunk)> spoil;
    int inject;  // an errno for the chunk's first open, or 0
    std::string error;
  };
  const auto folder = [](const fs::path& chunk) {
    fs::remove(chunk);
    fs::create_directory(chunk);
    write_file(chunk / "inside", "x");
  };
  const auto link = [](const fs::path& chunk) {
    fs::rename(chunk, chunk.parent_path().parent_path() / "elsewhere");
    fs::create_symlink("../elsewhere", chunk);
  };
  const Case cases[] = {
      {"a folder, reached by a pop", false, folder, 0, "Is a directory"},
      {"a link, reached by a pop", false, link, 0, "Too many levels of symbolic links"},
      {"a file that cannot be opened, reached by a pop", false, nullptr, EACCES, "Permission denied"},
      {"a folder at the saved tail, met at opening", true, folder, 0, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    std::optional<FifoDiskQueue> q;
    std::vector<std::string> notes, got;
    const auto setup = [&] {
      q.reset();
      fs::remove_all(dir);
      {
        FifoDiskQueue writer(dir.string(), 2);
        for (const char* s : {"r0", "r1", "r2", "r3", "r4", "r5"}) writer.push(s);
        if (c.at_open) {
          EXPECT_EQ(writer.pop(), "r0");
          EXPECT_EQ(writer.pop(), "r1");
        }
        writer.save();
      }
      if (c.spoil) c.spoil(dir / "q00001");
    };
    const auto sequence = [&] {
      q.emplace(dir.string());
      q->set_repair_listener([&](const std::string& note) { notes.push_back(note); });
      got = pop_noting_errors(*q);
    };
    const std::string note = "Unreadable Chunk(q00001) Set Aside with Error(" + c.error + ")";
    if (c.inject != 0) {
      const std::size_t k = first_call_on(dir, dir / "q00001", setup, sequence);
      setup();
      notes.clear();
      test::FailingCalls failing(dir, test::FailPlan{k, c.inject}, test::Watch::changes_and_reads);
      sequence();
    } else {
      setup();
      sequence();
    }
    const std::vector<std::string> drained =
        c.at_open ? std::vector<std::string>{"r4", "r5"} : std::vector<std::string>{"r0", "r1", "r4", "r5"};
    EXPECT_EQ(got, drained);
    EXPECT_EQ(c.at_open ? q->repairs() : notes, std::vector<std::string>{note});
    if (c.at_open) {
      EXPECT_EQ(notes, std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "unreadable-q00001")));
    q->push("after");
    q->save();
    EXPECT_EQ(q->size_in_bytes(), chunk_bytes_on_disk(dir));
    q.reset();
    fs::copy(dir, tmp / "for-queuelib", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    FifoDiskQueue reopened(dir.string());
    EXPECT_FALSE(reopened.repaired()) << ::testing::PrintToString(reopened.repairs());
    EXPECT_EQ(pop_noting_errors(reopened), std::vector<std::string>{"after"});
    EXPECT_EQ(queuelib_push_and_pop(2, {tmp / "for-queuelib"}), Json::parse(R"([["after", "NEW0", "NEW1"]])"));
  }
}

// A chunk that is missing between the tail and the head is passed with one
// note, up to the next chunk that exists, however far the head lies.
TEST(FifoDiskQueueUnreadableChunk, MissingChunksArePassedUpToTheNextOneThatExists) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  {
    FifoDiskQueue writer(dir.string(), 2);
    for (const char* s : {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}) writer.push(s);
    writer.save();
  }
  fs::remove(dir / "q00001");
  fs::remove(dir / "q00002");
  FifoDiskQueue q(dir.string());
  std::vector<std::string> notes;
  q.set_repair_listener([&](const std::string& note) { notes.push_back(note); });
  EXPECT_EQ(pop_noting_errors(q), (std::vector<std::string>{"r0", "r1", "r6", "r7"}));
  EXPECT_EQ(notes, std::vector<std::string>{"Unreadable Chunk(q00001) Dropped with Error(No such file or directory)"});
  q.save();
  EXPECT_EQ(q.size_in_bytes(), chunk_bytes_on_disk(dir));
}

// Something other than a file where the head moves next is set aside, and
// the push that moves the head there is stored.
TEST(FifoDiskQueueUnreadableChunk, AFolderWhereTheHeadMovesNextIsSetAside) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 2);
  std::vector<std::string> notes;
  q.set_repair_listener([&](const std::string& note) { notes.push_back(note); });
  q.push("r0");
  fs::create_directory(dir / "q00001");
  q.push("r1");
  q.push("r2");
  EXPECT_EQ(notes, std::vector<std::string>{"Unreadable Chunk(q00001) Set Aside with Error(Is a directory)"});
  q.save();
  EXPECT_EQ(read_queue_folder_strictly(dir), (std::vector<std::string>{"r0", "r1", "r2"}));
}

// Opening removes the chunk files above the head (unsaved records after a
// fresh start). One whose removal fails is emptied, or, when that fails
// too, removed by the next save; either way its bytes never count, so
// they never make room by dropping records that are due, and a reader
// that appends to the next chunk finds no stale record there.
TEST(FifoDiskQueueFailure, AChunkAboveTheHeadThatCannotGoCountsNoBytes) {
  struct Case {
    const char* name;
    bool emptying_fails;
    std::string note;
  };
  const Case cases[] = {
      {"emptied", false, "Unsaved Chunk(q00001) above the Head Emptied with Error(Input/output error)"},
      {"left until the next save", true,
       "Unsaved Chunk(q00001) above the Head Left until the Next Save with Error(Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    std::optional<FifoDiskQueue> q;
    const auto setup = [&] {
      q.reset();
      fs::remove_all(dir);
      {
        FifoDiskQueue writer(dir.string(), 100000, 10000, 1000);
        writer.push("record1");
        writer.push("record2");
        writer.save();
      }
      // A fresh start's push that a stop cut off before its save.
      write_file(dir / "q00001", framed(std::string(950, 'L')));
    };
    const auto sequence = [&] { q.emplace(dir.string(), 100000, 10000, 1000); };
    const std::size_t k = first_call_on(dir, dir / "q00001", setup, sequence);
    setup();
    {
      test::FailingCalls failing(dir, test::FailPlan{k, EIO, false, c.emptying_fails}, test::Watch::changes_and_reads);
      sequence();
    }
    EXPECT_EQ(q->repairs(), std::vector<std::string>{c.note});
    EXPECT_EQ(q->size_in_bytes(), static_cast<std::int64_t>(fs::file_size(dir / "q00000")));
    q->push(std::string(24, 'n'));  // 28 bytes: fits beside the two records
    q->save();
    EXPECT_FALSE(fs::exists(dir / "q00001") && fs::file_size(dir / "q00001") > 0);
    q.reset();
    EXPECT_EQ(queuelib_push_and_pop(1, {dir}),
              Json::array({Json::array({"record1", "record2", std::string(24, 'n'), "NEW0"})}));
  }
}

// A push whose record was written in part and whose cut back failed too
// (ENOSPC after a short write, then EIO for the ftruncate) leaves torn
// bytes after the last whole record. No later push is appended after them:
// each one first cuts them off, and is refused while that fails.
TEST(FifoDiskQueueFailure, APushWhoseTornRecordCannotBeCutRefusesPushesUntilItIs) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  FifoDiskQueue q(dir.string(), 130);
  q.push("a");
  q.push("b");
  q.save();
  {
    test::FailingCalls failing(dir, test::FailPlan{0, ENOSPC, true, true});
    EXPECT_THROW(q.push(std::string(100, 'c')), OSError);
    std::string calls;
    for (const auto& call : failing.calls())
      calls += call.call + (call.cut ? "(cut) " : call.error ? "(failed) " : " ");
    EXPECT_EQ(calls, "write(cut) write(failed) ftruncate(failed) ");
  }
  {
    // The disk still fails: the cut fails again and the push is refused.
    test::FailingCalls failing(dir, test::FailPlan{0, EIO});
    EXPECT_THROW(q.push("d"), OSError);
  }
  EXPECT_EQ(q.size(), 2);
  q.push("e");
  q.save();
  EXPECT_EQ(pop_noting_errors(q), (std::vector<std::string>{"a", "b", "e"}));
  q.save();
  FifoDiskQueue reopened(dir.string());
  EXPECT_FALSE(reopened.repaired()) << ::testing::PrintToString(reopened.repairs());
  EXPECT_EQ(read_queue_folder_strictly(dir), std::vector<std::string>{});
}

// A queue full by count whose oldest record is damaged: taking the oldest
// out to make room drops the damaged chunk instead, which made room, so the
// push that follows is stored (in a shared chunk and in an older one).
TEST(FifoDiskQueueFailure, DroppingTheOldestOfAFullQueueMakesRoomAlsoWhenItIsDamaged) {
  struct Case {
    const char* name;
    std::int64_t chunksize;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"one shared chunk", 100, {"new"}},
      {"an older chunk", 2, {"x2", "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    FifoDiskQueue q(dir.string(), c.chunksize, 3);
    for (const char* s : {"x0", "x1", "x2"}) q.push(s);
    // The oldest record's length field promises almost 4 GiB.
    std::string chunk = read_file(dir / "q00000");
    chunk[0] = '\xff';
    write_file(dir / "q00000", chunk);
    EXPECT_THROW(q.push("new"), Full);
    EXPECT_NO_THROW(q.drop_oldest());
    q.push("new");
    EXPECT_EQ(pop_noting_errors(q), c.after);
  }
  TempDir tmp;
  FifoDiskQueue empty((tmp / "q").string());
  EXPECT_THROW(empty.drop_oldest(), Empty);
}

// The writer stops at the chunk number the reader accepts: the push that
// would move the head past it is refused, and what was saved reopens as
// saved, without a repair.
TEST(FifoDiskQueueFailure, TheWriterKeepsToTheChunkNumbersTheReaderAccepts) {
  TempDir tmp;
  const fs::path dir = tmp / "q";
  const std::int64_t last = FifoDiskQueue::kMaxChunk;
  fs::create_directories(dir);
  write_file(dir / "info.json", "{\"chunksize\": 2, \"size\": 0, \"tail\": [" + std::to_string(last - 1) +
                                    ", 0, 0], \"head\": [" + std::to_string(last - 1) + ", 0]}");
  {
    FifoDiskQueue q(dir.string());
    ASSERT_FALSE(q.repaired()) << ::testing::PrintToString(q.repairs());
    for (const char* s : {"r0", "r1", "r2"}) q.push(s);
    EXPECT_THROW(q.push("r3"), OverflowError);
    EXPECT_EQ(q.pop(), "r0");
    EXPECT_EQ(q.pop(), "r1");
    q.save();
  }
  FifoDiskQueue reopened(dir.string());
  EXPECT_FALSE(reopened.repaired()) << ::testing::PrintToString(reopened.repairs());
  EXPECT_EQ(pop_noting_errors(reopened), std::vector<std::string>{"r2"});
}

// ---- against a model -------------------------------------------------------------------

TEST(FifoDiskQueueModel, RandomOperationsMatchADequeAcrossReopens) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    TempDir tmp;
    const fs::path dir = tmp / "q";
    std::mt19937 rng(seed);
    std::deque<std::string> model;
    std::optional<FifoDiskQueue> q;
    q.emplace(dir.string(), 3, 12, 300);
    int counter = 0;
    for (int step = 0; step < 1500; ++step) {
      const unsigned op = rng() % 100;
      if (op < 50) {
        std::string s = std::to_string(counter++) + ":" + std::string(rng() % 40, 'x');
        const std::int64_t before = q->size();
        try {
          q->push(s);
          model.push_back(s);
        } catch (const Full&) {
          EXPECT_EQ(static_cast<std::int64_t>(model.size()), q->max_count());
        } catch (const QueueBytesExceeded&) {
          EXPECT_GT(q->size_in_bytes() + static_cast<std::int64_t>(s.size()) + 4, q->max_bytes());
        }
        if (q->size() != static_cast<std::int64_t>(model.size())) {
          EXPECT_EQ(before, q->size());
        }
      } else if (op < 90) {
        if (model.empty()) {
          EXPECT_THROW(q->pop(), Empty);
        } else {
          EXPECT_EQ(q->pop(), model.front());
          model.pop_front();
        }
      } else if (op < 97) {
        q->close();
        q.reset();
        EXPECT_EQ(fs::exists(dir), !model.empty());
        q.emplace(dir.string(), 3, 12, 300);
        EXPECT_FALSE(q->repaired());
      } else {
        // A stop without close: resume from the last save, here taken just now.
        q->save();
        EXPECT_EQ(q->size_in_bytes(), chunk_bytes_on_disk(dir)) << "step " << step << ": a spent chunk is left";
        q.reset();
        q.emplace(dir.string(), 3, 12, 300);
        EXPECT_FALSE(q->repaired()) << "step " << step;
      }
      ASSERT_EQ(q->size(), static_cast<std::int64_t>(model.size())) << "step " << step;
      ASSERT_EQ(q->size_in_bytes(), live_chunk_bytes(dir, *q)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// ---- every file call of a queue sequence failing in turn ---------------------------

struct SweepStep {
  enum Kind { open, push, pop, peek, save, close, make_room } kind;
  std::string record = {};  // for push and make_room
  bool may_drop = false;    // the step may drop records by the queue's rules (room, damage)
};

struct SweepSequence {
  const char* id;  // the test's name
  const char* name;
  std::int64_t chunksize;
  std::int64_t maxbytes;
  std::vector<std::string> before;  // pushed and saved beforehand
  int taken_before;                 // of them taken and saved beforehand
  // Changes to the folder beforehand (what a stop or a damage left), or null.
  std::function<void(const fs::path&, FifoDiskQueue&)> layout;
  std::vector<SweepStep> steps;  // watched; the queue is opened by the first
  // The layout holds damage that the queue finds only when it reads there:
  // until then it counts records that the reference read left out.
  bool damaged = false;
};

SweepStep push_step(std::string r) { return {SweepStep::push, std::move(r)}; }
SweepStep pop_step(bool may_drop = false) { return {SweepStep::pop, "", may_drop}; }
constexpr SweepStep::Kind kOpen = SweepStep::open, kSave = SweepStep::save, kClose = SweepStep::close;

// What one run left: faults found (empty when every record was read back
// once or refused), and the folder for queuelib with what it must give.
struct SweepOutcome {
  std::vector<std::string> faults;
  int refused = 0;
  fs::path folder;  // empty when queuelib cannot be asked: damage is left where the queue has not read
  std::vector<std::string> held;
};

void lay_out(const SweepSequence& s, const fs::path& dir) {
  fs::remove_all(dir);
  FifoDiskQueue q(dir.string(), s.chunksize, 10000, s.maxbytes);
  for (const std::string& r : s.before) q.push(r);
  for (int i = 0; i < s.taken_before; ++i) q.pop();
  q.save();
  if (s.layout) s.layout(dir, q);
}

// Runs the sequence's steps on a folder laid out for it, under `plan` (or
// counting), then lets the disk recover, saves, pushes "A" and "B", saves,
// and checks the folder: a reopen repairs nothing, counts the files' bytes
// and gives exactly the records held, in order.
SweepOutcome run_sweep(const SweepSequence& s, const fs::path& dir, const std::optional<test::FailPlan>& plan,
                       std::vector<test::FileCall>* calls = nullptr) {
  SweepOutcome out;
  lay_out(s, dir);
  // What the queue holds, as an unwatched open of a copy reads it.
  const fs::path reference = dir.string() + ".reference";
  fs::remove_all(reference);
  std::deque<std::string> held;
  if (fs::exists(dir)) {
    fs::copy(dir, reference, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    FifoDiskQueue q(reference.string(), s.chunksize, 10000, s.maxbytes);
    while (!q.empty()) held.push_back(q.pop());
  }
  fs::remove_all(reference);

  const auto fault = [&](const std::string& what) { out.faults.push_back(what); };
  std::optional<FifoDiskQueue> q;
  const auto open = [&] {
    try {
      q.emplace(dir.string(), s.chunksize, 10000, s.maxbytes);
    } catch (const std::exception&) {
      q.reset();
    }
  };
  {
    std::optional<test::FailingCalls> watch;
    if (plan) {
      watch.emplace(dir, *plan, test::Watch::changes_and_reads);
    } else {
      watch.emplace(dir, test::Watch::changes_and_reads);
    }
    for (const SweepStep& step : s.steps) {
      if (!q && step.kind != SweepStep::save && step.kind != SweepStep::close) open();
      if (!q) {
        if (step.kind == SweepStep::push) ++out.refused;
        continue;
      }
      try {
        switch (step.kind) {
          case SweepStep::open:
            break;
          case SweepStep::push:
            try {
              q->push(step.record);
              held.push_back(step.record);
            } catch (const std::exception&) {
              ++out.refused;
            }
            break;
          case SweepStep::pop:
          case SweepStep::peek: {
            const std::string got = step.kind == SweepStep::pop ? q->pop() : q->peek();
            auto at = std::find(held.begin(), held.end(), got);
            if (at == held.end() || (at != held.begin() && !step.may_drop)) {
              fault("step gave " + got + " out of turn");
            } else {
              held.erase(held.begin(), step.kind == SweepStep::pop ? at + 1 : at);
            }
            break;
          }
          case SweepStep::save:
            q->save();
            break;
          case SweepStep::close:
            q->close();
            break;
          case SweepStep::make_room:
            q->make_room_for_element(step.record);
            break;
        }
      } catch (const std::exception&) {
        // a failed step; what it changed shows in the count
      }
      if (q && step.may_drop && static_cast<std::int64_t>(held.size()) > q->size()) {
        held.erase(held.begin(), held.begin() + (static_cast<std::int64_t>(held.size()) - q->size()));
      }
      if (q && q->is_open() && !s.damaged && q->size() != static_cast<std::int64_t>(held.size())) {
        fault("after a step the queue counts " + std::to_string(q->size()) + ", held " + std::to_string(held.size()));
      }
      if (q && !q->is_open()) q.reset();
    }
    watch->recover();
    watch->stop();
    if (calls) *calls = watch->calls();
  }
  // The disk has recovered: the caller goes on with the queue it has.
  try {
    if (!q) open();
    if (!q) throw std::runtime_error("the queue does not open");
    q->save();
    for (const char* r : {"A", "B"}) {
      try {
        q->push(r);
        held.push_back(r);
      } catch (const QueueBytesExceeded&) {
        // the byte limit refuses it, as it would without the failure
      }
    }
    q->save();
  } catch (const std::exception& error) {
    fault(std::string("after recovery: ") + error.what());
    return out;
  }
  q.reset();
  const fs::path folder = dir.string() + ".queuelib";
  fs::remove_all(folder);
  fs::copy(dir, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  out.held.assign(held.begin(), held.end());
  try {
    FifoDiskQueue reopened(dir.string(), s.chunksize, 10000, s.maxbytes);
    // A damaged chunk whose set-aside failed is set aside now: a repair of
    // the damage, not of the failure.
    std::vector<std::string> repairs = reopened.repairs();
    if (s.damaged) std::erase_if(repairs, [](const std::string& r) { return r.rfind("Unreadable Chunk(", 0) == 0; });
    if (!repairs.empty()) fault("the reopen repaired " + ::testing::PrintToString(repairs));
    if (reopened.size_in_bytes() != chunk_bytes_on_disk(dir)) fault("the byte total is not the files' bytes");
    std::vector<std::string> got;
    while (!reopened.empty()) got.push_back(reopened.pop());
    // queuelib repairs nothing: it is asked where no damage is left.
    if (!reopened.repaired() && reopened.tail_moves() == got.size()) out.folder = folder;
    if (got != out.held) {
      fault("the reopen gives " + ::testing::PrintToString(got) + ", held " + ::testing::PrintToString(out.held));
    }
  } catch (const std::exception& error) {
    fault(std::string("the reopen failed: ") + error.what());
  }
  return out;
}

// The sequences the sweep fails call by call.
std::vector<SweepSequence> sweep_sequences() {
  const std::string rec(20, 'r');
  const auto damage_oldest = [](const fs::path& dir, FifoDiskQueue& q) {
    const fs::path chunk = dir / FifoDiskQueue::chunk_name(q.tail_chunk());
    std::string bytes = read_file(chunk);
    bytes[0] = '\xff';
    write_file(chunk, bytes);
  };
  return {
      {"PushIntoAChunk",
       "a push into the middle of a chunk, saved",
       4,
       500000000,
       {"a"},
       0,
       nullptr,
       {{kOpen}, push_step("p1"), {kSave}}},
      {"PushesAcrossTwoBoundaries",
       "pushes across two chunk boundaries, then a save",
       2,
       500000000,
       {"a"},
       0,
       nullptr,
       {{kOpen}, push_step("p1"), push_step("p2"), push_step("p3"), push_step("p4"), {kSave}}},
      {"FirstPushesOfANewQueue",
       "the first pushes and save of a new queue",
       2,
       500000000,
       {},
       0,
       [](const fs::path& dir, FifoDiskQueue&) { fs::remove_all(dir); },
       {{kOpen}, push_step("p1"), push_step("p2"), {kSave}}},
      {"PopsSpendingTwoChunks",
       "pops that spend two chunks, then a save",
       2,
       500000000,
       {"a", "b", "c", "d", "e"},
       0,
       nullptr,
       {{kOpen}, pop_step(), pop_step(), pop_step(), pop_step(), {kSave}}},
      {"LastRecordPoppedThenClose",
       "the last record popped, then the close",
       3,
       500000000,
       {"a", "b"},
       0,
       nullptr,
       {{kOpen}, pop_step(), pop_step(), {kClose}}},
      {"CloseWithRecordsLeft",
       "a close with records left",
       2,
       500000000,
       {"a", "b", "c"},
       1,
       nullptr,
       {{kOpen}, pop_step(), {kClose}}},
      {"RoomFromAnOlderChunk",
       "room made by dropping an older chunk, then the push",
       2,
       4 * 24 + 1,
       {rec, rec, rec, "x"},
       0,
       nullptr,
       {{kOpen}, {SweepStep::make_room, rec, true}, push_step(rec), {kSave}}},
      {"PushesThatOpenTheFolderAnew",
       "the last record popped and the close, then pushes that open the folder anew",
       3,
       500000000,
       {"a", "b"},
       1,
       nullptr,
       {{kOpen}, pop_step(), {kClose}, push_step("p1"), push_step("p2"), push_step("p3"), {kSave}}},
      {"FreshStartForRoom",
       "a fresh start for room, then pushes into the fresh chunk",
       3,
       30,
       {"aaaa", "bbbb"},
       0,
       nullptr,
       {{kOpen}, {SweepStep::make_room, rec, true}, push_step("p1"), push_step("p2"), push_step("p3"), {kSave}}},
      {"PopOverDamageInAnOlderChunk",
       "a pop over a damaged record in an older chunk",
       2,
       500000000,
       {"a", "b", "c"},
       0,
       damage_oldest,
       {{kOpen}, pop_step(true), {kSave}},
       true},
      {"PeekOverDamageInTheSharedChunk",
       "a peek over a damaged record in the shared chunk",
       8,
       500000000,
       {"a", "b", "c"},
       0,
       damage_oldest,
       {{kOpen}, {SweepStep::peek, "", true}, push_step("p1"), {kSave}},
       true},
      {"OpenOverATornRecord",
       "an open over a torn record and unsaved records",
       2,
       500000000,
       {"a"},
       0,
       [](const fs::path& dir, FifoDiskQueue& q) {
         q.push("unsaved");
         write_file(dir / "q00001", read_file(dir / "q00001") + std::string("\x00\x00\x00\x09"
                                                                            "ab",
                                                                            6));
       },
       {{kOpen}, push_step("p1"), {kSave}}},
      {"OpenOverLeftovers",
       "an open over a chunk above the head, a spent chunk below the tail and a temporary state",
       2,
       500000000,
       {"a", "b", "c"},
       0,
       [](const fs::path& dir, FifoDiskQueue& q) {
         q.pop();
         q.pop();
         q._saveinfo(q.info());  // chunk 0 is spent, its file still there
         write_file(dir / "q00009", framed("stale") + framed("stale"));
         write_file(dir / "info.json.tmp", "{");
       },
       {{kOpen}, push_step("p1"), push_step("p2"), {kSave}}},
      {"PopsReachingAFolder",
       "pops reaching a chunk that is a folder",
       2,
       500000000,
       {"a", "b", "c", "d", "e"},
       0,
       [](const fs::path& dir, FifoDiskQueue&) {
         fs::remove(dir / "q00001");
         fs::create_directory(dir / "q00001");
       },
       {{kOpen}, pop_step(true), pop_step(true), pop_step(true), {kSave}},
       true},
  };
}

class FifoDiskQueueSweep : public ::testing::TestWithParam<std::size_t> {};

// Each file call (reads included) of a sequence fails in turn: with EIO,
// alone and with the rollback after it failing too; a write also as a short
// write followed by ENOSPC, alone and with a failing rollback; and with
// ENOSPC from that call on until the disk recovers. After each failure and the recovery, every
// record is read back once or was refused to its caller, by the queue's
// reader and by queuelib.
TEST_P(FifoDiskQueueSweep, EveryRecordIsReadBackOnceOrRefusedWhateverCallFails) {
  const SweepSequence s = sweep_sequences()[GetParam()];
  SCOPED_TRACE(s.name);
  TempDir tmp;
  std::size_t runs = 0, swept_calls = 0, refused = 0, records_lost = 0;
  std::vector<fs::path> folders;
  std::vector<std::vector<std::string>> wanted;
  std::vector<std::string> run_names;
  {
    const fs::path dir = tmp / "q";
    std::vector<test::FileCall> calls;
    const SweepOutcome counted = run_sweep(s, dir, std::nullopt, &calls);
    EXPECT_EQ(counted.faults, std::vector<std::string>{});
    EXPECT_EQ(counted.refused, 0);
    ASSERT_FALSE(calls.empty());
    swept_calls = calls.size();
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // The queue treats ENOSPC and EIO alike: EIO stands for both, except
      // after a short write (ENOSPC) and for a disk full until it recovers.
      std::vector<test::FailPlan> plans;
      for (const test::FailPlan& plan : test::sweep_plans(k, calls[k])) {
        if (plan.error != ENOSPC || plan.short_write) plans.push_back(plan);
      }
      plans.push_back({k, ENOSPC, false, false, true});
      for (const test::FailPlan& plan : plans) {
        const SweepOutcome o = run_sweep(s, dir, plan);
        ++runs;
        refused += static_cast<std::size_t>(o.refused);
        if (!o.faults.empty()) ++records_lost;
        EXPECT_EQ(o.faults, std::vector<std::string>{})
            << "call " << k << " (" << calls[k].call << " " << calls[k].path << ") errno " << plan.error
            << (plan.short_write ? " short" : "") << (plan.rollback_fails ? " rollback-fails" : "")
            << (plan.until_recovered ? " until-recovered" : "") << "\n"
            << test::describe(calls);
        if (o.folder.empty()) continue;
        const fs::path keep = tmp / "queuelib" / std::to_string(folders.size());
        fs::create_directories(keep.parent_path());
        fs::rename(o.folder, keep);
        folders.push_back(keep);
        wanted.push_back(o.held);
        run_names.push_back(std::string(s.name) + ", call " + std::to_string(k));
      }
    }
  }
  // queuelib reads every folder, in one process.
  const Json got = queuelib_push_and_pop(2, folders);
  ASSERT_EQ(got.size(), folders.size());
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::vector<std::string> want = wanted[i];
    want.insert(want.end(), {"NEW0", "NEW1"});
    if (got[i] != Json(want)) {
      ++disagreements;
      ADD_FAILURE() << run_names[i] << ": queuelib gives " << got[i].dump() << ", held " << Json(want).dump();
    }
  }
  EXPECT_EQ(disagreements, 0u);
  std::cout << "[ sweep ] " << s.id << ": calls " << swept_calls << ", runs " << runs << ", pushes refused " << refused
            << ", runs that lost or repeated a record " << records_lost << ", queuelib disagreements " << disagreements
            << "\n";
}

INSTANTIATE_TEST_SUITE_P(Sequences, FifoDiskQueueSweep, ::testing::Range<std::size_t>(0, sweep_sequences().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(sweep_sequences()[info.param].id);
                         });

}  // namespace
}  // namespace qor
