// Parsing and writing speed of the JSON layer on two sets of lines: about 50 MB of mixed
// lines (objects of 5 to 30 members holding short texts, numbers, booleans and nested arrays
// and objects), and about 50 MB of history lines (10 to 20 members, messages of 100 to 2,000
// characters, a tenth of the bytes outside ASCII), the latter also with RapidJSON's DOM
// parser and writer on the same lines when its headers were found; and the small documents
// of one page question: its body, the backend's reply and the reply's content, read with the
// cursor readers, and a body and a history line written.

#include "Json.hpp"
#include "Llm/Bridge.hpp"
#include "Llm/OpenAI.hpp"
#include "Json/Read.hpp"

#include <benchmark/benchmark.h>

#if defined(MV_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// What each run reads, kept from the optimiser.
template <class... T> void keep(T &...values) { (benchmark::DoNotOptimize(values), ...); }

constexpr std::size_t targetBytes = 50 * 1024 * 1024;

const char *const words[] = {"site",     "allowed",  "origin", "https://example.org",
                             "backend",  "claude",   "ollama", "policy",
                             "screener", "the",      "answer", "model",
                             "request",  "question", "value"};

std::string text(std::mt19937_64 &rng) {
  std::string s;
  const auto n = 1 + rng() % 12;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i)
      s.push_back(' ');
    s += words[rng() % std::size(words)];
  }
  switch (rng() % 10) {
  case 0:
    s += "\n\"quoted\"\t";
    break;
  case 1:
    s += " \u00e9t\u00e9 \u65e5\u672c";
    break;
  default:
    break;
  }
  return s;
}

llm::Json value(std::mt19937_64 &rng, int depth) {
  switch (rng() % (depth < 2 ? 8 : 5)) {
  case 0:
  case 1:
    return llm::Json(text(rng));
  case 2:
    return llm::Json(static_cast<std::int64_t>(rng() % 100000000));
  case 3:
    return llm::Json(llm::JsonNumber::fromParts(false, std::to_string(rng() % 100000), -3));
  case 4:
    return llm::Json(rng() % 2 == 0);
  case 5:
  case 6: {
    llm::JsonArray a;
    const auto n = rng() % 6;
    for (std::uint64_t i = 0; i < n; ++i)
      a.push_back(value(rng, depth + 1));
    return llm::Json(std::move(a));
  }
  default: {
    llm::JsonObject o;
    const auto n = 1 + rng() % 5;
    for (std::uint64_t i = 0; i < n; ++i)
      o.emplace(words[rng() % std::size(words)], value(rng, depth + 1));
    return llm::Json(std::move(o));
  }
  }
}

// The file as one buffer, as a reader of the history holds it, and its lines.
struct Corpus {
  std::string file;
  std::vector<std::string_view> lines;
  std::vector<llm::Json> values;
  std::size_t bytes = 0;
};

const Corpus &corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(7);
    while (c.file.size() < targetBytes) {
      llm::JsonObject o;
      o.emplace("v", llm::Json(1));
      o.emplace("event", llm::Json(std::string("request-") + words[rng() % std::size(words)]));
      o.emplace("at", llm::Json("2026-12-18T22:46:00.123456789012Z"));
      const auto n = 5 + rng() % 26;
      for (std::uint64_t i = o.size(); i < n; ++i)
        o.emplace(std::string(words[rng() % std::size(words)]) + std::to_string(i), value(rng, 0));
      llm::writeJson(c.file, llm::Json(std::move(o)));
      c.file.push_back('\n');
    }
    c.bytes = c.file.size();
    for (std::size_t start = 0; start < c.file.size();) {
      const std::size_t end = c.file.find('\n', start);
      c.lines.push_back(std::string_view(c.file).substr(start, end - start));
      start = end + 1;
    }
    // The values to write are read from the lines, as a rewrite of the history reads them.
    c.values.reserve(c.lines.size());
    for (const auto &line : c.lines)
      c.values.push_back(llm::parseJson(line).value());
    return c;
  }();
  return c;
}

