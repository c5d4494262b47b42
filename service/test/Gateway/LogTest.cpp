#include "Gateway/Log.hpp"

#include "Gateway/Event/Line.hpp"
#include "Support/Memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway {
namespace {

namespace fs = std::filesystem;

Event lapsed(unsigned second) {
  return AccessLapsed{utcTime(2026, 3, 1, 9, 0, second), *parseOrigin("http://localhost:3000")};
}

std::string line(unsigned second) { return encodeEvent(lapsed(second)) + "\n"; }

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "log-testXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    path = root + "/state/events.jsonl";
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  OpenedLog open() {
    auto opened = openLog(path);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
    if (!opened)
      throw std::runtime_error("openLog failed");
    return std::move(*opened);
  }

  std::string root;
  std::string path;
};

unsigned modeOf(const std::string &p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each offset is where the line of its event starts in `bytes`.
void expectLinesAt(const std::string &bytes, const std::vector<LineOffset> &offsets,
                   const std::vector<Event> &events) {
  ASSERT_EQ(offsets.size(), events.size());
  for (std::size_t i = 0; i < offsets.size(); ++i)
    EXPECT_EQ(bytes.substr(offsets[i], bytes.find('\n', offsets[i]) - offsets[i]),
              encodeEvent(events[i]));
}

TEST_F(LogTest, MakesWhatIsMissingWithPrivateModes) {
  path = root + "/a/b/events.jsonl";
  auto opened = open();
  EXPECT_TRUE(opened.events.empty());
  EXPECT_EQ(opened.log.logPath, path);
  EXPECT_EQ(modeOf(root + "/a"), 0700u);
  EXPECT_EQ(modeOf(root + "/a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(lockPath(path)), 0600u);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(fs::file_size(lockPath(path)), 0u);
}

TEST_F(LogTest, ASecondOpenerIsRefusedUntilTheLockIsReleased) {
  auto first = open();
  auto second = openLog(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (LogFailure{LogFailure::Kind::InUse,
                                        path + " is in use; is another gateway running?"}));

  // Another process is refused as well.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = openLog(path);
    ::_exit(!other && other.error().kind == LogFailure::Kind::InUse ? 7 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

  EXPECT_TRUE(closeLog(first.log).has_value());
  EXPECT_TRUE(closeLog(first.log).has_value()); // a second release does nothing
  auto again = open();                          // the lock file is left behind; it keeps nobody out
  EXPECT_TRUE(closeLog(again.log).has_value());
}

TEST_F(LogTest, TheLockIsNotInheritedByPrograms) {
  auto opened = open();
  bool found = false;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::path(lockPath(path)))
      continue;
    found = true;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;
  }
  EXPECT_TRUE(found);
}

TEST_F(LogTest, AnUnfinishedLastLineIsCutOff) {
  const std::string partial = encodeEvent(lapsed(3)); // whole, but no line feed
  write(line(1) + line(2) + partial);
  auto opened = open();
  EXPECT_EQ(opened.events, (std::vector<Event>{lapsed(1), lapsed(2)}));
  EXPECT_EQ(contents(), line(1) + line(2));
  ASSERT_TRUE(closeLog(opened.log).has_value());

  write("no line feed at all");
  auto bare = open();
  EXPECT_TRUE(bare.events.empty());
  EXPECT_EQ(contents(), "");
}

TEST_F(LogTest, ABadLineIsReportedAndChangesNothing) {
  const std::string bytes = line(1) + "\n{\"v\":1,\"event\":\"nope\"}\n" + line(2) + "{\"v\":";
  write(bytes);
  auto opened = openLog(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (LogFailure{LogFailure::Kind::BadLine,
                                        path + ", line 2: Error in $: key \"at\" not found"}));
  EXPECT_EQ(contents(), bytes);
  auto read = readLogFile(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), opened.error());
  write(line(1)); // the failed opening released the lock
  EXPECT_EQ(open().events.size(), 1u);
}

// A judged line with a long text: a few of them cross the reader's blocks, one is longer than
// a block.
Event judged(unsigned second, std::size_t textBytes) {
  return RequestJudged{utcTime(2026, 3, 1, 9, 0, second), *parseOrigin("https://a.test"),
                       BackendLabel{"local"}, Ruling::Allowed,
                       Screening{Ref{"r" + std::to_string(second)},
                                 ScopeName{"strict"},
                                 std::nullopt,
                                 {Turn{Speaker::UserSpeaker, std::string(textBytes, 'x')}},
                                 {}}};
}

TEST_F(LogTest, AppendsOneBatchAndRepairsAnUnfinishedTail) {
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {}).has_value());
  EXPECT_EQ(contents(), "");
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2), lapsed(3)}).has_value());
  EXPECT_EQ(contents(), line(1) + line(2) + line(3));

  // An unfinished line (left by a write that failed) is never written after.
  std::ofstream(path, std::ios::binary | std::ios::app) << "{\"v\":1,\"ev";
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
  EXPECT_EQ(contents(), line(1) + line(2) + line(3) + line(4));
  auto read = readLogFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 4u);

  // With no file there an empty batch opens nothing.
  fs::remove(path);
  EXPECT_TRUE(appendEvents(opened.log, {}).has_value());
  EXPECT_FALSE(fs::exists(path));
}

