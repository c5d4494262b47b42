#include "Gateway/Public/Core.hpp"

#include "Gateway/Public/Threads.hpp"

namespace gateway::pub {

llm::AskOutcome outOfMemoryOutcome() {
  return llm::AskOutcome(std::unexpect, llm::LlmError{llm::Transport{}, llm::outOfMemoryText});
}

Core::Core(PublicServices s, Machine &m)
    : services(std::move(s)), machine(m), runs(runPool(services.agentRuns)),
      commands(runPool(services.agentRuns)) {}

llm::LoopHttpClient &Core::clientFor(asio::io_context &loop) {
  // A loop's questions come on its own thread: the thread remembers its loop's client, and
  // only its first question takes the lock.
  struct Remembered {
    std::uint64_t core = 0, epoch = 0;
    const asio::io_context *loop = nullptr;
    llm::LoopHttpClient *client = nullptr;
  };
  thread_local Remembered remembered;
  const std::uint64_t epoch = clientsEpoch.load(std::memory_order_acquire);
  if (remembered.core == id && remembered.epoch == epoch && remembered.loop == &loop)
    return *remembered.client;
  const std::lock_guard lock(clientsMutex);
  llm::LoopHttpClient *found = nullptr;
  for (auto &[of, client] : clients)
    if (of == &loop)
      found = client.get();
  if (!found) {
    // A server's loop runs on one thread of its own.
    clients.emplace_back(&loop, std::make_unique<llm::LoopHttpClient>(
                                    loop.get_executor(), llm::LoopHttpClient::Threads::One));
    found = clients.back().second.get();
  }
  remembered = {id, clientsEpoch.load(std::memory_order_relaxed), &loop, found};
  return *found;
}

void Core::closeClients() {
  const std::lock_guard lock(clientsMutex);
  for (auto &[of, client] : clients)
    client->close();
}

void Core::dropClients() {
  closeClients();
  const std::lock_guard lock(clientsMutex);
  clientsEpoch.fetch_add(1, std::memory_order_acq_rel);
  clients.clear();
}

} // namespace gateway::pub
