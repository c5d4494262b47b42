#pragma once

// The configuration in force when there is no file, and its parts. Everything here is a pure
// function of its arguments.

#include "Gateway/Config/Shape.hpp"

#include <string_view>
#include <vector>

namespace gateway {

// claude, codex, agy and the local ollama server, in this order; none has a context size.
const std::vector<BackendSpec> &builtInBackends();

// The origin of the product's own web page: https, no port, no path. The built-in site.
inline constexpr std::string_view productWebOrigin = "https://marrowvane.app";

inline constexpr std::string_view everythingScope = "everything";
inline constexpr std::string_view strictScope = "strict";
inline constexpr std::string_view openPolicy = "open";
inline constexpr std::string_view builtInNote = "built-in default";

// The configuration in force when there is no file: the built-in backends, the policy
// "open" (no rules), the scopes "everything" and "strict", and the product's site granted
// every built-in backend. The grants carry no accepted profile, so the site's first request
// is put to the person rather than running an agent with every power unasked. Made once, on
// first use, by whichever thread comes first.
const Config &builtInConfig();

// The built-in site's grant of one backend: "everything" for a command-line agent,
// "strict" for a server; nothing accepted, no policy of its own.
Grant builtInGrant(const BackendLabel &label, const llm::BackendKind &kind);

// Every tool, in tool order, anywhere.
std::vector<llm::Power> everythingRights();

} // namespace gateway
