#include "Program/Enclosure.hpp"

#include "Posix/Exhausted.hpp"
#include "Posix/Fd.hpp"
#include "Posix/Relay.hpp"
#include "Program/AddressPolicy.hpp"
#include "Program/Grace.hpp"
#include "Program/Process.hpp"
#include "Program/RunProxy.hpp"
#include "Program/Starter.hpp"
#include "Support/Try.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace llm {
namespace {

namespace fs = std::filesystem;

// Where a run's own sockets appear inside its enclosure: in its private /tmp.
constexpr std::string_view insideFolder = "/tmp/.marrowvane-run";
// The loopback port inside an enclosure on which the run's proxy is reached, when no forwarded
// port takes it.
constexpr unsigned insideProxyPort = 3128;
// The environment's loopback addresses that are forwarded into a run, one port each.
constexpr std::string_view forwardedNames[] = {
    "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "HTTPS_PROXY", "HTTP_PROXY",
    "https_proxy",        "http_proxy",      "ALL_PROXY",   "all_proxy"};
constexpr std::string_view proxyNames[] = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy",
                                           "http_proxy"};

struct Setup {
  std::mutex mutex;
  std::string bwrap, starter, runsFolder;
  std::vector<std::string> hidden;
  // Hidden and read-only: the gateway's configuration folder.
  std::vector<std::string> sealed;
  std::set<unsigned> gatewayPorts;
};

Setup &setup() {
  // Never destroyed: a run may end while the program does.
  static Setup *const all = new Setup;
  return *all;
}

std::atomic<bool> enclosed{false};

const char *lineEnd = " Each run's processes are looked through instead.";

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
bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The namespaces, the ending with the gateway, and the system as the run sees it before its own
// places are added.
std::vector<std::string> baseWords(const std::string &bwrap) {
  return {bwrap,
          "--unshare-user",
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-net",
          "--die-with-parent",
          "--as-pid-1",
          "--ro-bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--proc",
          "/proc",
          "--tmpfs",
          "/tmp"};
}

std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

// The loopback port that a URL names, when its host is this machine's loopback.
std::optional<unsigned> loopbackPort(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos)
    rest.remove_prefix(at + 1);
  const auto parts = splitAuthority(rest);
  if (!parts ||
      (parts->first != "127.0.0.1" && parts->first != "localhost" && parts->first != "::1"))
    return std::nullopt;
  return portOf(parts->second, url.substr(0, scheme) == "https" ? 443 : 80);
}

