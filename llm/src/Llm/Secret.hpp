#pragma once

// Where a model server's key is found, and a found key.

#include "Json.hpp"
#include "Json/Read.hpp"

#include <iosfwd>
#include <string>
#include <variant>

namespace llm {

// The name of an environment variable whose value is the key.
struct FromEnv {
  std::string name;
  bool operator==(const FromEnv &) const = default;
};

// A command whose standard output is the key.
struct FromCommand {
  std::string command;
  bool operator==(const FromCommand &) const = default;
};

// A file whose content is the key.
struct FromFile {
  std::string path;
  bool operator==(const FromFile &) const = default;
};

// A reference to a key, never the key itself.
using CredentialRef = std::variant<FromEnv, FromCommand, FromFile>;

// Reads {"env": name}, {"command": command} or {"file": path}; "env" and "command" are
// trimmed, the path is kept as written. An object that carries a "key" is refused without
// quoting it. Members of any other name are not looked at.
[[nodiscard]] JsonResult<CredentialRef> parseCredentialRef(const JsonCursor &value);

// The object with its one member, payload as held.
Json credentialRefToJson(const CredentialRef &ref);

// Same alternative and the same characters; nothing is trimmed or folded.
bool eqCredentialRef(const CredentialRef &a, const CredentialRef &b);

// "FromEnv \"A_B\"", in parentheses at precedence 11 and above.
std::string showsPrecCredentialRef(int precedence, const CredentialRef &ref);

// A resolved key. It has no display of its text and no JSON form; `revealSecret` is the one
// way to read it.
class Secret {
public:
  explicit Secret(std::string text) : text_(std::move(text)) {}

  bool operator==(const Secret &) const = default;

private:
  friend const std::string &revealSecret(const Secret &secret);
  std::string text_;
};

const std::string &revealSecret(const Secret &secret);

// Always "<secret>", never in parentheses.
std::string showsPrecSecret(int precedence, const Secret &secret);

// The same forms for the generic text form of records that hold a reference.
void showsPrec(std::string &out, int precedence, const FromEnv &ref);
void showsPrec(std::string &out, int precedence, const FromCommand &ref);
void showsPrec(std::string &out, int precedence, const FromFile &ref);

// What test failures print.
void PrintTo(const FromEnv &ref, std::ostream *os);
void PrintTo(const FromCommand &ref, std::ostream *os);
void PrintTo(const FromFile &ref, std::ostream *os);
void PrintTo(const Secret &secret, std::ostream *os);

} // namespace llm
