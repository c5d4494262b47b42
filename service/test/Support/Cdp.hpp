/*
 * Starts a headless browser, sends it commands and drives its pages for tests. Chromium owns the
 * process, the pipes, a temporary folder and a thread that sorts incoming messages into replies
 * and events; Tab adds a session id and turns page actions into commands. A call writes a message
 * under a fresh id and sleeps until the reader has filed the reply with that id, while events stay
 * in a list that waits walk through. Start the browser first, then open a tab and navigate it, and
 * keep the browser alive as long as its tabs are used. Failures come back as text in
 * std::expected.
 */
#pragma once

// A tiny DevTools client for Debian's headless chromium: the browser talks over
// --remote-debugging-pipe (commands in on descriptor 3, answers and events out on 4, each
// message a JSON text ended by NUL), so no WebSocket is needed. A fresh profile each run, no
// background networking; --no-sandbox only as root, where the browser's sandbox refuses.

#include "Json.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace gateway::testing {

// The reader thread and the callers meet in replies_, events_ and closed_, which are touched only
// under lock_; changed_ is notified after each change to them by the reader.
class Chromium {
public:
  using Json = llm::Json;
  static constexpr std::chrono::seconds patience{30};

  // The chromium program on PATH, or "".
  static std::string program() {
    const char *path = getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
      // Without a colon, substr takes the whole rest. An empty entry means the current directory,
      // so "/a::/b" tries /a/chromium, ./chromium and /b/chromium in turn.
      const auto colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      const std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
      if (access(candidate.c_str(), X_OK) == 0)
        return candidate;
      if (colon == std::string_view::npos)
        return "";
      dirs.remove_prefix(colon + 1);
    }
  }

  // The object exists before its folder, pipes and process do, so an early return runs the
  // destructor, which passes over fields that still hold their initial -1 or empty value.
  static std::expected<std::unique_ptr<Chromium>, std::string> start() {
    const std::string chromium = program();
    if (chromium.empty())
      return std::unexpected("chromium is not installed (scripts/install-deps installs it)");
    std::unique_ptr<Chromium> browser(new Chromium);
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the X's in this string itself, so afterwards it holds the real folder name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mv-cdp-XXXXXX";
    if (!mkdtemp(pattern.data()))
      return std::unexpected("mkdtemp failed");
    browser->folder_ = pattern;

    int toChrome[2], fromChrome[2];
    if (pipe2(toChrome, O_CLOEXEC) != 0 || pipe2(fromChrome, O_CLOEXEC) != 0)
      return std::unexpected("pipe2 failed");
    // dup2 onto the same number would keep close-on-exec: move the child's ends out of 3..4.
    const auto high = [](int fd) {
      // Takes the lowest free number from 10 up. The copy stays close-on-exec; the child keeps its
      // ends only through the dup2 actions below, whose copies on 3 and 4 lose that flag.
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
      close(fd);
      return moved;
    };
    const int childIn = high(toChrome[0]), childOut = high(fromChrome[1]);
    browser->commands_ = toChrome[1];
    browser->answers_ = fromChrome[0];

    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (browser->folder_ / "profile").string(),
                                     "--remote-debugging-pipe"};
    if (geteuid() == 0)
      args.push_back("--no-sandbox");
    args.push_back("about:blank");
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string log = (browser->folder_ / "log.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, childIn, 3);
    posix_spawn_file_actions_adddup2(&actions, childOut, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that the browser ends with all its helpers.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without this flag the group set above is ignored. Group 0 means one numbered like the
    // child's own pid, which the destructor's kill(-pid_) depends on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Its own temporary files go in the folder too, which goes with it: a browser that is
    // killed leaves none behind in the machine's.
    const std::filesystem::path own = browser->folder_ / "tmp";
    std::error_code made;
    std::filesystem::create_directory(own, made);
    // The inherited TMPDIR is left out of the copy below, so the browser sees just this one.
    std::vector<std::string> environment{"TMPDIR=" + own.string()};
    for (char **e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TMPDIR="))
        environment.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&browser->pid_, chromium.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends: while it held a writer of the answer pipe itself, the
    // reader would never see the end of file when the browser is gone.
    close(childIn);
    close(childOut);
    if (spawned != 0)
      return std::unexpected("chromium could not be started");
    // Started only once the browser runs. The thread uses the bare pointer, which holds good
    // because the destructor joins it before the fields go.
    browser->reader_ = std::thread([b = browser.get()] { b->readAnswers(); });
    return browser;
  }

  // The order matters: ask the browser to close, for five seconds at most, then kill and reap it.
  // Its death ends the answer pipe, which lets the reader finish and the join return. Only then is
  // answers_ closed, since the reader reads from it, and the folder goes last.
  ~Chromium() {
    if (pid_ > 0) {
      (void)call("Browser.close", llm::jsonObject({}), "", std::chrono::seconds(5));
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (commands_ >= 0)
      close(commands_);
    if (reader_.joinable())
      reader_.join();
    if (answers_ >= 0)
      close(answers_);
    std::error_code ignored;
    if (!folder_.empty())
      std::filesystem::remove_all(folder_, ignored);
  }

  // Sends a command, in a page's session when one is named, and waits for its result.
  std::expected<Json, std::string> call(const std::string &method, Json params,
                                        const std::string &session = "",
                                        std::chrono::seconds within = patience) {
    int id;
    {
      // Held just for the id, not for the write below: the reader needs this lock to go on
      // emptying the answer pipe while a long write blocks.
      const std::lock_guard hold(lock_);
      id = ++lastId_;
    }
    llm::JsonObject message;
    message.emplace("id", Json(id));
    message.emplace("method", Json(method));
    message.emplace("params", std::move(params));
    if (!session.empty())
      message.emplace("sessionId", Json(session));
    std::string bytes = llm::writeJson(Json(std::move(message)));
    bytes += '\0';
    // A pipe may take only part of a long message, so the rest is sent from where the last write
    // stopped.
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = write(commands_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0)
        return std::unexpected(method + ": the browser is gone");
      sent += static_cast<std::size_t>(n);
    }
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      // The replies are searched before any sleep, since the answer may have been filed before the
      // lock was taken. Replies to other callers are left for them.
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        const Json *replyId = it->find("id");
        if (replyId && replyId->asNumber() && replyId->asNumber()->toInt64() == id) {
          // Copied out first, because erase ends the life of the element.
          const Json reply = *it;
          replies_.erase(it);
          if (const Json *error = reply.find("error"))
            return std::unexpected(method + " failed: " + llm::writeJson(*error));
          const Json *result = reply.find("result");
          return result ? *result : Json(llm::JsonObject{});
        }
      }
      // A wake before the deadline goes back to the search, so a reply filed just before the pipe
      // closed is still found. Once closed_ is set there is no more sleeping.
      if (closed_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout)
        if (closed_ || std::chrono::steady_clock::now() >= deadline)
          return std::unexpected(method + ": no answer from the browser");
    }
  }

  // Waits for the next event of that method in the session that has not been waited for.
  std::expected<Json, std::string> waitEvent(const std::string &method, const std::string &session,
                                             std::chrono::seconds within = patience) {
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      // Events are kept from the moment they arrive, so one that came before this call is found
      // too. An empty session matches every session.
      for (std::size_t i = eventsSeen_; i < events_.size(); ++i) {
        const Json &event = events_[i];
        const Json *name = event.find("method");
        const Json *in = event.find("sessionId");
        if (name && name->asString() && *name->asString() == method &&
            (session.empty() || (in && in->asString() && *in->asString() == session))) {
          // The cursor also passes the events skipped on the way. With loads of tabs A and B at 0
          // and 1, waiting for B sets it to 2, and a later wait for A no longer sees 0. Wait in
          // the order the events come.
          eventsSeen_ = i + 1;
          return event;
        }
      }
      if (closed_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout)
        if (closed_ || std::chrono::steady_clock::now() >= deadline)
          return std::unexpected("no " + method + " event from the browser");
    }
  }

  // Every message the pages logged or caused (console calls, browser log entries such as a
  // content security policy refusal, uncaught exceptions), as JSON texts.
  std::vector<std::string> pageMessages() {
    // Goes through the whole list from the start, whatever waitEvent has passed, and for all
    // sessions together.
    const std::lock_guard hold(lock_);
    std::vector<std::string> messages;
    for (const Json &event : events_) {
      const Json *name = event.find("method");
      if (!name || !name->asString())
        continue;
      const std::string &n = *name->asString();
      if (n == "Log.entryAdded" || n == "Runtime.consoleAPICalled" ||
          n == "Runtime.exceptionThrown")
        messages.push_back(llm::writeJson(event));
    }
    return messages;
  }

