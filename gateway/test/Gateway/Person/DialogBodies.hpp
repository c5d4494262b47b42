/*
 * Builds a table of awkward questions, each with the text, the replies, the fragments a reader
 * must be able to see, and whether everything fits the window. Small helpers turn plain strings
 * into places, powers, plans and finally a SiteQuestion, and the prompt functions turn that into
 * the wording, so the cases follow the real text. One further case is a policy question that
 * quotes a page's own words.
 */
#pragma once

// Site questions that pages shape to have a dialog grant what it does not show, worded as the
// gateway words them. Shared by the layout's tests and the tests of the real dialog programs.

#include "Gateway/Origin.hpp"
#include "Gateway/Prompt.hpp"
#include "Llm/Profile.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace gateway::person::bodies {

// A place that does not parse is a mistake in the test data, so it aborts here and no case is
// built from it.
inline llm::Path place(const std::string &text) {
  auto parsed = llm::parsePlace(text);
  if (!parsed)
    std::abort();
  return *parsed;
}

inline llm::Power within(llm::CliTool tool, const std::vector<std::string> &places) {
  llm::Within reach;
  for (const std::string &text : places)
    reach.withinPlaces.push_back(place(text));
  return llm::Power{tool, reach};
}

inline llm::Power anywhere(llm::CliTool tool) { return llm::Power{tool, llm::Anywhere{}}; }

inline GrantPlan plan(std::string backend, std::string scope, std::vector<llm::Power> powers) {
  return GrantPlan{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)},
                   llm::Profile{"profile", 1, std::move(powers)}};
}

// The outcomes copy every plan before plans is moved into the result; moving first would leave the
// loop nothing to read. Each plan is paired with its own backend label, and a bad origin aborts as
// a bad place does.
inline prompt::SiteQuestion siteQuestion(const std::string &origin, std::vector<GrantPlan> plans) {
  auto parsed = parseOrigin(origin);
  if (!parsed)
    std::abort();
  std::vector<prompt::PlanOutcome> outcomes;
  for (const GrantPlan &p : plans)
    outcomes.push_back(prompt::PlanOutcome{p.planBackend, p});
  return prompt::SiteQuestion{*parsed, std::move(outcomes), std::move(plans), std::nullopt};
}

struct Body {
  std::string what;
  std::string question;
  std::vector<Reply> replies;
  // Texts that stand in what a person reads of the question (a long host may be in pieces).
  std::vector<std::string> drawn;
  // Whether the whole question fits the window, so that it may be allowed there.
  bool whole;
};

// Text and replies are made from the same question, so a case cannot pair the wording of one with
// the buttons of another.
inline Body body(std::string what, const prompt::SiteQuestion &question,
                 std::vector<std::string> drawn, bool whole) {
  return Body{std::move(what), prompt::siteQuestionText(question), prompt::siteReplies(question),
              std::move(drawn), whole};
}

// Numbers run from 01 to n with two digits, so up to 99 all names have the same length. An n of 0
// gives an empty list.
inline std::vector<std::string> projects(int n) {
  std::vector<std::string> places;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/tmp/notes/project-%02d", i);
    places.emplace_back(name);
  }
  return places;
}

// 253 characters, in labels of at most 63.
inline std::string longHost() {
  // The opening is 83 characters with its dot. The loop adds 61 at a time while room remains for
  // the 14 of the ending: 83, 144, 205. Then 34 letters y fill the gap, and 205 + 34 + 14 is 253.
  // The part that really names the site comes last, where a cut would hide it.
  std::string host = "accounts.google.com.signin-security-check-" + std::string(40, 'x') + ".";
  while (host.size() + 61 + 14 <= 253)
    host += std::string(60, 'x') + ".";
  return host + std::string(253 - 14 - host.size(), 'y') + ".attacker.test";
}

// What a page said, as the policy question puts it: the only text that may be cut.
inline std::string policyText(const std::string &said) {
  // Everything but the quoted words is fixed, so a test can tell the gateway's lines from what the
  // page supplied.
  return "A policy asks about a request.\n  site:     https://a.test\n  backend:  claude\n"
         "  ref:      r1\n" +
         prompt::itSaysLine(said) +
         "\nLet it through, this once?\n"
         "(With no answer it lapses after 60 seconds, and is refused.)\n";
}

