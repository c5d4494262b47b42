// Who runs a model server on loopback, through serve, with a real nginx under a burst of pages:
// one that root starts with its workers as nobody, as a system's nginx is, answers every
// question, whether or not a worker has taken the connection when it is looked at; one whose
// workers another person runs is sent nothing, every time.

#include "../../service/test/Support/RawHttp.hpp"
#include "Home.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

constexpr uid_t nobody = 65534, person = 1000;

std::string nginxProgram() {
  for (const char *path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(path, X_OK) == 0)
      return path;
  return "";
}

// A port that nothing listens on just now.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
    address.sin_port = 0;
  ::close(fd);
  return ntohs(address.sin_port);
}

// nginx on a loopback port in a folder of its own, its master run as `master` and, when that is
// root, its workers as `workers`. It answers a listing with m1 and any other request with one
// chat completion, and logs each request that reaches it.
class Nginx {
public:
  Nginx(const std::string &program, uid_t master, uid_t workers) {
    std::string pattern = (fs::temp_directory_path() / "mv-e2e-nginx-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return;
    folder_ = pattern;
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (master != 0 && ::chown(folder_.c_str(), master, master) != 0)
      return;
    std::string user;
    if (master == 0) {
      const passwd *account = ::getpwuid(workers);
      const group *its = account ? ::getgrgid(account->pw_gid) : nullptr;
      if (!account || !its)
        return;
      user = std::string("user ") + account->pw_name + " " + its->gr_name + ";\n";
    }
    const std::string at = folder_.string();
    for (int tries = 0; tries < 5 && port == 0; ++tries) {
      const std::uint16_t chosen = freePort();
      writeFile(folder_ / "nginx.conf",
                "daemon off;\nmaster_process on;\nworker_processes 4;\n" + user + "pid " + at +
                    "/nginx.pid;\nerror_log " + at + "/error.log;\n" +
                    "events { worker_connections 1024; }\nhttp {\n  access_log " + at +
                    "/access.log;\n" + "  client_body_temp_path " + at + "/body;\n" +
                    "  proxy_temp_path " + at + "/proxy;\n  fastcgi_temp_path " + at +
                    "/fastcgi;\n  uwsgi_temp_path " + at + "/uwsgi;\n  scgi_temp_path " + at +
                    "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(chosen) +
                    ";\n    default_type application/json;\n"
                    "    location /v1/models { return 200 "
                    "'{\"object\":\"list\",\"data\":[{\"id\":\"m1\"}]}'; }\n"
                    "    location / { return 200 '{\"choices\":[{\"message\":{\"role\":"
                    "\"assistant\",\"content\":\"{\\\\\"a\\\\\":1}\"},\"finish_reason\":"
                    "\"stop\"}]}'; }\n  }\n}\n");
      if (master != 0 && ::chown((folder_ / "nginx.conf").c_str(), master, master) != 0)
        return;
      start(program, master);
      if (awaitListening(chosen))
        port = chosen;
      else
        stop();
    }
  }
  ~Nginx() {
    stop();
    std::error_code ignored;
    if (!folder_.empty())
      fs::remove_all(folder_, ignored);
  }
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;

  // The questions that reached it.
  std::size_t questionsReceived() const {
    const std::string log = readFile(folder_ / "access.log");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("\"POST /v1/chat/completions", at)) != log.npos; ++at)
      ++count;
    return count;
  }

  std::uint16_t port = 0;

private:
  void start(const std::string &program, uid_t master) {
    const std::string folder = folder_.string(), conf = (folder_ / "nginx.conf").string(),
                      errors = (folder_ / "error.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls in the child: the parent has threads.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (master != 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(master) != 0 || ::setuid(master) != 0))
        ::_exit(3);
      const char *argv[] = {program.c_str(), "-p", folder.c_str(), "-c",
                            conf.c_str(),    "-e", errors.c_str(), nullptr};
      ::execv(program.c_str(), const_cast<char *const *>(argv));
      ::_exit(127);
    }
  }
  bool awaitListening(std::uint16_t at) const {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(at);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
      ::close(fd);
      if (up)
        return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fs::path folder_;
  pid_t pid_ = -1;
};