private:
  Chromium() = default;

  void readAnswers() {
    std::string pending;
    char buffer[65536];
    while (true) {
      const ssize_t n = read(answers_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      // One read may bring several messages or part of one. Each complete one is taken off the
      // front, and an unfinished tail stays in pending for the next read.
      while ((end = pending.find('\0')) != std::string::npos) {
        auto parsed = llm::parseJson(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
        if (!parsed)
          continue;
        const std::lock_guard hold(lock_);
        // Only answers to commands carry an id; a message without one is an event.
        if (parsed->find("id"))
          replies_.push_back(std::move(*parsed));
        else
          events_.push_back(std::move(*parsed));
        changed_.notify_all();
      }
    }
    // Wakes all waiting callers at once, so they fail now instead of sitting out their time
    // limits.
    const std::lock_guard hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  // A reply that comes after its caller gave up stays here, harmless to others since ids are not
  // reused.
  std::deque<Json> replies_;
  std::vector<Json> events_;
  // Index in events_ where the next waitEvent begins its search.
  std::size_t eventsSeen_ = 0;
  int lastId_ = 0;
  bool closed_ = false;
};

// One tab, attached with its own session, its page, runtime and log reported.
class Tab {
public:
  using Json = llm::Json;

  static std::expected<Tab, std::string> open(Chromium &browser) {
    auto created = browser.call("Target.createTarget", llm::jsonObject({{"url", "about:blank"}}));
    if (!created)
      return std::unexpected(created.error());
    const std::string target = *created->find("targetId")->asString();
    // With flatten, the session's messages travel on the same pipe with a sessionId at their top
    // level, which is where call puts it and waitEvent looks for it.
    auto attached = browser.call("Target.attachToTarget",
                                 llm::jsonObject({{"targetId", target}, {"flatten", true}}));
    if (!attached)
      return std::unexpected(attached.error());
    Tab tab(browser, target, *attached->find("sessionId")->asString());
    // Events of a domain are sent only once it is enabled: loaded() needs Page, and pageMessages()
    // needs Runtime and Log.
    for (const char *domain : {"Page.enable", "Runtime.enable", "Log.enable"})
      if (auto enabled = browser.call(domain, llm::jsonObject({}), tab.session_); !enabled)
        return std::unexpected(enabled.error());
    return tab;
  }

  // Loads the address and waits for its load event.
  std::expected<void, std::string> navigate(const std::string &url) {
    // The answer to this command does not mean that the page has loaded, hence the wait for the
    // event after it.
    if (auto sent = browser_->call("Page.navigate", llm::jsonObject({{"url", url}}), session_);
        !sent)
      return std::unexpected(sent.error());
    return loaded();
  }

  std::expected<void, std::string> reload() {
    if (auto sent = browser_->call("Page.reload", llm::jsonObject({}), session_); !sent)
      return std::unexpected(sent.error());
    return loaded();
  }

  // Uses up one load event, so call it once for each load; navigate and reload already do.
  std::expected<void, std::string> loaded() {
    auto event = browser_->waitEvent("Page.loadEventFired", session_);
    if (!event)
      return std::unexpected(event.error());
    return {};
  }

  // The value of a script expression, as JSON.
  std::expected<Json, std::string> evaluate(const std::string &expression) {
    auto result = browser_->call(
        "Runtime.evaluate", llm::jsonObject({{"expression", expression}, {"returnByValue", true}}),
        session_);
    if (!result)
      return std::unexpected(result.error());
    // A script that throws still counts as an answered command, so call reports no error and the
    // exception has to be looked for here.
    if (result->find("exceptionDetails"))
      return std::unexpected("the page threw: " + llm::writeJson(*result));
    // An expression that yields undefined has no value field, and gives a default Json.
    const Json *value = result->find("result")->find("value");
    return value ? *value : Json();
  }

  // Draws the page as in a window of this size, in CSS pixels.
  std::expected<void, std::string> resize(int width, int height) {
    if (auto set = browser_->call("Emulation.setDeviceMetricsOverride",
                                  llm::jsonObject({{"width", Json(width)},
                                                   {"height", Json(height)},
                                                   {"deviceScaleFactor", Json(1)},
                                                   {"mobile", false}}),
                                  session_);
        !set)
      return std::unexpected(set.error());
    return {};
  }

  // A real click: the mouse pressed and released at the middle of the element.
  std::expected<void, std::string> click(const std::string &selector) {
    // The point is measured from the viewport's corner and nothing is scrolled, so the element
    // must already be in view. An x of 10 and a width of 100 give 60. A selector that matches
    // nothing makes the script throw, which returns as an error.
    auto box = evaluate("(()=>{const r=document.querySelector(" + quoted(selector) +
                        ").getBoundingClientRect();return [r.x+r.width/2,r.y+r.height/2]})()");
    if (!box)
      return std::unexpected(box.error());
    const Json x = (*box->asArray())[0], y = (*box->asArray())[1];
    for (const char *type : {"mousePressed", "mouseReleased"})
      if (auto sent = browser_->call(
              "Input.dispatchMouseEvent",
              llm::jsonObject(
                  {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}}),
              session_);
          !sent)
        return std::unexpected(sent.error());
    return {};
  }

  std::expected<void, std::string> close() {
    auto closed = browser_->call("Target.closeTarget", llm::jsonObject({{"targetId", target_}}));
    if (!closed)
      return std::unexpected(closed.error());
    return {};
  }

private:
  Tab(Chromium &browser, std::string target, std::string session)
      : browser_(&browser), target_(std::move(target)), session_(std::move(session)) {}

  // A JSON string is also a valid script literal, so quotes and backslashes in a selector survive
  // being pasted into the expression.
  static std::string quoted(const std::string &text) {
    std::string out;
    llm::writeJsonString(out, text);
    return out;
  }

  // Not owned. Tab has no destructor of its own, so a tab that is not closed stays open until the
  // browser ends.
  Chromium *browser_;
  std::string target_;
  std::string session_;
};

} // namespace gateway::testing
