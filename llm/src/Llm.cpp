/*
 * Reads the text and role out of a message variant, renders errors and messages for display, and
 * builds the error for undecodable content and a model made of two others.
 */
#include "Llm.hpp"

#include "Support/Overloaded.hpp"

namespace llm {

const std::string &messageText(const Message &message) {
  // The written return type matters: without it the lambda would return a copy and the function a
  // dangling reference. The result lives only as long as the message.
  return std::visit([](const auto &m) -> const std::string & { return m.text; }, message);
}

std::string_view messageRole(const Message &message) {
  return std::visit(overloaded{[](const System &) { return roleSystem; },
                               [](const User &) { return roleUser; },
                               [](const Assistant &) { return roleAssistant; }},
                    message);
}

std::string showsPrecLlmErrorKind(const LlmErrorKind &kind) { return show(kind); }

std::string showsPrecLlmError(const LlmError &error) { return show(error); }

void PrintTo(const LlmErrorKind &kind, std::ostream *os) { printShown(os, show(kind)); }
void PrintTo(const Message &message, std::ostream *os) { printShown(os, show(message)); }

LlmError undecodableContent(std::string_view reason, std::string_view content) {
  std::string message = "Structured response did not decode to the requested type: ";
  message += reason;
  message += " (content: ";
  message += excerpt(content);
  message += ")";
  return {Undecodable{}, std::move(message)};
}

Model fallbackModel(std::function<bool(const LlmError &)> test, Model first, Model second) {
  return {[test = std::move(test), first = std::move(first), second = std::move(second)](
              const Schema &schema, const std::vector<Message> &messages) -> AskOutcome {
    // Both models get the same schema and messages. The test runs only on a failure, and once it
    // accepts, the first error is dropped.
    auto answer = first.modelAsk(schema, messages);
    if (answer || !test(answer.error()))
      return answer;
    return second.modelAsk(schema, messages);
  }};
}

} // namespace llm