// The history removed, or replaced by another file moved over it, while the lock is held: the
// next append goes to the file at the path, whole lines after whole lines.
TEST_F(LogTest, AHistoryRemovedOrReplacedBehindTheWriterIsWrittenAtItsPath) {
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  fs::remove(path);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(2)}).has_value());
  EXPECT_EQ(contents(), line(2));

  std::ofstream(root + "/other.jsonl", std::ios::binary) << line(7) << "{\"v\":1";
  fs::rename(root + "/other.jsonl", path);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(3)}).has_value());
  EXPECT_EQ(contents(), line(7) + line(3));

  // Moved elsewhere, the held file keeps its links: the path is looked up again, if not at the
  // very next append, once a millisecond has gone by.
  fs::rename(path, root + "/moved.jsonl");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
  EXPECT_EQ(contents(), line(4));
  std::ifstream moved(root + "/moved.jsonl", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), line(7) + line(3));
}

// A full disk, met by a batch of small lines, by a large line whose room was made ready, and by
// lines after the file was emptied behind the writer: the file is cut back to its size before
// the append, and the next append goes on from there.
TEST_F(LogTest, AFailedAppendIsUndone) {
  const std::string large = encodeEvent(judged(9, 1 << 20)) + "\n";
  const std::vector<Event> borrowing{judged(10, 1 << 20)};
  struct Case {
    const char *what;
    std::function<void(const Log &)> before;
    std::function<void(const Log &)> append;
  };
  const Case cases[] = {
      {"small lines", [](const Log &) {},
       [](const Log &log) {
         stageEvents(log, {lapsed(2), lapsed(3)});
       }},
      {"a large line in its room", [&](const Log &log) { prepareAppend(log, large.size()); },
       [&](const Log &log) { stageLines(log, std::string(large)); }},
      {"a line that borrows its large text", [](const Log &) {},
       [&](const Log &log) {
         stageEvents(log, {lapsed(2)});
         stageLines(log, encodeLinesBorrowing(borrowing), {});
       }},
      {"lines after the file was emptied", [&](const Log &) { fs::resize_file(path, 0); },
       [](const Log &log) {
         stageEvents(log, {lapsed(2), lapsed(3)});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root + "/state");
    auto opened = open();
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
    c.before(opened.log);
    const std::string before = contents();

    // The file may not grow past a few bytes more.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = before.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    c.append(opened.log);
    auto failed = flushLog(opened.log);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(llm::describeIoFailure(failed.error()).empty());
    EXPECT_EQ(contents(), before);
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
    EXPECT_EQ(contents(), before + line(4));
    ASSERT_TRUE(closeLog(opened.log).has_value());
  }
}

TEST_F(LogTest, RewritesWholeThroughTheNewFile) {
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2)}).has_value());
  std::ofstream(path + ".new", std::ios::binary) << "left over from a failed rewrite\n";
  ASSERT_TRUE(rewriteLog(opened.log, {lapsed(3)}).has_value());
  EXPECT_EQ(contents(), line(3));
  EXPECT_FALSE(fs::exists(path + ".new"));
  EXPECT_EQ(modeOf(path), 0600u);
  // The lock is still held.
  auto other = openLog(path);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, LogFailure::Kind::InUse);

  ASSERT_TRUE(rewriteLog(opened.log, {}).has_value());
  EXPECT_EQ(contents(), "");
  EXPECT_FALSE(fs::exists(path + ".new"));

  // A folder in the way of the new file: the history stays as it was.
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(5)}).has_value());
  fs::create_directory(path + ".new");
  EXPECT_FALSE(rewriteLog(opened.log, {lapsed(6)}).has_value());
  EXPECT_EQ(contents(), line(5));
}

TEST_F(LogTest, ReadingWithoutTheLock) {
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  std::ofstream(path, std::ios::binary | std::ios::app) << "{\"partial";
  auto read = readLogFile(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::vector<Event>{lapsed(1)});
  EXPECT_EQ(contents(), line(1) + "{\"partial");
  auto missing = readLogFile(root + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LogFailure::Kind::Io);
}

