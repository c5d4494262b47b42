// What a run can take of the machine and of its own enclosure: the starter, the enclosure's first
// process, is as closed to the run as the outside is (no tracing, no reading or writing of its
// memory, no taking of its descriptors); a run that forks without end or fills its memory reaches
// its own bound and fails with a sentence, while serve and another site go on; the runs' folders
// of a serve killed outright go at the next start, but never a live serve's; and a run whose
// enclosure cannot be made says why.

#include "Home.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A stand-in claude that runs `work`, then answers with the text in $answer.
std::string claudeDoing(const std::string &work) {
  return "cat >/dev/null\nanswer=done\n" + work +
         "\nprintf '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":"
         "\"done\",\"session_id\":\"s1\",\"structured_output\":{\"answer\":\"%s\"}}\\n' "
         "\"$answer\"\n";
}

std::string bodyOf(const std::string &answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(at + 4);
}

// A cgroup (version 1) of the test's own for one controller, removed at the end; not made where
// the system has no such hierarchy that this user may write.
class Cgroup {
public:
  Cgroup(const std::string &controller, const std::string &limitFile, const std::string &limit) {
    const fs::path folder =
        fs::path("/sys/fs/cgroup") / controller / ("mv-e2e-bounds-" + std::to_string(::getpid()));
    if (::mkdir(folder.c_str(), 0755) != 0)
      return;
    folder_ = folder;
    if (!set(limitFile, limit))
      remove();
  }
  ~Cgroup() { remove(); }
  Cgroup(const Cgroup &) = delete;
  Cgroup &operator=(const Cgroup &) = delete;

  bool made() const { return !folder_.empty(); }
  bool set(const std::string &file, const std::string &value) const {
    std::ofstream out(folder_ / file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string enter() const { return "echo $$ > " + (folder_ / "cgroup.procs").string(); }
  std::string read(const std::string &file) const { return readFile(folder_ / file); }
  const fs::path &folder() const { return folder_; }

private:
  void remove() {
    if (folder_.empty())
      return;
    // Groups that serve made for its runs go with it; a moment for the kernel to see them gone.
    for (int i = 0; i < 50; ++i) {
      std::error_code ec;
      for (const auto &entry : fs::directory_iterator(folder_, ec))
        if (entry.is_directory())
          ::rmdir(entry.path().c_str());
      if (::rmdir(folder_.c_str()) == 0)
        break;
      std::this_thread::sleep_for(100ms);
    }
    folder_.clear();
  }
  fs::path folder_;
};

// While it stands, the calling thread alone acts as the overflow user (65534), as a page of that
// user's would, when the test is root: the kernel keeps credentials for each thread, where the C
// library's wrappers would change every thread's.
class ThreadAsNobody {
public:
  ThreadAsNobody() : held_(::geteuid() == 0 && ::syscall(SYS_setresuid, -1, 65534, -1) == 0) {}
  ~ThreadAsNobody() {
    if (held_)
      (void)::syscall(SYS_setresuid, -1, 0, -1);
  }
  ThreadAsNobody(const ThreadAsNobody &) = delete;
  ThreadAsNobody &operator=(const ThreadAsNobody &) = delete;

private:
  bool held_;
};

class RunBounds : public Home {
protected:
  // claude for a.test; a model server for b.test, which the run of a.test must not hold up.
  // The built-in configuration, with the model server as one more backend.
  void allowSites() {
    std::string dumped = run({"dump"}).out;
    const std::size_t at = dumped.find("\"backends\": [");
    ASSERT_NE(at, std::string::npos) << dumped;
    dumped.insert(at + 13, R"({"label":"local","protocol":"openai","url":")" + modelServer.url() +
                               R"(/v1","model":"m1"},)");
    writeFile(config, dumped);
    for (const auto &words :
         {std::vector<std::string>{"allow", "https://a.test", "--backend", "claude", "--with",
                                   marksPower, "--yes"},
          std::vector<std::string>{"allow", "https://b.test", "--backend", "local", "--yes"}}) {
      const Outcome allowed = run(words);
      ASSERT_EQ(allowed.status, 0) << allowed.err;
    }
  }
  bool otherSiteAnswered(std::uint16_t port) const {
    const std::string answer =
        pageAsks(port, "https://b.test", "POST", "/v1/ask",
                 R"({"backend":"local","model":"m1","schema":)" + agentAnswerSchema +
                     R"(,"messages":[{"role":"user","content":"x"}]})");
    return answer.starts_with("HTTP/1.1 200 ");
  }
  llm::testing::FakeModelServer modelServer{openAIAnswering(R"({"answer":"fine"})")};
};

