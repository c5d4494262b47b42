// serve's peak resident memory beside three 60 MiB questions sent at once, chunked and with
// their length, each framing in a serve of its own (its VmHWM, less its resident size idle), and
// how long a stream of small questions on one kept connection takes (the median of rounds). The
// model server is a loopback stand-in in this program that answers every chat at once.
//
// Environment: MV_BODYPEAK_PROGRAM (another build of the gateway to measure),
// MV_BODYPEAK_QUESTIONS (how many at once, default 3), MV_BODYPEAK_MIB (their size, default 60),
// MV_BODYPEAK_SMALL (the small questions of a round, default 2000).

#include "Gateway/HttpServer.hpp"
#include "ProgramHome.hpp"

#include "ProgramHome.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using gateway::bench::connectTo;
using gateway::bench::envNumber;
using gateway::bench::statusKib;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Loops because one send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone
// into an error return, where SIGPIPE would end the whole benchmark.
bool sendAll(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One answer read as far as its length says; its status, 0 when none came.
int readAnswer(int fd, std::string &pending) {
  char chunk[65536];
  for (;;) {
    // pending belongs to the caller and lives as long as its connection: bytes past one answer
    // stay in it for the next call, so an answer already there in full is returned without another
    // recv.
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto length = pending.find("\r\nContent-Length: ");
      // The 18 skips "\r\nContent-Length: " itself, and a header that is missing or found only
      // past the head gives size 0. With end at 80 and a length of 7, the answer is whole at 80 +
      // 4 + 7 = 91 bytes.
      const std::size_t size = length < end ? std::stoul(pending.substr(length + 18)) : 0;
      if (pending.size() >= end + 4 + size) {
        // "HTTP/1.1 " is nine characters, so the status is the three digits from index 9.
        const int status = pending.starts_with("HTTP/1.1 ") ? std::stoi(pending.substr(9, 3)) : 0;
        pending.erase(0, end + 4 + size);
        return status;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return 0;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string head(std::uint16_t port, bool chunked, std::size_t length, bool close) {
  return "POST /v1/ask HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: https://a.test\r\nContent-Type: application/json\r\n" +
         (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + std::to_string(length) + "\r\n") +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One large question, sent in pieces of 64 KiB: its status.
int askLarge(std::uint16_t port, const std::string &question, bool chunked) {
  const int fd = connectTo(port);
  if (fd < 0)
    return 0;
  // Sending has a thread of its own so that this one reads meanwhile: an answer that comes before
  // the whole question is taken is still read, even while the sender waits on full buffers.
  std::thread sender([&] {
    if (!sendAll(fd, head(port, chunked, question.size(), true)))
      return;
    // At 60 MiB this makes 960 full pieces and a short one, which holds the rest of the JSON
    // around the text.
    for (std::size_t at = 0; at < question.size(); at += 65536) {
      const std::string_view piece = std::string_view(question).substr(at, 65536);
      char size[24];
      // A chunk's size goes before it in hex: a full piece of 65536 bytes gives "10000\r\n".
      // Sixteen digits, the line end and the closing zero need 19 characters at most.
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if ((chunked && !sendAll(fd, std::string_view(size, static_cast<std::size_t>(n)))) ||
          !sendAll(fd, piece) || (chunked && !sendAll(fd, "\r\n")))
        return;
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    if (chunked)
      (void)sendAll(fd, "0\r\n\r\n");
  });
  std::string pending;
  const int status = readAnswer(fd, pending);
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown comes first because it makes a send that is still blocked fail, so the join can
  // return. The descriptor is closed only after it, as the sender uses it until then.
  sender.join();
  ::close(fd);
  return status;
}

struct Serve {
  pid_t pid = -1;
  // Stays 0 until startServe has read the port from the listening line, which is how main tells
  // that serve did not start.
  std::uint16_t port = 0;
};

Serve startServe(const fs::path &program, const gateway::bench::Home &home) {
  const fs::path out = home.root / "serve.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Every serve writes to this same path, so it is emptied at the start: otherwise the loop below
  // could find the port of the serve before.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (home.root / "serve.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Serve serve;
  serve.pid =
      gateway::bench::spawnWith({program.string(), "serve", "--port", "0", "--ask-in", "terminal"},
                                home.environment(), actions);
  // Looks up to 600 times, 50 ms apart, so for about 30 seconds, and reads the output from its
  // beginning each time.
  for (int i = 0; i < 600 && serve.port == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find("127.0.0.1:");
          line.starts_with("Listening on ") && at != line.npos)
        serve.port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 10)));
  }
  return serve;
}

void stopServe(const Serve &serve) {
  ::kill(serve.pid, SIGTERM);
  ::waitpid(serve.pid, nullptr, 0);
}

} // namespace

int main() {
  const char *other = std::getenv("MV_BODYPEAK_PROGRAM");
  const fs::path program =
      other && *other ? fs::path(other)
                      : fs::canonical("/proc/self/exe").parent_path() / "marrowvane-gateway";
  const long count = envNumber("MV_BODYPEAK_QUESTIONS", 3);
  const long mib = envNumber("MV_BODYPEAK_MIB", 60);
  const long small = envNumber("MV_BODYPEAK_SMALL", 2000);

  // The content is itself JSON in a string, hence the escaped quotes. The handler holds this
  // string by reference, so it must outlive modelThread.
  const std::string answer =
      R"({"choices":[{"message":{"role":"assistant","content":"{\"b\":3}"},"finish_reason":"stop"}]})";
  auto model = gateway::http::HttpServer::onTcp(
      "127.0.0.1", 0, [&answer](gateway::http::Request request, gateway::http::Respond respond) {
        const bool listing = request.target.ends_with("/models");
        respond(gateway::http::Response{200,
                                        std::nullopt,
                                        {{"Content-Type", "application/json"}},
                                        listing ? R"({"object":"list","data":[{"id":"m1"}]})"
                                                : answer});
      });
  if (!model) {
    std::cerr << model.error() << "\n";
    return 1;
  }
  std::thread modelThread([&] { (*model)->run(); });

  char pattern[] = "/tmp/mv-bodypeak-XXXXXX";
  gateway::bench::Home home{::mkdtemp(pattern)};
  // The configuration needs the model server's port, so it is written after that server is made
  // and before the first serve starts.
  fs::create_directories(home.config().parent_path());
  std::ofstream(home.config())
      << R"({"version": 1, "backends": [{"label": "plain", "protocol": "openai", "url": "http://127.0.0.1:)"
      << (*model)->port()
      << R"(/v1"}], "policies": {"open": {}}, "scopes": {"s": {"policy": "open"}}, )"
      << R"("sites": [{"origin": "https://a.test", "grants": [{"backend": "plain", "scope": "s"}]}], )"
      << R"("limits": {"maxBodyBytes": 67108864}})"
      << "\n";
  const auto questionOf = [](std::size_t bytes) {
    return R"({"backend":"plain","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
           R"("messages":[{"role":"user","content":")" +
           std::string(bytes, 'x') + R"("}]})";
  };
  // 60 << 20 is 62,914,560 characters of text, with the JSON around it on top. The sum has to stay
  // within the maxBodyBytes above, 67,108,864 or 64 MiB, so a size of 64 already passes it.
  const std::string large = questionOf(static_cast<std::size_t>(mib) << 20);

  std::cout << "program: " << program << "\n";
  std::cout << count << " questions of " << mib << " MiB at once, serve's peak resident memory:\n";
  for (const bool chunked : {true, false}) {
    // VmHWM does not fall when memory is freed, so a second framing in the same process would show
    // the peak of the first.
    const Serve serve = startServe(program, home);
    if (serve.port == 0) {
      std::cerr << "serve did not start\n";
      return 1;
    }
    const long idle = statusKib(serve.pid, "VmRSS");
    std::vector<std::future<int>> asked;
    // launch::async gives each question its own thread; a deferred one would run only in get(),
    // one after another.
    for (long i = 0; i < count; ++i)
      asked.push_back(
          std::async(std::launch::async, [&] { return askLarge(serve.port, large, chunked); }));
    std::ostringstream statuses;
    for (auto &one : asked)
      statuses << one.get() << " ";
    // Read once every answer is in and before stopServe, because the figure goes with the process.
    const long peak = statusKib(serve.pid, "VmHWM");
    // The growth is divided after subtracting, so it can differ by one from the two figures shown:
    // 1535 and 3072 KiB print as 1 and 3 MiB, but their difference of 1537 KiB as 1.
    std::cout << "  " << (chunked ? "chunked:    " : "with length:") << " idle " << idle / 1024
              << " MiB, peak " << peak / 1024 << " MiB (+" << (peak - idle) / 1024
              << " MiB), statuses " << statuses.str() << "\n";
    stopServe(serve);
  }

  // Small questions one after another on one kept connection, in rounds.
  const Serve serve = startServe(program, home);
  const std::string question = questionOf(200);
  const std::string request = head(serve.port, false, question.size(), false) + question;
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    // Connecting comes before the clock starts, so a round times only questions and answers.
    const int fd = connectTo(serve.port);
    std::string pending;
    const auto start = Clock::now();
    long answered = 0;
    // Each question waits for the answer to the one before. A failed send ends the round early,
    // and the shortfall is reported below.
    for (long i = 0; i < small && sendAll(fd, request); ++i)
      answered += readAnswer(fd, pending) == 200;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (answered != small)
      std::cerr << "round " << round << ": " << answered << " of " << small << " answered\n";
    // Seconds for the round become microseconds a question: 0.5 s for 2000 questions is 250.
    rounds.push_back(seconds * 1e6 / static_cast<double>(small));
  }
  // Once the five rounds are sorted, index 5 / 2 = 2 is the middle one.
  std::sort(rounds.begin(), rounds.end());
  std::cout << small << " small questions one after another: median " << rounds[rounds.size() / 2]
            << " us a question (rounds from " << rounds.front() << " to " << rounds.back() << ")\n";
  stopServe(serve);
  (*model)->stop();
  // The join returns only when run() does, so stop() has to come first.
  modelThread.join();
  fs::remove_all(home.root);
  return 0;
}
