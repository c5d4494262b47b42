#pragma once

// The record of carriers: the four operations through which every backend does its input and
// output, and the one way a server backend gets its key for a request.

#include "Llm.hpp"
#include "Llm/Http.hpp"
#include "Llm/Secret.hpp"
#include "Program.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace llm {

using ProgramCarrier = std::function<std::expected<ProgramOutput, LlmError>(const Invocation &)>;
using CredentialCarrier = std::function<std::expected<Secret, LlmError>(const CredentialRef &)>;
using FolderCarrier = std::function<std::vector<std::string>(const std::vector<std::string> &)>;

// Built once by the command line; tests pass fakes.
struct LlmCarriers {
  HttpCarrier carryHttp;
  ProgramCarrier carryProgram;
  CredentialCarrier carryCredential;
  // Of a list of folder paths, those that name existing folders, as given and in order.
  FolderCarrier carryInstalled;
};

inline constexpr std::string_view hiddenKeyText = "[the key]";

// The text with every occurrence of the key replaced by "[the key]", scanning from the start
// without overlaps; also the key as a quoted text or a JSON string would write it, where that
// differs; and the first four or more characters of the key directly before "...", where an
// excerpt cut it. An empty key changes nothing. A producer that cuts a text to an excerpt
// should still hide the key first: a key cut shorter is not recognised.
std::string hideKey(std::string_view text, std::string_view key);

// Resolves the reference afresh (when there is one) and runs the action with the key. A
// failure to resolve is the result, and the action is not run; a failure of the action comes
// back with its kind and with the key hidden in its message.
template <class Action>
requires std::invocable<const Action &, std::optional<Secret>>
[[nodiscard]] auto withCredential(const LlmCarriers &carriers,
                                  const std::optional<CredentialRef> &ref, const Action &action)
    -> std::invoke_result_t<const Action &, std::optional<Secret>> {
  using Result = std::invoke_result_t<const Action &, std::optional<Secret>>;
  static_assert(std::is_same_v<typename Result::error_type, LlmError>);
  if (!ref)
    return action(std::optional<Secret>{});
  auto secret = carriers.carryCredential(*ref);
  if (!secret)
    return Result(std::unexpect, std::move(secret.error()));
  const std::string key = revealSecret(*secret);
  Result result = action(std::optional<Secret>{std::move(*secret)});
  if (!result && !key.empty())
    result.error().errorMessage = hideKey(result.error().errorMessage, key);
  return result;
}

} // namespace llm
