#pragma once

// The header cases of a request that would change something on one of the gateway's pages:
// what a browser sends for the page's own forms and beacons, what a foreign page in the same
// browser can send, and what a program of the user's own sends. Both pages answer them alike.

#include <string>
#include <vector>

namespace gateway::testing {

struct OriginCase {
  std::string name;
  // Header lines, each ended by CRLF, sent beside the page's own Host.
  std::string headers;
  bool admitted;
};

// The cases for the page at that host ("127.0.0.1:" and its port).
inline std::vector<OriginCase> originCases(const std::string &host) {
  const std::string own = "http://" + host;
  const std::string port = host.substr(host.find(':') + 1);
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(std::stoi(port) % 65535 + 1);
  return {
      {"a program: neither header", "", true},
      {"the page's own form post", "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"its Origin alone", "Origin: " + own + "\r\n", true},
      {"same-origin alone", "Sec-Fetch-Site: same-origin\r\n", true},
      {"typed in by the person", "Sec-Fetch-Site: none\r\n", true},
      {"its Origin twice", "Origin: " + own + "\r\nOrigin: " + own + "\r\n", true},
      {"names in another case", "oRiGiN: " + own + "\r\nsec-fetch-site: same-origin\r\n", true},

      {"another port of 127.0.0.1", "Origin: " + otherPort + "\r\nSec-Fetch-Site: same-site\r\n",
       false},
      {"localhost", "Origin: http://localhost:" + port + "\r\nSec-Fetch-Site: cross-site\r\n",
       false},
      {"a site", "Origin: https://evil.test\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"an opaque origin", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"null though same-origin", "Origin: null\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"https of the same host", "Origin: https://" + host + "\r\n", false},
      {"a slash after it", "Origin: " + own + "/\r\n", false},
      {"upper case", "Origin: HTTP://" + host + "\r\n", false},
      {"an empty Origin", "Origin:\r\n", false},
      {"a foreign second Origin", "Origin: " + own + "\r\nOrigin: https://evil.test\r\n", false},
      {"cross-site alone", "Sec-Fetch-Site: cross-site\r\n", false},
      {"same-site alone", "Sec-Fetch-Site: same-site\r\n", false},
      {"an unknown Sec-Fetch-Site", "Sec-Fetch-Site: Same-Origin\r\n", false},
      {"its Origin, but cross-site", "Origin: " + own + "\r\nSec-Fetch-Site: cross-site\r\n",
       false},
      {"lower-case names, foreign", "origin: https://evil.test\r\n", false},
  };
}

} // namespace gateway::testing