// The blocks allocated past the end, or nothing where the file system cannot.
std::uint64_t allocatedBytes(const std::string &p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool allocatesAhead(const std::string &folder) {
  const std::string probe = folder + "/probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const bool can = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0)
    ::close(fd);
  ::unlink(probe.c_str());
  return can;
}

// Room made ready for a large line: its blocks are allocated past the end and the file keeps
// its size, so that a reader only ever meets whole lines. Lines appended meanwhile go right
// after the last line, the large line after them, also when it comes shorter than its room or
// never comes. A gateway killed with zeros past its last line (as an older one could leave)
// has them passed over by readers and cut by the next opening.
TEST_F(LogTest, RoomMadeReadyForALargeLineLeavesOnlyWholeLines) {
  const std::string large = encodeEvent(judged(9, 3 << 20)) + "\n";
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  prepareAppend(opened.log, large.size());
  EXPECT_EQ(contents(), line(1));
  if (allocatesAhead(root)) {
    EXPECT_GE(allocatedBytes(path), line(1).size() + large.size());
  }
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(2)}).has_value());
  EXPECT_EQ(contents(), line(1) + line(2));
  stageLines(opened.log, std::string(large));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(3)}).has_value());
  EXPECT_EQ(contents(), line(1) + line(2) + large + line(3));
  const std::string shorter = encodeEvent(judged(8, 2 << 20)) + "\n";
  prepareAppend(opened.log, large.size());
  stageLines(opened.log, std::string(shorter));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  const std::string whole = line(1) + line(2) + large + line(3) + shorter;
  EXPECT_EQ(contents(), whole);

  prepareAppend(opened.log, large.size());
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
  ASSERT_TRUE(closeLog(opened.log).has_value());
  EXPECT_EQ(contents(), whole + line(4));

  { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(large.size(), '\0'); }
  auto read = readLogFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->size(), 6u);
  auto again = open();
  EXPECT_EQ(again.events.size(), 6u);
  EXPECT_EQ(contents(), whole + line(4));
}

// Where each line of the file starts.
std::vector<LineOffset> lineStarts(const std::string &bytes) {
  std::vector<LineOffset> starts;
  for (std::size_t at = 0; at < bytes.size(); at = bytes.find('\n', at) + 1)
    starts.push_back(at);
  return starts;
}

// The starts of the lines of the file from `from` on.
std::vector<LineOffset> startsFrom(const std::string &bytes, LineOffset from) {
  auto starts = lineStarts(bytes);
  std::erase_if(starts, [from](LineOffset at) { return at < from; });
  return starts;
}

// The writer notes where each line it appends starts, however its lines were staged (encoded
// by it, handed over small or large, behind a large one), and says when lines before the ones
// it gives were not noted: the file changed behind it, or was rewritten.
TEST_F(LogTest, TheWriterNotesWhereTheLinesItAppendsStart) {
  const std::string large = encodeEvent(judged(9, 2 << 20)) + "\n";
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  noteAppendedLines(opened.log);
  EXPECT_TRUE(takeAppendedLines(opened.log).starts.empty());

  ASSERT_TRUE(appendEvents(opened.log, {lapsed(2), lapsed(3)}).has_value());
  stageEvents(opened.log, {lapsed(4)});
  stageLines(opened.log, line(5) + large + line(6));
  stageLines(opened.log, line(7));
  stageEvents(opened.log, {lapsed(8)});
  ASSERT_TRUE(flushLog(opened.log).has_value());
  auto taken = takeAppendedLines(opened.log);
  EXPECT_TRUE(taken.complete);
  EXPECT_EQ(taken.starts, startsFrom(contents(), line(1).size()));
  EXPECT_EQ(taken.end, contents().size());
  EXPECT_TRUE(takeAppendedLines(opened.log).starts.empty());

  // Large lines whose starts were found ahead, with lines staged behind them, after them in one
  // piece or in one of their own; and a staging taken back after such lines.
  std::size_t from = contents().size();
  const std::string first = large + line(12), second = line(14) + large;
  stageLines(opened.log, std::string(first), lineStartsOf(first));
  stageEvents(opened.log, {lapsed(13)});
  stageLines(opened.log, std::string(second), lineStartsOf(second));
  stageLines(opened.log, line(15));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  EXPECT_EQ(takeAppendedLines(opened.log).starts, startsFrom(contents(), from));
  from = contents().size();
  stageLines(opened.log, std::string(first), lineStartsOf(first));
  unstage(opened.log, large.size() / 2);
  unstage(opened.log, 0);
  const std::string third = line(16) + first;
  stageLines(opened.log, std::string(third), lineStartsOf(third));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  EXPECT_EQ(takeAppendedLines(opened.log).starts, startsFrom(contents(), from));
  EXPECT_TRUE(lineStartsOf(large.substr(0, 100)).starts.empty()); // not whole lines

  // Lines that borrow their large texts, behind small ones and with small ones behind them, and
  // taken back after their first line.
  from = contents().size();
  const std::vector<Event> borrowing{lapsed(17), judged(18, 2 << 20), judged(19, 3 << 20)};
  EncodedLines lines = encodeLinesBorrowing(borrowing);
  ASSERT_EQ(lines.borrowed.size(), 2u);
  stageEvents(opened.log, {lapsed(16)});
  stageLines(opened.log, std::move(lines), {});
  stageEvents(opened.log, {lapsed(20)});
  EXPECT_EQ(stagedSize(opened.log),
            line(16).size() + encodeLines(borrowing).size() + line(20).size());
  ASSERT_TRUE(flushLog(opened.log).has_value());
  EXPECT_EQ(contents().substr(from), line(16) + encodeLines(borrowing) + line(20));
  EXPECT_EQ(takeAppendedLines(opened.log).starts, startsFrom(contents(), from));
  from = contents().size();
  stageLines(opened.log, encodeLinesBorrowing(borrowing), {});
  unstage(opened.log, line(17).size() + encodeEvent(borrowing[1]).size() + 1);
  ASSERT_TRUE(flushLog(opened.log).has_value());
  EXPECT_EQ(contents().substr(from), encodeLines({borrowing[0], borrowing[1]}));
  EXPECT_EQ(takeAppendedLines(opened.log).starts, startsFrom(contents(), from));

  // Grown behind the writer: its next lines are noted, the ones behind them were not.
  const std::size_t before = contents().size();
  std::ofstream(path, std::ios::binary | std::ios::app) << line(20);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(9)}).has_value());
  taken = takeAppendedLines(opened.log);
  EXPECT_FALSE(taken.complete);
  EXPECT_EQ(taken.starts, startsFrom(contents(), before + line(20).size()));
  EXPECT_TRUE(takeAppendedLines(opened.log).complete);

  ASSERT_TRUE(rewriteLog(opened.log, {lapsed(10)}).has_value());
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(11)}).has_value());
  taken = takeAppendedLines(opened.log);
  EXPECT_FALSE(taken.complete);
  EXPECT_EQ(taken.starts, std::vector<LineOffset>{line(10).size()});
  EXPECT_EQ(taken.end, contents().size());
}

