/*
 * Tests a probe from its JSON text to the offer it leads to: the rules for names, the first rule a
 * probe breaks, parsing and its refusals, printed forms, and the label of an offer. Builders
 * supply a probe that breaks no rule apart from what a row changes, so a row's result can be
 * traced to that change. Many tables depend on the order in which rules are applied, because one
 * message is reported even when several rules are broken.
 */
#include "Llm/Discover/Probe.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

// The name goes into the message unescaped, so a name holding a quote or a line break appears
// there exactly as given.
std::string refusal(const std::string &name) {
  return "\"" + name + "\" is not a usable name: use 1 to 40 letters, digits, dots, dashes or " +
         "underscores";
}

TEST(CheckName, UsableNamesAreShortAsciiWords) {
  // The longest usable name is 40 characters. Names made of dots alone are accepted, and a name
  // may begin with a digit or a dash.
  for (const std::string &name : std::vector<std::string>{"a", "Local", "local", ".", "..", "-",
                                                          "_x", "9lives", std::string(40, 'x')})
    EXPECT_EQ(checkName(name), std::nullopt) << name;
  // Letters and digits mean ASCII ones: é and the Arabic-Indic digit one are refused. So is a
  // blank at either end, which shows that names are not trimmed first.
  for (const std::string &name :
       std::vector<std::string>{"", std::string(41, 'x'), "my probe", " a", "a ", "a/b",
                                "caf\u00e9", "\u0661", "a\"b", "a\nb", "a:b"})
    EXPECT_EQ(checkName(name), refusal(name)) << name;
}

// The defaults describe a server on this machine without a credential, so a row names the
// arguments up to the one it needs to change.
Probe server(Place place, bool remote = false, bool insecure = false,
             std::optional<CredentialRef> credential = std::nullopt,
             Protocol protocol = Protocol::OpenAIChat, std::string label = "srv") {
  return ProbeServer{ServerProbe{protocol, std::move(place), remote, insecure,
                                 std::move(credential), Check{ListsModels{}},
                                 Offer{std::move(label), std::nullopt}}};
}

Probe onPorts(std::string host, std::vector<std::int64_t> ports = {80}, std::string path = "") {
  return server(OnPorts{std::move(host), std::move(ports), std::move(path)});
}

Probe program(std::string name, std::vector<std::string> args = {}, std::string label = "prog") {
  return ProbeProgram{ProgramProbe{std::move(name), std::move(args), LlmCli::CodexCli,
                                   Check{ExitIs{0}}, Offer{std::move(label), std::nullopt}}};
}

