#pragma once

// Server URLs taken apart: scheme, host, optional port, path.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace llm {

// A URL as `parseAddress` takes it apart. The record checks nothing; every address in the
// program comes from the parser, so the host is lower case and passes `checkHost`.
struct Address {
  std::string addressScheme; // "http" or "https"
  std::string addressHost;   // lower case; "[::1]" keeps its brackets
  std::optional<std::int64_t> addressPort;
  std::string addressPath; // "" or from the first "/" on, as written

  bool operator==(const Address &) const = default;
};

// Scheme, "://", host, ":" and the port when there is one, path. Nothing is added or dropped.
std::string addressText(const Address &address);

// The URL taken apart, or the one sentence that names the rule it breaks.
[[nodiscard]] std::expected<Address, std::string> parseAddress(std::string_view url);

// The port text between host and path: "" (no port) or ":" and 1 to 5 digits of 1..65535.
[[nodiscard]] std::expected<std::optional<std::int64_t>, std::string>
parsePort(std::string_view text);

// A well-formed host: at most 253 characters of ASCII letters, digits, "." and "-", or a
// bracketed form of letters, digits, ":" and brackets.
bool checkHost(std::string_view host);

// Exactly "127.0.0.1", "localhost" or "[::1]".
bool isLoopbackHost(std::string_view host);

// `isLoopbackHost` after lower-casing.
bool isLoopbackHostName(std::string_view host);

bool addressIsLoopback(const Address &address);

void PrintTo(const Address &address, std::ostream *os);

} // namespace llm
