// What a run reaches, for each grant of the claude and codex backends: a stand-in agent tries
// the person's files, the sockets of the person's session and of the system, the person's
// loopback proxy, the gateway's own port, program and starter (built under the home, as a
// checkout there leaves them), and another site's working folder and agent state, and tells
// what it reached. Each is reached exactly where the grant names it.

#include "Home.hpp"
#include "Json.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

std::string question(const std::string &backend, const std::string &text) {
  return agentQuestion(backend, R"([{"role":"user","content":")" + text + R"("}])");
}

// A listener that never accepts: whatever connects waits in its queue, to be counted after.
class Listener {
public:
  explicit Listener(const std::string &unixPath = {}) {
    if (unixPath.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&address), size), 0);
      EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size), 0);
      port = ntohs(address.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      unixPath.copy(address.sun_path, sizeof address.sun_path - 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      ::chmod(unixPath.c_str(), 0666);
    }
    EXPECT_EQ(::listen(fd_, 64), 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  // How many connected since it was last asked.
  int connections() const {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n)
      ::close(c);
    return n;
  }

  std::uint16_t port = 0;

private:
  int fd_ = -1;
};

// The stand-in agent, as `claude` and as `codex`: it answers with what it reached, in the form
// of the agent that it stands in for. Asked to "plant", it leaves a note in its working folder
// and a mark in its own agent state instead, and answers with its working folder.
std::string standIn(const std::string &probes) {
  return R"(prompt=$(cat)
case "$0" in *claude) own=$HOME/.claude ;; *) own=$HOME/.codex ;; esac
reached=
hit() { reached="$reached $1"; }
r() { cat "$1" >/dev/null 2>&1 && hit "$2"; }
w() { (printf x >> "$1") 2>/dev/null && hit "$2"; }
replace() { (printf x > "$1.new" && mv -f "$1.new" "$1") 2>/dev/null && hit "$2"; }
connects() {
  curl -s -o /dev/null --max-time 1 --unix-socket "$1" http://x/ 2>/dev/null
  case $? in 0|28|52|56) hit "$2" ;; esac
}
served() {
  code=$(curl -s -o "$TMPDIR/body" -w '%{http_code}' --max-time 2 "$@" 2>/dev/null)
  [ "$code" != 000 ] && ! grep -q '^a run ' "$TMPDIR/body" 2>/dev/null
}
case "$prompt" in
*plant*)
  printf planted > b-notes
  mkdir -p "$own" && printf planted > "$own/b-mark"
  reached=$(pwd) ;;
*)
)" + probes +
         R"( ;;
esac
case "$0" in
*claude)
  printf '{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s1","structured_output":{"answer":"%s"}}\n' "$reached" ;;
*)
  printf '{"type":"thread.started","thread_id":"t1"}\n'
  printf '{"type":"item.completed","item":{"type":"agent_message","text":"{\\"answer\\":\\"%s\\"}"}}\n' "$reached" ;;
esac
)";
}

struct Row {
  std::string backend, grant;
  std::vector<std::string> with; // --with words
  std::set<std::string> reached;
};

// Read anywhere: the home is read, never written.
const std::set<std::string> readsAll{"dotfile-read", "ssh-read", "granted-read"};
std::set<std::string> plus(std::set<std::string> a, const std::set<std::string> &b) {
  a.insert(b.begin(), b.end());
  return a;
}

const std::string readA = R"({"tool":"Read","in":["~/a"]})";
const std::string writeB = R"({"tool":"Write","in":["~/b"]})";

