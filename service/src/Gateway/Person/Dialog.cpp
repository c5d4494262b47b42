#include "Gateway/Person/Dialog.hpp"

#include "Gateway/Person/Console.hpp"
#include "Program/Process.hpp"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace gateway::person {

namespace {

bool setAndNotEmpty(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool executableFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string defaultSearchPath() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0)
    return "/bin:/usr/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

} // namespace

DialogRunner dialogRunner() {
  return [](const llm::Invocation &invocation) {
    return llm::runPersonTool(dialogSeconds, invocation);
  };
}

bool displayAvailable() {
  const bool display = setAndNotEmpty("DISPLAY");
  const bool wayland = setAndNotEmpty("WAYLAND_DISPLAY");
  return display || wayland;
}

std::optional<std::string> programOnSearchPath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return executableFile(path) ? std::optional(path) : std::nullopt;
  }
  const char *env = std::getenv("PATH");
  const std::string search = env != nullptr ? std::string(env) : defaultSearchPath();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = search.find(':', start);
    const std::string entry =
        search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string path = (entry.empty() ? std::string(".") : entry) + "/" + std::string(name);
    if (executableFile(path))
      return path;
    if (end == std::string::npos)
      return std::nullopt;
    start = end + 1;
  }
}

std::string wholeQuestionReport(DialogTool tool, std::string_view question) {
  std::string text = "The ";
  text += dialogProgram(tool);
  text += " dialog cannot show this question whole, so it offers only to refuse it. The whole "
          "question:\n";
  std::string_view shown = question;
  if (shown.ends_with('\n'))
    shown.remove_suffix(1);
  text += shownToPerson(shown);
  return text;
}

void reportOnStderr(const std::string &line) {
  // Nowhere else to say that standard error cannot be written.
  (void)writeStandardError(line + "\n");
}

PersonChannel dialogPersonChannel(DialogRunner runner, Report report, DialogTool tool) {
  PersonChannel channel;
  channel.channelAsk =
      [runner = std::move(runner), report = std::move(report),
       tool](const std::string &question,
             const std::vector<Reply> &replies) -> std::expected<Heard, llm::IoFailure> {
    const DialogAsk ask = dialogAsk(tool, question, replies);
    if (!ask.askWhole)
      report(wholeQuestionReport(tool, question));
    const auto run = runner(ask.askInvocation);
    // Read against what was offered: a key the dialog did not show is no answer.
    DialogOutcome outcome = dialogOutcome(tool, ask.askReplies, run);
    if (outcome.report)
      report(*outcome.report);
    return std::move(outcome.heard);
  };
  channel.channelTell = [](const std::string &) -> std::expected<void, llm::IoFailure> {
    return {};
  };
  return channel;
}

std::optional<PersonChannel> dialogChannel(DialogRunner runner, DialogTool tool) {
  const bool found = programOnSearchPath(dialogProgram(tool)).has_value();
  const bool display = displayAvailable();
  if (!found || !toolSupported(tool))
    return std::nullopt;
  if (display || tool == DialogTool::Powershell)
    return dialogPersonChannel(std::move(runner), reportOnStderr, tool);
  return std::nullopt;
}

} // namespace gateway::person
