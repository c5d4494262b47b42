#include "Posix/SocketDiag.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

namespace llm::socketdiag {
namespace {

using Said = DiagReading::Said;

// One netlink message: a header that states `length` (its true one when 0) and `body`, padded
// to the next multiple of four unless `pad` is false.
std::string message(std::uint16_t type, std::uint32_t sequence, const std::string &body,
                    std::uint32_t length = 0, bool pad = true) {
  nlmsghdr header{};
  header.nlmsg_len = length ? length : static_cast<std::uint32_t>(sizeof header + body.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::string bytes(reinterpret_cast<const char *>(&header), sizeof header);
  bytes += body;
  while (pad && bytes.size() % 4 != 0)
    bytes += '\0';
  return bytes;
}

std::string socketOf(uid_t uid, std::uint16_t localPort = 0x1234) {
  inet_diag_msg found{};
  found.idiag_family = AF_INET;
  found.idiag_state = TCP_ESTABLISHED;
  found.idiag_uid = uid;
  found.idiag_inode = 77;
  found.id.idiag_sport = localPort;
  found.id.idiag_dport = 0x5678;
  return std::string(reinterpret_cast<const char *>(&found), sizeof found);
}

std::string errorOf(int error) {
  nlmsgerr said{};
  said.error = -error;
  return std::string(reinterpret_cast<const char *>(&said), sizeof said);
}

// An answer is read only when the datagram parses exactly: a stated length that runs past it
// (the walk must not wrap round and read what an earlier answer left in the buffer), falls short
// of a header or of the kind's body, an unknown kind or a second answer tell no socket.
TEST(SocketDiagAnswer, IsReadOnlyWhenTheDatagramParsesExactly) {
  const std::string mine = message(SOCK_DIAG_BY_FAMILY, 7, socketOf(1000));
  const std::string earlier = message(SOCK_DIAG_BY_FAMILY, 6, socketOf(0));
  struct Case {
    const char *name;
    std::string datagram;
    Said said;
  };
  const std::vector<Case> cases{
      {"the answer", mine, Said::Socket},
      {"after an earlier question's", earlier + mine, Said::Socket},
      {"an earlier question's only", earlier, Said::Nothing},
      {"none", "", Said::Nothing},
      {"no such socket", message(NLMSG_ERROR, 7, errorOf(ENOENT)), Said::NoSocket},
      {"a length no multiple of four at the end",
       earlier + message(SOCK_DIAG_BY_FAMILY, 9, "abcde", 0, false), Said::Garbled},
      {"a length past the datagram", message(SOCK_DIAG_BY_FAMILY, 7, socketOf(1000), 4096),
       Said::Garbled},
      {"a length that wraps when aligned",
       message(SOCK_DIAG_BY_FAMILY, 7, socketOf(1000), 0xffffffffU), Said::Garbled},
      {"a length short of a header", message(SOCK_DIAG_BY_FAMILY, 7, "", 8), Said::Garbled},
      {"a socket's message cut short",
       message(SOCK_DIAG_BY_FAMILY, 7, socketOf(1000).substr(0, 40)), Said::Garbled},
      {"an error cut short", message(NLMSG_ERROR, 7, "abcd"), Said::Garbled},
      {"an unknown kind", message(NLMSG_DONE, 7, "abcd"), Said::Garbled},
      {"two answers", mine + message(SOCK_DIAG_BY_FAMILY, 7, socketOf(0)), Said::Garbled},
      {"bytes after the answer", mine + "abc", Said::Garbled},
      {"a stray header's worth", earlier + std::string(sizeof(nlmsghdr) - 1, '\0'), Said::Garbled},
  };
  for (const Case &c : cases) {
    // At an odd address (the messages are copied out, not read where they lie), and followed in
    // memory by what an earlier read left: an answer to this very question.
    const std::string buffer = " " + c.datagram + mine;
    const DiagReading read = readDiagDatagram(
        std::span<const char>(buffer).subspan(1, c.datagram.size()), /*sequence=*/7);
    EXPECT_EQ(read.said, c.said) << c.name;
    if (c.said == Said::Socket) {
      EXPECT_EQ(read.socket.uid, 1000U) << c.name;
      EXPECT_EQ(read.socket.inode, 77U) << c.name;
      EXPECT_EQ(read.socket.state, TCP_ESTABLISHED) << c.name;
      EXPECT_EQ(read.localPort, 0x1234) << c.name;
      EXPECT_EQ(read.remotePort, 0x5678) << c.name;
    }
  }
}

} // namespace
} // namespace llm::socketdiag
