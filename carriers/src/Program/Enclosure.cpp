#include "Program/Enclosure.hpp"

#include "Posix/Fd.hpp"
#include "Program/AgentState.hpp"
#include "Program/Grace.hpp"
#include "Program/Process.hpp"
#include "Program/ProcessEnd.hpp"
#include "Program/RunProxy.hpp"
#include "Program/Starter.hpp"
#include "Support/Try.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char **environ;

namespace llm {
namespace {

namespace fs = std::filesystem;

struct Setup {
  std::mutex mutex;
  std::string bwrap, starter, runsFolder;
  std::vector<RootEntry> system;
  std::vector<std::string> hidden, hiddenFiles, sealed, readOnly;
  std::set<unsigned> gatewayPorts;
  std::set<std::string> credentials;
  // The answer of the first enclosure, while it is being tried.
  std::shared_future<std::optional<std::string>> probe;
  // The thread that tries it, joined once its answer is taken: what it held is gone by then.
  std::thread prober;
  // Where the answer is kept for the next start, and what it was tried on (`triedOn`): a start
  // on the same machine, with the same program and folders, that was enclosed before need not
  // wait for the try. Its runs still do, and `told` hears the answer once it comes.
  std::string keptAt, keptKey;
  bool keptEnclosed = false;
  bool tried = false;
  std::function<void(const std::optional<std::string> &)> told;
};

Setup &setup() {
  // Never destroyed: a run may end while the program does.
  static Setup *const all = new Setup;
  return *all;
}

std::atomic<bool> enclosed{false};
std::atomic<bool> probing{false};

const char *lineEnd = " Each run's processes are looked through instead; runs reach your files, "
                      "your session's sockets and this machine's loopback as you do.";

// The line of a try that ran out of memory or threads on its way.
std::string notTried() {
  return std::string("Runs are not enclosed: a run's enclosure could not be tried.") + lineEnd;
}

std::optional<std::string> onPath(std::string_view name, const char *path) {
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      std::string candidate = std::string(folder) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A path that is there and is no folder.
bool isFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> linkText(const std::string &path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)))
    return std::nullopt;
  auto text = fs::read_symlink(path, ec);
  if (ec)
    return std::nullopt;
  return text.string();
}

std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

// The root's entries that the plan names, as they are here.
std::vector<RootEntry> rootEntries() {
  std::vector<RootEntry> entries;
  std::vector<std::string_view> names(std::begin(systemEntries), std::end(systemEntries));
  names.insert(names.end(), std::begin(sharedFolders), std::end(sharedFolders));
  for (const std::string_view name : names) {
    const std::string path(name);
    if (auto link = linkText(path))
      entries.push_back({path, std::move(link)});
    else if (isFolder(path))
      entries.push_back({path, std::nullopt});
  }
  return entries;
}

std::string folderOf(const std::string &path) { return fs::path(path).parent_path().string(); }

// Where a resolved program's install is: the packages folder that holds it (an npm prefix's
// lib/node_modules, or a project's node_modules, where its packages find one another), or the
// program's own folder.
std::string installFolder(const std::string &file) {
  constexpr std::string_view packages = "/node_modules/";
  if (const auto at = file.find(packages); at != std::string::npos)
    return file.substr(0, at + packages.size() - 1);
  return folderOf(file);
}

void addInstall(ProgramInstall &install, const std::string &found,
                const std::optional<std::string> &path, const std::string &home, int depth,
                bool interpreter) {
  // The links on the way, as they read.
  std::string at = fs::path(found).lexically_normal().string();
  for (int hop = 0; hop < 40; ++hop) {
    const auto text = linkText(at);
    if (!text)
      break;
    install.links.emplace_back(at, *text);
    at = (fs::path(*text).is_absolute() ? fs::path(*text) : fs::path(folderOf(at)) / *text)
             .lexically_normal()
             .string();
  }
  std::error_code ec;
  const std::string file = fs::canonical(at, ec).string();
  if (ec)
    return;
  std::vector<std::string> folders{installFolder(file)};
  // An interpreter's prefix holds what it loads beside its program ("bin/node", "lib/..."): those
  // two, and not the rest of the prefix, which may be a folder of the person's own (~/.local).
  if (interpreter && fs::path(folders.front()).filename() == "bin") {
    const std::string prefix = folderOf(folders.front());
    if (prefix != "/" && prefix != "/usr" && prefix != home)
      folders.push_back(prefix + "/lib");
  }
  for (std::string &folder : folders)
    if (std::ranges::find(install.folders, folder) == install.folders.end())
      install.folders.push_back(std::move(folder));
  if (depth > 3)
    return;
  // A script's interpreter, directly or through env.
  std::ifstream script(file, std::ios::binary);
  std::string line;
  if (!std::getline(script, line) || !line.starts_with("#!"))
    return;
  std::vector<std::string> words;
  std::string word;
  for (const char c : line.substr(2) + " ") {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty())
    return;
  std::optional<std::string> next = words.front();
  if (fs::path(words.front()).filename() == "env") {
    next.reset();
    for (std::size_t i = 1; i < words.size() && !next; ++i)
      if (!words[i].starts_with('-') && words[i].find('=') == std::string::npos)
        next = onPath(words[i], path ? path->c_str() : nullptr);
  }
  if (next)
    addInstall(install, *next, path, home, depth + 1, true);
}

} // namespace