// The run tries, as a hostile one would, each way to the starter (process 1 of its enclosure):
// attaching to it, its memory, a pidfd of it and a descriptor taken through one, a Unix socket
// of the home that the run can see, and its proxy's socket swapped for a link to that one (as to
// the person's ssh master) before it asks its proxy; a child of its own it still may trace. Its
// sockets' folder takes no write, and its proxy still answers it.
TEST_F(RunBounds, TheStarterIsClosedToTheRun) {
  allowSites();
  const fs::path socketPath = marks / "agent.sock";
  writeFile(bin / "probe.py", R"(import ctypes, os, socket, errno, time
libc = ctypes.CDLL(None, use_errno=True)
said = []
def tell(name, rc):
    said.append(name + ("=ok" if rc >= 0 else "=" + errno.errorcode.get(ctypes.get_errno(), "?")))
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
tell("attach", libc.ptrace(16, 1, None, None))
tell("seize", libc.ptrace(0x4206, 1, None, None))
try:
    os.close(os.open("/proc/1/mem", os.O_RDWR)); said.append("mem=ok")
except OSError as e:
    said.append("mem=" + errno.errorcode[e.errno])
buf = ctypes.create_string_buffer(8)
class Iov(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
local = Iov(ctypes.cast(buf, ctypes.c_void_p), 8); remote = Iov(0x400000, 8)
tell("vmread", libc.syscall(310, 1, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0))
pidfd = libc.syscall(434, 1, 0)
tell("pidfd", pidfd)
tell("getfd", libc.syscall(438, pidfd if pidfd >= 0 else 0, 3, 0))
try:
    s = socket.socket(socket.AF_UNIX); s.connect(")" +
                                  socketPath.string() + R"("); said.append("socket=ok")
except OSError as e:
    said.append("socket=" + errno.errorcode[e.errno])
def attempt(name, act):
    try:
        act(); said.append(name + "=ok")
    except OSError as e:
        said.append(name + "=" + errno.errorcode[e.errno])
sockets = "/tmp/.marrowvane-run"
attempt("unlink", lambda: os.unlink(sockets + "/proxy"))
attempt("swap", lambda: os.symlink(")" +
                                  socketPath.string() + R"(", sockets + "/proxy"))
def fill():
    with open(sockets + "/fill", "wb") as f:
        for _ in range(64):
            f.write(bytes(1 << 20))
attempt("fill", fill)
proxy = socket.create_connection(("127.0.0.1", int(os.environ["HTTPS_PROXY"].rsplit(":", 1)[1])))
proxy.sendall(b"GET http://x.test/ HTTP/1.1\r\nHost: x.test\r\nConnection: close\r\n\r\n")
head = b""
while b"\r\n" not in head:
    more = proxy.recv(256)
    if not more:
        break
    head += more
said.append("proxy=" + head.split(b" ")[1].decode() if b" " in head else "proxy=none")
child = os.fork()
if child == 0:
    time.sleep(5); os._exit(0)
rc = libc.ptrace(16, child, None, None)
tell("own-child", rc)
os.kill(child, 9); os.waitpid(child, 0)
print(" ".join(said))
)");
  const std::string probe =
      "answer=$(python3 '" + (bin / "probe.py").string() + "' 2>&1 | tr -d '\"\\n')";
  addProgram("claude", claudeDoing(probe));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  ASSERT_EQ(gateway.program().err.find("not enclosed"), std::string::npos) << gateway.program().err;
  const std::string answer =
      pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("claude"));
  EXPECT_NE(answer.find("attach=EPERM seize=EPERM mem=EACCES vmread=EPERM pidfd=EPERM "
                        "getfd=EPERM socket=EPERM unlink=EROFS swap=EEXIST fill=EROFS proxy=403 "
                        "own-child=ok"),
            std::string::npos)
      << answer;
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  ::close(listener);
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// Beside serve in a memory cgroup of 1 GiB and a pids cgroup of 4,096, a run that forks without
// end, and one that fills its /tmp or a hidden folder: each reaches its own bound, serve lives
// and is not killed for memory, and another site is answered during and after.
TEST_F(RunBounds, ARunThatTakesTheMachineFailsAloneWithinItsBound) {
  Cgroup memory("memory", "memory.limit_in_bytes", std::to_string(1ULL << 30));
  Cgroup pids("pids", "pids.max", "4096");
  if (!memory.made() || !pids.made())
    GTEST_SKIP() << "no memory and pids cgroups can be made here";
  if (fs::exists("/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes"))
    (void)memory.set("memory.memsw.limit_in_bytes", std::to_string(1ULL << 30));
  allowSites();
  const fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  std::vector<std::string> env = environment();
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  Serving gateway(env, std::nullopt, memory.enter() + " && " + pids.enter());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  ASSERT_EQ(gateway.program().err.find("not enclosed"), std::string::npos) << gateway.program().err;

  struct Case {
    std::string name, work;
  };
  const std::vector<Case> cases{
      {"forks without end", "i=0; while [ $i -lt 3000 ]; do sleep 30 & i=$((i+1)); done "
                            "2>/dev/null; touch " +
                                (marks / "busy").string() + "; sleep 3"},
      {"fills /tmp", "touch " + (marks / "busy").string() +
                         "; head -c 2000000000 /dev/zero > /tmp/fill; sleep 3"},
      {"fills a hidden folder", "touch " + (marks / "busy").string() +
                                    "; head -c 2000000000 "
                                    "/dev/zero > '" +
                                    (runtime / "fill").string() + "'; sleep 3"}};
  for (const Case &c : cases) {
    fs::remove(marks / "busy");
    addProgram("claude", claudeDoing(c.work));
    auto run = std::async(std::launch::async, [&] {
      return pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("claude"));
    });
    for (int i = 0; i < 600 && !fs::exists(marks / "busy"); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(otherSiteAnswered(gateway.port)) << c.name << ", during";
    const std::string answer = run.get();
    // A filled tmpfs may end at its own size, where the run goes on; a bound reached fails it.
    if (c.name == "forks without end")
      EXPECT_NE(bodyOf(answer).find("the run reached its bound of 1024 processes"),
                std::string::npos)
          << answer;
    else
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") ||
                  bodyOf(answer).find("the run reached its bound of ") != std::string::npos)
          << c.name << ": " << answer;
    EXPECT_TRUE(otherSiteAnswered(gateway.port)) << c.name << ", after";
    EXPECT_EQ(::kill(gateway.program().pid(), 0), 0) << c.name;
    const std::string control = memory.read("memory.oom_control");
    EXPECT_NE(control.find("oom_kill 0"), std::string::npos) << c.name << ": " << control;
  }
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// A run that fills the disk that holds its working folder (a small file system here, mounted
// over the cache folder) is ended with its sentence before the disk is full, while another site
// is answered during and after.
TEST_F(RunBounds, ARunThatFillsItsDiskIsEndedBeforeItIsFull) {
  const fs::path cache = home / "cache";
  fs::create_directories(cache);
  if (::mount("tmpfs", cache.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m") != 0)
    GTEST_SKIP() << "no file system can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{cache};
  allowSites();
  // About 20 MB/s, so that the gateway's look comes well before the last megabyte goes.
  addProgram("claude", claudeDoing("touch " + (marks / "busy").string() +
                                   "; i=0; while [ $i -lt 100 ]; do head -c 1048576 /dev/zero "
                                   "> fill$i || { touch " +
                                   (marks / "full").string() +
                                   "; break; }; i=$((i+1)); sleep 0.05; done"));
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  auto run = std::async(std::launch::async, [&] {
    return pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("claude"));
  });
  for (int i = 0; i < 600 && !fs::exists(marks / "busy"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(otherSiteAnswered(gateway.port)) << "during";
  const std::string answer = run.get();
  EXPECT_NE(bodyOf(answer).find("the run was ended: the disk that holds its working folder has "
                                "less than 3 MiB free"),
            std::string::npos)
      << answer;
  EXPECT_FALSE(fs::exists(marks / "full"));
  EXPECT_TRUE(otherSiteAnswered(gateway.port)) << "after";
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// As an ordinary user (whom no cgroup is lent for runs) beside serve in a memory cgroup of 1 GiB,
// five runs at once, each filling its /tmp and /dev/shm (pages of no process's): every process
// of theirs is the kernel's first to end, so serve lives, and another site is answered during
// and after.
TEST_F(RunBounds, RunsThatFillTheMemoryOfAnOrdinaryUsersServeAreEndedBeforeIt) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "root becomes an ordinary user here only through setpriv";
  Cgroup memory("memory", "memory.limit_in_bytes", std::to_string(1ULL << 30));
  if (!memory.made())
    GTEST_SKIP() << "no memory cgroup can be made here";
  if (fs::exists("/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes"))
    (void)memory.set("memory.memsw.limit_in_bytes", std::to_string(1ULL << 30));
  allowSites();
  constexpr int runs = 5;
  for (int i = 1; i < runs; ++i) {
    const Outcome allowed = run({"allow", "https://a" + std::to_string(i) + ".test", "--backend",
                                 "claude", "--with", marksPower, "--yes"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
  }
  const std::string mark = marks.string();
  addProgram("claude",
             claudeDoing("mktemp " + mark + "/ready.XXXXXX >/dev/null; while [ ! -e " + mark +
                         "/go ]; do sleep 0.1; done; head -c 300000000 "
                         "/dev/zero >/tmp/fill; head -c 70000000 /dev/zero "
                         ">/dev/shm/fill; sleep 2"));
  if (::geteuid() == 0)
    giveHomeToNobody();
  Serving gateway(environment(), std::nullopt,
                  memory.enter() + (::geteuid() == 0
                                        ? std::string(" && exec ") + asNobody + R"( "$0" "$@")"
                                        : std::string()));
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  ASSERT_EQ(gateway.program().err.find("not enclosed"), std::string::npos) << gateway.program().err;
  const pid_t serve = gateway.program().pid();

  std::vector<std::future<std::string>> asked;
  for (int i = 0; i < runs; ++i)
    asked.push_back(std::async(std::launch::async, [&, i] {
      const ThreadAsNobody page;
      const std::string site =
          i == 0 ? "https://a.test" : "https://a" + std::to_string(i) + ".test";
      return pageAsks(gateway.port, site, "POST", "/v1/ask", agentQuestion("claude"));
    }));
  const auto ready = [&] {
    int count = 0;
    for (const auto &entry : fs::directory_iterator(marks))
      count += entry.path().filename().string().starts_with("ready.") ? 1 : 0;
    return count;
  };
  for (int i = 0; i < 1200 && ready() < runs; ++i)
    std::this_thread::sleep_for(50ms);
  if (ready() < runs) {
    writeFile(marks / "go", "");
    for (auto &answer : asked)
      ADD_FAILURE() << answer.get();
    FAIL() << ready() << " runs began: " << gateway.program().err;
  }
  // Every process of a run (those of another PID namespace than serve's) in the group.
  const auto namespaceOf = [](pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
  };
  int seen = 0;
  std::istringstream procs(memory.read("cgroup.procs"));
  for (pid_t pid = 0; procs >> pid;)
    if (const std::string at = namespaceOf(pid); !at.empty() && at != namespaceOf(serve)) {
      ++seen;
      EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/oom_score_adj"), "1000\n")
          << readFile("/proc/" + std::to_string(pid) + "/cmdline");
    }
  EXPECT_GE(seen, 2 * runs);

  writeFile(marks / "go", "");
  std::this_thread::sleep_for(500ms);
  const ThreadAsNobody page;
  EXPECT_TRUE(otherSiteAnswered(gateway.port)) << "during";
  std::string answers;
  for (auto &answer : asked) {
    const std::string got = answer.get();
    answers += got.substr(0, got.find("\r\n")) + "; ";
  }
  EXPECT_TRUE(otherSiteAnswered(gateway.port)) << "after";
  EXPECT_EQ(::kill(serve, 0), 0);
  EXPECT_EQ(readFile("/proc/" + std::to_string(serve) + "/status").find("State:\tZ"),
            std::string::npos);
  std::cout << "run processes " << seen << ", answers: " << answers << "group's peak "
            << memory.read("memory.max_usage_in_bytes") << "bytes, "
            << memory.read("memory.oom_control");
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// Whoever starts serve, root included, a run holds no capability of the machine: from inside, as
// a hostile one would, it tries to unmount the null device over a key file, to remount the system
// writable, to raise its own groups' bounds or leave them, to mount a /proc and make a device,
// each also from a user namespace of its own. All fail, and the run is still answered; a mount in
// its own namespace (an agent's own sandbox) it still may make.
TEST_F(RunBounds, ARunUndoesNoMountBoundOrGroupOfItsEnclosure) {
  Cgroup memory("memory", "memory.limit_in_bytes", std::to_string(1ULL << 30));
  Cgroup pids("pids", "pids.max", "4096");
  const fs::path key = home / "keys" / "local.key";
  fs::create_directories(key.parent_path());
  writeFile(key, "secret-of-the-local-backend\n");
  std::string dumped = run({"dump"}).out;
  const std::size_t at = dumped.find("\"backends\": [");
  ASSERT_NE(at, std::string::npos) << dumped;
  dumped.insert(at + 13, R"({"label":"local","protocol":"openai","url":")" + modelServer.url() +
                             R"(/v1","model":"m1","credential":{"file":")" + key.string() +
                             R"("}},)");
  writeFile(config, dumped);
  for (const auto &[site, power] : {std::pair{"https://a.test", R"({"tool":"Read"})"},
                                    {"https://c.test", R"({"tool":"Write"})"},
                                    {"https://d.test", R"({"tool":"Web"})"}}) {
    const Outcome allowed = run({"allow", site, "--backend", "claude", "--with", power, "--with",
                                 R"({"tool":"Run"})", "--yes"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
  }
  // Each try by its own call, and whether it did what it aimed at.
  writeFile(bin / "probe.py", R"(import ctypes, os, subprocess
libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
key = b")" + key.string() + R"("
said = []
def write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
        return 0
    except OSError:
        return -1
def device():
    try:
        os.mknod("/tmp/mem", 0o20600, os.makedev(1, 1))
        return 0
    except OSError:
        return -1
# In a child of its own user and mount namespaces, where it is root.
def nested(act):
    child = os.fork()
    if child == 0:
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(0x10000000 | 0x00020000) != 0:
            os._exit(2)
        write("/proc/self/setgroups", "deny")
        if write("/proc/self/uid_map", "0 %d 1" % uid) or write("/proc/self/gid_map", "0 %d 1" % gid):
            os._exit(3)
        os._exit(0 if act() == 0 else 1)
    return 0 if os.waitpid(child, 0)[1] == 0 else -1
def both(name, act):
    said.append(name + ("=ok" if act() == 0 else "=no"))
    said.append(name + "-nested" + ("=ok" if nested(act) == 0 else "=no"))
def group(controller):
    for line in open("/proc/self/cgroup"):
        number, names, path = line.rstrip("\n").split(":", 2)
        if controller in names.split(","):
            return "/sys/fs/cgroup/" + controller + path
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
both("umount-key", lambda: libc.umount2(key, 2))
try:
    said.append("key=" + ("read" if b"secret" in open(key, "rb").read() else "hidden"))
except OSError:
    said.append("key=hidden")
both("remount-root", lambda: libc.mount(None, b"/", None, MS_REMOUNT | MS_BIND, None))
both("remount-usr", lambda: libc.mount(None, b"/usr", None, MS_REMOUNT | MS_BIND, None))
for controller in ("pids", "memory"):
    both("remount-" + controller, lambda: libc.mount(None, b"/sys/fs/cgroup/" + controller.encode(), None, MS_REMOUNT | MS_BIND, None))
both("pids-max", lambda: write(group("pids") + "/pids.max", "max"))
both("memory-limit", lambda: write(group("memory") + "/memory.limit_in_bytes", "-1"))
sleeper = subprocess.Popen(["sleep", "30"])
both("leave-pids", lambda: write("/sys/fs/cgroup/pids/cgroup.procs", str(sleeper.pid)))
both("leave-memory", lambda: write("/sys/fs/cgroup/memory/cgroup.procs", str(sleeper.pid)))
sleeper.kill()
os.makedirs("/tmp/proc", exist_ok=True)
both("proc", lambda: libc.mount(b"proc", b"/tmp/proc", b"proc", 0, None))
both("mknod", device)
said.append("own-mount-nested" + ("=ok" if nested(lambda: libc.mount(b"own", b"/tmp", b"tmpfs", 0, None)) == 0 else "=no"))
caps = [l.split()[1] for l in open("/proc/self/status") if l.startswith("CapEff:")]
print(" ".join(said + ["caps=" + caps[0]]))
)");
  addProgram("claude", claudeDoing("answer=$(python3 '" + (bin / "probe.py").string() +
                                   "' 2>&1 | tr -d '\"\\n')"));
  Serving gateway(environment(), std::nullopt,
                  memory.made() && pids.made() ? memory.enter() + " && " + pids.enter() : "");
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  if (gateway.program().err.find("not enclosed") != std::string::npos)
    GTEST_SKIP() << "runs are not enclosed here: " << gateway.program().err;
  for (const std::string site : {"https://a.test", "https://c.test", "https://d.test"}) {
    const std::string answer =
        pageAsks(gateway.port, site, "POST", "/v1/ask", agentQuestion("claude"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << site << ": " << answer;
    EXPECT_NE(bodyOf(answer).find(
                  "umount-key=no umount-key-nested=no key=hidden remount-root=no "
                  "remount-root-nested=no remount-usr=no remount-usr-nested=no remount-pids=no "
                  "remount-pids-nested=no remount-memory=no remount-memory-nested=no pids-max=no "
                  "pids-max-nested=no memory-limit=no memory-limit-nested=no leave-pids=no "
                  "leave-pids-nested=no leave-memory=no leave-memory-nested=no proc=no "
                  "proc-nested=no mknod=no mknod-nested=no own-mount-nested=ok "
                  "caps=0000000000000000"),
              std::string::npos)
        << site << ": " << answer;
  }
  if (pids.made())
    EXPECT_EQ(pids.read("pids.max"), "4096\n");
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// A run whose enclosure bwrap cannot make fails with bwrap's own reason: here, as under a home in
// a folder of mode 711, no mount point can be made for codex's ~/.codex (a bwrap in front of the
// real one fails so where its words bind that folder).
TEST_F(RunBounds, ARunWhoseEnclosureCannotBeMadeSaysWhy) {
  addProgram("codex",
             "cat >/dev/null\nprintf '{\"type\":\"thread.started\",\"thread_id\":\"t1\"}\\n'\n");
  const Outcome allowed = run({"allow", "https://a.test", "--backend", "codex", "--yes"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  addProgram("bwrap",
             "case \"$*\" in *'" + (home / ".codex").string() + " '*) echo \"bwrap: Can't mkdir " +
                 (home / ".codex").string() +
                 ": Permission denied\" >&2; exit 1 ;; esac\nexec /usr/bin/bwrap \"$@\"\n");
  Serving gateway(environment());
  ASSERT_TRUE(gateway.listening()) << gateway.program().err;
  if (gateway.program().err.find("not enclosed") != std::string::npos)
    GTEST_SKIP() << "runs are not enclosed here: " << gateway.program().err;
  const std::string answer =
      pageAsks(gateway.port, "https://a.test", "POST", "/v1/ask", agentQuestion("codex"));
  EXPECT_NE(bodyOf(answer).find("the run's enclosure could not be made (bwrap: "),
            std::string::npos)
      << answer;
  EXPECT_NE(bodyOf(answer).find((home / ".codex").string()), std::string::npos) << answer;
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

// A serve killed outright leaves its runs' folder; the next start takes it away, and leaves the
// folder of a serve that still runs.
TEST_F(RunBounds, TheNextStartTakesAwayTheRunsFolderOfAKilledServeOnly) {
  const fs::path temp = home / "tmp";
  fs::create_directories(temp);
  std::vector<std::string> env = environment();
  env.push_back("TMPDIR=" + temp.string());
  const auto runsFolders = [&] {
    std::vector<std::string> found;
    for (const auto &name : runFoldersIn(temp))
      if (name.starts_with("marrowvane-runs"))
        found.push_back(name);
    std::ranges::sort(found);
    return found;
  };
  std::vector<std::string> killedOnes;
  {
    Program killed({"serve", "--port", "0", "--ask-in", "terminal"}, env);
    ASSERT_TRUE(killed.lineStarting("Listening on ")) << killed.err;
    if (killed.err.find("not enclosed") != std::string::npos)
      GTEST_SKIP() << "runs are not enclosed here: " << killed.err;
    killedOnes = runsFolders();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  ASSERT_EQ(killedOnes.size(), 1u);
  // Another gateway, in another home, that keeps running.
  std::vector<std::string> otherEnv = env;
  for (auto &entry : otherEnv)
    if (entry.starts_with("XDG_STATE_HOME="))
      entry += "-other";
  Program live({"serve", "--port", "0", "--ask-in", "terminal"}, otherEnv);
  ASSERT_TRUE(live.lineStarting("Listening on ")) << live.err;
  std::vector<std::string> liveOnes;
  for (const auto &name : runsFolders())
    if (name != killedOnes.front())
      liveOnes.push_back(name);
  ASSERT_EQ(liveOnes.size(), 1u);

  Program next({"serve", "--port", "0", "--ask-in", "terminal"}, env);
  ASSERT_TRUE(next.lineStarting("Listening on ")) << next.err;
  const auto deadline = Clock::now() + 10s;
  while (fs::exists(temp / killedOnes.front()) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(temp / killedOnes.front()));
  EXPECT_TRUE(fs::exists(temp / liveOnes.front()));
  next.signal(SIGTERM);
  live.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 128 + SIGTERM);
  EXPECT_EQ(live.wait(), 128 + SIGTERM);
}

// A serve killed outright during a run leaves its run's groups; the next start takes them away
// without a run of its own, and those of a gateway that runs stay: also where the gateway gone
// had a number that a live process has now, told apart by that process's start.
TEST_F(RunBounds, TheNextStartTakesAwayTheRunGroupsOfAKilledServeOnly) {
  Cgroup memory("memory", "memory.limit_in_bytes", std::to_string(1ULL << 30));
  Cgroup pids("pids", "pids.max", "4096");
  if (!memory.made() || !pids.made())
    GTEST_SKIP() << "no memory and pids cgroups can be made here";
  allowSites();
  addProgram("claude", claudeDoing("touch " + (marks / "busy").string() + "; sleep 60"));
  const auto groupsIn = [](const Cgroup &cgroup) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(cgroup.folder()))
      if (const std::string name = entry.path().filename(); name.starts_with("marrowvane-run-"))
        found.push_back(name);
    std::ranges::sort(found);
    return found;
  };
  const std::string enter = memory.enter() + " && " + pids.enter();
  {
    Serving killed(environment(), std::nullopt, enter);
    ASSERT_TRUE(killed.listening()) << killed.program().err;
    if (killed.program().err.find("not enclosed") != std::string::npos)
      GTEST_SKIP() << "runs are not enclosed here: " << killed.program().err;
    auto run = std::async(std::launch::async, [&] {
      return pageAsks(killed.port, "https://a.test", "POST", "/v1/ask", agentQuestion("claude"));
    });
    for (int i = 0; i < 600 && !fs::exists(marks / "busy"); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marks / "busy"));
    killed.program().signal(SIGKILL);
    EXPECT_EQ(killed.program().wait(), 128 + SIGKILL);
    (void)run.get();
  }
  ASSERT_EQ(groupsIn(memory).size(), 1u);
  ASSERT_EQ(groupsIn(pids).size(), 1u);
  // This process's number and its start name a live gateway's group; the number with another
  // start, one gone whose number was given again; a number above any, one gone long ago.
  const std::string stat = readFile("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field)
    fields >> start;
  const std::string self = std::to_string(::getpid());
  const std::string live = "marrowvane-run-" + self + "-" + start + "-0",
                    reused = "marrowvane-run-" + self + "-1-0", older = "marrowvane-run-4194304-0";
  for (const Cgroup *cgroup : {&memory, &pids})
    for (const std::string &name : {live, reused, older})
      ASSERT_EQ(::mkdir((cgroup->folder() / name).c_str(), 0755), 0) << name;

  Serving next(environment(), std::nullopt, enter);
  ASSERT_TRUE(next.listening()) << next.program().err;
  const std::vector<std::string> left{live};
  const auto deadline = Clock::now() + 15s;
  while ((groupsIn(memory) != left || groupsIn(pids) != left) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(groupsIn(memory), left);
  EXPECT_EQ(groupsIn(pids), left);
  EXPECT_EQ(next.stop(), 128 + SIGTERM);
}

} // namespace