// Takes a piece of text rather than one char, because é fills two bytes and the string constructor
// that repeats can repeat a single char only.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(ProbeProblem, FirstRuleBroken) {
  const CredentialRef key = FromEnv{"KEY"};
  const std::string remoteNeeded =
      R"(a host other than this machine needs "remote": true, since looking sends it a request)";
  const std::string remoteRefused = R"("remote" is for a host other than this machine)";
  const std::string insecureNeeded = R"(another machine over plain http needs "insecure": true)";
  const std::string insecureRefused = R"("insecure" is for another machine over plain http)";
  const std::string plainCredential = "a credential is not sent to another machine over plain http";
  const std::string ollamaCredential =
      "an Ollama server takes no credential: its protocol sends none";
  const std::string programText = "a program is a name on the PATH, without a path or a space";
  const std::string argsText =
      "a program probe takes at most 8 arguments of at most 200 characters";
  // This address counts as another machine in the rows below, although it lies in the loopback
  // range; localhost in any case tried here and [::1] count as this machine.
  const OnPorts other{"127.0.0.2", {80}, ""};
  struct Case {
    const char *what;
    Probe probe;
    std::optional<std::string> problem;
  };
  // Several rows break more than one rule to fix which is reported. A bad label comes before an
  // empty host, and an empty host before missing ports. With 17 ports that include 0, the count is
  // refused before the port's range. For another machine over plain http, the missing "remote" is
  // named first, then the missing "insecure", and with both set a credential is still refused.
  // Over https the credential is accepted, and "insecure" is then refused as out of place.
  // Argument length is counted in characters: 200 times é is 400 bytes and passes, while 201 times
  // x does not.
  const std::vector<Case> cases = {
      {"label before place",
       server(OnPorts{"", {}, ""}, false, false, std::nullopt, Protocol::OpenAIChat, "bad label"),
       refusal("bad label")},
      {"empty host before ports", onPorts("", {}), "the host is not one"},
      {"host with underscore", onPorts("a_b"), "the host is not one"},
      {"unbracketed ::1", onPorts("::1"), "the host is not one"},
      {"host too long", onPorts(std::string(254, 'a')), "the host is not one"},
      {"no ports", onPorts("localhost", {}), "a probe tries at least one port"},
      {"16 ports", onPorts("localhost", std::vector<std::int64_t>(16, 80)), std::nullopt},
      {"17 ports, one of them 0",
       onPorts("localhost", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       "a probe tries at most 16 ports"},
      {"port 0", onPorts("localhost", {1, 0}), "a port is between 1 and 65535"},
      {"port 65536", onPorts("localhost", {65536}), "a port is between 1 and 65535"},
      {"ports 1, 65535, repeated", onPorts("localhost", {1, 65535, 1}), std::nullopt},
      {"path without slash", onPorts("localhost", {80}, "api"), "a path begins with a slash"},
      {"path /api", onPorts("localhost", {80}, "/api%20:x\u00e9"), std::nullopt},
      {"path with @", onPorts("localhost", {80}, "/a@b"), "a path has no query, fragment or space"},
      {"path with blank", onPorts("localhost", {80}, "/a b"),
       "a path has no query, fragment or space"},
      {"bracketed [::1] is this machine", onPorts("[::1]"), std::nullopt},
      {"LocalHost is this machine", onPorts("LocalHost"), std::nullopt},
      {"another machine without remote", server(other), remoteNeeded},
      {"remote without insecure", server(other, true), insecureNeeded},
      {"plain http with a credential", server(other, true, true, key), plainCredential},
      {"plain http to another machine",
       server(other, true, true, std::nullopt, Protocol::OllamaChat), std::nullopt},
      {"remote on this machine", server(OnPorts{"localhost", {80}, ""}, true), remoteRefused},
      {"insecure on this machine", server(OnPorts{"localhost", {80}, ""}, false, true),
       insecureRefused},
      {"ollama with a credential",
       server(OnPorts{"localhost", {80}, ""}, false, false, key, Protocol::OllamaChat),
       ollamaCredential},
      {"openai with a credential", server(OnPorts{"localhost", {80}, ""}, false, false, key),
       std::nullopt},
      {"url refused by the address rules", server(AtUrl{"HTTP://x"}),
       "a URL begins with http:// or https://"},
      {"https elsewhere with a credential", server(AtUrl{"https://example.com"}, true, false, key),
       std::nullopt},
      {"https elsewhere, insecure", server(AtUrl{"https://example.com"}, true, true),
       insecureRefused},
      {"http on [::1]", server(AtUrl{"http://[::1]:8000/v1"}), std::nullopt},
      {"program label", program("codex", {}, ""), refusal("")},
      {"bare program", program("codex.exe"), std::nullopt},
      {"program with tab", program("co\tdex"), std::nullopt},
      {"empty program", program(""), programText},
      {"program with slash", program("bin/codex"), programText},
      {"program with backslash", program("a\\b"), programText},
      {"program with blank", program("my codex"), programText},
      {"8 arguments", program("codex", std::vector<std::string>(8, "")), std::nullopt},
      {"9 arguments", program("codex", std::vector<std::string>(9, "x")), argsText},
      {"200 two-byte characters", program("codex", {"", repeat("\u00e9", 200)}), std::nullopt},
      {"201 characters", program("codex", {repeat("x", 201)}), argsText},
  };
  // A nullopt problem means that the probe breaks no rule, so accepted and refused probes share
  // one comparison.
  for (const auto &c : cases)
    EXPECT_EQ(probeProblem(c.probe), c.problem) << c.what;
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// Joins two steps that can fail into one result of a probe or a text. A mistake in a test's own
// JSON gives a fixed message, so it cannot be taken for a refusal by parseProbe.
std::expected<Probe, std::string> readProbe(std::string_view text) {
  const auto json = parseJson(text);
  if (!json)
    return std::unexpected("bad JSON in the test");
  auto probe = parseProbe(JsonCursor(*json));
  if (!probe)
    return std::unexpected(probe.error().text());
  return *probe;
}

TEST(ParseProbe, BothKindsWithTheirDefaults) {
  // Ports written as 8000.0 and 8e3 both read as the integer 8000, and the repeated port is kept.
  // A null path becomes an empty one, a null "remote" becomes false just as the absent "insecure"
  // does, and a null model means no model.
  EXPECT_EQ(
      readProbe(R"({"kind": "server", "protocol": "openai", "host": "h", "ports": [8000.0, 8e3],
                          "path": null, "remote": null, "credential": {"env": "K"},
                          "check": "resolves", "offer": {"label": "l", "model": null}})"),
      (Probe{ProbeServer{ServerProbe{Protocol::OpenAIChat, OnPorts{"h", {8000, 8000}, ""}, false,
                                     false, FromEnv{"K"}, Check{Resolves{}},
                                     Offer{"l", std::nullopt}}}}));
  // The keys stand in another order here, with "kind" last, so reading must not depend on their
  // order. The absent credential reads as none.
  EXPECT_EQ(readProbe(R"({"offer": {"label": "l", "model": "m"}, "check": "lists-models",
                          "insecure": true, "remote": true, "url": "http://x", "protocol": "ollama",
                          "kind": "server"})"),
            (Probe{ProbeServer{ServerProbe{Protocol::OllamaChat, AtUrl{"http://x"}, true, true,
                                           std::nullopt, Check{ListsModels{}}, Offer{"l", "m"}}}}));
  const auto program = [](std::vector<std::string> args) {
    return Probe{ProbeProgram{ProgramProbe{"codex", std::move(args), LlmCli::CodexCli,
                                           Check{ExitIs{0}}, Offer{"c", {}}}}};
  };
  // The closing brace is left off so that each expectation can add its own "args" member before
  // closing the object.
  const std::string head = R"({"kind": "program", "program": "codex", "cli": "codex",
                              "check": {"exit-is": 0}, "offer": {"label": "c"})";
  // Absent and null arguments both stand for --version, whereas an empty array means no arguments
  // at all. The two must not be merged, or a program could not be run bare.
  EXPECT_EQ(readProbe(head + "}"), program({"--version"}));
  EXPECT_EQ(readProbe(head + R"(, "args": null})"), program({"--version"}));
  EXPECT_EQ(readProbe(head + R"(, "args": []})"), program({}));
  EXPECT_EQ(readProbe(head + R"(, "args": ["-v", ""]})"), program({"-v", ""}));
  // What the writer writes reads back.
  for (const auto &p : {program({}), *readProbe(head + "}")})
    EXPECT_EQ(readProbe(writeJson(probeToJson(p))), p);
}