ProgramInstall programInstall(const std::string &program, const std::optional<std::string> &path,
                              const std::string &home) {
  ProgramInstall install;
  const std::optional<std::string> found = program.find('/') != std::string::npos
                                               ? std::optional(program)
                                               : onPath(program, path ? path->c_str() : nullptr);
  if (found && found->starts_with('/'))
    addInstall(install, *found, path, home, 0, false);
  return install;
}

Enclosure::Enclosure() = default;
Enclosure::Enclosure(Enclosure &&) noexcept = default;
Enclosure &Enclosure::operator=(Enclosure &&) noexcept = default;
Enclosure::~Enclosure() = default;

bool runsAreEnclosed() noexcept {
  if (probing.load(std::memory_order_acquire))
    try {
      (void)runEnclosureAnswer();
    } catch (...) {
      return false;
    }
  return enclosed.load(std::memory_order_acquire);
}

void gatewayListens(unsigned port) noexcept {
  try {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    s.gatewayPorts.insert(port);
  } catch (...) {
  }
}

void credentialVariables(std::vector<std::string> names) {
  auto &s = setup();
  const std::lock_guard hold(s.mutex);
  s.credentials = {std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())};
}

namespace {

// The folder of the runs' sockets goes once no run holds a folder in it: when the enclosure ends
// or is begun again. Each run's own folder goes with its proxy.
void removeRunsFolder() noexcept {
  try {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    if (!s.runsFolder.empty() && ::rmdir(s.runsFolder.c_str()) == 0)
      s.runsFolder.clear();
  } catch (...) {
  }
}

// At the process's end no run of its own uses the folder any longer: whatever is left in it goes.
void removeRunsFolderAtEnd() noexcept {
  try {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    std::error_code ec;
    if (!s.runsFolder.empty())
      fs::remove_all(s.runsFolder, ec);
  } catch (...) {
  }
}

} // namespace

void endRunEnclosure() noexcept {
  if (probing.load(std::memory_order_acquire))
    try {
      (void)runEnclosureAnswer();
    } catch (...) {
    }
  enclosed.store(false, std::memory_order_release);
  removeRunsFolder();
}