// The writer's own changes to the file (its appends, room made for a large one) leave its mark
// as it was but for the file's size and change time; a change by another's hand, a byte
// written in place, is a look at the file afresh once the writer appends again.
TEST_F(LogTest, TheWriterTellsAChangeInPlaceFromItsOwn) {
  const std::string large = encodeEvent(judged(9, 2 << 20)) + "\n";
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2)}).has_value());
  const auto changedNow = [this] { return fileAtPath(path).seen.changed; };
  const WriterMark first = writerMark(opened.log);
  EXPECT_EQ(first.changed, changedNow());

  prepareAppend(opened.log, large.size());
  EXPECT_EQ(writerMark(opened.log).changed, changedNow());
  stageLines(opened.log, std::string(large));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  const WriterMark own = writerMark(opened.log);
  EXPECT_EQ(own.looks, first.looks);
  EXPECT_EQ(own.changed, changedNow());

  {
    // Past the coarsest stamp of a change a file system gives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, "9", 1, 40), 1);
    ::close(fd);
  }
  EXPECT_NE(changedNow(), own.changed);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(3)}).has_value());
  const WriterMark after = writerMark(opened.log);
  EXPECT_EQ(after.looks, own.looks + 1);
  EXPECT_EQ(after.lookedSize, own.size);
  EXPECT_NE(after.lookedChanged, own.changed);
  EXPECT_EQ(after.changed, changedNow());
}

// A byte changed in place while room is made for a large line, the size kept and the
// modification time put back, before the room's first slice or between two: the next append
// looks at the file afresh, also when another append came between the change and the room's
// end.
TEST_F(LogTest, AChangeInPlaceWhileRoomIsMadeIsAnothersChange) {
  const std::string large = encodeEvent(judged(9, 5 << 20)) + "\n"; // three slices
  struct Case {
    const char *name;
    int atSlice;     // the hook's call at which the byte changes, from 1
    bool appendThen; // an append right after the change, while the room is made
  };
  for (const Case &c :
       {Case{"before the first slice", 1, false}, Case{"between two slices", 2, false},
        Case{"between two slices, an append after it", 2, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path).parent_path());
    auto opened = open();
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2)}).has_value());
    const WriterMark before = writerMark(opened.log);
    int calls = 0;
    setRoomHook(opened.log, [&] {
      if (++calls != c.atSlice)
        return;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Past the coarsest stamp of a change a file system gives.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, "9", 1, 40), 1);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      EXPECT_EQ(::futimens(fd, times), 0);
      ::close(fd);
      if (c.appendThen) {
        EXPECT_TRUE(appendEvents(opened.log, {lapsed(3)}).has_value());
      }
    });
    prepareAppend(opened.log, large.size());
    EXPECT_GE(calls, c.atSlice);
    setRoomHook(opened.log, nullptr);
    stageLines(opened.log, std::string(large));
    ASSERT_TRUE(flushLog(opened.log).has_value());
    const WriterMark after = writerMark(opened.log);
    EXPECT_EQ(after.looks, before.looks + 1);
    EXPECT_EQ(after.lookedSize, before.size);
    EXPECT_EQ(after.changed, fileAtPath(path).seen.changed);
    ASSERT_TRUE(closeLog(opened.log).has_value());
  }
}

