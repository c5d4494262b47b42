// What a run's processes hold of the person's: no terminal, no key of the person's session, no
// Unix socket made by socket(), nothing typed into a terminal, no keyring, no io_uring and, where
// no PID namespace bounds the run, no tracing of another process; enclosed and not. And the
// starter's sentences: where it must stand, and its refusal to end "every process" of a namespace
// that is not its own.

#include "Program/Starter.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"

#include "../Fixtures/Enclosing.hpp"
#include "../Fixtures/TempFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempFolder;

Invocation sh(const std::string &script, std::string cwd = ".") {
  return Invocation{"/bin/sh", textArguments({"-c", script}), "", std::move(cwd)};
}

// An agent's run of `script`, enclosed or not; the enclosure's absence when it cannot be had.
std::expected<ProgramOutput, ProgramError> runAs(bool enclosed, const Invocation &invocation,
                                                 std::string &missing, std::int64_t seconds = 60) {
  const auto enclosure = test::servingEnclosure();
  if (enclosed)
    if (const auto answer = enclosure->start({}); !test::enclosed(answer)) {
      missing = answer.line;
      return std::unexpected(CouldNotStart{answer.line});
    }
  return test::runAgent(seconds, invocation, enclosure);
}

bool holdsKey(const std::string &name) {
  return readFile("/proc/keys").find(name) != std::string::npos;
}

// The side that runs on the pseudo-terminal, started by the test below as a terminal emulator
// starts a shell: the terminal is its controlling terminal, and its session keyring holds a key
// that only its possessor may see. It writes what it reaches itself, then what a run reaches.
[[noreturn]] void onTheTerminal(const std::string &results, bool enclosed) {
  std::ofstream out(results);
  // A session keyring of its own, so that its key is nobody else's.
  (void)::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
  const std::string name = "mv-run-probe-" + std::to_string(::getpid());
  const long key =
      ::syscall(SYS_add_key, "user", name.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING);
  constexpr unsigned possessorOnly = 0x3f000000;
  (void)::syscall(SYS_keyctl, KEYCTL_SETPERM, key, possessorOnly);
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  out << "self-tty: " << (tty >= 0 ? "opened" : "refused") << "\n";
  out << "self-key: " << (holdsKey(name) ? "seen" : "unseen") << "\n";
  const std::string look = "if (exec 3<>/dev/tty) 2>/dev/null; then echo tty: opened; else echo "
                           "tty: refused; fi; if grep -q " +
                           name + " /proc/keys; then echo key: seen; else echo key: unseen; fi";
  std::string missing;
  const auto ran = runAs(enclosed, sh(look, fs::temp_directory_path()), missing);
  if (!missing.empty())
    out << "missing: " << missing << "\n";
  else if (ran)
    out << ran->outStdout;
  else
    out << "failed: " << describeProgramError(ran.error()) << "\n";
  out.close();
  std::_Exit(0);
}

const bool terminalSide = [] {
  if (const char *results = std::getenv("MV_RUN_ON_TERMINAL"))
    onTheTerminal(results, std::getenv("MV_RUN_ENCLOSED") != nullptr);
  return false;
}();

// Runs this program on a new pseudo-terminal, as its session's leader, and waits for it to end.
bool runOnATerminal(const std::string &results, bool enclosed) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  environment.push_back("MV_RUN_ON_TERMINAL=" + results);
  if (enclosed)
    environment.emplace_back("MV_RUN_ENCLOSED=1");
  std::vector<char *> envp;
  for (auto &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  char *argv[] = {const_cast<char *>(self.c_str()), nullptr};

  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0)
    return false;
  // What it writes to its terminal is read, so that it never waits on a full one.
  const auto until = std::chrono::steady_clock::now() + 90s;
  char buffer[4096];
  for (;;) {
    pollfd wait{terminal, POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0 && ::read(terminal, buffer, sizeof buffer) <= 0)
      break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::close(terminal);
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(terminal);
  return ::waitpid(pid, nullptr, 0) == pid;
}

TEST(ARun, OpensNoTerminalAndSeesNoKeyOfThePersonsSession) {
  for (const bool enclosed : {false, true}) {
    SCOPED_TRACE(enclosed ? "enclosed" : "not enclosed");
    TempFolder tmp;
    const std::string results = tmp / "results";
    ASSERT_TRUE(runOnATerminal(results, enclosed));
    const auto got = test::namedOutcomes(readFile(results));
    if (got.contains("missing")) {
      std::cout << "Not tried enclosed: " << got.at("missing") << "\n";
      continue;
    }
    const std::map<std::string, std::string> expected = {
        {"self-tty", "opened"}, {"self-key", "seen"}, {"tty", "refused"}, {"key", "unseen"}};
    EXPECT_EQ(got, expected) << readFile(results);
  }
}