class ModelServerOwner : public Home {
protected:
  void SetUp() override {
    Home::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run nginx as other users";
    program = nginxProgram();
    if (program.empty())
      GTEST_SKIP() << "nginx is not installed";
  }

  // The answers of `pages` questions of one site asked all at once through serve to `server`.
  std::vector<std::string> burst(const Nginx &server, int pages) {
    writeFile(config, R"({"version": 1,
  "backends": [{"label": "nginx", "protocol": "openai",
                "url": "http://127.0.0.1:)" +
                          std::to_string(server.port) + R"(/v1"}],
  "policies": {"open": {}},
  "scopes": {"strict": {"policy": "open"}},
  "sites": [{"origin": "https://a.test", "grants": [{"backend": "nginx", "scope": "strict"}]}]}
)");
    Serving gateway(environment());
    EXPECT_TRUE(gateway.listening()) << gateway.program().out << gateway.program().err;
    const std::string question =
        R"({"backend":"nginx","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
        R"("messages":[{"role":"user","content":"Say a."}]})";
    const std::string request =
        "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port) +
        "\r\nOrigin: https://a.test\r\nContent-Length: " + std::to_string(question.size()) +
        "\r\nConnection: close\r\n\r\n" + question;
    std::vector<int> asked;
    for (int i = 0; i < pages; ++i)
      asked.push_back(gateway::testing::sendAndKeepOpen(gateway.port, request));
    std::vector<std::string> answers;
    for (const int fd : asked)
      answers.push_back(fd < 0 ? "connect failed" : gateway::testing::readUntilClosed(fd, 60));
    return answers;
  }

  std::string program;
};

constexpr int pages = 200;

TEST_F(ModelServerOwner, ASystemsNginxWithItsWorkersAsNobodyIsServedEveryTime) {
  const Nginx server(program, 0, nobody);
  ASSERT_NE(server.port, 0) << "nginx did not start";
  int answered = 0;
  std::string other;
  for (const std::string &answer : burst(server, pages)) {
    if (gateway::testing::statusOf(answer) == 200 && answer.ends_with(R"({"content":"{\"a\":1}"})"))
      ++answered;
    else
      other = answer;
  }
  EXPECT_EQ(answered, pages) << other;
  EXPECT_EQ(server.questionsReceived(), static_cast<std::size_t>(pages));
}

TEST_F(ModelServerOwner, NginxThatNobodyRunsIsServed) {
  const Nginx server(program, nobody, nobody);
  ASSERT_NE(server.port, 0) << "nginx did not start";
  const std::vector<std::string> answers = burst(server, 20);
  for (const std::string &answer : answers)
    EXPECT_TRUE(answer.ends_with(R"({"content":"{\"a\":1}"})")) << answer;
  EXPECT_EQ(server.questionsReceived(), answers.size());
}

// Whether another person runs all of it, or only the workers that root's master hands the
// connections to: every question is refused, whenever a worker takes its connection.
TEST_F(ModelServerOwner, NginxWhoseWorkersAnotherPersonRunsIsSentNothingEveryTime) {
  struct Case {
    uid_t master, workers;
  };
  for (const Case c : {Case{person, person}, Case{0, person}}) {
    SCOPED_TRACE("master " + std::to_string(c.master) + ", workers " + std::to_string(c.workers));
    const Nginx server(program, c.master, c.workers);
    ASSERT_NE(server.port, 0) << "nginx did not start";
    const std::string said = "The model server at 127.0.0.1:" + std::to_string(server.port) +
                             " is run by another user of this computer; nothing was sent to it.";
    int refused = 0;
    std::string other;
    for (const std::string &answer : burst(server, pages)) {
      if (answer.find(said) != std::string::npos)
        ++refused;
      else
        other = answer;
    }
    EXPECT_EQ(refused, pages) << other;
    EXPECT_EQ(server.questionsReceived(), 0U);
  }
}

} // namespace