// The history emptied, cut or grown behind the writer (`: > events.jsonl`, a rotation's copy
// and truncate, another tool's lines), also while room was made ready for a large line: the
// next lines go at the file's real end, after whole lines only.
TEST_F(LogTest, AHistoryEmptiedCutOrGrownBehindTheWriterGetsItsLinesAtItsRealEnd) {
  const std::string large = encodeEvent(judged(9, 2 << 20)) + "\n";
  auto opened = open();
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2), lapsed(3)}).has_value());
  fs::resize_file(path, 0);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
  EXPECT_EQ(contents(), line(4));

  // Emptied while room was ready, the large line then coming.
  prepareAppend(opened.log, large.size());
  fs::resize_file(path, 0);
  stageLines(opened.log, std::string(large));
  ASSERT_TRUE(flushLog(opened.log).has_value());
  EXPECT_EQ(contents(), large);

  // Emptied and grown again by another tool's lines while room was ready.
  prepareAppend(opened.log, large.size());
  const std::string others = line(20) + line(21) + line(22);
  write(others);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(5)}).has_value());
  EXPECT_EQ(contents(), others + line(5));

  // Cut at a line's end, then inside a line: the unfinished tail goes.
  fs::resize_file(path, others.size());
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(6)}).has_value());
  EXPECT_EQ(contents(), others + line(6));
  fs::resize_file(path, others.size() + 7);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(7)}).has_value());
  EXPECT_EQ(contents(), others + line(7));

  ASSERT_TRUE(closeLog(opened.log).has_value());
  EXPECT_EQ(open().events.size(), 4u);
}

// Whatever was done to the file, its bytes: none is a zero.
::testing::AssertionResult holdsNoZero(const std::string &bytes) {
  const auto at = bytes.find('\0');
  if (at == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a zero byte at " << at << " of " << bytes.size();
}

// The file changed between the writer's look and its write, as a cut by another process can
// come at any moment: the lines land behind whole lines only. A line left unfinished there,
// someone else's cut short or half written, is cut off, not finished with the writer's bytes.
TEST_F(LogTest, AHistoryCutBetweenTheLookAndTheWriteGetsItsLinesAfterWholeLines) {
  const std::string two = line(1) + line(2);
  const struct {
    const char *what;
    std::function<void(int fd)> change;
    std::string ends; // what stands before the appended line
  } cases[] = {
      {"cut inside its last line",
       [&](int fd) { ::ftruncate(fd, off_t(two.size() + line(3).size() - 9)); }, two},
      {"cut at a line's end", [&](int fd) { ::ftruncate(fd, off_t(two.size())); }, two},
      {"grown by zeros", [&](int fd) { ::ftruncate(fd, off_t(two.size() + line(3).size() + 64)); },
       two + line(3)},
      {"grown by another's unfinished line",
       [&](int fd) { EXPECT_EQ(::write(fd, "{\"v\":1,", 7), 7); }, two + line(3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    auto opened = open();
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(1), lapsed(2), lapsed(3)}).has_value());
    int changes = 0;
    setAppendHook(opened.log, [&] {
      if (changes++ > 0)
        return;
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      c.change(fd);
      ::close(fd);
    });
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(4)}).has_value());
    EXPECT_EQ(contents(), c.ends + line(4));
    setAppendHook(opened.log, nullptr);
    ASSERT_TRUE(appendEvents(opened.log, {lapsed(5)}).has_value());
    EXPECT_EQ(contents(), c.ends + line(4) + line(5));
    ASSERT_TRUE(closeLog(opened.log).has_value());
  }
}

