#pragma once

// A request's bytes read under the server's bounds: the parser that reads straight into the
// application's record, and the feed that gives it only bytes it has not had, a chunk's size
// line or the trailer section once whole and within the limit. The sockets and the deadlines
// that bring the bytes are Connection.cpp's.

#include "Gateway/HttpServer/BodyRoom.hpp"
#include "Gateway/HttpServer/Records.hpp"
#include "Gateway/HttpServer/Text.hpp"
#include "Http/HeldBody.hpp"
#include "Posix/LargePages.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request that does not parse: every failure of the parser but the peer's going away.
bool malformed(const beast::error_code &ec);

// Reads a request straight into the application's record: the method and target as sent, the
// headers in order with their names as sent, and the body, with no message of the parser's own
// in between. Keep-alive and Expect are read from all their lines, each field one list.
class RequestReader : public bhttp::basic_parser<true> {
public:
  // Room for the headers that a browser sends with every request, made once.
  explicit RequestReader(Request &request) : request_(request) { request_.headers.reserve(16); }

  // An HTTP/1.0 connection is kept only when asked for and not also closed, and never after a
  // Transfer-Encoding, which an HTTP/1.0 client may not frame as this server does.
  bool keepAlive() const {
    if (version_ < 11)
      return connection_ == Connection::keepAlive && !transferEncoded_;
    return connection_ != Connection::close;
  }
  // The parser is at a chunk's size line (after the CRLF that ends the chunk before it, when
  // `afterData`), or the last chunk's size line and the trailer section.
  bool atChunkLine() const {
    return this->is_header_done() && this->chunked() && chunkLeft_ == 0 && !this->is_done();
  }
  bool afterData() const { return afterData_; }
  // An HTTP/1.0 client knows nothing of 100 Continue: its expectation is ignored. Any other
  // expectation is ignored too, not refused.
  bool expectsContinue() const { return version_ >= 11 && expectsContinue_; }
  // The status that refuses a request whose headers failed with the error: 400 unless the
  // reader found more to say.
  int refusal() const { return refusal_; }
  // The body holds its room in `room` as its bytes come; bytes that do not fit fail the body,
  // drop what came of it and its room, and say why here.
  void countInto(llm::MemoryLease *room) { room_ = room; }
  const std::optional<BodyRefused> &noRoom() const { return noRoom_; }
  // The bytes of the body read so far.
  std::uint64_t bodyBytes() const { return request_.body.size() + chunked_.size(); }

private:
  // What the Connection lines ask for together: a close anywhere wins over a keep-alive.
  enum class Connection { unsaid, keepAlive, close };

