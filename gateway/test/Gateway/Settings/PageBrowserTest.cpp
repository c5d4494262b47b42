// The settings page in a real browser: served from a loopback server with the page headers,
// loaded by headless chromium, and read back from the DOM chromium built.

#include "Gateway/Settings/Page.hpp"

#include "../../Support/Chromium.hpp"
#include "../../Support/DomScan.hpp"
#include "../../Support/PageServer.hpp"

#include <gtest/gtest.h>

namespace gateway::settings {
namespace {

using llm::CliTool;
using testing::Dom;

llm::Path place(std::string_view text) {
  auto p = llm::parsePlace(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(llm::workdirPlace);
}

Site site(std::string_view origin) {
  auto o = parseOrigin(origin);
  EXPECT_TRUE(o.has_value()) << origin;
  return Site{*o, {}, false, std::nullopt};
}

// Serves `body` with the settings page's headers, loads it, and checks that the browser
// fetched it and reported nothing on its console.
Dom loadPage(const std::string &body) {
  const std::string path = "/settings/0123456789abcdef0123456789abcdef";
  testing::PageServer server({{path, {settingsPageHeaders(), body}}});
  auto run = testing::loadInChromium(server.url(path));
  if (!run) {
    ADD_FAILURE() << run.error();
    return Dom("");
  }
  bool fetched = false;
  for (const auto &r : server.received())
    fetched = fetched || (r.method == "GET" && r.target == path);
  EXPECT_TRUE(fetched);
  EXPECT_EQ(testing::consoleLines(run->log), std::vector<std::string>{}) << run->log;
  return Dom(run->dom);
}

// The words that the texts below would make into elements if they reached the page raw.
void expectNoInjectedElements(const Dom &dom) {
  for (std::string_view tag : {"b", "i", "u", "s", "em", "img", "script", "iframe"})
    EXPECT_TRUE(dom.all(tag).empty()) << "a <" << tag << "> element was made";
}

std::optional<std::string> valueOf(const Dom &dom, int element) {
  return dom.at(element).attribute("value");
}

TEST(SettingsPageInBrowser, FormsAndControlsByNameWithMarkupShownAsText) {
  const std::string scopeName = "<b id=\"x\">it's</b> & \"so\"";
  const std::string policyName = "<i>loose</i>";
  Config config;
  config.cfgPolicies = {{"strict", Policy{}}, {policyName, Policy{}}};
  llm::Within places;
  places.withinPlaces = {place("~/<s>notes</s>"), place("/srv/a&b")};
  config.cfgScopes = {
      {ScopeName{scopeName}, Scope{{{CliTool::ReadFiles, places}}, policyName}},
      {ScopeName{"plain"}, Scope{{{CliTool::UseWeb, llm::Anywhere{}}}, std::nullopt}},
  };
  config.cfgSites = {site("http://b-site.example:8080"), site("https://a.example")};
  const ScopeFormText posted{"<u>new</u> 'one'",
                             "<em>gone</em>",
                             {{CliTool::WriteFiles, {Given::GivenIn, "<img src=x>\n"}}}};

  const Dom dom =
      loadPage(renderSettingsPage("0123456789abcdef0123456789abcdef", posted,
                                  Refusal{"<script>no</script>"}, config, "<iframe>who</iframe>"));
  ASSERT_FALSE(dom.elements().empty());
  expectNoInjectedElements(dom);
  ASSERT_EQ(dom.all("h1").size(), 1u);
  EXPECT_EQ(dom.text(dom.all("h1")[0]), "Marrowvane gateway settings");
  EXPECT_EQ(dom.text(dom.all("title")[0]), "Marrowvane gateway settings");

  // Two configured scopes (in name order), the new scope, then the two sites.
  const std::vector<int> forms = dom.all("form");
  ASSERT_EQ(forms.size(), 5u);
  for (int f : forms) {
    EXPECT_EQ(dom.at(f).attribute("method"), "post");
    EXPECT_EQ(dom.at(f).attribute("action"), "/settings/0123456789abcdef0123456789abcdef");
  }
  const std::string names[] = {scopeName, "plain", posted.sftName};
  for (int i = 0; i < 3; ++i) {
    const int f = forms[static_cast<std::size_t>(i)];
    const auto nameInputs = dom.inside(f, "input", "name");
    ASSERT_EQ(nameInputs.size(), 1u);
    EXPECT_EQ(valueOf(dom, nameInputs[0]), names[i]);
    EXPECT_EQ(dom.inside(f, "select", "policy").size(), 1u);
    for (std::string_view right : {"given-Read", "given-Write", "given-Run", "given-Web"})
      EXPECT_EQ(dom.inside(f, "select", right).size(), 1u) << right;
    EXPECT_EQ(dom.inside(f, "textarea", "places-Read").size(), 1u);
    EXPECT_EQ(dom.inside(f, "textarea", "places-Write").size(), 1u);
    EXPECT_TRUE(dom.inside(f, "textarea", "places-Run").empty());
    const auto buttons = dom.inside(f, "button", "do");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(valueOf(dom, buttons[0]), "set");
    EXPECT_EQ(valueOf(dom, buttons[1]), "remove");
  }

  // The scope holding markup: its places and its policy come back as the texts they are.
  const int first = forms[0];
  EXPECT_EQ(dom.text(dom.inside(first, "textarea", "places-Read")[0]),
            "~/<s>notes</s>\n/srv/a&b\n");
  std::vector<std::string> options, chosen;
  for (int o : dom.inside(first, "option")) {
    if (dom.at(o).parent != dom.inside(first, "select", "policy")[0])
      continue;
    options.push_back(dom.text(o));
    if (dom.at(o).attribute("selected"))
      chosen.push_back(*valueOf(dom, o));
  }
  EXPECT_EQ(options, (std::vector<std::string>{"(none)", policyName, "strict"}));
  EXPECT_EQ(chosen, std::vector<std::string>{policyName});

  // The posted form stands in the new scope's form, its unlisted policy added and chosen.
  const int fresh = forms[2];
  EXPECT_EQ(dom.text(dom.inside(fresh, "textarea", "places-Write")[0]), "<img src=x>\n");
  const auto freshOptions = dom.inside(fresh, "option");
  bool goneChosen = false;
  for (int o : freshOptions)
    goneChosen = goneChosen || (dom.text(o) == "<em>gone</em>" && dom.at(o).attribute("selected"));
  EXPECT_TRUE(goneChosen);

  // The sites, in the configuration's order, each with its hidden origin and two buttons.
  const std::string origins[] = {"http://b-site.example:8080", "https://a.example"};
  for (int i = 0; i < 2; ++i) {
    const int f = forms[static_cast<std::size_t>(3 + i)];
    const auto hidden = dom.inside(f, "input", "site");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(dom.at(hidden[0]).attribute("type"), "hidden");
    EXPECT_EQ(valueOf(dom, hidden[0]), origins[i]);
    EXPECT_EQ(dom.text(dom.inside(f, "p")[0]), origins[i]);
    const auto buttons = dom.inside(f, "button", "do");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(valueOf(dom, buttons[0]), "revoke");
    EXPECT_EQ(valueOf(dom, buttons[1]), "block");
  }

  // The refusal and the permissions, as text.
  const auto pres = dom.all("pre");
  ASSERT_EQ(pres.size(), 2u);
  EXPECT_EQ(dom.text(pres[0]), "<script>no</script>");
  EXPECT_EQ(dom.text(pres[1]), "<iframe>who</iframe>");
}

TEST(SettingsPageInBrowser, LockedAndUnreadableViews) {
  Config config;
  config.cfgLocked = true;
  config.cfgScopes = {{ScopeName{"<b>s</b>"}, Scope{}}};
  config.cfgSites = {site("https://a.example")};
  const std::string permissions = "https://a.example: <b>Read</b> & 'more'\nline two\n";
  {
    const Dom dom =
        loadPage(renderSettingsPage("t", blankScopeForm, Reply{"<i>ok</i>"}, config, permissions));
    ASSERT_FALSE(dom.elements().empty());
    expectNoInjectedElements(dom);
    EXPECT_TRUE(dom.all("form").empty());
    EXPECT_TRUE(dom.all("h3").empty());
    const auto pres = dom.all("pre");
    ASSERT_EQ(pres.size(), 3u);
    EXPECT_EQ(dom.text(pres[0]), "<i>ok</i>");
    EXPECT_EQ(dom.text(pres[1]), "<b>s</b>: nothing\n");
    EXPECT_EQ(dom.text(pres[2]), permissions);
    EXPECT_EQ(dom.text(dom.all("code")[0]), "\"locked\"");
  }
  {
    const Dom dom = loadPage(renderSettingsPage("t", blankScopeForm, std::nullopt,
                                                std::string("<u>cannot</u> read"), permissions));
    ASSERT_FALSE(dom.elements().empty());
    expectNoInjectedElements(dom);
    EXPECT_TRUE(dom.all("form").empty());
    std::vector<std::string> headings;
    for (int h : dom.all("h2"))
      headings.push_back(dom.text(h));
    EXPECT_EQ(headings, std::vector<std::string>{"Who may do what"});
    EXPECT_EQ(dom.text(dom.all("p")[0]), "<u>cannot</u> read");
  }
}

// The check above would pass unseen if the browser stopped reporting its console: a page that
// breaks the policy must show up there.
TEST(SettingsPageInBrowser, APolicyViolationIsSeen) {
  const std::string path = "/settings/x";
  testing::PageServer server(
      {{path,
        {settingsPageHeaders(), "<!DOCTYPE HTML><html><body><p>x</p><script>1</script>"
                                "<style>p{}</style></body></html>"}}});
  auto run = testing::loadInChromium(server.url(path));
  ASSERT_TRUE(run.has_value()) << run.error();
  const auto lines = testing::consoleLines(run->log);
  ASSERT_EQ(lines.size(), 1u) << run->log;
  EXPECT_NE(lines[0].find("Content Security Policy"), std::string::npos) << lines[0];
  EXPECT_EQ(Dom(run->dom).all("p").size(), 1u);
}

} // namespace
} // namespace gateway::settings
