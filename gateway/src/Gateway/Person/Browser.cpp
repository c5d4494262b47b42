#include "Gateway/Person/Browser.hpp"

#include "Gateway/Html.hpp"
#include "Gateway/Person/DialogTool.hpp"
#include "Support/Ascii.hpp"
#include "Support/Utf8.hpp"

#include <limits>

namespace gateway::person {

// ---- The answer slot --------------------------------------------------------------------

bool HeardSlot::putIfEmpty(Heard heard) {
  {
    const std::lock_guard hold(lock_);
    if (value_)
      return false;
    value_ = std::move(heard);
  }
  filled_.notify_all();
  return true;
}

std::optional<Heard> HeardSlot::take(std::optional<std::chrono::microseconds> within) {
  std::unique_lock hold(lock_);
  if (within) {
    const auto deadline = std::chrono::steady_clock::now() + *within;
    if (!filled_.wait_until(hold, deadline, [&] { return value_.has_value(); }))
      return std::nullopt;
  } else {
    filled_.wait(hold, [&] { return value_.has_value(); });
  }
  std::optional<Heard> taken = std::move(value_);
  value_.reset();
  return taken;
}

// ---- The desk -----------------------------------------------------------------------------

Ask newAsk(std::string question, std::vector<Reply> replies) {
  return Ask{std::move(question), std::move(replies), std::make_shared<HeardSlot>(),
             std::make_shared<std::atomic<std::int64_t>>(0),
             std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::min())};
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::map<std::string, Ask>::iterator DeskWaiting::locate(std::string_view key) {
  auto found = asks_.end();
  // Every entry is compared whole, so the time taken does not depend on where a guess
  // differs from a key.
  for (auto it = asks_.begin(); it != asks_.end(); ++it)
    if (sameKey(it->first, key) && found == asks_.end())
      found = it;
  return found;
}

std::map<std::string, Ask>::const_iterator DeskWaiting::locate(std::string_view key) const {
  auto found = asks_.end();
  for (auto it = asks_.begin(); it != asks_.end(); ++it)
    if (sameKey(it->first, key) && found == asks_.end())
      found = it;
  return found;
}

void DeskWaiting::put(const std::string &key, Ask ask) {
  const std::lock_guard hold(lock_);
  asks_.insert_or_assign(key, std::move(ask));
}

void DeskWaiting::remove(std::string_view key) {
  const std::lock_guard hold(lock_);
  if (const auto it = locate(key); it != asks_.end())
    asks_.erase(it);
}

std::optional<Ask> DeskWaiting::find(std::string_view key) const {
  const std::lock_guard hold(lock_);
  if (const auto it = locate(key); it != asks_.end())
    return it->second;
  return std::nullopt;
}

std::optional<Ask> DeskWaiting::take(std::string_view key) {
  const std::lock_guard hold(lock_);
  const auto it = locate(key);
  if (it == asks_.end())
    return std::nullopt;
  Ask ask = std::move(it->second);
  asks_.erase(it);
  return ask;
}

std::size_t DeskWaiting::size() const {
  const std::lock_guard hold(lock_);
  return asks_.size();
}

Desk newDesk(std::uint16_t port) {
  return Desk{"127.0.0.1:" + std::to_string(port), std::make_shared<DeskWaiting>(),
              Duration::fromSeconds(2)};
}

void registerQuestion(const Desk &desk, const std::string &key, Ask ask) {
  desk.deskWaiting->put(key, std::move(ask));
}

void removeQuestion(const Desk &desk, std::string_view key) { desk.deskWaiting->remove(key); }

std::optional<Ask> findQuestion(const Desk &desk, std::string_view key) {
  return desk.deskWaiting->find(key);
}

std::optional<Ask> takeQuestion(const Desk &desk, std::string_view key) {
  return desk.deskWaiting->take(key);
}

namespace {

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

} // namespace

void countPageLoad(const Ask &ask, std::chrono::steady_clock::time_point at) {
  ask.askLoadedAt->store(nanosecondsOf(at));
  ask.askVisits->fetch_add(1);
}

std::string deskBaseUrl(const Desk &desk) { return "http://" + desk.deskHost; }

// ---- Opening a page -----------------------------------------------------------------------

llm::Invocation browserInvocation(std::string_view osName, std::string_view url) {
  return llm::Invocation{
      osName == "darwin" ? "open" : "xdg-open", {llm::ArgumentText{std::string(url)}}, "", "."};
}

std::string browserFailureLine(std::string_view detail, std::string_view url) {
  std::string line = "Could not open a browser (";
  line += detail;
  line += "). To answer the gateway's question, open ";
  line += url;
  return line;
}

// ---- Pages --------------------------------------------------------------------------------

namespace {

PageResponse plain(int status, std::string_view reason) {
  return PageResponse{status, std::string(reason), plainPageHeaders(), ""};
}

} // namespace

namespace {

void writeButtons(html::Writer &out, const std::vector<Reply> &replies) {
  for (const Reply &reply : replies)
    out.element("button", {{"name", "key"}, {"value", reply.replyKey}},
                [&] { out.text(reply.replyLabel); });
}

void writeQuestionPage(html::Writer &out, std::string_view question,
                       const std::vector<Reply> &replies) {
  pageShell(out, [&] {
    // Escaped as the terminal and the dialogs show it: a bidirectional override or a C1
    // control from the page cannot reorder or hide what the person reads. What a page said is
    // in lines that the page's column holds, so that the browser breaks none of them and each
    // begins with its mark, and a long host is in pieces that never run past the window's edge.
    out.textElement("pre", linesOfWidth(shownToPerson(question), pageColumns, Breaks::AtSpaces));
    out.element("form", {{"method", "post"}}, [&] { writeButtons(out, replies); });
  });
}

} // namespace

std::string replyButtons(const std::vector<Reply> &replies) {
  html::Writer out;
  writeButtons(out, replies);
  return out.take();
}

std::string questionPage(std::string_view question, const std::vector<Reply> &replies) {
  html::Writer out;
  writeQuestionPage(out, question, replies);
  return out.take();
}

std::string beaconScript(std::string_view key) {
  std::string script(beaconScriptHead);
  script += key;
  script += beaconScriptTail;
  return script;
}

std::string questionPageBody(std::string_view key, std::string_view nonce, const Ask &ask) {
  html::Writer out;
  writeQuestionPage(out, ask.askQuestion, ask.askReplies);
  out.open("script", {{"nonce", nonce}});
  std::string bytes = out.take();
  // Raw: the key is what the desk holds, 32 hexadecimal digits.
  bytes += beaconScript(key);
  bytes += "</script>";
  return bytes;
}

const std::string &answeredPage() {
  static const std::string page =
      pageShell([](html::Writer &out) { out.textElement("p", answeredText); });
  return page;
}

const PageHeaders &plainPageHeaders() { return sharedPageHeaders(); }

PageResponse answeredResponse() {
  return PageResponse{200, "OK", plainPageHeaders(), answeredPage()};
}
PageResponse noContentResponse() { return plain(204, "No Content"); }
PageResponse badRequestResponse() { return plain(400, "Bad Request"); }
PageResponse forbiddenResponse() { return plain(403, "Forbidden"); }
PageResponse notFromPageResponse() {
  return PageResponse{403, "Forbidden", plainTextPageHeaders(), std::string(notFromPageText)};
}
PageResponse notFoundResponse() { return plain(404, "Not Found"); }
PageResponse methodNotAllowedResponse() { return plain(405, "Method Not Allowed"); }
PageResponse payloadTooLargeResponse() { return plain(413, "Payload Too Large"); }
PageResponse serverErrorResponse() { return plain(500, "Internal Server Error"); }

std::optional<std::string> postedReplyKey(const std::vector<Reply> &replies,
                                          const std::vector<form::FormField> &fields) {
  // The first field named "key" decides, with or without a value.
  std::optional<std::string> value;
  for (const form::FormField &field : fields)
    if (field.name == "key") {
      value = field.value;
      break;
    }
  if (!value || replies.empty())
    return std::nullopt;
  const std::string decoded = llm::utf8::sanitize(*value);
  for (const Reply &reply : replies)
    if (reply.replyKey == decoded)
      return decoded;
  return std::nullopt;
}

// ---- The request handler ------------------------------------------------------------------

void closingGrace(const Ask &ask, std::int64_t countAtClose) {
  if (ask.askVisits->load() == countAtClose)
    ask.askSlot->putIfEmpty(Dismissed{});
}

std::chrono::microseconds graceMicroseconds(const Duration &grace) {
  return waitOf(grace).value_or(std::chrono::microseconds(0));
}

PageResponse questionApp(const Desk &desk, const PageRequest &request, const TokenSource &nonce,
                         const GraceStarter &startGrace) {
  const std::optional<std::string_view> host = [&]() -> std::optional<std::string_view> {
    for (const auto &[name, value] : request.headers)
      if (llm::ascii::equalIgnoringCase(name, "host"))
        return value;
    return std::nullopt;
  }();
  if (!host || *host != desk.deskHost)
    return forbiddenResponse();
  // Before the route: a foreign page learns nothing of which keys wait.
  if (request.method != "GET" && !fromPageItself(request.headers, desk.deskHost))
    return notFromPageResponse();

  const std::vector<std::string> &segments = request.segments;
  if (segments.size() < 2 || segments[0] != askSegment)
    return notFoundResponse();
  const std::string &key = segments[1];
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";

  if (segments.size() == 2) {
    if (!get && !post)
      return methodNotAllowedResponse();
    const std::optional<Ask> ask = findQuestion(desk, key);
    if (!ask)
      return notFoundResponse();
    if (get) {
      // A load by another page (an image of its address, say) is no load of the page in front
      // of the person: it must not keep a question whose tab was closed from being dismissed.
      if (fromPageItself(request.headers, desk.deskHost))
        countPageLoad(*ask, request.receivedAt);
      const auto fresh = nonce();
      if (!fresh)
        return serverErrorResponse();
      return PageResponse{200, "OK", pageHeaders(*fresh), questionPageBody(key, *fresh, *ask)};
    }
    if (request.bodyTooLarge)
      return payloadTooLargeResponse();
    const std::optional<std::string> reply =
        postedReplyKey(ask->askReplies, form::decodeForm(request.body));
    if (!reply)
      return badRequestResponse();
    const std::optional<Ask> taken = takeQuestion(desk, key);
    if (!taken)
      return notFoundResponse();
    // A slot already settled (the page's closing grace came first) keeps its value; the
    // person is not told that an answer counted when it did not.
    if (!taken->askSlot->putIfEmpty(Chose{*reply}))
      return notFoundResponse();
    return answeredResponse();
  }

  if (segments.size() == 3 && segments[2] == closedSegment) {
    if (!post)
      return methodNotAllowedResponse();
    const std::optional<Ask> ask = findQuestion(desk, key);
    if (!ask)
      return notFoundResponse();
    std::int64_t count = ask->askVisits->load();
    const std::int64_t loadedAt = ask->askLoadedAt->load();
    const std::int64_t grace =
        std::chrono::duration_cast<std::chrono::nanoseconds>(graceMicroseconds(desk.deskGrace))
            .count();
    // Only a page loaded again can have replaced the one that went away: after a single
    // load the beacon is that page's own.
    if (count >= 2 && loadedAt != std::numeric_limits<std::int64_t>::min() &&
        nanosecondsOf(request.receivedAt) - loadedAt < grace)
      --count; // the reload that replaced the page that went away
    startGrace(desk, *ask, count);
    return noContentResponse();
  }
  return notFoundResponse();
}

// ---- The channel over a desk --------------------------------------------------------------

std::optional<std::chrono::microseconds> waitOf(const Duration &limit) {
  if (limit.isNegative())
    return std::nullopt;
  const std::optional<std::int64_t> picoseconds = limit.picoseconds();
  // Beyond 64 bits of picoseconds (about 106 days) no clock deadline is worth keeping.
  if (!picoseconds)
    return std::nullopt;
  std::int64_t micro = *picoseconds / 1'000'000;
  const std::int64_t rest = *picoseconds % 1'000'000;
  if (rest > 500'000 || (rest == 500'000 && micro % 2 != 0))
    ++micro;
  return std::chrono::microseconds(micro);
}

namespace {

// Removes the question however the wait ends.
struct Registered {
  const Desk &desk;
  const std::string &key;
  ~Registered() { removeQuestion(desk, key); }
};

} // namespace

PersonChannel browserAsk(const Desk &desk, const Duration &longestWait, Opener opener,
                         TokenSource token) {
  const std::optional<std::chrono::microseconds> wait = waitOf(longestWait);
  const std::string base = deskBaseUrl(desk);
  AskOperation ask =
      [desk, wait, base, opener = std::move(opener), token = std::move(token)](
          const std::string &question,
          const std::vector<Reply> &replies) -> std::expected<Heard, llm::IoFailure> {
    const auto key = token();
    if (!key)
      return std::unexpected(key.error());
    Ask waiting = newAsk(question, replies);
    registerQuestion(desk, *key, waiting);
    const Registered registered{desk, *key};
    opener(base + "/ask/" + *key);
    if (wait && wait->count() == 0)
      return Unheard{};
    return waiting.askSlot->take(wait).value_or(Unheard{});
  };
  TellOperation tell = [](const std::string &) -> std::expected<void, llm::IoFailure> {
    return {};
  };
  return PersonChannel{std::move(ask), std::move(tell)};
}

} // namespace gateway::person