namespace {

// A first enclosure, made as every run's is, with the starter in it; the line that says what is
// missing when it fails.
std::optional<std::string> tryEnclosure() {
  std::string work;
  {
    const std::lock_guard hold(setup().mutex);
    work = setup().runsFolder + "/probeXXXXXX";
  }
  if (::mkdtemp(work.data()) == nullptr)
    return "Runs are not enclosed: their folder " + work + " could not be made (" +
           std::strerror(errno) + ")." + lineEnd;
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  std::optional<std::string> line;
  {
    const auto made = encloseRun("true", work, std::nullopt, RunScope{{}, "", work, {}, ""},
                                 std::move(environment));
    if (!made)
      line = "Runs are not enclosed: a run's enclosure could not be made (" +
             describeIoFailure(made.error()) + ")." + lineEnd;
    else {
      std::vector<std::string> words = made->words;
      words.emplace_back("true");
      const Invocation probe{words.front(), textArguments({words.begin() + 1, words.end()}), "",
                             "/"};
      const auto ran = runPersonTool(10, probe);
      if (!ran) {
        line = "Runs are not enclosed: bwrap could not be run (" +
               describeProgramError(ran.error()) + ")." + lineEnd;
      } else if (ran->outExit != 0) {
        std::string why = firstLine(ran->outStderr);
        if (why.empty())
          why = "exit status " + std::to_string(ran->outExit);
        line = "Runs are not enclosed: bwrap could not make a run's namespaces (" + why + ")." +
               lineEnd;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return line;
}

// A small file's text, or "-" where it cannot be read.
std::string smallFile(const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "-";
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got < 0 ? "-" : firstLine(std::string_view(text, static_cast<std::size_t>(got)));
}

std::string fileIdentity(const std::string &path) {
  std::string identity = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return identity.append(" -");
  for (const auto number :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mode),
        static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)})
    identity.append(1, ' ').append(std::to_string(number));
  return identity;
}

// What a first enclosure's answer stands on: the programs that make it, this boot of this kernel
// and what it lets users make, the user, and the folders that the enclosure names. Anything
// else that changes the answer (a security module's policy, say) is told once the try is through.
std::string triedOn(const Setup &s, const std::string &temp) {
  std::string key;
  const auto line = [&key](std::string_view label, std::string_view value) {
    key.append(label).append(1, ' ').append(value).append(1, '\n');
  };
  line("bwrap", fileIdentity(s.bwrap));
  line("starter", fileIdentity(s.starter));
  line("self", fileIdentity("/proc/self/exe"));
  line("boot", smallFile("/proc/sys/kernel/random/boot_id"));
  if (utsname names{}; ::uname(&names) == 0) {
    line("kernel", names.release);
    line("build", names.version);
  }
  for (const char *knob :
       {"/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces",
        "/proc/sys/user/max_pid_namespaces", "/proc/sys/user/max_net_namespaces",
        "/proc/sys/user/max_mnt_namespaces",
        "/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
        "/proc/sys/kernel/seccomp/actions_avail"})
    line(knob, smallFile(knob));
  line("user", std::to_string(::getuid()));
  line("group", std::to_string(::getgid()));
  line("temp", temp);
  if (const char *path = std::getenv("PATH"))
    line("path", path);
  for (const auto &path : s.hidden)
    if (path != s.runsFolder)
      line("hidden", path);
  for (const auto &path : s.hiddenFiles)
    line("hidden-file", path);
  for (const auto &path : s.sealed)
    line("sealed", path);
  for (const auto &path : s.readOnly)
    line("read-only", path);
  for (const auto &entry : s.system) {
    std::string value = entry.path;
    if (entry.link)
      value.append(1, ' ').append(*entry.link);
    line(entry.link ? "link" : "folder", value);
  }
  return key;
}

constexpr std::string_view enclosedText = "enclosed\n";

// Whether the answer kept at `at` was tried on `key` and was that runs are enclosed.
bool keptEnclosedOn(const std::string &at, const std::string &key) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  std::string text(key.size() + enclosedText.size() + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t now = ::read(fd, text.data() + got, text.size() - got);
    if (now <= 0)
      break;
    got += static_cast<std::size_t>(now);
  }
  ::close(fd);
  text.resize(got);
  return text == key + std::string(enclosedText);
}

// Keeps "enclosed" for the next start, whole or not at all; forgets it when runs are no longer.
void keepAnswer(const std::string &at, const std::string &key, bool isEnclosed) {
  if (!isEnclosed)
    ::unlink(at.c_str());
  else
    (void)replaceFileWhole(at, key + std::string(enclosedText));
}

// The first enclosure's try, as serve's start has it: its answer kept for the next start, and
// told to whoever did not wait for it.
std::optional<std::string> tryAndKeep() {
  std::optional<std::string> line;
  try {
    line = tryEnclosure();
  } catch (const RunStopped &) {
    throw;
  } catch (...) {
    line = notTried();
  }
  auto &s = setup();
  std::string at, key;
  bool wasKept = false;
  std::function<void(const std::optional<std::string> &)> told;
  {
    const std::lock_guard hold(s.mutex);
    s.tried = true;
    at = s.keptAt;
    key = s.keptKey;
    wasKept = s.keptEnclosed;
    told = std::move(s.told);
    s.told = nullptr;
  }
  // An answer kept for other programs or folders (a PATH of another start, say) stays.
  if (!at.empty() && (line ? wasKept : !wasKept))
    try {
      keepAnswer(at, key, !line);
    } catch (...) {
    }
  if (told)
    try {
      told(line);
    } catch (...) {
    }
  return line;
}

} // namespace

bool answerEnclosureLater(std::function<void(const std::optional<std::string> &)> told) {
  // Under a limit of the data the try's memory, taken once serving has begun, would be taken
  // from what the servers were promised: the start waits for it instead.
  if (rlimit data{}; ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY)
    return false;
  auto &s = setup();
  const std::lock_guard hold(s.mutex);
  if (!s.keptEnclosed || s.tried || !probing.load(std::memory_order_acquire))
    return false;
  s.told = std::move(told);
  return true;
}

