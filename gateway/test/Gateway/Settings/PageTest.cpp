/*
 * Checks the settings page's markup as exact strings, with no browser: small builders make places,
 * rights and sites, and `written` runs a rendering function against a fresh writer and hands back
 * its text. The expected markup is put together from shared pieces, so a change to a form's
 * wording or attribute order has to be made in those constants too. The tests go from the parts
 * (scope form, policy choice, right rows, site entry, summary) up to whole documents. The document
 * tests build some of their expected forms by calling `scopeForm` itself, so they show where a
 * form stands, while its exact content rests on the earlier tests.
 */
#include "Gateway/Settings/Page.hpp"

#include <gtest/gtest.h>

namespace gateway::settings {
namespace {

using llm::CliTool;

// A text that does not parse is recorded as a failure, and the test goes on with `workdirPlace` in
// its stead, so later checks still run and may fail as a consequence.
llm::Path place(std::string_view text) {
  auto p = llm::parsePlace(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(llm::workdirPlace);
}

// Keeps the places in the order given, which the expected textareas and summary lines rely on.
llm::Power within(CliTool tool, std::initializer_list<std::string_view> places) {
  llm::Within w;
  for (auto p : places)
    w.withinPlaces.push_back(place(p));
  return {tool, w};
}

llm::Power anywhere(CliTool tool) { return {tool, llm::Anywhere{}}; }

// Gives a site with nothing but its origin filled in; a test that needs a block or a note sets it
// on the result.
Site site(std::string_view origin) {
  auto o = parseOrigin(origin);
  EXPECT_TRUE(o.has_value()) << origin;
  return Site{*o, {}, false, std::nullopt};
}

// The writer is new for each call, so the result holds just what this one callable wrote and can
// be joined to other pieces. Callers pass lambdas taking `auto &out`, which spares them naming the
// writer's type.
template <class F> std::string written(F &&write) {
  html::Writer out;
  write(out);
  return out.take();
}

// The pieces of the expected markup, written out by hand.
const std::string formStart = "<form method=\"post\" action=\"/settings/T\"><fieldset>";
// Stands between the policy select and the right rows in each scope form. The apostrophe is
// spelled `&#39;` because the comparison is on raw markup, so these constants must use the same
// escapes as the writer.
const std::string helps =
    "<small>what screens it: one of the configuration&#39;s policies, which a scope that gives "
    "rights must name</small><p><small>Rights. Places, one a line, as <code>workdir</code>, "
    "<code>~/notes</code> or <code>/etc</code>.</small></p>";
// Both buttons are named `do`; a browser submits the name and value of the pressed one alone, so
// the value is what tells saving from removing.
const std::string formEnd = "<p><button name=\"do\" value=\"set\">Save</button> <button "
                            "name=\"do\" value=\"remove\">Remove</button></p></fieldset></form>";
// Read and Write offer three choices and a places box. Run and Web offer two and no box, and their
// value `anywhere` is labelled "given", as there are no places to choose between.
const std::string blankRows =
    "<p><label>Read <select name=\"given-Read\"><option value=\"no\" selected=\"selected\">not "
    "given</option><option value=\"in\">only in these places</option><option "
    "value=\"anywhere\">anywhere</option></select></label> <label>places <textarea "
    "name=\"places-Read\" rows=\"2\"></textarea></label></p>"
    "<p><label>Write <select name=\"given-Write\"><option value=\"no\" selected=\"selected\">not "
    "given</option><option value=\"in\">only in these places</option><option "
    "value=\"anywhere\">anywhere</option></select></label> <label>places <textarea "
    "name=\"places-Write\" rows=\"2\"></textarea></label></p>"
    "<p><label>Run <select name=\"given-Run\"><option value=\"no\" selected=\"selected\">not "
    "given</option><option value=\"anywhere\">given</option></select></label></p>"
    "<p><label>Web <select name=\"given-Web\"><option value=\"no\" selected=\"selected\">not "
    "given</option><option value=\"anywhere\">given</option></select></label></p>";
// The blank form offering the one policy "strict".
const std::string blankForm =
    formStart +
    "<label>Name <input name=\"name\" value=\"\"></label> <label>Policy <select "
    "name=\"policy\"><option value=\"\" selected=\"selected\">(none)</option><option "
    "value=\"strict\">strict</option></select></label> " +
    helps + blankRows + formEnd;

// Must list the same single policy that `blankForm` spells out, or the comparisons against that
// constant fail.
const std::vector<std::string> strictOnly = {"strict"};

TEST(ScopeForm, Blank) {
  EXPECT_EQ(written([](auto &out) {
              scopeForm(out, pageFormAttributes("T"), strictOnly, blankScopeForm);
            }),
            blankForm);
}

// Follows one scope through both steps: configuration to form text, then form text to markup. A
// mistake in the first step is caught by its own check before the long markup comparison.
TEST(ScopeForm, FilledFromAScope) {
  const Scope scope{{within(CliTool::ReadFiles, {"~/a&b", "/srv"}), anywhere(CliTool::UseWeb)},
                    "strict"};
  // The places become one text with a line break after each, so `~/a&b` and `/srv` give
  // `~/a&b\n/srv\n`. Rights the scope lacks, here Write and Run, get no entry in the map. Nothing
  // is escaped yet.
  const ScopeFormText form = configuredFormText(ScopeName{"x<y>\"z\""}, scope);
  EXPECT_EQ(form, (ScopeFormText{"x<y>\"z\"",
                                 "strict",
                                 {{CliTool::ReadFiles, {Given::GivenIn, "~/a&b\n/srv\n"}},
                                  {CliTool::UseWeb, toolGivenAnywhere}}}));
  // Escaping shows up only here: the name's quotes turn into `&quot;` inside the attribute, and
  // the ampersand in the place into `&amp;`. Write and Run, missing from the map, come out as "not
  // given".
  const std::string expected =
      formStart +
      "<label>Name <input name=\"name\" value=\"x&lt;y&gt;&quot;z&quot;\"></label> <label>Policy "
      "<select name=\"policy\"><option value=\"\">(none)</option><option value=\"loose\">loose"
      "</option><option value=\"strict\" selected=\"selected\">strict</option></select></label> " +
      helps +
      "<p><label>Read <select name=\"given-Read\"><option value=\"no\">not given</option><option "
      "value=\"in\" selected=\"selected\">only in these places</option><option "
      "value=\"anywhere\">anywhere</option></select></label> <label>places <textarea "
      "name=\"places-Read\" rows=\"2\">~/a&amp;b\n/srv\n</textarea></label></p>"
      "<p><label>Write <select name=\"given-Write\"><option value=\"no\" selected=\"selected\">not "
      "given</option><option value=\"in\">only in these places</option><option "
      "value=\"anywhere\">anywhere</option></select></label> <label>places <textarea "
      "name=\"places-Write\" rows=\"2\"></textarea></label></p>"
      "<p><label>Run <select name=\"given-Run\"><option value=\"no\" selected=\"selected\">not "
      "given</option><option value=\"anywhere\">given</option></select></label></p>"
      "<p><label>Web <select name=\"given-Web\"><option value=\"no\">not given</option><option "
      "value=\"anywhere\" selected=\"selected\">given</option></select></label></p>" +
      formEnd;
  EXPECT_EQ(written([&](auto &out) {
              scopeForm(out, pageFormAttributes("T"), {"loose", "strict"}, form);
            }),
            expected);
}

TEST(ScopeForm, PolicyChoice) {
  const auto select = [](std::vector<std::string> names, std::string policy) {
    return written([&](auto &out) { policySelect(out, names, ScopeFormText{"s", policy, {}}); });
  };
  // A policy the names lack stands last, chosen.
  EXPECT_EQ(select({"strict"}, "gone's"),
            "<select name=\"policy\"><option value=\"\">(none)</option><option "
            "value=\"strict\">strict</option><option value=\"gone&#39;s\" "
            "selected=\"selected\">gone&#39;s</option></select>");
  // An empty policy is what "(none)" stands for, so that option is chosen and no extra one is
  // added for it.
  EXPECT_EQ(select({}, ""), "<select name=\"policy\"><option value=\"\" "
                            "selected=\"selected\">(none)</option></select>");
  EXPECT_EQ(select({}, "p"), "<select name=\"policy\"><option value=\"\">(none)</option><option "
                             "value=\"p\" selected=\"selected\">p</option></select>");
  // Exact comparison: a name in another case is not the form's policy.
  EXPECT_EQ(select({"P", "p"}, "p"),
            "<select name=\"policy\"><option value=\"\">(none)</option><option "
            "value=\"P\">P</option><option value=\"p\" selected=\"selected\">p</option></select>");
}

// Covers map entries that do not fit the controls, and rights with no entry at all.
TEST(RightRows, WhatTheMapDoesNotSay) {
  // Run with a choice it does not offer has no chosen option; its places are not shown.
  const ToolTexts tools = {{CliTool::RunCommands, {Given::GivenIn, "/bin\n"}},
                           {CliTool::WriteFiles, {Given::GivenAnywhere, "<b>\r\n"}}};
  const std::string rows = written([&](auto &out) { rightRows(out, tools); });
  EXPECT_NE(rows.find("<select name=\"given-Run\"><option value=\"no\">not given</option><option "
                      "value=\"anywhere\">given</option></select>"),
            std::string::npos)
      << rows;
  // Run has no places box, so the text that came with it is dropped.
  EXPECT_EQ(rows.find("/bin"), std::string::npos);
  // The places text stays in the box even though the choice is "anywhere", and its `\r\n` is
  // passed on unchanged.
  EXPECT_NE(rows.find("<option value=\"anywhere\" selected=\"selected\">anywhere</option></select>"
                      "</label> <label>places <textarea name=\"places-Write\" "
                      "rows=\"2\">&lt;b&gt;\r\n</textarea>"),
            std::string::npos)
      << rows;
  // An empty map gives the same rows as the blank form.
  EXPECT_EQ(written([](auto &out) { rightRows(out, {}); }), blankRows);
  // A places text that begins with a line break keeps it behind the one the parser drops.
  const std::string leading = written([](auto &out) {
    // An HTML parser drops one line break directly after a textarea's start tag, so `\n~/a\n` has
    // to be written as `\n\n~/a\n` to come back whole. A text with no leading break gets no extra
    // one, as the filled form above shows.
    rightRows(out, {{CliTool::ReadFiles, {Given::GivenIn, "\n~/a\n"}}});
  });
  EXPECT_NE(leading.find("rows=\"2\">\n\n~/a\n</textarea>"), std::string::npos) << leading;
}

// The scopes are listed as b, a, C but expected as C, a, b: capitals sort before small letters.
TEST(ScopeForms, InNameOrderWithTheGivenFormInItsPlace) {
  const ScopeMap scopes = {{ScopeName{"b"}, Scope{{anywhere(CliTool::UseWeb)}, std::nullopt}},
                           {ScopeName{"a"}, Scope{{}, "strict"}},
                           {ScopeName{"C"}, Scope{{}, std::nullopt}}};
  const auto attrs = pageFormAttributes("T");
  const auto form = [&](const ScopeFormText &text) {
    return written([&](auto &out) { scopeForm(out, attrs, strictOnly, text); });
  };
  // Shares its name with a configured scope but differs in policy and rights, so finding it in the
  // middle of the output shows that the given form replaces the configured one and keeps its place
  // in the order.
  const ScopeFormText posted{"a", "nope", {{CliTool::ReadFiles, {Given::GivenIn, "relative"}}}};
  EXPECT_TRUE(namesExistingScope(posted, scopes));
  EXPECT_EQ(written([&](auto &out) { scopeForms(out, attrs, strictOnly, posted, scopes); }),
            form(configuredFormText(ScopeName{"C"}, scopes.at(ScopeName{"C"}))) + form(posted) +
                form(configuredFormText(ScopeName{"b"}, scopes.at(ScopeName{"b"}))));

  // The name match is exact: neither another case nor a trailing space counts as the same scope.
  const ScopeFormText other{"A", "", {}};
  EXPECT_FALSE(namesExistingScope(other, scopes));
  EXPECT_FALSE(namesExistingScope(ScopeFormText{"a ", "", {}}, scopes));
  EXPECT_FALSE(namesExistingScope(blankScopeForm, scopes));
  EXPECT_FALSE(namesExistingScope(posted, {}));
  std::string configured;
  // The given form matches no scope here, so the output must be the configured forms and nothing
  // more; placing an unmatched form is left to the page, under "A new scope".
  for (const auto &[name, scope] : scopes)
    configured += form(configuredFormText(name, scope));
  EXPECT_EQ(written([&](auto &out) { scopeForms(out, attrs, strictOnly, other, scopes); }),
            configured);
  EXPECT_EQ(written([&](auto &out) { scopeForms(out, attrs, strictOnly, other, {}); }), "");
  // A scope without rights gives an empty map, not entries marked as not given.
  EXPECT_EQ(configuredFormText(ScopeName{"a"}, scopes.at(ScopeName{"a"})),
            (ScopeFormText{"a", "strict", {}}));
}

// The origin appears twice: as text for the reader, and in the hidden input, which is the part a
// browser submits.
const std::string siteForm =
    "<form method=\"post\" action=\"/settings/T\"><p>https://x-y.example:8443</p><input "
    "type=\"hidden\" name=\"site\" value=\"https://x-y.example:8443\"> <button name=\"do\" "
    "value=\"revoke\">Revoke</button> <button name=\"do\" value=\"block\">Block</button></form>";

TEST(SiteEntries, OneFormPerSiteInTheConfigurationsOrder) {
  const auto attrs = pageFormAttributes("T");
  // Blocked and carrying a note, yet expected to give the same markup as the plain site in the
  // whole-page test: neither setting shows in the entry.
  Site blocked = site("https://x-y.example:8443");
  blocked.siteBlocked = true;
  blocked.siteNote = "<note>";
  EXPECT_EQ(written([&](auto &out) { siteEntry(out, attrs, blocked); }), siteForm);
  EXPECT_EQ(written([&](auto &out) { siteEntries(out, attrs, {}); }), "");
  // The order b, a, c is not alphabetical, so sorting the sites by origin would break the checks
  // below.
  const std::string sites = written([&](auto &out) {
    siteEntries(out, attrs, {site("http://b"), site("http://a"), site("http://c")});
  });
  EXPECT_LT(sites.find("value=\"http://b\""), sites.find("value=\"http://a\""));
  EXPECT_LT(sites.find("value=\"http://a\""), sites.find("value=\"http://c\""));
}

// Places are joined by a comma, rights by a semicolon, and a scope without rights reads "nothing".
// The name `Empty <x>` stays raw because this is plain text, escaped only when it is written into
// the page.
TEST(ScopeSummary, OneLineAScope) {
  EXPECT_EQ(scopeSummaryText({}), "");
  const ScopeMap scopes = {
      {ScopeName{"web"},
       Scope{{within(CliTool::ReadFiles, {"/a", "~/b"}), anywhere(CliTool::UseWeb)}, "strict"}},
      {ScopeName{"Empty <x>"}, Scope{{}, std::nullopt}},
      {ScopeName{"one"}, Scope{{anywhere(CliTool::RunCommands)}, std::nullopt}},
  };
  // A single line comes without a line break; the whole text adds one after each scope.
  EXPECT_EQ(scopeSummaryLine(ScopeName{"one"}, scopes.at(ScopeName{"one"})), "one: Run");
  EXPECT_EQ(scopeSummaryText(scopes), "Empty <x>: nothing\none: Run\nweb: Read in /a, ~/b; Web\n");
}

TEST(PageFormAttributes, MethodThenAction) {
  // The quote in the token is left as it is, since attributes hold plain values and the writer
  // escapes them on output.
  EXPECT_EQ(pageFormAttributes("ab\"c"),
            (html::Attributes{{"method", "post"}, {"action", "/settings/ab\"c"}}));
  // Names come out sorted with capitals first: b, B, a becomes B, a, b.
  EXPECT_EQ(policyNames({{"b", {}}, {"B", {}}, {"a", {}}}),
            (std::vector<std::string>{"B", "a", "b"}));
}

// ---- Whole documents --------------------------------------------------------------------

const std::string documentStart =
    "<!DOCTYPE HTML><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Marrowvane gateway "
    "settings</title><style>:root{color-scheme:light dark}body{font:16px "
    "system-ui,sans-serif;max-width:48em;margin:2em auto;padding:0 1em}pre,textarea{font:14px "
    "ui-monospace,monospace}pre{white-space:pre-wrap;overflow-wrap:anywhere}textarea{width:100%;"
    "box-sizing:border-box}fieldset{margin:1em 0}button,input{font:inherit}</style></head><body>"
    "<h1>Marrowvane gateway settings</h1>";

// Pastes its argument in unchanged, so the caller must pass the permissions already escaped,
// unlike `renderSettingsPage`, which takes them raw.
std::string documentEnd(std::string_view permissions) {
  return "<h2>Who may do what</h2><pre>" + std::string(permissions) + "</pre></body></html>";
}

const std::string lockedNotice =
    "<p><strong>This gateway&#39;s configuration is locked.</strong> Scopes and sites cannot be "
    "changed from here: edit the file, or take <code>&quot;locked&quot;</code> out of it, and "
    "have the gateway read it again.</p>";

// Crosses the three states of the configuration (unreadable, locked, open) with the outcomes, and
// compares whole documents.
TEST(SettingsPage, TheThreeMainFormsWithAndWithoutAnOutcome) {
  Config open;
  open.cfgPolicies = {{"strict", Policy{}}};
  open.cfgScopes = {{ScopeName{"s"}, Scope{{anywhere(CliTool::UseWeb)}, "strict"}}};
  open.cfgSites = {site("https://x-y.example:8443")};
  // A copy that differs in the flag alone, so any difference in the page comes from the lock.
  Config locked = open;
  locked.cfgLocked = true;

  const std::string scopeS = written([](auto &out) {
    scopeForm(out, pageFormAttributes("T"), strictOnly,
              ScopeFormText{"s", "strict", {{CliTool::UseWeb, toolGivenAnywhere}}});
  });
  const std::string openMain =
      "<h2>Scopes</h2>" + scopeS + "<h3>A new scope</h3>" + blankForm + "<h2>Sites</h2>" + siteForm;
  // The lock replaces the scope forms with their summary and leaves out the sites section,
  // although this configuration has a site.
  const std::string lockedMain = lockedNotice + "<h2>Scopes</h2><pre>s: Web\n</pre>";
  const std::string unreadable = "<p>The configuration could not be read.</p>";
  const std::string refusal = "<p><strong>Refused:</strong></p><pre>no &lt;such&gt;\nscope</pre>";
  const std::string reply = "<pre>Saved &amp; done.</pre>";

  // `config` holds either a configuration or the text saying why there is none; `middle` is the
  // markup expected between the shared start and end of the document.
  struct Case {
    std::optional<Outcome> outcome;
    PageConfig config;
    std::string middle;
  };
  const Case cases[] = {
      {std::nullopt, std::string("The configuration could not be read."), unreadable},
      {Refusal{"no <such>\nscope"}, std::string("The configuration could not be read."),
       refusal + unreadable},
      {std::nullopt, locked, lockedMain},
      {Reply{"Saved & done."}, locked, reply + lockedMain},
      {std::nullopt, open, openMain},
      {Refusal{"no <such>\nscope"}, open, refusal + openMain},
      {Reply{"Saved & done."}, open, reply + openMain},
  };
  for (const auto &c : cases) {
    // The permissions are the same in each case, so the loop also shows that they appear even when
    // the configuration cannot be read.
    const std::string page =
        renderSettingsPage("T", blankScopeForm, c.outcome, c.config, "a.example: <b>Read</b>\n");
    EXPECT_EQ(page, documentStart + c.middle + documentEnd("a.example: &lt;b&gt;Read&lt;/b&gt;\n"));
  }
}

TEST(SettingsPage, WhereTheGivenFormStands) {
  Config config;
  config.cfgScopes = {{ScopeName{"s"}, Scope{}}};
  const auto form = [](const ScopeFormText &text) {
    return written([&](auto &out) { scopeForm(out, pageFormAttributes("T"), {}, text); });
  };
  // Names the configured scope, so it takes that scope's place and the form under "A new scope"
  // falls back to the blank one. Its policy is not configured, which does not stop it from being
  // shown.
  const ScopeFormText named{"s", "gone", {{CliTool::RunCommands, toolGivenAnywhere}}};
  EXPECT_EQ(renderSettingsPage("T", named, std::nullopt, config, ""),
            documentStart + "<h2>Scopes</h2>" + form(named) + "<h3>A new scope</h3>" +
                form(blankScopeForm) + "<h2>Sites</h2>" + documentEnd(""));
  // Differs from `s` in case only, so it counts as a new scope: the configured form stays as it
  // was and this one goes under "A new scope".
  const ScopeFormText fresh{"S", "", {}};
  EXPECT_EQ(renderSettingsPage("T", fresh, std::nullopt, config, ""),
            documentStart + "<h2>Scopes</h2>" + form(ScopeFormText{"s", "", {}}) +
                "<h3>A new scope</h3>" + form(fresh) + "<h2>Sites</h2>" + documentEnd(""));
  // A locked page shows no form, whatever it is given.
  config.cfgLocked = true;
  EXPECT_EQ(renderSettingsPage("T", named, std::nullopt, config, ""),
            documentStart + lockedNotice + "<h2>Scopes</h2><pre>s: nothing\n</pre>" +
                documentEnd(""));
  // With no scopes and an empty refusal, both `pre` elements are still written, just empty.
  config.cfgScopes.clear();
  EXPECT_EQ(renderSettingsPage("T", named, Refusal{""}, config, ""),
            documentStart + "<p><strong>Refused:</strong></p><pre></pre>" + lockedNotice +
                "<h2>Scopes</h2><pre></pre>" + documentEnd(""));
}

TEST(SettingsPage, EveryTextEscapedAndNothingAfterTheEnd) {
  Config config;
  // The length 6 is needed because the text holds a zero byte, at which a plain C string would end
  // after `a`. The zero byte and `\x7f` are left out of the page and the tab is kept, giving
  // `ab\tc`. The token holds `"><b>`, which would end the attribute and open an element if written
  // raw.
  const std::string page = renderSettingsPage("t\"><b>", blankScopeForm,
                                              Reply{std::string("a\0b\x7f\tc", 6)}, config, "");
  EXPECT_NE(page.find("action=\"/settings/t&quot;&gt;&lt;b&gt;\""), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<pre>ab\tc</pre>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</pre></body></html>"));
  // None of the inputs holds a line break, so one found here would come from the page's own
  // markup, including any after the closing tag.
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

} // namespace
} // namespace gateway::settings
