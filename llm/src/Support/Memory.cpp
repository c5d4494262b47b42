#include "Support/Memory.hpp"

namespace llm {

namespace {

using GiveBack = void (*)();
constinit GiveBack giveBackHook = nullptr;

} // namespace

void giveBackMemory() {
  if (giveBackHook)
    giveBackHook();
}

void setGiveBackMemory(void (*giveBack)()) { giveBackHook = giveBack; }

} // namespace llm
