/*
 * Decides whether runs can be enclosed, and keeps a positive answer on disk for a later start. The
 * key is plain text that spells out what the answer depends on, and the kept file is that key
 * followed by a closing marker, so checking it is one comparison of bytes. The trial itself makes
 * a real enclosure in a fresh folder, runs a trivial command in it and turns whichever step fails
 * into a reason.
 */
#include "Program/EnclosureProbe.hpp"

#include "Posix/Fd.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace llm {
namespace {

// Without a newline, find gives npos and substr takes the whole text.
std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

// A small file's text, or "-" where it cannot be read.
std::string smallFile(const char *path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "-";
  char text[512];
  // One read is enough for these short values; an empty file gives an empty string, which stays
  // distinct from the "-" of an unreadable one.
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got < 0 ? "-" : firstLine(std::string_view(text, static_cast<std::size_t>(got)));
}

// stat follows links, so a new target behind the same path changes the identity. The change time
// is included because a program replaced with its old size and modification time would otherwise
// look the same.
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

constexpr std::string_view enclosedText = "enclosed\n";

} // namespace

// What a first enclosure's answer stands on: the programs that make it, this boot of this kernel
// and what it lets users make, the user, and the folders that the enclosure names.
std::string probeKey(const ProbeBasis &s) {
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
  line("temp", s.temp);
  // An unset PATH leaves its line out, so it differs from an empty one, which still writes its
  // label.
  if (s.path)
    line("path", *s.path);
  for (const auto &path : s.hidden)
    line("hidden", path);
  for (const auto &path : s.hiddenFiles)
    line("hidden-file", path);
  for (const auto &path : s.sealed)
    line("sealed", path);
  for (const auto &path : s.readOnly)
    line("read-only", path);
  for (const auto &entry : s.system) {
    std::string value = entry.path;
    // A link to usr/bin at /bin gives "link /bin usr/bin", a plain folder "folder /usr";
    // retargeting the link therefore changes the key.
    if (entry.link)
      value.append(1, ' ').append(*entry.link);
    line(entry.link ? "link" : "folder", value);
  }
  return key;
}

bool keptEnclosedOn(const std::string &at, const std::string &key) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  // One byte more than the expected text, so that a longer file fills it and fails the comparison
  // instead of matching on its beginning.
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

// Only the positive answer is ever written; a negative one removes the file, so the next start has
// nothing to match.
void keepAnswer(const std::string &at, const std::string &key, bool isEnclosed) {
  if (!isEnclosed)
    ::unlink(at.c_str());
  else
    (void)replaceFileWhole(at, key + std::string(enclosedText));
}

std::optional<NotEnclosed> tryEnclosure(const std::string &runsFolder, const EncloseProbe &enclose,
                                        const RunEncloser::ProbeRun &run) {
  using Why = NotEnclosed::Why;
  // mkdtemp replaces the six X's in place, so work then holds the real folder's path.
  std::string work = runsFolder + "/probeXXXXXX";
  if (::mkdtemp(work.data()) == nullptr)
    return NotEnclosed{Why::NoFolder, work, errno};
  std::optional<NotEnclosed> why;
  {
    const auto made = enclose(work);
    if (!made) {
      why = NotEnclosed{Why::NotMade, describeEncloseFailure(made.error())};
    } else {
      // The enclosure's words end where a program's would begin, so "true" becomes the command run
      // inside; the first word is what is started, the rest are its arguments.
      std::vector<std::string> words = made->words;
      words.emplace_back("true");
      const Invocation probe{words.front(), textArguments({words.begin() + 1, words.end()}), "",
                             "/"};
      const auto ran = run(10, probe);
      if (!ran) {
        why = NotEnclosed{Why::NotRun, describeProgramError(ran.error())};
      } else if (ran->outExit != 0) {
        std::string first = firstLine(ran->outStderr);
        // With nothing on the first line of stderr, an exit of 1 is told as "exit status 1".
        if (first.empty())
          first = "exit status " + std::to_string(ran->outExit);
        why = NotEnclosed{Why::Refused, std::move(first)};
      }
    }
  }
  // The enclosure went out of scope with the block above, so it is released before its folder is
  // removed. The error code keeps a failed removal from throwing, and the answer stands.
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return why;
}

} // namespace llm
