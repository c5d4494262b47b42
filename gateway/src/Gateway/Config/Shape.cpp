#include "Gateway/Config/Shape.hpp"

#include "Support/Fatal.hpp"

#include <ostream>

namespace gateway {

// ---- Choices ----------------------------------------------------------------------------

std::string_view unlistedWord(Unlisted value) {
  return value == Unlisted::AskUnlisted ? askText : refuseText;
}

std::string_view onErrorWord(OnError value) {
  return value == OnError::RefuseOnError ? refuseText : passText;
}

std::string versionRefusal(std::int64_t version) {
  return "version " + std::to_string(version) + " is not one this gateway reads";
}

// ---- The choices in order ---------------------------------------------------------------

namespace {

template <class E> constexpr std::string_view typeName();
template <> constexpr std::string_view typeName<Unlisted>() { return "Unlisted"; }
template <> constexpr std::string_view typeName<OnError>() { return "OnError"; }

template <class E> std::int64_t position(E value) { return static_cast<std::int64_t>(value); }

template <class E> E at(std::int64_t p) {
  if (p < 0 || p > 1)
    llm::fatal("Enum.toEnum{" + std::string(typeName<E>()) + "}",
               "tag (" + std::to_string(p) + ") is outside of enumeration's range (0,1)");
  return static_cast<E>(p);
}

template <class E> E next(E value) {
  if (position(value) == 1)
    llm::fatal("Enum.succ{" + std::string(typeName<E>()) + "}",
               "tried to take `succ' of last tag in enumeration");
  return at<E>(position(value) + 1);
}

template <class E> E previous(E value) {
  if (position(value) == 0)
    llm::fatal("Enum.pred{" + std::string(typeName<E>()) + "}",
               "tried to take `pred' of first tag in enumeration");
  return at<E>(position(value) - 1);
}

template <class E> std::vector<E> fromTo(E from, E to) {
  std::vector<E> out;
  for (std::int64_t p = position(from); p <= position(to); ++p)
    out.push_back(at<E>(p));
  return out;
}

template <class E> std::vector<E> fromThenTo(E from, E then, E to) {
  const std::int64_t p = position(from), q = position(then), r = position(to);
  const std::int64_t d = q - p;
  std::vector<E> out;
  if (d >= 0) {
    if (r < q) {
      if (r >= p)
        out.push_back(from);
      return out;
    }
    // From here on the listing reaches q, so a step of 0 would repeat it without end.
    if (d == 0)
      llm::fatal("Enum.enumFromThenTo{" + std::string(typeName<E>()) + "}",
                 "a step of 0 never ends");
    out.push_back(from);
    for (std::int64_t x = q; x <= r; x += d)
      out.push_back(at<E>(x));
  } else {
    if (r > q) {
      if (r <= p)
        out.push_back(from);
      return out;
    }
    out.push_back(from);
    for (std::int64_t x = q; x >= r; x += d)
      out.push_back(at<E>(x));
  }
  return out;
}

template <class E> std::vector<E> fromThen(E from, E then) {
  return fromThenTo(from, then, position(then) >= position(from) ? at<E>(1) : at<E>(0));
}

} // namespace

template <> Unlisted firstValue<Unlisted>() { return Unlisted::AskUnlisted; }
template <> Unlisted lastValue<Unlisted>() { return Unlisted::RefuseUnlisted; }
template <> OnError firstValue<OnError>() { return OnError::RefuseOnError; }
template <> OnError lastValue<OnError>() { return OnError::PassOnError; }
template <> Unlisted valueAt<Unlisted>(std::int64_t p) { return at<Unlisted>(p); }
template <> OnError valueAt<OnError>(std::int64_t p) { return at<OnError>(p); }

std::int64_t positionOf(Unlisted value) { return position(value); }
std::int64_t positionOf(OnError value) { return position(value); }
Unlisted nextValue(Unlisted value) { return next(value); }
OnError nextValue(OnError value) { return next(value); }
Unlisted previousValue(Unlisted value) { return previous(value); }
OnError previousValue(OnError value) { return previous(value); }
std::vector<Unlisted> valuesFrom(Unlisted from) { return fromTo(from, Unlisted::RefuseUnlisted); }
std::vector<OnError> valuesFrom(OnError from) { return fromTo(from, OnError::PassOnError); }
std::vector<Unlisted> valuesFromTo(Unlisted from, Unlisted to) { return fromTo(from, to); }
std::vector<OnError> valuesFromTo(OnError from, OnError to) { return fromTo(from, to); }
std::vector<Unlisted> valuesFromThen(Unlisted from, Unlisted then) { return fromThen(from, then); }
std::vector<OnError> valuesFromThen(OnError from, OnError then) { return fromThen(from, then); }
std::vector<Unlisted> valuesFromThenTo(Unlisted from, Unlisted then, Unlisted to) {
  return fromThenTo(from, then, to);
}
std::vector<OnError> valuesFromThenTo(OnError from, OnError then, OnError to) {
  return fromThenTo(from, then, to);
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
void PrintTo(const BackendLabel &label, std::ostream *os) { llm::printShown(os, llm::show(label)); }
void PrintTo(const ScopeName &name, std::ostream *os) { llm::printShown(os, llm::show(name)); }

// ---- The configuration's text form ------------------------------------------------------

namespace {

template <class T> void showsOptional(std::string &out, const std::optional<T> &value) {
  llm::showsPrec(out, 0, value);
}

void showsOptionalDuration(std::string &out, const std::optional<Duration> &value) {
  if (!value) {
    out += "Nothing";
    return;
  }
  out += "Just ";
  out += durationText(*value);
}

// Checks and probes have no text form of their own yet: their entries show the name and
// "_" for the value.
template <class M> void showsEntryNames(std::string &out, const M &map) {
  out += "fromList [";
  bool first = true;
  for (const auto &entry : map) {
    if (!first)
      out += ',';
    first = false;
    out += '(';
    llm::showsPrec(out, 0, entry.first);
    out += ",_)";
  }
  out += ']';
}

void showsDiscovery(std::string &out, const llm::DiscoveryConfig &discovery) {
  out += "DiscoveryConfig {configChecks = ";
  showsEntryNames(out, discovery.configChecks);
  out += ", configProbes = ";
  showsEntryNames(out, discovery.configProbes);
  out += ", configDisable = ";
  llm::showsPrec(out, 0, discovery.configDisable);
  out += '}';
}

} // namespace

void showsPrec(std::string &out, int prec, const PartialLimits &limits) {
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
  out += "Config {cfgPort = ";
  llm::showsPrec(out, 0, config.cfgPort);
  out += ", cfgBackends = ";
  llm::showsPrec(out, 0, config.cfgBackends);
  out += ", cfgScreeners = ";
  showsPrec(out, 0, config.cfgScreeners);
  out += ", cfgPolicies = ";
  showsPrec(out, 0, config.cfgPolicies);
  out += ", cfgScopes = ";
  showsPrec(out, 0, config.cfgScopes);
  out += ", cfgSites = ";
  llm::showsPrec(out, 0, config.cfgSites);
  out += ", cfgDiscovery = ";
  showsDiscovery(out, config.cfgDiscovery);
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
