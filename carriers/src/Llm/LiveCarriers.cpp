#include "Llm/LiveCarriers.hpp"

#include "Llm/Credential.hpp"
#include "Llm/Process.hpp"
#include "Llm/Req.hpp"

namespace llm {

LlmCarriers servingCarriers() {
  return LlmCarriers{httpCarrier(defaultHttpLimits), &defaultProgramCarrier, &resolveCredential,
                     &existingFolders};
}

LlmCarriers discoveryCarriers(std::int64_t seconds) {
  return LlmCarriers{
      httpCarrier(strictHttpLimits(seconds, discoveryBodyLimit)),
      [seconds](const Invocation &invocation) { return runProgramCarrier(seconds, invocation); },
      &resolveCredential, &existingFolders};
}

} // namespace llm
