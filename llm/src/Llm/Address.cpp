/*
 * Splits a server URL into scheme, host, port and path by plain text search, and joins such parts
 * again. parseAddress cuts from left to right, hands the port piece to parsePort and the
 * lower-cased host to checkHost, and stops at the first broken rule with its fixed sentence. The
 * loopback tests compare host text only; no name is resolved.
 */
#include "Llm/Address.hpp"

#include "Support/Text.hpp"
#include "Support/Utf8.hpp"

#include <ostream>

namespace llm {
namespace {

constexpr std::string_view schemeText = "a URL begins with http:// or https://";
constexpr std::string_view refusedText = "a URL has no user, query, fragment or space";
constexpr std::string_view bracketText = "an address in brackets is closed";
constexpr std::string_view portText = "the port is a number from 1 to 65535";
constexpr std::string_view hostText = "the host of the URL is not one";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string addressText(const Address &a) {
  std::string out = a.addressScheme + "://" + a.addressHost;
  if (a.addressPort) {
    out += ':';
    out += std::to_string(*a.addressPort);
  }
  out += a.addressPath;
  return out;
}

std::expected<std::optional<std::int64_t>, std::string> parsePort(std::string_view text) {
  if (text.empty())
    return std::optional<std::int64_t>{};
  const auto refuse = std::unexpected(std::string(portText));
  if (text.front() != ':')
    return refuse;
  const std::string_view digits = text.substr(1);
  // The length is judged before the value (and counts characters; any non-ASCII byte
  // refuses below anyway).
  if (digits.empty() || codePointCount(digits) > 5)
    return refuse;
  // At most five digits get here, so the value stays within 99999 and cannot overflow. Leading
  // zeros count towards the length: ":00080" gives 80, ":000080" is refused.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return refuse;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535)
    return refuse;
  return std::optional<std::int64_t>{value};
}

std::expected<Address, std::string> parseAddress(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(std::string(schemeText));
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https")
    return std::unexpected(std::string(schemeText));

  const std::string_view rest = url.substr(sep + 3);
  // Searches the path as well as the host, so an "@" after the first slash is refused too.
  if (rest.find_first_of("@?# ") != std::string_view::npos)
    return std::unexpected(std::string(refusedText));

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  std::string_view host, port;
  // Colons inside brackets belong to the host: "[::1]:8080" gives "[::1]" and ":8080". Other text
  // after the bracket reaches parsePort, which refuses what does not begin with a colon.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string(bracketText));
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    // The first colon ends the host, so "a:1:2" leaves ":1:2", which parsePort refuses at the
    // second colon.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? "" : authority.substr(colon);
  }

  auto parsedPort = parsePort(port);
  if (!parsedPort)
    return std::unexpected(parsedPort.error());

  // Lower-cased here because checkHost accepts capitals too and would not enforce the stored form.
  std::string lowered = lowerHostText(host);
  if (!checkHost(lowered))
    return std::unexpected(std::string(hostText));

  return Address{std::string(scheme), std::move(lowered), *parsedPort, std::string(path)};
}

bool checkHost(std::string_view host) {
  if (host.empty() || longerThan(host, 253))
    return false;
  // One pass tests both forms; a host may fail one and still pass by the other.
  bool nameForm = true, bracketChars = true;
  for (char c : host) {
    if (!(isAsciiAlnum(c) || c == '.' || c == '-'))
      nameForm = false;
    if (!(isAsciiAlnum(c) || c == ':' || c == '[' || c == ']'))
      bracketChars = false;
  }
  if (nameForm)
    return true;
  return bracketChars && host.front() == '[' && host.back() == ']';
}

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool isLoopbackHostName(std::string_view host) {
  return !host.empty() && isLoopbackHost(lowerHostText(host));
}

bool addressIsLoopback(const Address &address) { return isLoopbackHostName(address.addressHost); }

void PrintTo(const Address &a, std::ostream *os) {
  *os << addressText(a) << (a.addressPort ? "" : " (no port)");
}

} // namespace llm
