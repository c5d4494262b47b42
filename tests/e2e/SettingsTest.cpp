// The built program's `settings` command on a configuration of its own: the browser it asks
// for is a stand-in `xdg-open` that hands the address over, and the page is then used as a
// browser would, its edits landing in the configuration file.

#include "Gateway/Config/Read.hpp"
#include "Gateway/Config/Write.hpp"
#include "Home.hpp"
#include "Json.hpp"
#include "Json/Read.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace e2e;

class SettingsCommand : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    fs::create_directories(config.parent_path());
    // Kept under a second name because onDisk() and the first test declare locals called config,
    // which hide the path.
    configPath = config;
    // This name appears only through the mv of a finished file, so once it exists the whole
    // address is in it. Writing to it directly would let address() read a half-written URL.
    opened = home / "opened";
    // The stand-in browser: writes the address it was given and leaves.
    addProgram("xdg-open", "printf '%s' \"$1\" > '" + (home / "opened.part").string() +
                               "' && mv '" + (home / "opened.part").string() + "' '" +
                               opened.string() + "'\n");
  }
  void TearDown() override {
    // Positive only while a child is still to be reaped, as when an assertion ended the test
    // early. With -1, kill would signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    Home::TearDown();
  }

  void start() {
    // Both vectors of strings must outlive the spawn and stay unchanged once the pointers are
    // taken, since argv and envp point into their characters.
    std::vector<std::string> env = environment();
    std::vector<std::string> args{MV_PROGRAM, "settings"};
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    // posix_spawn finds the end of each array by its null pointer.
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe and a test
    // can read what was written at any moment.
    posix_spawn_file_actions_addopen(&actions, 1, (home / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (home / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The address the stand-in browser was handed.
  std::string address() {
    // Bounds the wait at 30 s, looking every 20 ms; after that the file is read whether or not it
    // has appeared.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return readFile(opened);
  }

  // Ends the command as Ctrl-C would, and gives its exit status.
  int interrupt() {
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // A child killed by the signal gives -1, so a caller expecting 128 + SIGINT also checks that
    // the program handled the signal and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads the file back with the gateway's own parser. Either failure is recorded against the test
  // and gives an empty configuration, so the caller goes on without touching an empty optional.
  gateway::Config onDisk() {
    auto json = llm::parseJson(readFile(configPath));
    EXPECT_TRUE(json.has_value());
    if (!json)
      return {};
    auto config = gateway::parseConfig(llm::JsonCursor(*json));
    EXPECT_TRUE(config.has_value());
    return config.value_or(gateway::Config{});
  }

  fs::path configPath;
  fs::path opened;
  pid_t pid = -1;
};

TEST_F(SettingsCommand, OpensThePageAndItsEditsReachTheFile) {
  gateway::Config config;
  // The edits below name this policy, so it has to be in the file already.
  config.cfgPolicies["open"] = gateway::Policy{};
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(configPath) << gateway::encodeConfigPretty(config);
  start();

  const std::string url = address();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << readFile(home / "err");
  EXPECT_EQ(url.find('?'), std::string::npos);
  const std::string rest = url.substr(std::string("http://").size());
  const std::string host = rest.substr(0, rest.find('/'));
  const std::string path = rest.substr(rest.find('/'));
  const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
  EXPECT_EQ(readFile(home / "err"),
            "Opening the settings page in your browser; stop it with Ctrl-C.\n");

  const std::string page = httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                                  "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("<h3>A new scope</h3>"), std::string::npos);
  // Another Host is refused, whatever the path.
  EXPECT_TRUE(httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost:" +
                                     std::to_string(port) + "\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 403 "));

  // Sent twice with the same bytes: the refused and the accepted request differ only in the Origin
  // and Sec-Fetch-Site headers, so the refusal cannot come from the form itself.
  const std::string body = "name=web&policy=open&given-Web=anywhere&do=set";
  // The same edit from a page of another origin in the person's browser changes nothing.
  const std::string before = readFile(configPath);
  const std::string refused =
      httpExchange(port, "POST " + path + " HTTP/1.1\r\nHost: " + host +
                             "\r\nOrigin: https://evil.test\r\nSec-Fetch-Site: cross-site\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_EQ(readFile(configPath), before);
  const std::string saved = httpExchange(
      port, "POST " + path + " HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 200 OK\r\n")) << saved;
  const gateway::Config after = onDisk();
  // Must hold before the next check, because at() throws for a missing scope.
  ASSERT_TRUE(after.cfgScopes.contains(gateway::ScopeName{"web"})) << saved;
  EXPECT_EQ(after.cfgScopes.at(gateway::ScopeName{"web"}).scopePolicy,
            std::optional<std::string>("open"));

  // An edit that cannot be saved, the file broken by hand meanwhile, is not made: the page says
  // why, and the scope is nowhere.
  const std::string broken = readFile(configPath) + ",";
  // A comma after the closing brace is enough to make the file invalid JSON.
  writeFile(configPath, broken);
  const std::string another = "name=zq9&policy=open&do=set";
  const std::string unsaved = httpExchange(
      port, "POST " + path + " HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(another.size()) + "\r\nConnection: close\r\n\r\n" + another);
  EXPECT_NE(unsaved.find("could not save the configuration to "), std::string::npos) << unsaved;
  // The broken text has to survive byte for byte: a failed save must not overwrite what the person
  // typed.
  EXPECT_EQ(readFile(configPath), broken);
  const std::string shown = httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(shown.starts_with("HTTP/1.1 200 OK\r\n")) << shown;
  // The whole answer is searched, so the scope's name has to be one that no other text of the page
  // contains.
  EXPECT_EQ(shown.find("zq9"), std::string::npos) << shown;

  // SIGINT is 2, so the status expected is 130.
  EXPECT_EQ(interrupt(), 128 + SIGINT);
}

// A configuration the command cannot use: the line first, then why, and no page.
TEST_F(SettingsCommand, AConfigurationThatDoesNotReadEndsIt) {
  std::ofstream(configPath) << "{ not json";
  start();
  int status = 0;
  // Nothing is signalled here: the program has to end on its own, and it is reaped at this point.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  pid = -1;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  const std::string err = readFile(home / "err");
  EXPECT_TRUE(err.starts_with("Opening the settings page in your browser; stop it with Ctrl-C.\n"))
      << err;
  // Longer than the opening line means that some reason follows it, without tying the test to its
  // wording.
  EXPECT_GT(err.size(), std::string("Opening the settings page in your browser; stop it with "
                                    "Ctrl-C.\n")
                            .size());
  EXPECT_FALSE(fs::exists(opened));
}

} // namespace
