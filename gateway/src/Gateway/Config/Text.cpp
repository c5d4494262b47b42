/*
 * Gives configurations, sites and backends as text, and a time as an ISO 8601 string. The record
 * forms are thin wrappers: single values go through showAt and lists through showList, and both
 * build a fresh string and then append the caller's rest.
 */
#include "Gateway/Config/Text.hpp"

#include <cstdio>

namespace gateway {

namespace {

// The using declaration brings in llm's overloads, while those for gateway types are still found
// through the argument's namespace. An empty `rest` adds nothing.
template <class T> std::string showAt(int prec, const T &value, std::string_view rest) {
  using llm::showsPrec;
  std::string out;
  showsPrec(out, prec, value);
  out += rest;
  return out;
}

template <class T> std::string showList(const std::vector<T> &values, std::string_view rest) {
  std::string out;
  llm::showsPrec(out, 0, values);
  out += rest;
  return out;
}
} // namespace

std::string showConfig(int prec, const Config &config, std::string_view rest) {
  return showAt(prec, config, rest);
}
std::string showsConfig(const Config &config, std::string_view rest) {
  return showAt(0, config, rest);
}
std::string showConfigList(const std::vector<Config> &configs, std::string_view rest) {
  return showList(configs, rest);
}
std::string showConfigText(const Config &config) { return showAt(0, config, {}); }

std::string showSite(int prec, const Site &site, std::string_view rest) {
  return showAt(prec, site, rest);
}
std::string showsSite(const Site &site, std::string_view rest) { return showAt(0, site, rest); }
std::string showSiteList(const std::vector<Site> &sites, std::string_view rest) {
  return showList(sites, rest);
}
std::string showSiteText(const Site &site) { return showAt(0, site, {}); }

std::string showBackendSpec(int prec, const BackendSpec &spec, std::string_view rest) {
  return showAt(prec, spec, rest);
}
std::string showsBackendSpec(const BackendSpec &spec, std::string_view rest) {
  return showAt(0, spec, rest);
}
std::string showBackendSpecList(const std::vector<BackendSpec> &specs, std::string_view rest) {
  return showList(specs, rest);
}
std::string showBackendSpecText(const BackendSpec &spec) { return showAt(0, spec, {}); }

std::string isoTimeText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so times before 1970 come out right: half a second before the
  // epoch gives 1969-12-31T23:59:59Z. It also keeps `seconds - day` from being negative.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  const int y = static_cast<int>(date.year());
  char buffer[48];
  // The sign is written apart because %04d counts it in the width: year -5 gives "-0005", not
  // "-005". A sign and five year digits make 22 characters, well within the buffer. The casts make
  // the arguments match the format whatever types chrono uses.
  std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02uT%02ld:%02ld:%02ldZ", y < 0 ? "-" : "",
                y < 0 ? -y : y, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return buffer;
}

} // namespace gateway