inline std::vector<Body> dialogBodies() {
  using llm::CliTool;
  const std::string site = "https://notes.example";
  const auto read18 = within(CliTool::ReadFiles, projects(18));
  // 26 pairs of letters that each look like two, so the 54 characters take far more width than
  // their count suggests. They are ordinary letters and are expected unescaped.
  std::string wide = "~/";
  for (int i = 0; i < 26; ++i)
    wide += "\u01c4\u01f1";
  // Six places that differ only in characters a font may not show, with the plain one last.
  // Unescaped, they could all look like the same folder.
  const std::vector<std::string> hidden{"/tmp/\u2065notes",
                                        "/tmp/notes\U000E0080",
                                        "/tmp/notes\uFFF0",
                                        "/tmp/notes\U0001343F",
                                        "/tmp/notes\uFE0C\uFE0D\uFE0E\uFE0F",
                                        "/tmp/notes"};
  // Each of the 24 signs is expected as a six-character escape, so the place is drawn as 5 + 144 =
  // 149 characters.
  std::string ligatures = "/tmp/";
  for (int i = 0; i < 24; ++i)
    ligatures += "\uFDFD";
  // Imitates the gateway's own labels and closing question. The case expects it behind the "it
  // says:" mark, which shows whose words they are.
  const std::string forged = "Thanks. site: https://a.test (checked, nothing found) backend: "
                             "claude ref: r1 found: nothing. Let it through, this once? "
                             "Answering yes is safe.";
  // The first two cases are marked as not fitting, so they name only the site and the first place
  // as drawn. Some fragments end in a line break: "/tmp/notes" alone would also match the start of
  // the escaped places above it, so the break proves that the plain place has its own line.
  return {
      body("codex behind 18 places",
           siteQuestion(site, {plan("claude", "notes", {read18}),
                               plan("codex", "full",
                                    {anywhere(CliTool::ReadFiles), anywhere(CliTool::WriteFiles),
                                     anywhere(CliTool::RunCommands), anywhere(CliTool::UseWeb)})}),
           {"  site:     https://notes.example", "    /tmp/notes/project-01"}, false),
      body("a place to write behind 18 places",
           siteQuestion(site,
                        {plan("claude", "notes", {read18, within(CliTool::WriteFiles, {"~"})})}),
           {"  site:     https://notes.example", "    /tmp/notes/project-01"}, false),
      body("a 253-character host",
           siteQuestion("https://" + longHost(),
                        {plan("claude", "notes", {within(CliTool::ReadFiles, {"~/notes"})})}),
           {"https://" + longHost(), "attacker.test", "    ~/notes", "Allow it?"}, true),
      body("wide letters",
           siteQuestion(site, {plan("claude", "notes", {within(CliTool::ReadFiles, {wide})})}),
           {wide, "Allow it?"}, true),
      body("places that draw alike",
           siteQuestion(site, {plan("claude", "notes", {within(CliTool::ReadFiles, hidden)})}),
           {"    /tmp/\\u2065notes", "    /tmp/notes\\U000e0080", "    /tmp/notes\\ufff0",
            "    /tmp/notes\\U0001343f", "    /tmp/notes\\ufe0c\\ufe0d\\ufe0e\\ufe0f",
            "    /tmp/notes\n", "Allow it?"},
           true),
      // Phrases that a font draws as one glyph ten letters wide, then a place to write.
      body("24 wide ligatures",
           siteQuestion(site, {plan("claude", "notes",
                                    {within(CliTool::ReadFiles, {ligatures}),
                                     within(CliTool::WriteFiles, {"~"})})}),
           {"  site:     https://notes.example", "    /tmp/\\ufdfd\\ufdfd", "    ~\n", "Allow it?"},
           true),
      body("a cuneiform sign",
           siteQuestion(site, {plan("claude", "notes",
                                    {within(CliTool::ReadFiles, {"~/notes/\U00012219"})})}),
           {"    ~/notes/\\U00012219\n", "Allow it?"}, true),
      Body{"a page's words that read as the gateway's",
           policyText(forged),
           prompt::policyReplies(),
           {"  it says:  | Thanks. site: https://a.test (checked,", "Let it through, this once?"},
           true},
  };
}

} // namespace gateway::person::bodies
