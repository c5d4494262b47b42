#include "Llm/Req.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
  // A write to a closed pipe or socket must fail as a value, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // The HTTP client's global set-up is not thread-safe: do it before any thread starts.
  llm::startHttpClient();

  CLI::App app{"Let web pages ask this machine's models, for the sites you name.",
               "marrowvane-gateway"};
  std::string config;
  app.add_option("--config", config, "The configuration file")->type_name("FILE");
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    if (const auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
    std::cerr << "marrowvane-gateway: " << what << "\n";
    return 2;
  }

  std::cout << app.help();
  return 0;
}