// Each attempt prints "name: allowed" or "name: " and the error's name.
constexpr const char *attempts = R"PY(
import ctypes, errno, os, socket, sys
libc = ctypes.CDLL(None, use_errno=True)
def attempt(name, call):
    try:
        rc = call()
        ok = rc is None or rc >= 0
        print(name + ": " + ("allowed" if ok else errno.errorcode[ctypes.get_errno()]))
    except OSError as e:
        print(name + ": " + errno.errorcode[e.errno])
def unix():
    socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).close()
def pair():
    for s in socket.socketpair():
        s.close()
os.setsid()
master, slave = os.openpty()
terminal = os.open(os.ttyname(slave), os.O_RDWR)  # its controlling terminal now
def sti(request):
    return lambda: libc.ioctl(terminal, ctypes.c_ulong(request), ctypes.c_char_p(b"x"))
attempt("unix-socket", unix)
attempt("socketpair", pair)
attempt("tiocsti", sti(0x5412))
attempt("tiocsti-wide", sti(0x100005412))
attempt("keyctl", lambda: libc.syscall(250, 0, -3, 0))
params = ctypes.create_string_buffer(120)
attempt("io-uring", lambda: libc.syscall(425, 1, params))
if len(sys.argv) > 1:
    attempt("ptrace-outside", lambda: libc.ptrace(0x4206, int(sys.argv[1]), 0, 0))
)PY";

TEST(ARun, IsRefusedUnixSocketsTerminalInputKeyringsIoUringAndOtherProcesses) {
  for (const bool enclosed : {false, true}) {
    SCOPED_TRACE(enclosed ? "enclosed" : "not enclosed");
    std::vector<std::string> words = {"-c", attempts};
    // Outside a PID namespace, the test's own process is one that the run must not trace.
    if (!enclosed)
      words.push_back(std::to_string(::getpid()));
    std::string missing;
    const auto ran =
        runAs(enclosed,
              // The system's, which a run sees; one of the person's home (a version manager's
              // shim) is not there.
              Invocation{fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                         textArguments(words), "", fs::temp_directory_path().string()},
              missing);
    if (!missing.empty()) {
      std::cout << "Not tried enclosed: " << missing << "\n";
      continue;
    }
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    std::map<std::string, std::string> expected = {
        {"unix-socket", "EPERM"},  {"socketpair", "allowed"}, {"tiocsti", "EPERM"},
        {"tiocsti-wide", "EPERM"}, {"keyctl", "EPERM"},       {"io-uring", "EPERM"}};
    if (!enclosed)
      expected["ptrace-outside"] = "EPERM";
    EXPECT_EQ(test::namedOutcomes(ran->outStdout), expected) << ran->outStdout << ran->outStderr;
  }
}

// Outside a namespace of its own the starter's --init would end every process it can signal: it
// refuses, and ends nothing. Tried inside a PID namespace as its second process, so that nothing
// but the namespace's processes is at stake should it not refuse.
TEST(Starter, RefusesInitAnywhereButAsTheFirstProcessOfItsNamespace) {
  const std::string starter = starterPath();
  const std::string script = "sleep 30 & canary=$!; '" + starter +
                             "' keep 0 --init -- true 3>/dev/null; echo status: $?; "
                             "kill -0 $canary && echo canary: alive; kill $canary";
  TempFolder tmp;
  const std::string out = tmp / "out", err = tmp / "err";
  const std::string command = "bwrap --unshare-user --unshare-pid --die-with-parent --dev-bind / / "
                              "sh -c \"$MV_INIT_SCRIPT\" > " +
                              out + " 2> " + err;
  ::setenv("MV_INIT_SCRIPT", script.c_str(), 1);
  const int status = std::system(("bwrap --version >/dev/null 2>&1 && " + command).c_str());
  ::unsetenv("MV_INIT_SCRIPT");
  if (readFile(out).empty())
    GTEST_SKIP() << "no PID namespace to try it in: " << readFile(err);
  (void)status;
  EXPECT_EQ(test::namedOutcomes(readFile(out)),
            (std::map<std::string, std::string>{{"status", "2"}, {"canary", "alive"}}))
      << readFile(err);
  EXPECT_NE(readFile(err).find(std::string(starterName) +
                               ": --init is only for the first process of a PID namespace of its "
                               "own, and this is process "),
            std::string::npos)
      << readFile(err);
}

