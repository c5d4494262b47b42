/*
 * Turns errno values into failures that can be compared, and failures into one-line sentences. An
 * errno value is sorted into a coarse kind, while the system's own message is kept beside it as
 * the detail, so the sentence still tells apart errors that share a kind. The sentence is put
 * together only when asked for, from whichever pieces the failure holds.
 */
#include "Support/IoFailure.hpp"

#include <cerrno>
#include <cstring>

namespace llm {

std::string_view ioKindPhrase(IoKind kind) {
  // Without a default label the compiler can warn when a new kind has no phrase here.
  switch (kind) {
  case IoKind::AlreadyExists: return "already exists";
  case IoKind::NoSuchThing: return "does not exist";
  case IoKind::ResourceBusy: return "resource busy";
  case IoKind::ResourceExhausted: return "resource exhausted";
  case IoKind::EndOfFile: return "end of file";
  case IoKind::IllegalOperation: return "illegal operation";
  case IoKind::PermissionDenied: return "permission denied";
  case IoKind::UserError: return "user error";
  case IoKind::UnsatisfiedConstraints: return "unsatisfied constraints";
  case IoKind::SystemError: return "system error";
  case IoKind::ProtocolError: return "protocol error";
  case IoKind::OtherError: return "failed";
  case IoKind::InvalidArgument: return "invalid argument";
  case IoKind::InappropriateType: return "inappropriate type";
  case IoKind::HardwareFault: return "hardware fault";
  case IoKind::UnsupportedOperation: return "unsupported operation";
  case IoKind::TimeExpired: return "timeout";
  case IoKind::ResourceVanished: return "resource vanished";
  case IoKind::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "failed";
}

IoKind ioKindOfErrno(int err) {
  switch (err) {
  case EEXIST: return IoKind::AlreadyExists;
  case ENOENT: case ENXIO: case ESRCH: case ECHILD: case ECONNREFUSED: case EADDRNOTAVAIL:
  case ENETUNREACH: case EHOSTUNREACH: case EHOSTDOWN: case ENETDOWN:
    return IoKind::NoSuchThing;
  case EBUSY: case ETXTBSY: case EDEADLK: case EADDRINUSE:
    return IoKind::ResourceBusy;
  // On Linux EWOULDBLOCK is the same number as EAGAIN, so a case for it would be a duplicate
  // label.
  case ENOSPC: case EMFILE: case ENFILE: case ENOMEM: case EAGAIN: case EDQUOT: case E2BIG:
  case ENOBUFS: case EMLINK: case ENOLCK:
    return IoKind::ResourceExhausted;
  case EPERM: case EACCES: case EROFS: case EFBIG:
    return IoKind::PermissionDenied;
  case ENOTEMPTY: return IoKind::UnsatisfiedConstraints;
  case EPROTO: case EPROTONOSUPPORT: case EPROTOTYPE:
    return IoKind::ProtocolError;
  case EINVAL: case EBADF: case ELOOP: case ENAMETOOLONG: case ENOEXEC: case EDOM: case ERANGE:
  case EFAULT: case EDESTADDRREQ: case EISCONN: case ENOTSOCK:
    return IoKind::InvalidArgument;
  case EISDIR: case ENOTDIR: case ENOTTY:
    return IoKind::InappropriateType;
  case EIO: return IoKind::HardwareFault;
  case ENOSYS: case EOPNOTSUPP: case EXDEV: case ENODEV: case ESPIPE: case EAFNOSUPPORT:
    return IoKind::UnsupportedOperation;
  case ETIMEDOUT: return IoKind::TimeExpired;
  case EPIPE: case ECONNRESET: case ECONNABORTED: case ENETRESET: case ENOTCONN: case ESHUTDOWN:
    return IoKind::ResourceVanished;
  case EINTR: return IoKind::Interrupted;
  default: return IoKind::OtherError;
  }
}

// The caller must read errno before it builds the strings passed here, since an allocation or
// another call may change it.
IoFailure ioFailureFromErrno(int err, std::string operation, std::optional<std::string> path) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char *msg = strerror_r(err, buf, sizeof buf);
  // The message is copied into a string because it may lie in buf, which ends with this call.
  return IoFailure{std::move(path), std::nullopt, std::move(operation), ioKindOfErrno(err),
                   msg ? std::string(msg) : std::string()};
}

// With no path, handle or operation, the sentence is just "user error (detail)".
IoFailure userError(std::string detail) {
  return IoFailure{std::nullopt, std::nullopt, "", IoKind::UserError, std::move(detail)};
}

// For path "a.txt", operation "open" and ENOENT this gives "a.txt: open: does not exist (No such
// file or directory)".
std::string describeIoFailure(const IoFailure &f) {
  std::string out;
  // The path wins when both are set; the handle is then left out.
  if (f.ioPath) {
    out += *f.ioPath;
    out += ": ";
  } else if (f.ioHandle) {
    out += "{handle: ";
    out += *f.ioHandle;
    out += "}: ";
  }
  if (!f.ioOperation.empty()) {
    out += f.ioOperation;
    out += ": ";
  }
  out += ioKindPhrase(f.ioKind);
  // Skipped when empty, so that no bare "()" follows the phrase.
  if (!f.ioDetail.empty()) {
    out += " (";
    out += f.ioDetail;
    out += ")";
  }
  return out;
}

} // namespace llm
