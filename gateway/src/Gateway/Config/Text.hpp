#pragma once

// The text forms of configurations, sites and backends at a precedence and followed by a
// rest, and the text of a time. Everything here is a pure function of its arguments.

#include "Gateway/Config/Shape.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// Each form at a precedence followed by `rest`; at precedence 0; a list; the form alone.
std::string showConfig(int prec, const Config &config, std::string_view rest = {});
std::string showsConfig(const Config &config, std::string_view rest = {});
std::string showConfigList(const std::vector<Config> &configs, std::string_view rest = {});
std::string showConfigText(const Config &config);
std::string showSite(int prec, const Site &site, std::string_view rest = {});
std::string showsSite(const Site &site, std::string_view rest = {});
std::string showSiteList(const std::vector<Site> &sites, std::string_view rest = {});
std::string showSiteText(const Site &site);
std::string showBackendSpec(int prec, const BackendSpec &spec, std::string_view rest = {});
std::string showsBackendSpec(const BackendSpec &spec, std::string_view rest = {});
std::string showBackendSpecList(const std::vector<BackendSpec> &specs, std::string_view rest = {});
std::string showBackendSpecText(const BackendSpec &spec);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds (a fraction is dropped).
std::string isoTimeText(std::chrono::system_clock::time_point time);

} // namespace gateway
