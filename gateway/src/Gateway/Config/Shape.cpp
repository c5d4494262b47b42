/*
 * Turns the two choices into words, lists their values in order, and writes configuration records
 * as debugging text. The listings go through llm::enumeration, with one overload for each choice.
 * Each text form appends to a string the caller passes in, so a whole Config is written in one
 * pass that hands the same string from field to field. The PrintTo functions end that path by
 * giving the finished text to a stream.
 */
#include "Gateway/Config/Shape.hpp"

#include <ostream>

namespace gateway {

// ---- Choices ----------------------------------------------------------------------------

std::string_view unlistedWord(Unlisted value) {
  // Any value other than AskUnlisted gives "refuse". onErrorWord uses the same word, so the text
  // alone does not tell which choice it came from.
  return value == Unlisted::AskUnlisted ? askText : refuseText;
}

std::string_view onErrorWord(OnError value) {
  return value == OnError::RefuseOnError ? refuseText : passText;
}

std::string versionRefusal(std::int64_t version) {
  return "version " + std::to_string(version) + " is not one this gateway reads";
}

// ---- The choices in order ---------------------------------------------------------------

namespace en = llm::enumeration;

std::vector<Unlisted> valuesFrom(Unlisted from) { return en::listFrom(from).toVector(); }
std::vector<OnError> valuesFrom(OnError from) { return en::listFrom(from).toVector(); }
std::vector<Unlisted> valuesFromTo(Unlisted from, Unlisted to) {
  return en::listFromTo(from, to).toVector();
}
std::vector<OnError> valuesFromTo(OnError from, OnError to) {
  return en::listFromTo(from, to).toVector();
}
std::vector<Unlisted> valuesFromThen(Unlisted from, Unlisted then) {
  // The step can be zero, as in valuesFromThen(AskUnlisted, AskUnlisted), where one position would
  // repeat without end. The stepped listings therefore go through en::whole instead of the plain
  // toVector used above.
  return en::whole(en::listFromThen(from, then));
}
std::vector<OnError> valuesFromThen(OnError from, OnError then) {
  return en::whole(en::listFromThen(from, then));
}
std::vector<Unlisted> valuesFromThenTo(Unlisted from, Unlisted then, Unlisted to) {
  return en::whole(en::listFromThenTo(from, then, to));
}
std::vector<OnError> valuesFromThenTo(OnError from, OnError then, OnError to) {
  return en::whole(en::listFromThenTo(from, then, to));
}

// ---- Backends ---------------------------------------------------------------------------

BackendSpec serverBackendSpec(const llm::ConnectionSpec &connection) {
  return BackendSpec{BackendLabel{connection.connLabel},
                     llm::ServerBackend{connection.connEndpoint}};
}

// ---- Debugging text forms ---------------------------------------------------------------

void showsPrec(std::string &out, int prec, const BackendLabel &label) {
  llm::showsPrec(out, prec, label.text);
}
void showsPrec(std::string &out, int prec, const ScopeName &name) {
  llm::showsPrec(out, prec, name.text);
}
// GoogleTest finds a PrintTo of this signature through the namespace of its argument, so it has to
// stay in gateway beside the type.
void PrintTo(const BackendLabel &label, std::ostream *os) { llm::printShown(os, llm::show(label)); }
void PrintTo(const ScopeName &name, std::ostream *os) { llm::printShown(os, llm::show(name)); }

// ---- The configuration's text form ------------------------------------------------------

namespace {

template <class T> void showsOptional(std::string &out, const std::optional<T> &value) {
  llm::showsPrec(out, 0, value);
}

// A present value must be written by durationText, so "Nothing" and "Just " are spelled out here.
// No precedence is taken and no parentheses are added, which suits a field's value after "= ".
void showsOptionalDuration(std::string &out, const std::optional<Duration> &value) {
  if (!value) {
    out += "Nothing";
    return;
  }
  out += "Just ";
  out += durationText(*value);
}

} // namespace

void showsPrec(std::string &out, int prec, const PartialLimits &limits) {
  // At precedence 0 the record stands bare; from llm::argPrec upwards, as an argument of another
  // constructor, it is wrapped. The flag is kept so that the closing parenthesis matches the
  // opening one.
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  out += "PartialLimits {setAsk = ";
  showsOptionalDuration(out, limits.setAsk);
  out += ", setPending = ";
  showsOptionalDuration(out, limits.setPending);
  out += ", setWaiting = ";
  showsOptional(out, limits.setWaiting);
  out += ", setBody = ";
  showsOptional(out, limits.setBody);
  out += ", setScreenCharacters = ";
  showsOptional(out, limits.setScreenCharacters);
  out += ", setScreenSeconds = ";
  showsOptionalDuration(out, limits.setScreenSeconds);
  out += ", setDiscovery = ";
  showsOptionalDuration(out, limits.setDiscovery);
  out += ", setLogLines = ";
  showsOptional(out, limits.setLogLines);
  out += '}';
  if (paren)
    out += ')';
}

void showsPrec(std::string &out, int prec, const Config &config) {
  const bool paren = prec >= llm::argPrec;
  if (paren)
    out += '(';
  // Each field is written even when unset or empty, unlike in configToJson: a Config without
  // screeners still shows "cfgScreeners = fromList []".
  out += "Config {cfgPort = ";
  llm::showsPrec(out, 0, config.cfgPort);
  out += ", cfgBackends = ";
  llm::showsPrec(out, 0, config.cfgBackends);
  out += ", cfgScreeners = ";
  // Unqualified on purpose: this reaches the map template of this namespace. Plain lookup stops at
  // gateway's own showsPrec overloads, so the optional, vector and bool fields name llm::
  // explicitly.
  showsPrec(out, 0, config.cfgScreeners);
  out += ", cfgPolicies = ";
  showsPrec(out, 0, config.cfgPolicies);
  out += ", cfgScopes = ";
  showsPrec(out, 0, config.cfgScopes);
  out += ", cfgSites = ";
  llm::showsPrec(out, 0, config.cfgSites);
  out += ", cfgDiscovery = ";
  llm::showsPrec(out, 0, config.cfgDiscovery);
  out += ", cfgUnlisted = ";
  llm::showsPrec(out, 0, config.cfgUnlisted);
  out += ", cfgRetention = ";
  showsPrec(out, 0, config.cfgRetention);
  out += ", cfgLimits = ";
  showsPrec(out, 0, config.cfgLimits);
  out += ", cfgLocked = ";
  llm::showsPrec(out, 0, config.cfgLocked);
  out += '}';
  if (paren)
    out += ')';
}

void PrintTo(const Config &config, std::ostream *os) {
  std::string out;
  showsPrec(out, 0, config);
  llm::printShown(os, out);
}

} // namespace gateway