// Another process cuts the history inside its last line again and again while appends come
// from several threads: every line reads, and the history opens again.
TEST_F(LogTest, AHistoryCutInsideItsLastLineWhileAppendsRunHoldsOnlyWholeLines) {
  auto opened = open();
  std::atomic<bool> over = false;
  std::atomic<int> failedAppends = 0;
  std::vector<std::thread> appenders;
  for (unsigned t = 0; t < 8; ++t)
    appenders.emplace_back([&, t] {
      for (unsigned i = 0; i < 400; ++i)
        if (!appendEvents(opened.log, {lapsed((t * 7 + i) % 60), lapsed(i % 60)}))
          ++failedAppends;
    });
  int cuts = 0;
  std::thread cutter([&] {
    std::mt19937 random(11);
    std::string tail(4096, '\0');
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    while (!over) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_size < 2)
        continue;
      const off_t from = st.st_size > off_t(tail.size()) ? st.st_size - off_t(tail.size()) : 0;
      const ssize_t n = ::pread(fd, tail.data(), std::size_t(st.st_size - from), from);
      if (n < 2 || tail[std::size_t(n) - 1] != '\n')
        continue;
      const void *feed = ::memrchr(tail.data(), '\n', std::size_t(n) - 1);
      const off_t start = feed ? from + (static_cast<const char *>(feed) - tail.data()) + 1 : from;
      const off_t length = from + n - start; // the last line, with its line feed
      if (length < 2)
        continue;
      if (::ftruncate(fd, start + 1 + off_t(random() % std::size_t(length - 1))) == 0)
        ++cuts;
    }
    ::close(fd);
  });
  for (std::thread &t : appenders)
    t.join();
  over = true;
  cutter.join();
  EXPECT_GT(cuts, 0);
  EXPECT_EQ(failedAppends, 0);
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  const std::string bytes = contents();
  EXPECT_TRUE(holdsNoZero(bytes));
  auto read = readLogFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->size(), std::size_t(std::count(bytes.begin(), bytes.end(), '\n')));
  ASSERT_TRUE(closeLog(opened.log).has_value());
  auto again = openLog(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->events, *read);
}

// Large lines and small ones appended from two threads, as the runner's submitters and its
// writer do, while the file is emptied, cut at a line's end, grown by another tool's lines and
// replaced behind the writer at random moments: no zero byte anywhere, every line reads back,
// and the history opens again.
TEST_F(LogTest, AHistoryMeddledWithBesideLargeAppendsHoldsOnlyWholeLines) {
  const std::string large = encodeEvent(judged(9, 2 << 20)) + "\n";
  auto opened = open();
  std::atomic<bool> over = false;
  std::atomic<int> failedAppends = 0;
  std::thread larges([&] {
    for (int i = 0; i < 40; ++i) {
      prepareAppend(opened.log, large.size());
      stageLines(opened.log, std::string(large));
      if (!flushLog(opened.log))
        ++failedAppends;
    }
    over = true;
  });
  std::thread smalls([&] {
    for (unsigned i = 0; !over; ++i)
      if (!appendEvents(opened.log, {lapsed(i % 60)}))
        ++failedAppends;
  });
  // Looked at before each meddling, which could hide what the writer did.
  std::string zeroSeen;
  std::thread meddler([&] {
    std::mt19937 random(7);
    std::string first(4 << 20, '\0');
    for (unsigned i = 0; !over; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      if (zeroSeen.empty())
        if (const auto looked = holdsNoZero(contents()); !looked)
          zeroSeen = looked.message();
      switch (random() % 4) {
      case 0:
        ::truncate(path.c_str(), 0);
        break;
      case 1: { // to the end of its first line
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : ::pread(fd, first.data(), first.size(), 0);
        if (const void *feed = n > 0 ? std::memchr(first.data(), '\n', n) : nullptr)
          ::truncate(path.c_str(), static_cast<const char *>(feed) - first.data() + 1);
        if (fd >= 0)
          ::close(fd);
        break;
      }
      case 2: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string theirs = line(30) + line(31);
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, theirs.data(), theirs.size()), ssize_t(theirs.size()));
          ::close(fd);
        }
        break;
      }
      default:
        std::ofstream(root + "/other.jsonl", std::ios::binary) << line(40);
        fs::rename(root + "/other.jsonl", path);
      }
    }
  });
  larges.join();
  smalls.join();
  meddler.join();
  EXPECT_EQ(failedAppends, 0);
  EXPECT_EQ(zeroSeen, "");
  ASSERT_TRUE(appendEvents(opened.log, {lapsed(1)}).has_value());
  EXPECT_TRUE(holdsNoZero(contents()));
  auto read = readLogFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  ASSERT_TRUE(closeLog(opened.log).has_value());
  auto again = openLog(path);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->events, *read);
}

