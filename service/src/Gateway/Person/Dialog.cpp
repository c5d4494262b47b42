/*
 * Asks the person through a desktop dialog program. dialogChannel checks that the tool is on the
 * search path, is supported and has a display where it needs one, then builds a PersonChannel.
 * Each question goes through dialogAsk, given the size that displayScreen finds, then the runner,
 * then dialogOutcome, which turns the run into what was heard. Questions that cannot be shown
 * whole, and whatever the outcome has to report, go to standard error.
 */
#include "Gateway/Person/Dialog.hpp"

#include "Gateway/Person/Console.hpp"
#include "Program/Process.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway::person {

namespace {

bool setAndNotEmpty(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// stat follows symbolic links, so a link to a program counts; the regular-file test keeps out
// directories, whose execute bit means search.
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
  // confstr counts the closing null byte: for /bin:/usr/bin it returns 14, and the string is cut
  // back to 13 characters.
  path.resize(size - 1);
  return path;
}

// The few parts of the X protocol's C library that tell a screen's size, loaded when asked:
// the gateway runs on machines without X as well.
struct XcbScreen {
  // These fields must match the start of the library's own xcb_screen_t, one by one, for the size
  // to be read from the right offsets. The library's struct goes on after them, so screens are
  // stepped through with xcb_screen_next and not by pointer arithmetic.
  std::uint32_t root;
  std::uint32_t defaultColormap;
  std::uint32_t whitePixel;
  std::uint32_t blackPixel;
  std::uint32_t currentInputMasks;
  std::uint16_t widthInPixels;
  std::uint16_t heightInPixels;
};
struct XcbScreenIterator {
  XcbScreen *data;
  int rem;
  int index;
};

struct Xcb {
  void *(*connect)(const char *, int *);
  int (*hasError)(void *);
  const void *(*getSetup)(void *);
  XcbScreenIterator (*roots)(const void *);
  void (*next)(XcbScreenIterator *);
  void (*disconnect)(void *);
};

template <typename F> bool load(void *library, const char *name, F &function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

const Xcb *xcb() {
  // Loaded on the first call and kept, a failure too: if the library or one function is missing,
  // later calls get null without trying again.
  static const std::optional<Xcb> loaded = []() -> std::optional<Xcb> {
    // Kept loaded for the program's life: the next question asks again.
    void *library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    Xcb x{};
    if (library == nullptr || !load(library, "xcb_connect", x.connect) ||
        !load(library, "xcb_connection_has_error", x.hasError) ||
        !load(library, "xcb_get_setup", x.getSetup) ||
        !load(library, "xcb_setup_roots_iterator", x.roots) ||
        !load(library, "xcb_screen_next", x.next) || !load(library, "xcb_disconnect", x.disconnect))
      return std::nullopt;
    return x;
  }();
  return loaded ? &*loaded : nullptr;
}

} // namespace

std::optional<DialogScreen> displayScreen() {
  const Xcb *x = xcb();
  if (!setAndNotEmpty("DISPLAY") || x == nullptr)
    return std::nullopt;
  int number = 0;
  void *connection = x->connect(nullptr, &number);
  std::optional<DialogScreen> screen;
  if (connection != nullptr && x->hasError(connection) == 0) {
    XcbScreenIterator it = x->roots(x->getSetup(connection));
    // `number` is the screen that DISPLAY names: for :0.1 it is 1, so one step is taken. `rem`
    // bounds the steps, and when it runs out no size is returned.
    for (int i = 0; i < number && it.rem > 0; ++i)
      x->next(&it);
    if (it.rem > 0 && it.data != nullptr)
      screen = DialogScreen{it.data->widthInPixels, it.data->heightInPixels};
  }
  // A connection that failed is still the library's to free.
  if (connection != nullptr)
    x->disconnect(connection);
  return screen;
}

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
    // An empty entry means the current directory, so with PATH /usr/bin::/opt the name foo is
    // tried as /usr/bin/foo, ./foo and /opt/foo, and an empty PATH gives ./foo alone. A PATH that
    // is unset takes the system's default instead.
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
    // The screen is measured anew for each question; where it cannot be measured, smallestScreen
    // stands in.
    const DialogAsk ask =
        dialogAsk(tool, question, replies, displayScreen().value_or(smallestScreen));
    if (!ask.askWhole)
      report(wholeQuestionReport(tool, question));
    const auto run = runner(ask.askInvocation);
    // Read against what was offered: a key the dialog did not show is no answer.
    DialogOutcome outcome = dialogOutcome(tool, ask.askReplies, run);
    if (outcome.report)
      report(*outcome.report);
    return std::move(outcome.heard);
  };
  // Telling shows nothing and succeeds; a dialog is opened just for questions.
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
  // Powershell is accepted with neither DISPLAY nor WAYLAND_DISPLAY set; another tool needs one of
  // them to be non-empty.
  if (display || tool == DialogTool::Powershell)
    return dialogPersonChannel(std::move(runner), reportOnStderr, tool);
  return std::nullopt;
}

} // namespace gateway::person