void parseLines(benchmark::State &state) {
  const Corpus &c = corpus();
  for (auto _ : state) {
    for (const auto &line : c.lines) {
      auto v = llm::parseJson(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(parseLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void writeLines(benchmark::State &state) {
  const Corpus &c = corpus();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto &v : c.values) {
      llm::writeJson(out, v);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(writeLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// History lines: what the history reader meets most.

// Non-ASCII pieces of two, three and four bytes.
const char *const foreign[] = {"\u00e9", "\u00fc", "\u00df", "\u65e5",    "\u672c",
                               "\u8a9e", "\u0436", "\u20ac", "\U0001F600"};

// A message of `chars` characters, about a tenth of its bytes outside ASCII, now and then a
// line feed or a quote.
std::string message(std::mt19937_64 &rng, std::size_t chars) {
  std::string s;
  std::size_t ascii = 0, other = 0, count = 0;
  while (count < chars) {
    if (other * 9 < ascii) {
      const std::string_view f = foreign[rng() % std::size(foreign)];
      s += f;
      other += f.size();
      ++count;
      continue;
    }
    if (!s.empty()) {
      const auto r = rng() % 40;
      s.push_back(r == 0 ? '\n' : r == 1 ? '"' : ' ');
      ++ascii;
      ++count;
    }
    const std::string_view w = words[rng() % std::size(words)];
    s += w;
    ascii += w.size();
    count += w.size();
  }
  return s;
}

const Corpus &historyCorpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(11);
    while (c.file.size() < targetBytes) {
      llm::JsonObject o;
      o.emplace("v", llm::Json(1));
      o.emplace("event", llm::Json(std::string("question-") + words[rng() % std::size(words)]));
      o.emplace("at", llm::Json("2026-12-18T22:46:00.123456789012Z"));
      o.emplace("origin", llm::Json("https://example.org"));
      o.emplace("message", llm::Json(message(rng, 100 + rng() % 1901)));
      const auto n = 10 + rng() % 11;
      for (std::uint64_t i = o.size(); i < n; ++i) {
        std::string key = std::string(words[rng() % std::size(words)]) + std::to_string(i);
        switch (rng() % 6) {
        case 0:
          o.emplace(std::move(key), llm::Json(message(rng, 100 + rng() % 400)));
          break;
        case 1:
          o.emplace(std::move(key), llm::Json(static_cast<std::int64_t>(rng() % 10000000000)));
          break;
        case 2:
          o.emplace(std::move(key), llm::Json(rng() % 2 == 0));
          break;
        case 3:
          o.emplace(std::move(key), value(rng, 1));
          break;
        default:
          o.emplace(std::move(key), llm::Json(text(rng)));
          break;
        }
      }
      llm::writeJson(c.file, llm::Json(std::move(o)));
      c.file.push_back('\n');
    }
    c.bytes = c.file.size();
    for (std::size_t start = 0; start < c.file.size();) {
      const std::size_t end = c.file.find('\n', start);
      c.lines.push_back(std::string_view(c.file).substr(start, end - start));
      start = end + 1;
    }
    c.values.reserve(c.lines.size());
    for (const auto &line : c.lines)
      c.values.push_back(llm::parseJson(line).value());
    return c;
  }();
  return c;
}

void parseHistory(benchmark::State &state) {
  const Corpus &c = historyCorpus();
  for (auto _ : state) {
    for (const auto &line : c.lines) {
      auto v = llm::parseJson(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(parseHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void writeHistory(benchmark::State &state) {
  const Corpus &c = historyCorpus();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto &v : c.values) {
      llm::writeJson(out, v);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(writeHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One page question's documents, each handled as the question path handles it.

constexpr std::string_view questionBody =
    R"({"backend":"local","model":"m1","schema":{"name":"s","body":{"type":"object"}},)"
    R"("messages":[{"role":"user","content":"Say a."}]})";
constexpr std::string_view replyBody =
    R"({"choices":[{"message":{"role":"assistant","content":"{\"a\":2}"},)"
    R"("finish_reason":"stop"}]})";

void readQuestion(benchmark::State &state) {
  for (auto _ : state) {
    auto doc = llm::parseJson(questionBody);
    const llm::JsonCursor c(*doc);
    auto backend = llm::requiredTextKey(c, "backend");
    auto model = llm::requiredTextKey(c, "model");
    auto schema = llm::requiredKey(c, "schema");
    auto name = llm::requiredTextKey(*schema, "name");
    auto messages = llm::requiredKey(c, "messages");
    const llm::Json &first = (*llm::readArray(*messages))->front();
    const llm::JsonCursor m = messages->at(0, first);
    auto role = llm::requiredTextKey(m, "role");
    auto content = llm::requiredTextKey(m, "content");
    keep(backend, model, name, role, content);
  }
}
BENCHMARK(readQuestion);

void readReply(benchmark::State &state) {
  for (auto _ : state) {
    auto doc = llm::parseJsonPrefix(replyBody);
    const llm::JsonCursor c(*doc);
    auto choices = llm::optionalKey(c, "choices");
    const llm::Json &first = (*llm::readArray(*choices))->front();
    const llm::JsonCursor choice = choices->at(0, first);
    auto message = llm::requiredKey(choice, "message");
    auto content = llm::optionalTextKey(*message, "content");
    auto refusal = llm::optionalTextKey(*message, "refusal");
    auto reasoning = llm::optionalTextKey(*message, "reasoning");
    auto reasoningContent = llm::optionalTextKey(*message, "reasoning_content");
    auto finish = llm::optionalTextKey(choice, "finish_reason");
    auto answer = llm::parseJson(**content);
    keep(refusal, reasoning, reasoningContent, finish, answer);
  }
}
BENCHMARK(readReply);

// The same two documents through the readers the question path uses now: straight from the
// bytes when they hold only what the readers take (these do), into the question and the
// decoded answer.
void readQuestionDocument(benchmark::State &state) {
  for (auto _ : state) {
    auto question = llm::bridge::readQuestionDocument(questionBody);
    benchmark::DoNotOptimize(question);
  }
}
BENCHMARK(readQuestionDocument);

void readChatReply(benchmark::State &state) {
  const llm::HttpResponse response{200, std::string(replyBody)};
  for (auto _ : state) {
    auto answer = llm::readOpenAIChatReply(response);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(readChatReply);

void writeBody(benchmark::State &state) {
  const llm::Json body = llm::parseJson(R"({"model":"m1","messages":[{"role":"system",)"
                                        R"("content":"Answer with one JSON value."},)"
                                        R"({"role":"user","content":"Say a."}],)"
                                        R"("response_format":{"type":"json_schema",)"
                                        R"("json_schema":{"name":"s","strict":true,)"
                                        R"("schema":{"type":"object"}}},"stream":false})")
                             .value();
  for (auto _ : state) {
    std::string out = llm::writeJson(body);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(writeBody);

// A history line's texts, one string at a time, as the event writer puts them.
void writeLineTexts(benchmark::State &state) {
  const std::string_view texts[] = {"request-finished",
                                    "2026-12-18T22:46:00.123Z",
                                    "https://bench.test",
                                    "local",
                                    "m1",
                                    "answered",
                                    "Say a.",
                                    "{\"a\":2}"};
  std::string line;
  for (auto _ : state) {
    line.clear();
    for (const auto text : texts) {
      llm::writeJsonString(line, text);
      line.push_back(',');
    }
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(writeLineTexts);

#if defined(MV_HAVE_RAPIDJSON)

// RapidJSON's DOM on the same lines: with its default flags, and with UTF-8 checked as ours is.
template <unsigned Flags> void rapidjsonParseHistory(benchmark::State &state) {
  const Corpus &c = historyCorpus();
  for (auto _ : state) {
    for (const auto &line : c.lines) {
      rapidjson::Document d;
      d.Parse<Flags>(line.data(), line.size());
      if (d.HasParseError())
        state.SkipWithError("RapidJSON refused a line");
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(rapidjsonParseHistory<rapidjson::kParseDefaultFlags>)
    ->Name("rapidjsonParseHistory")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(rapidjsonParseHistory<rapidjson::kParseValidateEncodingFlag>)
    ->Name("rapidjsonParseHistoryValidated")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void rapidjsonWriteHistory(benchmark::State &state) {
  const Corpus &c = historyCorpus();
  std::vector<rapidjson::Document> docs(c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i)
    docs[i].Parse(c.lines[i].data(), c.lines[i].size());
  rapidjson::StringBuffer out;
  for (auto _ : state) {
    out.Clear();
    for (const auto &d : docs) {
      rapidjson::Writer<rapidjson::StringBuffer> writer(out);
      d.Accept(writer);
      out.Put('\n');
    }
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(rapidjsonWriteHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer of readQuestionDocument and readChatReply: each document parsed (its text checked as
// UTF-8, as ours is) into room on the stack, as RapidJSON is used at its fastest, and the same
// texts taken out as strings.
std::string rapidjsonText(const rapidjson::Value &value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
}

struct RapidjsonRoom {
  using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                              rapidjson::MemoryPoolAllocator<>>;
  char values[4096];
  char parse[1024];
  rapidjson::MemoryPoolAllocator<> valueAllocator{values, sizeof values};
  rapidjson::MemoryPoolAllocator<> parseAllocator{parse, sizeof parse};
  Document document{&valueAllocator, sizeof parse, &parseAllocator};
};

void rapidjsonReadQuestion(benchmark::State &state) {
  for (auto _ : state) {
    RapidjsonRoom room;
    auto &d = room.document;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(questionBody.data(), questionBody.size());
    std::string backend = rapidjsonText(d["backend"]);
    std::string model = rapidjsonText(d["model"]);
    std::string name = rapidjsonText(d["schema"]["name"]);
    const rapidjson::Value &message = d["messages"][0];
    std::string role = rapidjsonText(message["role"]);
    std::string content = rapidjsonText(message["content"]);
    keep(backend, model, name, role, content);
  }
}
BENCHMARK(rapidjsonReadQuestion);

void rapidjsonReadReply(benchmark::State &state) {
  for (auto _ : state) {
    RapidjsonRoom room;
    auto &d = room.document;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(replyBody.data(), replyBody.size());
    const rapidjson::Value &choice = d["choices"][0];
    std::string content = rapidjsonText(choice["message"]["content"]);
    std::string finish = rapidjsonText(choice["finish_reason"]);
    RapidjsonRoom answerRoom;
    auto &answer = answerRoom.document;
    answer.Parse<rapidjson::kParseValidateEncodingFlag>(content.data(), content.size());
    keep(finish, answer);
  }
}
BENCHMARK(rapidjsonReadReply);

#endif

} // namespace
