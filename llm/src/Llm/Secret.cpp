#include "Llm/Secret.hpp"

#include "Llm/Json.hpp"
#include "Support/Overloaded.hpp"

#include <ostream>

namespace llm {

bool eqCredentialRef(const CredentialRef &a, const CredentialRef &b) { return a == b; }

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

const std::string &revealSecret(const Secret &secret) { return secret.text_; }

std::string showsPrecSecret(int, const Secret &) { return "<secret>"; }

void PrintTo(const FromEnv &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const FromCommand &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const FromFile &ref, std::ostream *os) { *os << showsPrecCredentialRef(0, ref); }
void PrintTo(const Secret &secret, std::ostream *os) { *os << showsPrecSecret(0, secret); }

} // namespace llm