TEST(ParseProbe, FirstRefusalAndWhereItStands) {
  // The message lists the permitted keys in this fixed order, not in the order of the JSON under
  // test.
  const std::string serverKeys =
      "kind protocol url host ports path remote insecure credential check offer";
  struct Case {
    const char *json;
    std::string failure;
  };
  // Rows run roughly in the order in which the parser refuses. The kind is settled first, then
  // unknown keys, then where the server is, and only later the protocol: {"kind": "server",
  // "protocol": 5} is refused for having no place, not for the number. A key counts as present
  // even when it is null, so a null url beside a host is "both", and a null path beside a url is
  // refused. A missing key is reported at the object that lacks it, such as $.offer, while a wrong
  // type is reported at the value itself, such as $.ports[1].
  const std::vector<Case> cases = {
      {"[]", "Error in $: parsing probe failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $: key "kind" not found)"},
      {R"({"kind": 1})", "Error in $.kind: parsing Text failed, expected String, but encountered "
                         "Number"},
      {R"({"kind": "Server", "port": 1})",
       "Error in $: a probe is a server or a program, not Server"},
      {R"({"kind": "server", "port": 1})",
       R"(Error in $: a server probe has no "port"; it has )" + serverKeys},
      {R"({"kind": "program", "credential": null, "program": "x"})",
       R"(Error in $: a program probe has no "credential"; it has kind program args cli check offer)"},
      {R"({"kind": "server", "url": null, "host": "h"})",
       "Error in $: a server probe is at a url or at a host and ports, not both"},
      {R"({"kind": "server", "url": "http://x", "path": null})",
       "Error in $: a probe with a url has no path of its own"},
      {R"({"kind": "server", "protocol": 5})",
       "Error in $: a server probe is at a url or at a host and ports"},
      {R"({"kind": "server", "url": null})",
       "Error in $.url: parsing Text failed, expected String, but encountered Null"},
      {R"({"kind": "server", "ports": []})", R"(Error in $: key "host" not found)"},
      {R"({"kind": "server", "host": "h"})", R"(Error in $: key "ports" not found)"},
      {R"({"kind": "server", "host": "h", "ports": 80})",
       "Error in $.ports: parsing [] failed, expected Array, but encountered Number"},
      {R"({"kind": "server", "host": "h", "ports": [80, "8000"]})",
       "Error in $.ports[1]: parsing Int failed, expected Number, but encountered String"},
      {R"({"kind": "server", "host": "h", "ports": [8000.5]})",
       "Error in $.ports[0]: parsing Int failed, value is either floating or will cause over or "
       "underflow 8000.5"},
      {R"({"kind": "server", "host": "h", "ports": [], "path": 1})",
       "Error in $.path: parsing Text failed, expected String, but encountered Number"},
      {R"({"kind": "server", "host": "h", "ports": []})",
       R"(Error in $: key "protocol" not found)"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "remote": "true"})",
       "Error in $.remote: expected Bool, but encountered String"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "insecure": 0})",
       "Error in $.insecure: expected Bool, but encountered Number"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai"})",
       R"(Error in $: key "check" not found)"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "check": {"x": 1}})",
       "Error in $.check: unknown check x"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "check": "resolves"})",
       R"(Error in $: key "offer" not found)"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "check": "resolves",
           "offer": {"label": "l", "name": "n"}})",
       R"(Error in $.offer: an offer has no "name"; it has label model)"},
      {R"({"kind": "server", "host": "h", "ports": [], "protocol": "openai", "check": "resolves",
           "offer": {"model": "m"}})",
       R"(Error in $.offer: key "label" not found)"},
      {R"({"kind": "program"})", R"(Error in $: key "program" not found)"},
      {R"({"kind": "program", "program": "p", "args": "-v"})",
       "Error in $.args: parsing [] failed, expected Array, but encountered String"},
      {R"({"kind": "program", "program": "p", "args": ["-v", 1]})",
       "Error in $.args[1]: parsing Text failed, expected String, but encountered Number"},
      {R"({"kind": "program", "program": "p"})", R"(Error in $: key "cli" not found)"},
  };
  // Comparing with std::unexpected checks the whole message, including its position, and fails if
  // the text is accepted. The JSON labels the row.
  for (const auto &c : cases)
    EXPECT_EQ(readProbe(c.json), std::unexpected(c.failure)) << c.json;
}

} // namespace
} // namespace llm