// A reader following the file (as `tail -F` does) while large lines are appended beside small
// ones meets only the bytes of lines: what it read, in order, is the file as it ends.
TEST_F(LogTest, AReaderFollowingTheFileBesideLargeAppendsMeetsOnlyTheirBytes) {
  const std::string large = encodeEvent(judged(9, 2 << 20)) + "\n";
  auto opened = open();
  std::atomic<bool> over = false;
  std::thread writer([&] {
    for (unsigned i = 0; i < 30; ++i) {
      prepareAppend(opened.log, large.size());
      EXPECT_TRUE(appendEvents(opened.log, {lapsed(i % 60)}).has_value());
      stageLines(opened.log, std::string(large));
      EXPECT_TRUE(flushLog(opened.log).has_value());
    }
    over = true;
  });
  std::string seen;
  std::string buffer(1 << 20, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (bool last = false; !last;) {
    last = over; // once more after the writer is done
    for (ssize_t n; (n = ::pread(fd, buffer.data(), buffer.size(), off_t(seen.size()))) > 0;)
      seen.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  writer.join();
  EXPECT_TRUE(holdsNoZero(seen));
  EXPECT_TRUE(seen == contents()) << seen.size() << " bytes read of " << contents().size();
}

// What an append wrote of very large lines is handed over to be let go once the writer is free
// again, whether it was staged first or behind smaller lines: freeing it under the writer's lock
// would hold up every append behind it.
TEST_F(LogTest, LargeLinesWrittenAreLetGoOfOnceTheWriterIsFree) {
  static const Log *writing = nullptr;
  static std::vector<bool> writerFree;
  static std::vector<std::thread> lookers;
  writerFree.clear(); // a repeated run starts afresh
  auto opened = open();
  writing = &opened.log;
  llm::setLetGoElsewhere([](std::shared_ptr<void> held) {
    std::promise<void> looked;
    auto done = looked.get_future();
    lookers.emplace_back([&looked] {
      (void)stagedSize(*writing); // takes the writer's lock
      looked.set_value();
    });
    writerFree.push_back(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    held.reset();
  });
  const std::string large = encodeEvent(judged(9, llm::letGoElsewhereBytes)) + "\n";
  stageLines(opened.log, std::string(large));
  const bool first = flushLog(opened.log).has_value();
  stageEvents(opened.log, {lapsed(1)});
  stageLines(opened.log, std::string(large));
  const bool second = flushLog(opened.log).has_value();
  llm::setLetGoElsewhere(nullptr);
  for (std::thread &looker : lookers)
    looker.join();
  lookers.clear();
  EXPECT_TRUE(first && second);
  EXPECT_EQ(writerFree, (std::vector<bool>{true, true}));
  EXPECT_EQ(contents(), large + line(1) + large);
}

std::vector<Event> streamed(const LogSnapshot &snapshot,
                            std::vector<LineOffset> *offsets = nullptr) {
  std::vector<Event> events;
  auto read = streamLog(snapshot, [&](Event &&event, LineOffset at) {
    events.push_back(std::move(event));
    if (offsets)
      offsets->push_back(at);
    return true;
  });
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
  return events;
}

TEST_F(LogTest, StreamsLinesAcrossBlocksAsTheWholeReaderReadsThem) {
  std::vector<Event> events;
  std::string bytes;
  const std::size_t sizes[] = {10, 700'000, 3'000'000, 5, 5'000'000, 0, 4'200'000};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    events.push_back(judged(i, sizes[i]));
    bytes += encodeEvent(events.back()) + "\n";
    if (i == 3)
      bytes += "\n\n"; // empty lines are passed over
  }
  write(bytes + "{\"v\":1,\"unfinished");
  auto snapshot = snapshotLog(path);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->size, bytes.size());
  std::vector<LineOffset> offsets;
  EXPECT_EQ(streamed(*snapshot, &offsets), events);
  expectLinesAt(bytes, offsets, events);

  // The chosen lines only, and a sink that stops ends the reading there.
  const std::vector<LineOffset> some{offsets[1], offsets[2], offsets[6]};
  std::vector<Event> chosen;
  ASSERT_TRUE(streamLogAt(*snapshot, some, [&](Event &&event, LineOffset) {
                chosen.push_back(std::move(event));
                return true;
              }).has_value());
  EXPECT_EQ(chosen, (std::vector<Event>{events[1], events[2], events[6]}));
  std::size_t taken = 0;
  ASSERT_TRUE(streamLog(*snapshot, [&](Event &&, LineOffset) { return ++taken < 2; }));
  EXPECT_EQ(taken, 2u);
}

TEST_F(LogTest, LinesLongerThanTheReadAheadAreReadWhole) {
  // Past the read-ahead, a buffer waits for the other and takes over its room: a long line
  // after a long one, after a short one, and a short one between.
  std::vector<Event> events;
  std::string bytes;
  const std::size_t sizes[] = {(std::size_t{25} << 20) + 3, 10, std::size_t{26} << 20,
                               std::size_t{7} << 20, std::size_t{25} << 20};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    events.push_back(judged(i, sizes[i]));
    bytes += encodeEvent(events.back()) + "\n";
  }
  write(bytes);
  auto snapshot = snapshotLog(path);
  ASSERT_TRUE(snapshot.has_value());
  std::vector<LineOffset> offsets;
  EXPECT_EQ(streamed(*snapshot, &offsets), events);
  expectLinesAt(bytes, offsets, events);
}

TEST_F(LogTest, ManyLinesDecodedTogetherReachTheSinkInOrderUpToTheFirstBadOne) {
  std::string bytes;
  for (unsigned i = 0; i < 3000; ++i) {
    bytes += line(i % 60);
    if (i == 1500)
      bytes += "\n"; // not counted
  }
  write(bytes + "{\"v\":1}\n" + line(1) + "oops\n");
  auto snapshot = snapshotLog(path);
  ASSERT_TRUE(snapshot.has_value());
  std::vector<Event> got;
  auto read = streamLog(*snapshot, [&](Event &&event, LineOffset) {
    got.push_back(std::move(event));
    return true;
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (LogFailure{LogFailure::Kind::BadLine,
                                      path + ", line 3001: Error in $: key \"event\" not found"}));
  ASSERT_EQ(got.size(), 3000u);
  for (unsigned i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], lapsed(i % 60)) << i;
}

TEST_F(LogTest, ASnapshotReadsTheLinesAsTheyStoodWhenTaken) {
  write(line(1) + line(2));
  auto snapshot = snapshotLog(path);
  ASSERT_TRUE(snapshot.has_value());
  // Lines added later, and a rewrite of the whole file, are not seen through it.
  std::ofstream(path, std::ios::binary | std::ios::app) << line(3);
  const std::string moved = root + "/moved";
  fs::rename(path, moved);
  write(line(9));
  EXPECT_EQ(streamed(*snapshot), (std::vector<Event>{lapsed(1), lapsed(2)}));
  EXPECT_EQ(snapshotLog(root + "/none").error().kind, LogFailure::Kind::Io);
}

TEST_F(LogTest, TheLastMatchingLinesAreKeptInARingOfTheLimit) {
  std::string bytes;
  for (unsigned i = 0; i < 10; ++i)
    bytes += line(i);
  write(bytes);
  auto snapshot = snapshotLog(path);
  ASSERT_TRUE(snapshot.has_value());
  const auto even = [](const Event &e) {
    return eventAt(e).picoseconds / 1'000'000'000'000 % 2 == 0;
  };
  const auto all = [](const Event &) { return true; };
  struct Case {
    std::int64_t limit;
    bool evenOnly;
    std::vector<unsigned> seconds;
  };
  for (const Case &c : std::vector<Case>{{0, false, {}},
                                         {3, false, {7, 8, 9}},
                                         {3, true, {4, 6, 8}},
                                         {1'000'000'000, true, {0, 2, 4, 6, 8}},
                                         {10, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    auto offsets = lastMatchingLines(*snapshot, c.limit,
                                     c.evenOnly ? std::function<bool(const Event &)>(even) : all);
    ASSERT_TRUE(offsets.has_value());
    std::vector<Event> got;
    ASSERT_TRUE(streamLogAt(*snapshot, *offsets, [&](Event &&event, LineOffset) {
                  got.push_back(std::move(event));
                  return true;
                }).has_value());
    std::vector<Event> want;
    for (unsigned s : c.seconds)
      want.push_back(lapsed(s));
    EXPECT_EQ(got, want) << c.limit << (c.evenOnly ? " even" : "");
  }
  // A bad line anywhere is the failure, with its number.
  write(bytes + "{}\n" + line(11));
  snapshot = snapshotLog(path);
  auto bad = lastMatchingLines(*snapshot, 2, all);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, LogFailure::Kind::BadLine);
  EXPECT_TRUE(bad.error().text.starts_with(path + ", line 11: ")) << bad.error().text;
}

TEST_F(LogTest, AStreamedRewriteReplacesTheHistoryOnlyWhenAsked) {
  write(line(1) + line(2));
  auto opened = open();
  auto kept =
      rewriteLogStreamed(opened.log, [](const EmitEvent &emit) -> std::expected<bool, LogFailure> {
        emit(lapsed(5));
        return false;
      });
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(contents(), line(1) + line(2));
  EXPECT_FALSE(fs::exists(path + ".new"));
  auto failed =
      rewriteLogStreamed(opened.log, [](const EmitEvent &emit) -> std::expected<bool, LogFailure> {
        emit(lapsed(5));
        return std::unexpected(LogFailure{LogFailure::Kind::BadLine, "bad", std::nullopt});
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "bad");
  EXPECT_EQ(contents(), line(1) + line(2));
  auto replaced =
      rewriteLogStreamed(opened.log, [](const EmitEvent &emit) -> std::expected<bool, LogFailure> {
        for (unsigned i = 0; i < 20'000; ++i) // more than one buffered block
          emit(lapsed(i % 60));
        return true;
      });
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(*replaced);
  std::string want;
  for (unsigned i = 0; i < 20'000; ++i)
    want += line(i % 60);
  EXPECT_EQ(contents(), want);
}

} // namespace
} // namespace gateway
