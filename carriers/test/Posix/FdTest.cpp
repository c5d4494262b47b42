/*
 * Exercises the descriptor owner and the file helpers built on it against real files, links, pipes
 * and locks. The tests that need files work in a temporary folder of their own, so they share no
 * state. Failures are compared whole where possible, by errno, operation name and path, because
 * callers see all three. Where a call must fail, the tests also look at what it left on disk. The
 * pipe and lock tests use a second thread, and there the order of closing decides whether they
 * end.
 */
#include "Posix/Fd.hpp"

#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempFolder;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// The struct starts zeroed, so a failed stat gives mode 0, which matches no mode expected here;
// the mask drops the file type bits.
mode_t modeOf(const std::string &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Fd, OwnsItsDescriptorAndReportsCloseFailures) {
  TempFolder tmp;
  const std::string path = tmp.write("f", "x");
  int raw;
  {
    auto fd = openFile(path, O_RDONLY);
    ASSERT_TRUE(fd);
    // Kept outside the block so the number can still be probed once its owners are gone.
    raw = fd->get();
    EXPECT_EQ(fd->path(), path);
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
    Fd moved = std::move(*fd);
    EXPECT_FALSE(*fd);
    EXPECT_EQ(moved.get(), raw);
    Fd other;
    other = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  // A descriptor that is not open (a number above any limit): the close says so, naming the
  // file.
  Fd stale(1 << 30, "stale");
  const auto closed = stale.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(describeIoFailure(closed.error()),
            "stale: hClose: " + describeIoFailure(ioFailureFromErrno(EBADF, "")));
  EXPECT_FALSE(stale);
  EXPECT_TRUE(stale.close()); // closing twice is nothing
}

TEST(OpenFile, NeverFollowsALinkAndNamesTheFile) {
  TempFolder tmp;
  const std::string victim = tmp.write("victim", "kept");
  fs::create_symlink(victim, tmp / "link");
  // Had the link been followed, O_TRUNC would have emptied the victim, which the read below would
  // show.
  const auto opened = openFile(tmp / "link", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(opened);
  EXPECT_EQ(describeIoFailure(opened.error()),
            tmp / "link" + ": openBinaryFile: " + describeIoFailure(ioFailureFromErrno(ELOOP, "")));
  EXPECT_EQ(readFile(victim), "kept");

  const auto missing = openFile(tmp / "none", O_RDONLY, 0600, "open");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ioFailureFromErrno(ENOENT, "open", tmp / "none"));

  // A folder reached by a link is the user's choice.
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "folder");
  EXPECT_TRUE(openFolder(tmp / "folder"));
  EXPECT_TRUE(syncFolder(tmp / "folder"));
  EXPECT_EQ(syncFolder(tmp / "none").error(), ioFailureFromErrno(ENOENT, "fsync", tmp / "none"));
}

TEST(WriteAll, WritesEverythingThroughAFullPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd reader(ends[0]), writer(ends[1]);
  const std::string bytes(1 << 20, 'z'); // far more than a pipe holds
  // The reader needs its own thread: with nobody draining the pipe, writing 1048576 bytes would
  // block for good.
  auto read = std::async(std::launch::async, [&] {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  });
  EXPECT_TRUE(writeAll(writer, bytes));
  // The reader's loop ends only when read returns 0, which needs the write end closed; without
  // this, the get below would hang.
  EXPECT_TRUE(writer.close());
  EXPECT_EQ(read.get(), bytes);

  TempFolder tmp;
  auto readOnly = openFile(tmp.write("f", ""), O_RDONLY);
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(writeAll(*readOnly, "x").error(), ioFailureFromErrno(EBADF, "hPutBuf", tmp / "f"));
  EXPECT_TRUE(syncFile(*readOnly));
}

TEST(ReplaceFileWhole, NewFilesArePrivateAndOldPermissionsStay) {
  TempFolder tmp;
  const std::string target = tmp / "file";
  ASSERT_TRUE(replaceFileWhole(target, "first"));
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);

  ::chmod(target.c_str(), 0640);
  // Longer than "second" on purpose: if the leftover were reused without being emptied, its tail
  // would show in the target.
  tmp.write("file.new", "left over from an interrupted write, longer than the new text");
  ASSERT_TRUE(replaceFileWhole(target, "second"));
  EXPECT_EQ(readFile(target), "second");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_FALSE(fs::exists(newPath(target)));
}

TEST(ReplaceFileWhole, AFailureLeavesTheOldFileAndNoTemporaryFile) {
  TempFolder tmp;
  // A link at the temporary path is refused, not written through.
  const std::string victim = tmp.write("victim", "untouched");
  const std::string target = tmp.write("file", "old");
  fs::create_symlink(victim, newPath(target));
  auto r = replaceFileWhole(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ioFailureFromErrno(ELOOP, "openBinaryFile", newPath(target)));
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_EQ(readFile(target), "old");
  // symlink_status looks at the link itself, so a link left behind would be seen even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(newPath(target))));

  // A folder in the way of the rename.
  fs::create_directory(tmp / "folder");
  r = replaceFileWhole(tmp / "folder", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ioOperation, "renameFile");
  EXPECT_EQ(r.error().ioPath, tmp / "folder");
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  // A file cannot be renamed over a folder, so the failure comes after the temporary file is made,
  // and that file must be removed too.
  EXPECT_FALSE(fs::exists(tmp / "folder.new"));

  // No folder to write in.
  r = replaceFileWhole(tmp / "none/file", "new");
  ASSERT_FALSE(r);
  // The path named is the temporary one, as that is the file that could not be opened.
  EXPECT_EQ(r.error(), ioFailureFromErrno(ENOENT, "openBinaryFile", tmp / "none/file.new"));
}

TEST(LockExclusive, OneHolderPerFileEvenWithinTheProcess) {
  TempFolder tmp;
  const std::string path = tmp / "lock";
  auto first = openFile(path, O_WRONLY | O_CREAT);
  // A second open gives a separate open file description, so the two compete although one process
  // holds both; classic fcntl record locks, owned per process, would let both succeed.
  auto second = openFile(path, O_WRONLY | O_CREAT);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(lockExclusive(*first, LockWait::NoWait), true);
  // A lock held elsewhere is a successful result holding false, not an error, so the value itself
  // is compared.
  EXPECT_EQ(lockExclusive(*second, LockWait::NoWait), false);

  // A blocking lock waits until the holder lets go.
  auto waited =
      std::async(std::launch::async, [&] { return lockExclusive(*second, LockWait::Block); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  // Closing the descriptor is what releases the lock; it must come before the get, which would
  // otherwise wait forever.
  EXPECT_TRUE(first->close());
  EXPECT_EQ(waited.get(), true);

  Fd closed(-1, path);
  EXPECT_EQ(lockExclusive(closed, LockWait::NoWait).error(),
            ioFailureFromErrno(EBADF, "lock", path));
}

} // namespace
} // namespace llm