std::optional<std::string> variable(const std::vector<std::string> &environment,
                                    std::string_view name) {
  for (const auto &entry : environment)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

void setVariable(std::vector<std::string> &environment, std::string_view name,
                 const std::string &value) {
  std::erase_if(environment, [&](const std::string &entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  environment.push_back(std::string(name) + "=" + value);
}

} // namespace

Enclosure::Enclosure() = default;
Enclosure::Enclosure(Enclosure &&) noexcept = default;
Enclosure &Enclosure::operator=(Enclosure &&) noexcept = default;
Enclosure::~Enclosure() = default;

bool runsAreEnclosed() noexcept { return enclosed.load(std::memory_order_acquire); }

void gatewayListens(unsigned port) noexcept {
  try {
    auto &s = setup();
    const std::lock_guard hold(s.mutex);
    s.gatewayPorts.insert(port);
  } catch (...) {
  }
}

void endRunEnclosure() noexcept { enclosed.store(false, std::memory_order_release); }

std::optional<std::string> startRunEnclosure(std::vector<std::string> hidden,
                                             std::vector<std::string> readOnly) {
  enclosed.store(false, std::memory_order_release);
  const auto bwrap = onPath("bwrap", std::getenv("PATH"));
  if (!bwrap)
    return std::string("Runs are not enclosed: bwrap (bubblewrap) is not on PATH; "
                       "./scripts/install-deps installs it.") +
           lineEnd;
  const std::string starter = starterPath();
  if (::access(starter.c_str(), X_OK) != 0)
    return "Runs are not enclosed: the starter " + starter + " is missing." + lineEnd;

  // A first enclosure, made as every run's is, with the starter in it.
  auto words = baseWords(*bwrap);
  for (const std::string word : {"--", starter.c_str(), "keep", "0", "--init", "--", "true"})
    words.push_back(word);
  Invocation probe{words.front(), textArguments({words.begin() + 1, words.end()}), "", "/"};
  const auto ran = runPersonTool(10, probe);
  if (!ran)
    return "Runs are not enclosed: bwrap could not be run (" + describeProgramError(ran.error()) +
           ")." + lineEnd;
  if (ran->outExit != 0) {
    std::string why = firstLine(ran->outStderr);
    if (why.empty())
      why = "exit status " + std::to_string(ran->outExit);
    return "Runs are not enclosed: bwrap could not make a run's namespaces (" + why + ")." +
           lineEnd;
  }

  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec)
    temp = "/tmp";
  std::string runs = (temp / "marrowvane-runsXXXXXX").string();
  if (::mkdtemp(runs.data()) == nullptr)
    return "Runs are not enclosed: their folder " + runs + " could not be made (" +
           std::strerror(errno) + ")." + lineEnd;

  for (const auto &path : readOnly)
    hidden.push_back(path);
  // The person's session, which no run is to reach.
  const std::string uid = std::to_string(::getuid());
  if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    hidden.emplace_back(runtime);
  hidden.push_back("/run/user/" + uid);
  hidden.emplace_back("/tmp/.X11-unix");
  hidden.emplace_back("/tmp/.ICE-unix");
  hidden.push_back("/tmp/tmux-" + uid);
  if (const char *tmux = std::getenv("TMUX_TMPDIR"); tmux && *tmux == '/')
    hidden.push_back(std::string(tmux) + "/tmux-" + uid);
  hidden.emplace_back("/run/screen");
  if (const char *screen = std::getenv("SCREENDIR"); screen && *screen == '/')
    hidden.emplace_back(screen);
  hidden.push_back(runs);

  auto &s = setup();
  {
    const std::lock_guard hold(s.mutex);
    s.bwrap = *bwrap;
    s.starter = starter;
    s.runsFolder = runs;
    s.hidden = std::move(hidden);
    s.sealed = std::move(readOnly);
  }
  enclosed.store(true, std::memory_order_release);
  return std::nullopt;
}

namespace {

// The loopback ports that the agent is handed, and whether one of them is a proxy of the person's.
struct Forwarding {
  std::vector<unsigned> ports;
  bool loopbackProxy = false;
};

// The loopback ports that the agent is handed, one at a time; never one of the gateway's.
std::expected<Forwarding, IoFailure> forwardedPorts(const std::vector<std::string> &environment,
                                                    const std::set<unsigned> &gatewayPorts) {
  Forwarding forwarding;
  for (const std::string_view name : forwardedNames) {
    const auto value = variable(environment, name);
    if (!value)
      continue;
    const auto port = loopbackPort(*value);
    if (!port)
      continue;
    if (gatewayPorts.contains(*port))
      return std::unexpected(userError(std::string(name) + " names port " + std::to_string(*port) +
                                       " on loopback, a port of the gateway's own, which no run "
                                       "may reach"));
    if (std::ranges::find(proxyNames, name) != std::end(proxyNames))
      forwarding.loopbackProxy = true;
    if (std::ranges::find(forwarding.ports, *port) == forwarding.ports.end())
      forwarding.ports.push_back(*port);
  }
  return forwarding;
}

// The agent's environment in its enclosure: a loopback proxy of the person's stays the agent's;
// otherwise the run's own is.
std::vector<std::string> runEnvironment(std::vector<std::string> environment, bool loopbackProxy,
                                        unsigned proxyPort) {
  if (!loopbackProxy) {
    const std::string url = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const std::string_view name : proxyNames)
      setVariable(environment, name, url);
    std::string direct = "localhost,127.0.0.1,::1";
    if (const auto before = variable(environment, "NO_PROXY"); before && !before->empty())
      direct = *before + "," + direct;
    setVariable(environment, "NO_PROXY", direct);
    setVariable(environment, "no_proxy", direct);
  }
  return environment;
}

} // namespace

