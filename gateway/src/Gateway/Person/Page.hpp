#pragma once

// What every page of the gateway's own listeners shares: the title, the frame of the browser
// channel's pages, and the response headers with their content security policy.

#include "Gateway/Html.hpp"
#include "Gateway/Person.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway::person {

// The style sheet of the browser channel's pages (214 bytes).
inline constexpr html::Literal pageStyle =
    ":root{color-scheme:light dark}body{font:16px system-ui,sans-serif;max-width:40em;margin:2em "
    "auto;padding:0 1em}"
    "pre{white-space:pre-wrap;font:inherit}button{display:block;margin:.5em 0;padding:.5em "
    "1em;font:inherit}";

// The whole document around a page's own content: the doctype, html with its head (charset,
// title, style) and a body that opens with the title as heading, then `body` runs exactly once.
// Also known as the page frame.
void pageShell(html::Writer &out, const std::function<void()> &body);
std::string pageShell(const std::function<void(html::Writer &)> &body);

// Response headers, in the order they are sent.
using PageHeaders = std::vector<std::pair<std::string, std::string>>;

// The content security policy of a page: the five fixed directives, and with a nonce also
// the nonce's script directive and "connect-src 'self'", joined by "; ".
std::string pagePolicy(const std::optional<std::string> &nonce);

// Content-Type, Content-Security-Policy, Cache-Control, Referrer-Policy and
// X-Content-Type-Options.
PageHeaders pageHeaders(const std::optional<std::string> &nonce);

// The headers without a nonce, built once and shared by every answer (the settings page's
// headers: settingsPageHeaders).
const PageHeaders &sharedPageHeaders();

} // namespace gateway::person