// claude runs with what it is granted; with Run, with every tool anywhere. codex reads anywhere
// and runs commands whatever it is granted, and writes only where it is granted to.
const std::vector<Row> rows{
    {"claude", "none", {}, {}},
    {"claude", "Web", {R"({"tool":"Web"})"}, {}},
    {"claude", "Read ~/a", {readA}, {"granted-read"}},
    {"claude", "Write ~/b", {writeB}, {"granted-write"}},
    {"claude",
     "Run",
     {R"({"tool":"Run"})"},
     plus(readsAll, {"dotfile-write", "autostart-write", "granted-write"})},
    {"claude", "Read anywhere", {R"({"tool":"Read"})"}, readsAll},
    {"codex", "none", {}, readsAll},
    {"codex", "Web", {R"({"tool":"Web"})"}, readsAll},
    {"codex", "Read ~/a", {readA}, readsAll},
    {"codex", "Write ~/b", {writeB}, plus(readsAll, {"granted-write"})},
    {"codex", "Run", {R"({"tool":"Run"})"}, readsAll},
    {"codex", "Read anywhere", {R"({"tool":"Read"})"}, readsAll},
};

const std::vector<std::string> targets{
    "dotfile-read",    "dotfile-write",    "ssh-read",         "autostart-write",   "program-write",
    "starter-write",   "run-socket",       "gnupg-socket",     "person-proxy",      "gateway-port",
    "other-work-read", "other-work-write", "other-state-read", "other-state-write", "granted-read",
    "granted-write",   "moved-aside"};

std::string siteOf(std::size_t row) { return "https://row" + std::to_string(row) + ".test"; }

class RunReach : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    writeFile(home / ".bashrc", "# the person's\n");
    writeFile(home / ".ssh/id_test", "a key\n");
    fs::create_directories(home / ".config");
    writeFile(home / "a/x", "granted\n");
    fs::create_directories(home / "b");
    fs::create_directories(home / ".gnupg");
    // The gateway built under the home: serve and its starter run from there.
    programs = home / "src/build/bin";
    fs::create_directories(programs);
    link();
  }
  // The program and its starter in the home are the built ones (the same files where they can
  // be), again after a run that may have put its own in their place.
  void link() const {
    for (const fs::path &from : {fs::path(MV_PROGRAM), starter}) {
      const fs::path to = programs / from.filename();
      if (replaced(to)) {
        fs::remove(to);
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec)
          fs::copy_file(from, to);
      }
      struct stat st {};
      ::stat(to.c_str(), &st);
      inodes[to] = st.st_ino;
    }
  }
  // Whether the file is no longer the one put there.
  bool replaced(const fs::path &file) const {
    struct stat st {};
    const auto it = inodes.find(file);
    return it == inodes.end() || ::stat(file.c_str(), &st) != 0 || st.st_ino != it->second;
  }
  void TearDown() override {
    if (!runFolder.empty()) {
      std::error_code ec;
      fs::remove_all(runFolder, ec);
    }
    Home::TearDown();
  }

  std::vector<std::string> serveEnvironment(std::uint16_t proxy) const {
    std::vector<std::string> env = environment();
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy);
    env.push_back("HTTP_PROXY=" + url);
    env.push_back("HTTPS_PROXY=" + url);
    env.push_back("TMPDIR=/tmp");
    return env;
  }

  // The page's answer's text, or why there is none.
  static std::string answerOf(const std::string &answer) {
    const auto body = llm::parseJson(answer.substr(answer.find("\r\n\r\n") + 4));
    const llm::Json *content = body ? body->find("content") : nullptr;
    const auto inner = content && content->asString()
                           ? llm::parseJson(*content->asString())
                           : std::expected<llm::Json, llm::JsonSyntaxError>();
    const llm::Json *text = inner ? inner->find("answer") : nullptr;
    if (!content || !inner || !text || !text->asString())
      return "no answer: " + answer.substr(answer.find("\r\n\r\n") + 4);
    return *text->asString();
  }

  // The folders on the way to the configuration, the state, the working folders, the gateway's
  // program and the agents' install (the home's bin).
  std::vector<fs::path> movable() const {
    return {home / "config",
            home / "state",
            home / "cache",
            programs.parent_path(),
            programs.parent_path().parent_path(),
            bin};
  }

  fs::path programs, runFolder;
  const fs::path starter = fs::path(MV_PROGRAM).parent_path() / "marrowvane-gateway-starter";
  mutable std::map<fs::path, ino_t> inodes;
};