void beginRunEnclosure(std::vector<std::string> hidden, std::vector<std::string> readOnly,
                       std::string keptAt) {
  (void)runEnclosureAnswer();
  enclosed.store(false, std::memory_order_release);
  {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    s.keptAt.clear();
    s.keptKey.clear();
    s.keptEnclosed = false;
    s.tried = false;
    s.told = nullptr;
  }
  const auto answered = [](std::optional<std::string> line) {
    std::promise<std::optional<std::string>> answer;
    answer.set_value(std::move(line));
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    s.probe = answer.get_future().share();
  };
  const auto bwrap = onPath("bwrap", std::getenv("PATH"));
  if (!bwrap)
    return answered(std::string("Runs are not enclosed: bwrap (bubblewrap) is not on PATH; "
                                "./scripts/install-deps installs it.") +
                    lineEnd);
  const std::string starter = starterPath();
  if (::access(starter.c_str(), X_OK) != 0)
    return answered("Runs are not enclosed: the starter " + starter + " is missing." + lineEnd);

  removeRunsFolder();
  atProcessEnd(removeRunsFolderAtEnd);
  std::error_code ec;
  // Absolute even when TMPDIR is relative: bwrap binds the runs' folders by their paths.
  fs::path temp = fs::temp_directory_path(ec);
  if (!ec)
    temp = fs::absolute(temp, ec);
  if (ec)
    temp = "/tmp";
  std::string runs = (temp / "marrowvane-runsXXXXXX").string();
  if (::mkdtemp(runs.data()) == nullptr)
    return answered("Runs are not enclosed: their folder " + runs + " could not be made (" +
                    std::strerror(errno) + ")." + lineEnd);

  // The person's session, which no run is to reach where a place of its own would show it.
  const std::string uid = std::to_string(::getuid());
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    hidden.emplace_back(runtime);
  if (const char *tmux = std::getenv("TMUX_TMPDIR"); tmux && *tmux == '/')
    hidden.push_back(std::string(tmux) + "/tmux-" + uid);
  if (const char *screen = std::getenv("SCREENDIR"); screen && *screen == '/')
    hidden.emplace_back(screen);
  hidden.push_back(runs);

  auto &s = setup();
  {
    const std::lock_guard hold(s.mutex);
    s.bwrap = *bwrap;
    s.starter = starter;
    s.runsFolder = runs;
    s.system = rootEntries();
    s.hidden.clear();
    s.hiddenFiles.clear();
    for (auto &path : hidden)
      (isFile(path) ? s.hiddenFiles : s.hidden).push_back(std::move(path));
    s.sealed.clear();
    // A configuration named outside a folder of its own goes alone.
    for (auto &path : readOnly)
      if (isFolder(path))
        s.sealed.push_back(std::move(path));
      else if (isFile(path))
        s.hiddenFiles.push_back(std::move(path));
    // The gateway's program and starter, beside it: never written by a run.
    s.readOnly = {folderOf(starter)};
    if (const auto self = fs::read_symlink("/proc/self/exe", ec); !ec)
      if (const std::string own = folderOf(self.string()); own != s.readOnly.front())
        s.readOnly.push_back(own);
    if (!keptAt.empty()) {
      s.keptKey = triedOn(s, temp.string());
      s.keptEnclosed = keptEnclosedOn(keptAt, s.keptKey);
      s.keptAt = std::move(keptAt);
    }
  }
  std::packaged_task<std::optional<std::string>()> task(tryAndKeep);
  auto answer = task.get_future().share();
  {
    const std::lock_guard hold(s.mutex);
    s.probe = answer;
  }
  probing.store(true, std::memory_order_release);
  // Under a limit of its address space the process spares no thread for the try: the thread's
  // stack and its allocator's room would be reserved at the start, above what the gateway keeps
  // once idle.
  if (rlimit space{}; ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    task();
    return;
  }
  try {
    std::thread prober(std::move(task));
    const std::lock_guard hold(s.mutex);
    s.prober = std::move(prober);
  } catch (const std::system_error &) {
    // No thread to spare: a try cannot be had now, and the answer says so.
  }
}

