/*
 * Builds what the gateway's HTML pages share: the document around a body, the response headers
 * with their content policy, and the check that a request comes from the page's own origin. The
 * policy starts from 'none' and admits scripts only when a nonce is given.
 */
#include "Gateway/Person/Page.hpp"

#include "Support/Ascii.hpp"

namespace gateway::person {

static_assert(pageStyle.size() == 267);

void pageShell(html::Writer &out, const std::function<void()> &body) {
  out.doctype();
  out.open("html", {{"lang", "en"}});
  out.element("head", [&] {
    out.open("meta", {{"charset", "utf-8"}});
    out.textElement("title", gatewayTitle);
    out.open("style");
    // Written raw because it is style text; 'unsafe-inline' in the policy's style-src lets the
    // browser apply it.
    out.raw(pageStyle);
    out.close("style");
  });
  out.element("body", [&] {
    out.textElement("h1", gatewayTitle);
    body();
  });
  out.close("html");
}

std::string pageShell(const std::function<void(html::Writer &)> &body) {
  html::Writer out;
  pageShell(out, [&] { body(out); });
  return out.take();
}

namespace {

constexpr std::string_view fixedPolicy = "default-src 'none'; style-src 'unsafe-inline'; "
                                         "form-action 'self'; frame-ancestors 'none'; "
                                         "base-uri 'none'";

} // namespace

std::string pagePolicy(const std::optional<std::string> &nonce) {
  std::string policy(fixedPolicy);
  if (nonce) {
    // Without connect-src, default-src 'none' would also block the script's own requests.
    policy += "; script-src 'nonce-";
    policy += *nonce;
    policy += "'; connect-src 'self'";
  }
  return policy;
}

PageHeaders pageHeaders(const std::optional<std::string> &nonce) {
  return {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", pagePolicy(nonce)},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "same-origin"},
      {"X-Content-Type-Options", "nosniff"},
  };
}

const PageHeaders &sharedPageHeaders() {
  static const PageHeaders headers = pageHeaders(std::nullopt);
  return headers;
}

const PageHeaders &plainTextPageHeaders() {
  static const PageHeaders headers = [] {
    PageHeaders text = pageHeaders(std::nullopt);
    // Relies on Content-Type being the first pair in `pageHeaders`.
    text.front().second = "text/plain; charset=utf-8";
    return text;
  }();
  return headers;
}

std::string pageOrigin(std::string_view host) {
  std::string origin = "http://";
  origin += host;
  return origin;
}

bool fromPageItself(const PageHeaders &requestHeaders, std::string_view host) {
  const std::string own = pageOrigin(host);
  for (const auto &[name, value] : requestHeaders) {
    if (llm::ascii::equalIgnoringCase(name, "origin")) {
      if (value != own)
        return false;
    } else if (llm::ascii::equalIgnoringCase(name, "sec-fetch-site")) {
      // Browsers send "none" when the user starts the request, as by typing the address.
      if (value != "same-origin" && value != "none")
        return false;
    }
  }
  return true;
}

} // namespace gateway::person
