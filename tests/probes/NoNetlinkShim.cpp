// Loaded into the program by the tests of a system without socket diagnostics: a socket
// diagnostics netlink socket is refused as a kernel without them refuses it, and with
// MV_SHIM_NO_PROC_NET set, /proc/net/tcp and /proc/net/tcp6 cannot be opened either.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

namespace {

// Defines socket and four of the open functions over the C library's, so that each call is either
// failed with errno set or forwarded unchanged to the next definition that dlsym finds. refused()
// decides by path for the open functions and modeOf() fetches their optional argument; two macros
// build the definitions from these. Each looks up its real function once, at the first call it
// forwards, and keeps it in a static.
template <class F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// The first 13 characters are exactly /proc/net/tcp, so /proc/net/tcp6 matches as well. The
// variable counts as set even when its value is empty. A null path is never compared, and goes on
// to the real function.
bool refused(const char *path) {
  return path != nullptr && std::getenv("MV_SHIM_NO_PROC_NET") != nullptr &&
         std::strncmp(path, "/proc/net/tcp", 13) == 0;
}

// The caller passes a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not
// passed is undefined. O_TMPFILE includes the bit of O_DIRECTORY, so it needs the comparison with
// the full value: a plain directory open would pass a test for non-zero.
mode_t modeOf(int flags, va_list &rest) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
  // Other netlink protocols still go through.
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  static const auto real = next<int (*)(int, int, int)>("socket");
  return real(domain, type, protocol);
}

// #name turns the macro's argument into the string looked up, so the wrapper and its target cannot
// differ. The mode is passed on even when it is 0, as the real function ignores it unless the
// flags call for it.
#define MV_OPEN(name)                                                                              \
  int name(const char *path, int flags, ...) {                                                     \
    va_list rest;                                                                                  \
    va_start(rest, flags);                                                                         \
    const mode_t mode = modeOf(flags, rest);                                                       \
    va_end(rest);                                                                                  \
    if (refused(path)) {                                                                           \
      errno = ENOENT;                                                                              \
      return -1;                                                                                   \
    }                                                                                              \
    static const auto real = next<int (*)(const char *, int, ...)>(#name);                         \
    return real(path, flags, mode);                                                                \
  }
// The path alone decides here too: for an absolute path openat ignores dir.
#define MV_OPENAT(name)                                                                            \
  int name(int dir, const char *path, int flags, ...) {                                            \
    va_list rest;                                                                                  \
    va_start(rest, flags);                                                                         \
    const mode_t mode = modeOf(flags, rest);                                                       \
    va_end(rest);                                                                                  \
    if (refused(path)) {                                                                           \
      errno = ENOENT;                                                                              \
      return -1;                                                                                   \
    }                                                                                              \
    static const auto real = next<int (*)(int, const char *, int, ...)>(#name);                    \
    return real(dir, path, flags, mode);                                                           \
  }

// A program built for large file offsets may call the 64 names instead, so both forms are covered.
// They stand inside extern "C" because the dynamic linker matches the unmangled names.
MV_OPEN(open)
MV_OPEN(open64)
MV_OPENAT(openat)
MV_OPENAT(openat64)
}
