#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace llm {

// The kinds of input/output failure, each with its phrase.
enum class IoKind {
  AlreadyExists,
  NoSuchThing,
  ResourceBusy,
  ResourceExhausted,
  EndOfFile,
  IllegalOperation,
  PermissionDenied,
  UserError,
  UnsatisfiedConstraints,
  SystemError,
  ProtocolError,
  OtherError,
  InvalidArgument,
  InappropriateType,
  HardwareFault,
  UnsupportedOperation,
  TimeExpired,
  ResourceVanished,
  Interrupted,
};

std::string_view ioKindPhrase(IoKind kind);

// The kind that an errno value stands for.
IoKind ioKindOfErrno(int err);

// One input/output failure: what it concerns, the operation, its kind and a detail text.
struct IoFailure {
  std::optional<std::string> ioPath;   // the file concerned
  std::optional<std::string> ioHandle; // an open file's path, when no file is named
  std::string ioOperation;             // empty when none is named
  IoKind ioKind = IoKind::OtherError;
  std::string ioDetail; // empty when none

  bool operator==(const IoFailure &) const = default;
};

// A failure from errno: the detail is the system's description of the error.
[[nodiscard]] IoFailure ioFailureFromErrno(int err, std::string operation,
                                           std::optional<std::string> path = std::nullopt);

// A failure that the program itself raises ("user error" and a description).
[[nodiscard]] IoFailure userError(std::string detail);

// The one-line sentence: "path: operation: kind (detail)", each piece only when present.
std::string describeIoFailure(const IoFailure &failure);

} // namespace llm
