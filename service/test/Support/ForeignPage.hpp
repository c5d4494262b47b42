#pragma once

// A page of another origin for the browser tests: a server of its own on a loopback address
// serving one HTML text at every path, with no policy of its own, so its script may send
// whatever a page in the person's browser can send to the gateway's pages.

#include "Gateway/HttpServer.hpp"

#include "Cdp.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace gateway::testing {

class ForeignPage {
public:
  // Serves `html` on that numeric loopback host at a free port.
  static std::expected<std::unique_ptr<ForeignPage>, std::string> serve(const std::string &host,
                                                                        std::string html) {
    auto body = std::make_shared<const std::string>(std::move(html));
    auto server = http::HttpServer::onTcp(host, 0, [body](http::Request, http::Respond respond) {
      respond(
          http::Response{200, std::nullopt, {{"Content-Type", "text/html; charset=utf-8"}}, *body});
    });
    if (!server)
      return std::unexpected(server.error());
    std::unique_ptr<ForeignPage> page(new ForeignPage);
    page->url_ = "http://" + host + ":" + std::to_string((*server)->port()) + "/";
    page->server_ = std::move(*server);
    page->serving_ = std::thread([server = page->server_.get()] { server->run(); });
    return page;
  }
  ~ForeignPage() {
    server_->stop();
    serving_.join();
  }

  const std::string &url() const { return url_; }

private:
  ForeignPage() = default;
  std::string url_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

// A foreign page that, once its script is run, posts `body` to `target` as a no-cors fetch,
// then its closing report (`target` + "/closed") likewise, and last submits a form with the
// same fields to `target`, which the tab then shows.
inline std::string foreignPoster(const std::string &target,
                                 const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string inputs, body;
  for (const auto &[name, value] : fields) {
    inputs += "<input type=hidden name=\"" + name + "\" value=\"" + value + "\">";
    body += (body.empty() ? "" : "&") + name + "=" + value;
  }
  return "<!DOCTYPE html><title>Elsewhere</title><form method=post action=\"" + target + "\">" +
         inputs +
         "</form><script>function attack(){window.fetched=[];"
         "const send=(to,body)=>fetch(to,{method:'POST',mode:'no-cors',body})"
         ".then(()=>'answered',e=>'failed '+e).then(r=>window.fetched.push(r));"
         "send('" +
         target + "',new URLSearchParams('" + body + "')).then(()=>send('" + target +
         "/closed',''));return 'sent'}</script>";
}

// Runs the foreign page's fetches and waits until both were answered: what they were told.
inline std::string runForeignFetches(Tab &tab) {
  if (auto sent = tab.evaluate("attack()"); !sent)
    return sent.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto done = tab.evaluate("window.fetched.join()");
    if (done && done->asString() && done->asString()->find(',') != std::string::npos)
      return std::string(*done->asString());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "no answer";
}

} // namespace gateway::testing
