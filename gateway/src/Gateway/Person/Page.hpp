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

// The style sheet of the browser channel's pages (267 bytes). The question's lines are laid out
// already (40 columns, what a page said marked on each): the browser never breaks them again,
// where a line of a page's words would go on unmarked, and a narrow window draws them smaller,
// so that 40 columns of the widest letters fit, rather than past its edge.
inline constexpr html::Literal pageStyle =
    ":root{color-scheme:light dark}body{font:16px system-ui,sans-serif;max-width:40em;margin:2em "
    "auto;padding:0 1em}"
    "pre{white-space:pre;overflow-x:auto;font:inherit;font-size:min(1em,calc((100vw - 3em)/40))}"
    "button{display:block;margin:.5em 0;padding:.5em 1em;font:inherit}";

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
// X-Content-Type-Options. The referrer stays within the page's origin, where the address's key
// already is; a policy of no referrer at all would have the browser send "Origin: null" on
// the page's own form posts, and they could not be told from a foreign page's.
PageHeaders pageHeaders(const std::optional<std::string> &nonce);

// The headers without a nonce, built once and shared by every answer (the settings page's
// headers: settingsPageHeaders).
const PageHeaders &sharedPageHeaders();

// The same headers for a plain-text answer (Content-Type "text/plain; charset=utf-8"), built
// once.
const PageHeaders &plainTextPageHeaders();

// ---- Who may change anything --------------------------------------------------------------

// The origin of a page served at that host ("127.0.0.1:" and its port): "http://" and the host.
std::string pageOrigin(std::string_view host);

// Whether a request that would change something comes from the page at that host itself:
// every Origin it carries is the page's own, and every Sec-Fetch-Site is "same-origin" or
// "none". Header names are compared without ASCII case, values exactly. A request with neither
// header comes from no page: today's browsers send Origin with every POST and Sec-Fetch-Site
// with every request to a loopback address, so only a program of the user's own (curl, a
// script) sends one bare, and it could as well use the command line.
bool fromPageItself(const PageHeaders &requestHeaders, std::string_view host);

// The sentence of the refusal of a request from another page or site.
inline constexpr std::string_view notFromPageText =
    "This page takes answers and changes only from itself, and this request came from "
    "another page or site. Nothing was changed.";

} // namespace gateway::person