  std::size_t append(beast::string_view body, beast::error_code &ec) {
    std::string &out = request_.body;
    if (body.size() > out.max_size() - out.size()) {
      ec = bhttp::error::buffer_overflow;
      return 0;
    }
    if (!fits(out.size() + body.size(), length_, ec)) {
      std::string().swap(out);
      return 0;
    }
    out.append(body.data(), body.size());
    return body.size();
  }
  // Whether a body of `bytes` so far (of `most` in all, when declared) has its room; when not,
  // the refusal is kept and the body fails.
  bool fits(std::uint64_t bytes, std::optional<std::uint64_t> most, beast::error_code &ec) {
    if (!room_)
      return true;
    auto grown = room_->reach(bytes, most);
    if (grown)
      return true;
    noRoom_ = grown.error();
    noRoom_->dropped = true; // the bytes before these at least have come
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    return false;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code &ec) override {
    // Visible ASCII only: the parser lets bytes above 0x7E through, which no target may hold.
    for (const char c : target)
      if (const auto byte = static_cast<unsigned char>(c); byte < 0x21 || byte > 0x7E) {
        ec = bhttp::error::bad_target;
        return;
      }
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code &) override {}
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code &) override {
    const std::string_view text(value.data(), value.size());
    if (name == bhttp::field::connection) {
      if (listHolds(text, "close"))
        connection_ = Connection::close;
      else if (connection_ == Connection::unsaid && listHolds(text, "keep-alive"))
        connection_ = Connection::keepAlive;
    } else if (name == bhttp::field::expect)
      expectsContinue_ = expectsContinue_ || listHolds(text, "100-continue");
    else if (name == bhttp::field::transfer_encoding)
      transferEncoded_ = true;
    request_.headers.emplace_back(std::string(nameText.data(), nameText.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code &ec) override {
    if (transferEncoded_)
      checkCodings(ec);
  }
  // Only a body whose last coding is chunked, and chunked once, has an end that this server
  // and any other reader find alike; anything else would leave the body to be read as the
  // next request (RFC 9112 6.1, 6.3). A coding before it that the server cannot undo is not
  // implemented. A Content-Length beside any of them the parser refuses already.
  void checkCodings(beast::error_code &ec) {
    std::size_t chunked = 0;
    bool last = false, others = false;
    for (const auto &[name, value] : request_.headers) {
      if (!sameAsciiCase(name, "Transfer-Encoding"))
        continue;
      const bhttp::opt_token_list codings{value};
      if (!bhttp::validate_list(codings)) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      for (const auto coding : codings) {
        last = sameAsciiCase(coding, "chunked");
        chunked += last ? 1 : 0;
        others = others || !last;
      }
    }
    if (!last || chunked != 1 || !this->chunked())
      ec = bhttp::error::bad_transfer_encoding;
    else if (others) {
      refusal_ = 501;
      ec = bhttp::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t> &length,
                         beast::error_code &ec) override {
    if (!length)
      return;
    length_ = *length;
    if (*length > request_.body.max_size())
      ec = bhttp::error::buffer_overflow;
    else {
      request_.body.reserve(static_cast<std::size_t>(*length));
      // A large body in large pages where the system gives them: faulted in far fewer steps,
      // and, let go once read, whole blocks of fresh memory for the copies made of it.
      if (*length >= llm::largePagesFrom)
        llm::askLargePages(request_.body.data(), request_.body.capacity());
    }
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code &ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code &) override {
    chunkLeft_ = size;
    afterData_ = afterData_ || size > 0;
  }
  std::size_t on_chunk_body_impl(std::uint64_t left, beast::string_view body,
                                 beast::error_code &ec) override {
    if (!fits(chunked_.size() + body.size(), std::nullopt, ec)) {
      // What came of it goes at once, as its room does: the other bodies may have it.
      chunked_.clear();
      return 0;
    }
    // Held in pieces, not grown in place: a string that grows keeps its old bytes beside their
    // copy, and the copies it let go of stay counted against a limit of the data, where its
    // twin with a length takes its bytes once.
    chunked_.append(body.data(), body.size());
    chunkLeft_ = left - body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code &) override {
    if (chunked_.size() > 0)
      request_.body = chunked_.take();
  }

  Request &request_;
  int version_ = 11;
  Connection connection_ = Connection::unsaid;
  bool expectsContinue_ = false;
  bool transferEncoded_ = false;
  std::uint64_t chunkLeft_ = 0; // of the chunk's data, not yet parsed
  bool afterData_ = false;      // a chunk with data has been parsed
  int refusal_ = 400;
  std::optional<std::uint64_t> length_; // declared
  llm::MemoryLease *room_ = nullptr;
  std::optional<BodyRefused> noRoom_;
  llm::HeldBody chunked_; // a chunked body, as it comes: its room is `room_`
};

// A later minor version of HTTP/1 is read as the last one this server speaks: its minor digit
// becomes 1 in the buffer, which the parser is given again from its start. False when the
// request line names no such version.
bool readAsHttp11(beast::flat_buffer &buffer);

// What the server has made of a request's bytes that its parser has not taken yet, so that the
// parser is given only more after it asked for more, and no byte is looked at twice however the
// bytes are cut; and what the body's size lines have carried so far.
struct Feed {
  std::size_t seen = 0;      // bytes the parser was given when it asked for more
  std::size_t scanned = 0;   // bytes from the buffer's start that the server has looked at
  char before = 0;           // the byte before the first of the buffer, once looked at
  std::size_t lineStart = 0; // of the line being looked at in a chunk's size line or trailers
  bool lastChunk = false;    // that size line is the last chunk's: the trailer section follows
  bool started = false;      // the empty line that may come before a request line is behind
  std::size_t padding = 0;   // bytes of the body's size lines beyond their sizes
};

enum class Fed { done, more, failed };

// Gives the parser what the buffer holds that it may take, until it has the headers (`headOnly`)
// or the whole request: `more` when it needs bytes not read yet, `failed` with the error. A
// chunk's size line, or the last one's trailer section, is given once it has come whole, and
// bytes the parser asked more than are given again only with more after them.
Fed feed(RequestReader &parser, beast::flat_buffer &buffer, Feed &state, std::size_t limit,
         bool headOnly, beast::error_code &ec);

// The answer to headers that failed with the error, 0 when there is nobody to answer (the
// client went, or its time ran out). The buffer still holds what the parser refused.
int refusal(const RequestReader &parser, const beast::error_code &ec,
            const beast::flat_buffer &buffer);

} // namespace gateway::http
