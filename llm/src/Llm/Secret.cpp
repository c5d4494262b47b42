/*
 * Reads a credential reference out of JSON, writes it back, and gives references and found keys
 * their text forms. Parsing pulls each possible member through one helper and then decides from
 * which of them are present, so the outcome is a single variant alternative or an error tied to
 * the JSON position. The display functions for the separate alternatives all go through the one
 * for the variant, while the display of a found key ignores its argument.
 */
#include "Llm/Secret.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"
#include "Support/Text.hpp"

#include <ostream>

namespace llm {

namespace {

// A text member: absent or null gives none, a string itself, anything else the
// mismatch (labelled "Text", or bare).
[[nodiscard]] JsonResult<std::optional<std::string>>
textMember(const JsonCursor &object, std::string_view key, bool labelled) {
  // The outer result carries a failure and the inner optional carries absence, so callers test
  // first for an error and then for a value.
  auto member = optionalKey(object, key);
  if (!member)
    return std::optional<std::string>{};
  if (const std::string *text = member->json().asString())
    return std::optional{*text};
  std::string message = mismatchMessage("Text", "String", member->json());
  // Drops whatever stands before "expected ", so the bare message starts at that word. The wording
  // of mismatchMessage must keep it: without a match, find gives npos and the erase would empty
  // the message.
  if (!labelled)
    message.erase(0, message.find("expected "));
  return std::unexpected(member->fail(std::move(message)));
}

} // namespace

// Kinds are checked in the order env, command, file, key, and the first mismatch is the one
// reported. Only when all four are text or absent do the rules about their combination apply.
JsonResult<CredentialRef> parseCredentialRef(const JsonCursor &value) {
  auto object = readObject(value, "credential");
  if (!object)
    return std::unexpected(object.error());
  auto env = textMember(value, "env", true);
  if (!env)
    return std::unexpected(env.error());
  auto command = textMember(value, "command", true);
  if (!command)
    return std::unexpected(command.error());
  auto file = textMember(value, "file", false);
  if (!file)
    return std::unexpected(file.error());
  // The text under "key" is never looked at beyond its kind, so no failure can quote it.
  auto key = textMember(value, "key", true);
  if (!key)
    return std::unexpected(key.error());
  // Tested before the count, so {"env": "A", "key": "k"} gets this message and not the one about
  // naming exactly one. A null "key" counts as absent and passes.
  if (*key)
    return std::unexpected(
        value.fail("a credential is a reference (env, command or file), never the key itself"));
  // Presence counts, not content: {"env": ""} names one member, while {} gives 0 and {"env": "A",
  // "file": "b"} gives 2, and both of those are refused.
  const int named = int(env->has_value()) + int(command->has_value()) + int(file->has_value());
  if (named != 1)
    return std::unexpected(value.fail("a credential names exactly one of env, command and file"));
  if (*env)
    return FromEnv{std::string(trim(**env))};
  if (*command)
    return FromCommand{std::string(trim(**command))};
  // Exactly one member is present and the other two are ruled out above, so the file holds a value
  // here.
  return FromFile{std::move(**file)};
}

Json credentialRefToJson(const CredentialRef &ref) {
  JsonObject object;
  std::visit(overloaded{
                 [&](const FromEnv &r) { object.emplace("env", Json(r.name)); },
                 [&](const FromCommand &r) { object.emplace("command", Json(r.command)); },
                 [&](const FromFile &r) { object.emplace("file", Json(r.path)); },
             },
             ref);
  return Json(std::move(object));
}

bool eqCredentialRef(const CredentialRef &a, const CredentialRef &b) { return a == b; }

// Precedence 11 is that of a constructor's argument, so a reference nested in another constructor
// gets parentheses and one shown at 0 does not.
std::string showsPrecCredentialRef(int precedence, const CredentialRef &ref) {
  std::string body =
      std::visit(overloaded{
                     [](const FromEnv &r) { return "FromEnv " + quotedText(r.name); },
                     [](const FromCommand &r) { return "FromCommand " + quotedText(r.command); },
                     [](const FromFile &r) { return "FromFile " + quotedText(r.path); },
                 },
                 ref);
  return precedence >= 11 ? "(" + body + ")" : body;
}

// The reference points into the secret itself, so it must not outlive it.
const std::string &revealSecret(const Secret &secret) { return secret.text_; }

std::string showsPrecSecret(int, const Secret &) { return "<secret>"; }

// The argument converts to a temporary CredentialRef, so the form is defined in one place for all
// three alternatives.
void showsPrec(std::string &out, int precedence, const FromEnv &ref) {
  out += showsPrecCredentialRef(precedence, ref);
}
void showsPrec(std::string &out, int precedence, const FromCommand &ref) {
  out += showsPrecCredentialRef(precedence, ref);
}
void showsPrec(std::string &out, int precedence, const FromFile &ref) {
  out += showsPrecCredentialRef(precedence, ref);
}

void PrintTo(const FromEnv &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const FromCommand &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const FromFile &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const Secret &secret, std::ostream *os) { *os << showsPrecSecret(0, secret); }

} // namespace llm
