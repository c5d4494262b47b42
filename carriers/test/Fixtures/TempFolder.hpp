#pragma once

// Test helpers: a private scratch folder and files in it, and the test output of results.

#include "../../../llm/test/Llm/PrintExpected.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace llm::test {

// The program ignores SIGPIPE from its start; so do the tests, before any of them runs.
inline const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

class TempFolder {
public:
  // A new folder in the temporary directory whose name begins with `prefix`.
  explicit TempFolder(std::string_view prefix = "carriers-test") {
    std::string name =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path &path() const { return path_; }
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

  // Writes a file; an executable one is a script with the given body.
  std::string write(const std::string &name, const std::string &content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string script(const std::string &name, const std::string &body) const {
    const auto file = write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }

private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a stand-in reported, one "name: outcome" line each.
inline std::map<std::string, std::string> namedOutcomes(const std::string &out) {
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const auto colon = line.find(": "); colon != std::string::npos)
      got[line.substr(0, colon)] = line.substr(colon + 2);
  return got;
}

} // namespace llm::test