std::expected<Enclosure, IoFailure> encloseRun(const std::string &program, const std::string &cwd,
                                               const std::optional<std::string> &staged,
                                               const std::vector<std::string> &arguments,
                                               std::vector<std::string> environment) {
  auto &s = setup();
  std::string bwrap, starter, runs;
  std::vector<std::string> hidden, sealed;
  std::set<unsigned> gatewayPorts;
  {
    const std::lock_guard hold(s.mutex);
    bwrap = s.bwrap;
    starter = s.starter;
    runs = s.runsFolder;
    hidden = s.hidden;
    sealed = s.sealed;
    gatewayPorts = s.gatewayPorts;
  }

  MV_TRY(forwarding, forwardedPorts(environment, gatewayPorts));
  const std::vector<unsigned> &forwarded = forwarding->ports;
  unsigned proxyPort = insideProxyPort;
  while (std::ranges::find(forwarded, proxyPort) != forwarded.end())
    ++proxyPort;

  std::string folder = runs + "/runXXXXXX";
  if (::mkdtemp(folder.data()) == nullptr)
    return std::unexpected(ioFailureFromErrno(errno, "create folder", folder));
  Enclosure enclosure;
  auto proxy = startRunProxy(folder, RunProxyPlan{forwarded, std::nullopt, gatewayPorts});
  if (!proxy)
    return std::unexpected(proxy.error());
  enclosure.proxy = std::move(*proxy);

  enclosure.environment =
      runEnvironment(std::move(environment), forwarding->loopbackProxy, proxyPort);

  auto &words = enclosure.words;
  words = {starter, "enclose"};
  for (auto &word : baseWords(bwrap))
    words.push_back(std::move(word));
  std::vector<std::string> writablePlaces;
  const auto within = [](const std::string &path, const std::string &place) {
    return path == place || path.starts_with(place + "/");
  };
  const auto bind = [&](const std::string &path, bool writable) {
    if (!path.empty() && path.front() == '/' && path != "/" && exists(path)) {
      if (writable)
        writablePlaces.push_back(path);
      words.emplace_back(writable ? "--bind" : "--ro-bind");
      words.push_back(path);
      words.push_back(path);
    }
  };
  if (const auto home = variable(enclosure.environment, "HOME"); home && isFolder(*home))
    bind(*home, true);
  bind(cwd, true);
  if (staged)
    bind(*staged, true);
  // The folders granted to the agent besides its working folder.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--add-dir" && isFolder(arguments[i + 1]))
      bind(arguments[i + 1], true);
  if (starter.starts_with("/tmp/"))
    bind(starter, false);
  // The program's own folder, read-only, where the enclosure's /tmp would hide it.
  const auto path = variable(enclosure.environment, "PATH");
  const std::optional<std::string> found = program.starts_with('/') ? std::optional(program)
                                           : program.find('/') == std::string::npos
                                               ? onPath(program, path ? path->c_str() : nullptr)
                                               : std::nullopt;
  if (found && found->starts_with("/tmp/")) {
    const std::string programs = fs::path(*found).parent_path().string();
    if (std::ranges::none_of(writablePlaces,
                             [&](const std::string &place) { return within(programs, place); }))
      bind(programs, false);
  }
  words.insert(words.end(), {"--bind", folder, std::string(insideFolder)});
  // Last, so that no place bound above shows them.
  for (const auto &path : hidden) {
    if (isFolder(path)) {
      words.insert(words.end(), {"--tmpfs", path});
    } else if (exists(path)) {
      words.insert(words.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  // A place of the run's own inside a hidden folder stays the run's: bound again over the hiding.
  for (const std::string *own : {&cwd, staged ? &*staged : nullptr})
    if (own != nullptr && std::ranges::any_of(hidden, [&](const std::string &path) {
          return own->starts_with(path + "/");
        }))
      bind(*own, true);
  // The configuration's folder is read-only as well as empty, so that a command of the gateway's
  // run there fails to save rather than saving to a copy that nobody reads. After the places
  // bound again inside it, which stay writable: the remount is of the hiding folder alone.
  for (const auto &path : sealed)
    if (isFolder(path))
      words.insert(words.end(), {"--remount-ro", path});
  // The agent's temporary folder stays its own where the run may write there and sees it, so the
  // agent finds its places as before; otherwise the run's is the enclosure's /tmp.
  const auto temp = variable(enclosure.environment, "TMPDIR");
  std::string keptTemp = temp ? fs::path(*temp).lexically_normal().string() : std::string();
  if (keptTemp.size() > 1 && keptTemp.back() == '/')
    keptTemp.pop_back();
  if (keptTemp.empty() || keptTemp.front() != '/' || !isFolder(keptTemp) ||
      std::ranges::none_of(writablePlaces,
                           [&](const std::string &place) { return within(keptTemp, place); }) ||
      std::ranges::any_of(hidden, [&](const std::string &path) { return within(keptTemp, path); }))
    setVariable(enclosure.environment, "TMPDIR", "/tmp");
  words.insert(words.end(), {"--chdir", cwd, "--", starter, "keep",
                             std::to_string(starterGrace.count()), "--init"});
  const auto relay = [&](unsigned port, const std::string &socket) {
    words.emplace_back("--relay");
    words.push_back(std::to_string(port) + "=" + std::string(insideFolder) + "/" + socket);
  };
  relay(proxyPort, "proxy");
  for (const unsigned port : forwarded)
    relay(port, "port-" + std::to_string(port));
  words.emplace_back("--");
  return enclosure;
}

} // namespace llm