// At the limit the run's program is asked to end and given its grace, enclosed and not: bwrap
// outlives the signal, so the enclosure stands until its init, the starter, has ended the run. The
// program's last work is its own, with no process that the ending would reach.
TEST(ARun, IsGivenItsGraceAtItsLimit) {
  for (const bool enclosed : {false, true}) {
    SCOPED_TRACE(enclosed ? "enclosed" : "not enclosed");
    TempFolder tmp;
    const std::string work = tmp / "work";
    std::string missing;
    const auto ran = runAs(
        enclosed,
        Invocation{"/bin/sh",
                   textArguments({"-c", "trap 'i=0; while [ $i -lt 100000 ]; do i=$((i + 1)); "
                                        "done; echo graced > ended; exit 0' TERM; "
                                        "touch started; sleep 30 & wait"}),
                   "", work},
        missing, 2);
    if (!missing.empty()) {
      std::cout << "Not tried enclosed: " << missing << "\n";
      continue;
    }
    // Its limit came while it waited.
    ASSERT_TRUE(fs::exists(work + "/started")) << (ran ? ran->outStderr : "");
    EXPECT_EQ(ran, (std::expected<ProgramOutput, ProgramError>(std::unexpect, TimedOut{2})));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (readFile(work + "/ended").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(readFile(work + "/ended"), "graced\n");
  }
}

// Where memory runs out, a run's processes are the first that the kernel ends, enclosed or not;
// an enclosed run's bound of processes is its hard limit too, which it cannot raise.
TEST(ARun, IsTheFirstThatTheKernelEndsForMemoryAndCannotRaiseItsProcessBound) {
  const Invocation look{"/bin/bash",
                        textArguments({"-c", "cat /proc/self/oom_score_adj; ulimit -H -u; ulimit "
                                             "-S -u 2048 2>/dev/null && echo raised || echo "
                                             "refused"}),
                        "", "."};
  for (const bool enclosed : {false, true}) {
    SCOPED_TRACE(enclosed ? "enclosed" : "not enclosed");
    std::string missing;
    const auto ran = runAs(enclosed, look, missing);
    if (!missing.empty()) {
      std::cout << "Not tried enclosed: " << missing << "\n";
      continue;
    }
    ASSERT_TRUE(ran) << describeProgramError(ran.error());
    if (enclosed)
      EXPECT_EQ(ran->outStdout, "1000\n1024\nrefused\n") << ran->outStderr;
    else
      EXPECT_TRUE(ran->outStdout.starts_with("1000\n")) << ran->outStdout << ran->outStderr;
  }
}

// A program whose starter does not stand beside it, as the gateway copied alone elsewhere: every
// run says where the starter must stand.
const bool aloneSide = [] {
  if (const char *results = std::getenv("MV_RUN_ALONE")) {
    const auto ran = runInvocation(10, sh("true"));
    std::ofstream(results) << (ran ? "ran" : describeProgramError(ran.error()));
    std::_Exit(0);
  }
  return false;
}();

TEST(Starter, ARunWithoutTheStarterBesideTheProgramSaysWhereItMustStand) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Beside the build's folder, so that a link to the program can be made there.
  std::string folder = (self.parent_path().parent_path() / "alone-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path alone = fs::path(folder) / self.filename();
  std::error_code ec;
  fs::create_hard_link(self, alone, ec);
  const std::string results = folder + "/results";
  if (!ec)
    (void)std::system(("MV_RUN_ALONE=" + results + " " + alone.string()).c_str());
  const std::string said = readFile(results);
  fs::remove_all(folder);
  if (ec)
    GTEST_SKIP() << "no link to the test program: " << ec.message();
  EXPECT_EQ(said, "Could not run /bin/sh: the gateway's starter, " + folder + "/" + starterName +
                      ", is missing: it must stand beside the gateway's program in " + folder +
                      ", installed with it");
}

// A run whose starter is stopped ends at its deadline as any run does, though its program has
// ended, and the stopped starter goes with it.
TEST(Starter, ARunWhoseStarterIsStoppedEndsAtItsDeadline) {
  TempFolder tmp;
  const std::string starter = tmp / "starter";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runInvocationWithin(1s, 1, sh("echo $PPID > " + starter + "; kill -STOP $PPID")),
            (std::expected<ProgramOutput, ProgramError>(std::unexpect, TimedOut{1})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t pid = static_cast<pid_t>(std::stol(readFile(starter)));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)))
      << "the stopped starter outlived its run";
}

} // namespace
} // namespace llm