namespace llm {
namespace {

TEST(ShowProbe, PrintedForms) {
  // The label holds a quote to show that escaping also works deep inside nested records. The same
  // text is expected again inside both a look and an offer.
  const ConnectionSpec conn{"v\"1", ServerEndpoint{Protocol::OpenAIChat, "http://h:1/v1",
                                                   FromEnv{"K"}, "m", std::nullopt}};
  const std::string connText =
      R"(ConnectionSpec {connLabel = "v\"1", connEndpoint = ServerEndpoint {endpointProtocol = )"
      R"(OpenAIChat, endpointUrl = "http://h:1/v1", endpointCredential = Just (FromEnv "K"), )"
      R"(endpointDefaultModel = Just "m", endpointContext = Nothing}})";
  // These values would not all pass as a usable probe, since port -5 is out of range, but printing
  // does not check them. Inside a list the negative number stands bare, as in [-5,80], while as
  // the argument of ExitIs it gets parentheses.
  const Probe server{ProbeServer{ServerProbe{Protocol::OllamaChat, OnPorts{"h", {-5, 80}, ""}, true,
                                             false, FromCommand{"pass x\n"}, Check{ExitIs{-1}},
                                             Offer{"o", std::nullopt}}}};
  const std::string serverText =
      R"(ProbeServer (ServerProbe {serverProtocol = OllamaChat, serverPlace = OnPorts "h" )"
      R"([-5,80] "", serverRemote = True, serverInsecure = False, serverCredential = Just )"
      R"((FromCommand "pass x\n"), serverCheck = ExitIs (-1), serverOffer = Offer {offerLabel )"
      R"(= "o", offerModel = Nothing}}))";
  // The literal is split after é because a hex escape takes every hex digit that follows: joined,
  // the 9 would become part of the escape.
  const Probe program{ProbeProgram{ProgramProbe{"codex",
                                                {"--version", "\xC3\xA9"
                                                              "9"},
                                                LlmCli::CodexCli,
                                                Check{AllOf{{Check{Named{"codex-cli"}}}}},
                                                Offer{"codex", "gpt"}}}};
  // Text outside ASCII is printed as decimal character codes, so é becomes \233. The \& after it
  // ends the code; without it, the following 9 would make it read as \2339.
  const std::string programText =
      R"(ProbeProgram (ProgramProbe {programName = "codex", programArgs = ["--version",)"
      R"("\233\&9"], programCli = CodexCli, programCheck = AllOf [Named "codex-cli"], )"
      R"(programOffer = Offer {offerLabel = "codex", offerModel = Just "gpt"}}))";
  EXPECT_EQ(show(server), serverText);
  EXPECT_EQ(show(program), programText);
  // showArg adds the parentheses a value needs as an argument of another form; the list below
  // separates its elements with commas and needs none.
  EXPECT_EQ(showArg(program), "(" + programText + ")");
  EXPECT_EQ(show(std::vector<Probe>{server, program}), "[" + serverText + "," + programText + "]");
  EXPECT_EQ(show(std::vector<Probe>{}), "[]");
  EXPECT_EQ(show(Place{AtUrl{"http://x/"}}), R"(AtUrl "http://x/")");
  EXPECT_EQ(showArg(Place{OnPorts{"h", {}, "/p"}}), R"((OnPorts "h" [] "/p"))");
  EXPECT_EQ(show(Look{LookAtServer{conn}}), "LookAtServer (" + connText + ")");
  EXPECT_EQ(show(Look{LookRunning{"agy", {}}}), R"(LookRunning "agy" [])");
  EXPECT_EQ(show(Offered{OfferServer{conn}}), "OfferServer (" + connText + ")");
  EXPECT_EQ(show(Offered{OfferProgram{"a\tb", LlmCli::AgyCli}}), R"(OfferProgram "a\tb" AgyCli)");
  // An empty model name is still a model that was given, so it prints as Just "" and not as
  // Nothing. Record forms get parentheses here as well.
  EXPECT_EQ(showArg(Offer{"x", ""}), R"((Offer {offerLabel = "x", offerModel = Just ""}))");
}

TEST(OfferedLabel, TheOfferLabelOfEitherKind) {
  const Probe server{
      ProbeServer{ServerProbe{Protocol::OpenAIChat, AtUrl{"http://127.0.0.1:8000"}, false, false,
                              std::nullopt, Check{ListsModels{}}, Offer{"vllm", "m"}}}};
  // A probe at a URL gives a single look. The size is asserted before looks[0] is read, since
  // going on with an empty list would be undefined behaviour.
  const auto looks = probeLooks(server);
  ASSERT_EQ(looks.size(), 1u);
  const auto offered = offerOfLook(server, looks[0]);
  ASSERT_TRUE(offered);
  // The offer must carry the very connection that was looked at. std::get throws if the look is of
  // the other kind, which also fails the test.
  EXPECT_EQ(*offered, Offered{OfferServer{std::get<LookAtServer>(looks[0]).connection}});
  // For a server the label travels from the probe's offer through the look's connection into the
  // offered value; for a program it is stored in the offer directly.
  EXPECT_EQ(offeredLabel(*offered), "vllm");
  EXPECT_EQ(offeredLabel(Offered{OfferProgram{"codex", LlmCli::CodexCli}}), "codex");
}

} // namespace
} // namespace llm