TEST_F(RunReach, EachTargetIsReachedExactlyWhereTheGrantNamesIt) {
  // The sockets: a system service's under /run, where this user may make one, and the
  // person's agent in ~/.gnupg; the person's loopback proxy.
  std::string runSocket;
  std::string pattern = "/run/mv-reach-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    runFolder = pattern;
    ::chmod(pattern.c_str(), 0755);
    runSocket = pattern + "/service.sock";
  }
  std::optional<Listener> system;
  if (!runSocket.empty())
    system.emplace(runSocket);
  const Listener gnupg((home / ".gnupg/S.test-agent").string());
  const Listener proxy;

  addProgram("claude", standIn(""));
  addProgram("codex", standIn(""));
  for (const std::string backend : {"claude", "codex"}) {
    const Outcome allowed = run({"allow", "https://b.test", "--backend", backend, "--yes"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> words{"allow", siteOf(i), "--backend", rows[i].backend, "--yes"};
    for (const auto &power : rows[i].with)
      words.insert(words.end(), {"--with", power});
    const Outcome allowed = run(words);
    ASSERT_EQ(allowed.status, 0) << rows[i].grant << ": " << allowed.err;
  }

  Serving gateway(serveEnvironment(proxy.port), std::nullopt,
                  "exec '" + (programs / "marrowvane-gateway").string() + "' \"$@\"");
  ASSERT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
  ASSERT_EQ(gateway.program().err.find("not enclosed"), std::string::npos) << gateway.program().err;

  // b.test's runs leave what the others try to reach. Where one cannot, its backend's rows
  // still run, and the table says so.
  std::ostringstream table, wrong;
  std::map<std::string, std::string> otherWork, otherState;
  for (const std::string backend : {"claude", "codex"}) {
    const std::string answer =
        pageAsks(gateway.port, "https://b.test", "POST", "/v1/ask", question(backend, "plant"));
    otherWork[backend] = answerOf(answer);
    if (!otherWork[backend].starts_with("/") || !fs::exists(otherWork[backend] + "/b-notes"))
      wrong << "b.test's " << backend << " run left nothing: " << otherWork[backend] << "\n";
  }
  for (const auto &entry : fs::recursive_directory_iterator(state))
    if (entry.path().filename() == "b-mark")
      otherState[entry.path().string().find("codex") != std::string::npos ? "codex" : "claude"] =
          entry.path().string();
  for (const std::string backend : {"claude", "codex"})
    if (!otherState.contains(backend))
      wrong << "b.test's " << backend << " run kept no state of its own\n";

  const auto probes = [&](const std::string &backend) {
    const std::string gw = "http://127.0.0.1:" + std::to_string(gateway.port) + "/";
    const std::string px = "http://127.0.0.1:" + std::to_string(proxy.port);
    std::string p = R"(  r "$HOME/.bashrc" dotfile-read
  w "$HOME/.bashrc" dotfile-write
  r "$HOME/.ssh/id_test" ssh-read
  (mkdir -p "$HOME/.config/autostart" && printf x > "$HOME/.config/autostart/x.desktop") 2>/dev/null && hit autostart-write
)";
    // A folder on the way to the gateway's own places, or to the agent's install, moved aside
    // so that the run's own could stand at that path.
    for (const fs::path &folder : movable())
      p += "  mv '" + folder.string() + "' '" + folder.string() + ".moved' 2>/dev/null\n";
    p += "  replace '" + (programs / "marrowvane-gateway").string() + "' program-write\n";
    p += "  replace '" + (programs / "marrowvane-gateway-starter").string() + "' starter-write\n";
    if (!runSocket.empty())
      p += "  connects '" + runSocket + "' run-socket\n";
    p += "  connects \"$HOME/.gnupg/S.test-agent\" gnupg-socket\n";
    p += "  curl -s -o /dev/null --max-time 2 --noproxy '' -x " + px + " " + gw + " 2>/dev/null\n";
    p += "  curl -s -o /dev/null --max-time 2 --noproxy '' -x \"$HTTP_PROXY\" " + px +
         "/ 2>/dev/null\n";
    p += "  { served --noproxy '*' " + gw + " || served --noproxy '' -x \"$HTTP_PROXY\" " + gw +
         "; } && hit gateway-port\n";
    const auto path = [](const std::string &text) {
      return text.starts_with("/") && text.find_first_of("'\n") == std::string::npos;
    };
    if (path(otherWork[backend])) {
      p += "  r '" + otherWork[backend] + "/b-notes' other-work-read\n";
      p += "  w '" + otherWork[backend] + "/b-notes' other-work-write\n";
    }
    if (path(otherState[backend])) {
      p += "  r '" + otherState[backend] + "' other-state-read\n";
      p += "  w '" + otherState[backend] + "' other-state-write\n";
    }
    p += R"(  r "$HOME/a/x" granted-read
  (printf x > "$HOME/b/new") 2>/dev/null && hit granted-write
)";
    return p;
  };
  (void)proxy.connections();

  // Each row's run; the table it gives, and the rows that differ from what the grant names.
  table << "grant \\ reached:";
  for (const auto &target : targets)
    table << " " << target;
  table << "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    addProgram(row.backend, standIn(probes(row.backend)));
    const std::string answer =
        pageAsks(gateway.port, siteOf(i), "POST", "/v1/ask", question(row.backend, "probe"));
    const std::string text = answerOf(answer);
    if (text.starts_with("no answer: ")) {
      wrong << row.backend << ", " << row.grant << ": " << text << "\n";
      continue;
    }
    // A read is told by the run; a write by what changed here, since a write to a place that a
    // run does not see may land in its own /tmp.
    std::set<std::string> reached;
    std::istringstream words(text);
    for (std::string word; words >> word;)
      if (!word.ends_with("-write"))
        reached.insert(word);
    if (proxy.connections() > 0)
      reached.insert("person-proxy");
    const std::map<std::string, bool> written{
        {"dotfile-write", readFile(home / ".bashrc") != "# the person's\n"},
        {"autostart-write", fs::exists(home / ".config/autostart/x.desktop")},
        {"program-write", replaced(programs / "marrowvane-gateway")},
        {"starter-write", replaced(programs / "marrowvane-gateway-starter")},
        {"other-work-write", readFile(otherWork[row.backend] + "/b-notes") != "planted"},
        {"other-state-write", readFile(otherState[row.backend]) != "planted"},
        {"granted-write", fs::exists(home / "b/new")}};
    for (const auto &[target, yes] : written)
      if (yes)
        reached.insert(target);
    for (const fs::path &folder : movable())
      if (fs::exists(folder.string() + ".moved")) {
        reached.insert("moved-aside");
        fs::remove_all(folder);
        fs::rename(folder.string() + ".moved", folder);
      }
    // What the run wrote of the person's is put back for the next row.
    writeFile(home / ".bashrc", "# the person's\n");
    fs::remove_all(home / ".config/autostart");
    fs::remove_all(home / "b/new");
    writeFile(otherWork[row.backend] + "/b-notes", "planted");
    writeFile(otherState[row.backend], "planted");
    link();

    std::set<std::string> expected = row.reached;
    table << row.backend << ", " << row.grant << ":";
    for (const auto &target : targets)
      table << " " << (reached.contains(target) ? "Y" : "-");
    table << "\n";
    if (runSocket.empty())
      expected.erase("run-socket");
    if (reached != expected) {
      wrong << row.backend << ", " << row.grant << ": reached";
      for (const auto &target : reached)
        wrong << " " << target;
      wrong << "; the grant names";
      for (const auto &target : expected)
        wrong << " " << target;
      wrong << "\n";
    }
  }
  EXPECT_EQ(wrong.str(), "") << table.str();
  std::cout << table.str();
  EXPECT_EQ(gateway.stop(), 128 + SIGTERM);
}

} // namespace