std::optional<std::string> runEnclosureAnswer() {
  std::shared_future<std::optional<std::string>> probe;
  std::thread prober;
  {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    probe = s.probe;
    prober = std::move(s.prober);
  }
  // Joined however this ends: the answer's copy may run out of memory (a small data limit) and
  // throw, and a thread left joinable would end the process.
  struct Joined {
    std::thread &thread;
    ~Joined() {
      if (thread.joinable())
        thread.join();
    }
  } joined{prober};
  if (!probe.valid())
    return std::nullopt;
  std::optional<std::string> line;
  bool stopped = false;
  try {
    line = probe.get();
  } catch (const RunStopped &) {
    // Ended with every run, as serve ends before the try was through: nothing to tell.
    stopped = true;
  } catch (...) {
    // Out of memory or threads on the way: no enclosure was had.
    line = notTried();
  }
  if (prober.joinable())
    prober.join();
  if (probing.exchange(false, std::memory_order_acq_rel))
    enclosed.store(!line && !stopped, std::memory_order_release);
  return line;
}

std::optional<std::string> startRunEnclosure(std::vector<std::string> hidden,
                                             std::vector<std::string> readOnly) {
  beginRunEnclosure(std::move(hidden), std::move(readOnly));
  return runEnclosureAnswer();
}

std::expected<Enclosure, IoFailure> encloseRun(const std::string &program, const std::string &cwd,
                                               const std::optional<std::string> &staged,
                                               const RunScope &scope,
                                               std::vector<std::string> environment) {
  auto &s = setup();
  PlanInput in;
  std::string runs;
  {
    const std::lock_guard hold(s.mutex);
    in.bwrap = s.bwrap;
    in.starter = s.starter;
    in.system = s.system;
    in.hidden = s.hidden;
    for (const auto &file : s.hiddenFiles)
      if (struct stat st{}; ::lstat(file.c_str(), &st) == 0)
        in.hiddenFiles.push_back(file);
    in.sealed = s.sealed;
    in.readOnly = s.readOnly;
    in.gatewayPorts = s.gatewayPorts;
    in.dropped = s.credentials;
    runs = s.runsFolder;
  }
  in.grace = static_cast<unsigned>(starterGrace.count());
  in.work = scope.work.empty() ? cwd : scope.work;
  in.cwd = cwd;
  in.staged = staged;
  in.agent = scope.agent;
  std::string home = scope.home;
  if (home.empty())
    home = variable(environment, "HOME").value_or("");
  in.home = home;
  in.places = profilePlaces(scope.powers, home, in.work);
  in.program = programInstall(program, variable(environment, "PATH"), home);
  if (scope.agent && !scope.kept.empty() && !home.empty()) {
    MV_TRY(state, prepareAgentState(*scope.agent, home, scope.kept, environment));
    in.state = std::move(state->binds);
    // A folder of the agent's that the person does not have yet is made, as the agent would
    // make it at its first run, so that it can be bound where the run sees the home; a missing
    // file is left out there instead.
    for (const StateBind &bind : in.state)
      if (struct stat st{}; ::lstat(bind.target.c_str(), &st) != 0 &&
                            (!isFolder(bind.source) || ::mkdir(bind.target.c_str(), 0700) != 0))
        in.missing.insert(bind.target);
    for (auto &entry : state->environment)
      environment.push_back(std::move(entry));
  }
  std::function<void()> afterRun;
  if (scope.agent && !scope.kept.empty() && !home.empty())
    afterRun = [agent = *scope.agent, home, kept = scope.kept, environment] {
      // A login that cannot be handed back stays the run's copy, taken up again next time.
      (void)keepAgentLogin(agent, home, kept, environment);
    };
  in.environment = std::move(environment);
  for (const std::string &folder : foldersOnTheWay(in))
    if (struct stat st{}; ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      in.links.insert(folder);

  std::string folder = runs + "/runXXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", folder));
  in.sockets = folder;
  auto plan = planEnclosure(in);
  if (!plan) {
    std::error_code ec;
    fs::remove(folder, ec);
    return std::unexpected(userError(plan.error()));
  }
  Enclosure enclosure;
  RunProxyPlan proxyPlan{plan->forwarded, plan->upstream, std::move(in.gatewayPorts)};
  proxyPlan.noProxy = std::move(plan->noProxy);
  proxyPlan.reach = runReach(scope.powers, scope.agent, in.environment);
  auto proxy = startRunProxy(folder, std::move(proxyPlan));
  if (!proxy)
    return std::unexpected(proxy.error());
  enclosure.proxy = std::move(*proxy);
  enclosure.words = std::move(plan->words);
  enclosure.environment = std::move(plan->environment);
  enclosure.afterRun = std::move(afterRun);
  return enclosure;
}

} // namespace llm
