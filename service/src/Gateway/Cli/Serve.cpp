#include "Gateway/Cli/Serve.hpp"

#include "Gateway/Build.hpp"
#include "Gateway/Cli/Interrupt.hpp"
#include "Gateway/Cli/Person.hpp"
#include "Gateway/ControlApp.hpp"
#include "Gateway/ControlServices.hpp"
#include "Gateway/Layout.hpp"
#include "Gateway/LayoutFolders.hpp"
#include "Gateway/Machine.hpp"
#include "Gateway/PeerCheck.hpp"
#include "Gateway/Person/Loop.hpp"
#include "Gateway/Public/Threads.hpp"
#include "Gateway/PublicApp.hpp"
#include "Gateway/Server.hpp"
#include "Gateway/Transport.hpp"
#include "Gateway/Wiring.hpp"
#include "Posix/DescriptorLimit.hpp"
#include "Posix/Exhausted.hpp"
#include "Posix/MemoryBudget.hpp"
#include "Posix/MemoryRoom.hpp"
#include "Posix/SocketOwner.hpp"
#include "Program/Enclosure.hpp"
#include "Program/Process.hpp"
#include "Program/RunRequest.hpp"
#include "Support/SpareThreads.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/resource.h>

namespace gateway::cli {

namespace {

// How long the end waits for the person loop: it may be waiting for an answer (a line on the
// terminal, a dialog) that nothing can cut short, and the gateway must still end.
constexpr std::chrono::seconds loopGrace{2};

// How long Ctrl-C waits for the orderly end before the program ends anyway.
constexpr std::chrono::seconds endGrace{15};

// Threads kept for blocking work, taken before serving starts: a command and a screened
// question at once find theirs however little memory is left by then.
constexpr std::size_t spareThreads = 2;

// How long the end of serving waits for the pages' answers to be written: by then every
// program run has been stopped and every wait ended, so each of them is near.
constexpr std::chrono::seconds answerGrace{5};

UtcTime now() { return utcFromClock(std::chrono::system_clock::now()); }

// The person loop on a thread of its own; a failure that escapes it ends that thread only.
// The thread holds the runner too, so a loop that outlives the end (waiting for an answer
// that nothing can cut short) never finds it gone.
class PersonLoop {
public:
  PersonLoop(PersonLoopRun run, std::shared_ptr<Machine> machine,
             std::function<void(const std::string &)> err) {
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    // Its room taken before serving starts: a loop that found none later could not even ask.
    thread_ =
        llm::threadWithRoom([run = std::move(run), machine = std::move(machine),
                             err = std::move(err), ended, token = stop_.get_token()]() mutable {
          const auto report = [&](const std::string &what) {
            // Failures that the end itself causes (the runner stopping under it) are no news.
            if (!token.stop_requested())
              err("The person loop stopped: " + what);
          };
          try {
            run(token);
          } catch (const llm::RunStopped &) {
            // The end of serving stopped a dialog it had open: that is the end, not a failure.
          } catch (const std::exception &e) {
            report(e.what());
          } catch (...) {
            report("an unknown failure");
          }
          run = nullptr; // the loop goes before the runner it follows
          ended->set_value();
        });
  }
  PersonLoop(const PersonLoop &) = delete;
  PersonLoop &operator=(const PersonLoop &) = delete;
  ~PersonLoop() { stop(); }

  // Asks the loop to stop and waits a moment for it; a loop that has not ended by then is
  // left to end with the program.
  void stop() {
    stop_.request_stop();
    if (!thread_.joinable())
      return;
    if (ended_.wait_for(loopGrace) == std::future_status::ready)
      thread_.join();
    else
      thread_.detach();
  }

private:
  std::stop_source stop_;
  std::future<void> ended_;
  std::thread thread_;
};

// The first rejection among a load's events.
const ConfigRejected *firstRejection(const std::vector<Event> &events) {
  for (const Event &event : events)
    if (const auto *rejected = std::get_if<ConfigRejected>(&event))
      return rejected;
  return nullptr;
}

// A taken port says so and how to choose another; any other failure to listen stands as it is.
std::string listenFailure(const std::string &failure, std::int64_t port) {
  if (!failure.ends_with(std::generic_category().message(EADDRINUSE)))
    return failure;
  return "Cannot listen on " + std::string(server::loopbackHost) + ":" + std::to_string(port) +
         ": another program already listens there. Choose another port with --port N, or "
         "\"port\" in the configuration file.";
}

// What a start that found no room says, made while there is memory: when there is none, the
// sentence needs none.
const std::string noMemoryToStart =
    "Cannot start serving: there is not enough memory. If the gateway's address space is "
    "limited (ulimit -v), allow it more.";
const std::string noDataRoomToStart =
    "Cannot start serving: the gateway's data limit (ulimit -d) is too small for it, so allow "
    "it more.";
const std::string noThreadsToStart =
    "Cannot start serving: the system would not start the gateway's threads. If its address "
    "space (ulimit -v) or its processes (ulimit -u) are limited, allow more.";

// Memory that ran out, named by the process's own limit that binds: under a data limit the
// address space may be far from full.
const std::string &noMemoryFor(const std::optional<llm::MemoryRoom> &own) {
  return own && own->limit == llm::MemoryLimit::Data ? noDataRoomToStart : noMemoryToStart;
}

// What a start that found no room says: a thread the system would not start, or memory that ran
// out; nothing for any other failure. A thread whose stack one of the process's limits refused
// is memory that ran out.
const std::string *noRoomToStart(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    return &noMemoryFor(llm::processLimitNow());
  } catch (const std::system_error &e) {
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory) {
      const std::optional<llm::MemoryRoom> own = llm::processLimitNow();
      if (own && own->limit == llm::MemoryLimit::Data &&
          llm::exhaustedBy(e.code().value()) == llm::Exhausted::Memory)
        return &noDataRoomToStart;
      return &noThreadsToStart;
    }
  } catch (...) {
  }
  return nullptr;
}

// Whether one of the process's limits is set.
bool limited(int resource) {
  rlimit limit{};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Runs see none of the gateway's own folders; where they cannot be enclosed, the look through
// their processes stands in, and the person is told why once. The first enclosure is tried on a
// thread of its own while serve starts, but under a limit of the address space: there the
// thread's stack and its allocator's room would be reserved at the start, above what the gateway
// keeps once idle, so it is tried before serve goes on.
// The configuration's own folder goes, and cannot be written: a command of the gateway's in a
// run is told that its change was not saved. A file named elsewhere goes alone, since the
// folder it lies in may be the person's home or a run's working folder.
void beginEnclosingRuns(const Paths &paths, llm::RunEncloser &enclosure) {
  const std::filesystem::path config(paths.config);
  const bool ownFolder = config.parent_path().filename() == "marrowvane-gateway";
  // A folder that is not there cannot be hidden, and a run would make it where the person's is:
  // made now, as the first save would make it. Where that fails, a save fails as well.
  if (ownFolder) {
    std::error_code ignored;
    std::filesystem::create_directories(config.parent_path(), ignored);
  }
  // The first enclosure's answer is kept in the cache folder, made as serve makes it below
  // (which says why, where it cannot be made).
  (void)makePrivateFolder(paths.cache);
  enclosure.begin({{paths.state, paths.cache},
                   {ownFolder ? config.parent_path().string() : paths.config},
                   (std::filesystem::path(paths.cache) / "enclosure-answer").string(),
                   llm::processEnvironment(),
                   limited(RLIMIT_AS) ? llm::EnclosingOrder::TryOn::ThisThread
                                      : llm::EnclosingOrder::TryOn::OwnThread});
}

// Everything from the recorded start to the end of serving; the runner is the caller's.
int serveOnMachine(const std::shared_ptr<Machine> &shared, const Paths &paths,
                   const Options &options, const ServeWorld &world, std::optional<PersonLoop> &loop,
                   std::optional<llm::AllRunsStopped> &runsStopped,
                   const std::shared_ptr<llm::RunEncloser> &enclosure,
                   const std::shared_ptr<llm::GatewayPorts> &ports) {
  Machine &machine = *shared;
  (void)runOnMachine(machine, cmd::Start{now(), programBuild()});

  const std::vector<Event> loadEvents = loadConfigFile(machine, paths.config);
  if (const ConfigRejected *rejected = firstRejection(loadEvents)) {
    world.err("Cannot use the configuration " + paths.config + ": " + rejected->why);
    return 1;
  }

  // The history was read and checked at start: only what compaction changes is told.
  if (auto counts = compactOnMachine(machine, now(), CompactionCounting::WhenChanged); !counts)
    world.err("Could not compact the history: " + counts.error());
  else if (auto line = compactionLine(*counts))
    world.out(*line);

  // Decided once: a configuration loaded later does not move the listener.
  const std::int64_t port = server::gatewayPortFor(options.port, *machine.readState());
  if (port < 0 || port > 65535) {
    world.err("Cannot listen on port " + std::to_string(port) +
              ": a port is a whole number from 0 to 65535.");
    return 1;
  }

  for (const std::string *folder : {&paths.state, &paths.cache})
    if (auto made = makePrivateFolder(*folder); !made) {
      world.err(llm::describeIoFailure(made.error()));
      return 1;
    }

  // Each question's runs are kept from the keys of the configuration in force as it is asked.
  const CredentialsNow credentials = [weak = std::weak_ptr<Machine>(shared)] {
    const auto machine = weak.lock();
    const auto state = machine ? machine->readState() : nullptr;
    return state && state->stConfig ? runsCredentials(*state->stConfig) : llm::RunCredentials{};
  };

  const std::string socketPath = controlSocketPath(paths.state).string();
  // Every listener's peers are told with the look that asks this serve's enclosure of runs.
  const SharedRunLook look = runsOwnLook(enclosure);
  if (auto channel = world.choosePerson(options.asking, look, ports))
    // Made here, so it follows what is recorded from before either API listens.
    loop.emplace(world.personLoop(machine, person::onlyOfferedReplies(std::move(*channel)),
                                  socketPath, look),
                 shared, world.err);
  else
    world.out(std::string(noPersonText));

  ControlApplication control = answeringPeerQuestions(
      controlApplication(
          controlServices(paths.cache, paths.home, paths.state, enclosure, credentials), machine),
      look);
  const auto servePublicOn = [&](std::stop_token stop) -> std::expected<void, std::string> {
    // The computing workers start with the server, not with the first question that needs them,
    // and so do the threads kept for blocking work (a command, a screener under its time limit).
    (void)pub::questionWorkers();
    (void)pub::letGoWorker();
    llm::keepSpareThreads(spareThreads);
    pub::keepRoomForRuns();
    PublicServices services =
        publicServices(paths.cache, paths.home, paths.state, enclosure, credentials);
    // The pages' questions share the budget of the answers that the process's clients read.
    services.memory = &llm::MemoryBudget::process();
    std::stop_source endWaits = services.stopWaits;
    auto server =
        openPublicServer(std::move(services), machine, static_cast<std::uint16_t>(port), look);
    if (!server)
      return std::unexpected(listenFailure(server.error(), port));
    // The end of serving ends every program the gateway runs and every wait of a page, then
    // lets the pages have their answers before the connections close.
    const std::stop_callback halt(stop, [&] {
      runsStopped.emplace();
      endWaits.request_stop();
      (*server)->stopWhenAnswered(answerGrace);
    });
    // Written once the port is bound and every loop has started, so a reader can connect as
    // soon as it reads the line and nothing the server needs fails to start after it; the port
    // is the bound one, also when any free port was asked for.
    ports->add((*server)->port());
    (*server)->run([&] {
      // The first enclosure was tried meanwhile; runs are looked through until it answers.
      // Where this machine enclosed the runs of the start before, as it stands now, the start
      // does not wait: the answer, when it comes, is told then (before any run starts). Under a
      // limit of the data the try's memory, taken once serving has begun, would be taken from
      // what the servers were promised: the start waits for it instead.
      const auto told = [&world](const llm::EnclosureState &answer) {
        if (!answer.line.empty())
          world.err(answer.line);
      };
      if (limited(RLIMIT_DATA) || !enclosure->answerLater(told))
        told(enclosure->answer());
      world.out(listeningLine((*server)->port(), paths.config, paths.state));
    });
    return {};
  };
  const auto servePublic = [&](std::stop_token stop) -> std::expected<void, std::string> {
    try {
      return servePublicOn(stop);
    } catch (...) {
      if (auto said = noRoomToStart(std::current_exception()))
        return std::unexpected(*said);
      throw;
    }
  };

  auto served = serveControl<std::expected<void, std::string>>(
      socketPath, std::move(control), controlPeerPolicy(look), servePublic, world.stop);
  if (!served) {
    if (served.error().kind == ServeControlFailure::Kind::Interrupted)
      return 0;
    world.err(served.error().text);
    return 1;
  }
  if (!*served) {
    world.err(served->error());
    return 1;
  }
  return 0;
}

// One line and its line end, whole, whichever thread writes it.
std::function<void(const std::string &)> lineTo(std::ostream &stream) {
  return [&stream](const std::string &line) {
    static std::mutex writing;
    const std::lock_guard hold(writing);
    stream << line << '\n';
    stream.flush();
  };
}

} // namespace

PersonLoopRun makePersonLoop(Machine &machine, const person::PersonChannel &channel,
                             const std::string &socketPath, const SharedRunLook &look) {
  auto loop = std::make_shared<person::PromptLoop>(machine, servingSettingsOpener(socketPath, look),
                                                   channel);
  return [loop](std::stop_token stop) { loop->run(std::move(stop)); };
}

std::string listeningLine(std::uint16_t port, std::string_view configPath,
                          std::string_view stateFolder) {
  return "Listening on " + std::string(server::loopbackHost) + ":" + std::to_string(port) +
         ", configuration " + std::string(configPath) + ", state " + std::string(stateFolder);
}

std::optional<std::string> compactionLine(const CompactionCounts &counts) {
  if (counts.before == counts.after)
    return std::nullopt;
  return "Compaction took the history from " + std::to_string(counts.before) + " events to " +
         std::to_string(counts.after) + ".";
}

int serveGateway(const Paths &paths, const Options &options, const ServeWorld &world) {
  if (auto missing = namedConfigMissing(paths)) {
    world.err(*missing);
    return 1;
  }
  // A server's connections, kept ones and the programs' pipes are bounded by what the system
  // allows, not by a desktop session's default.
  llm::raiseDescriptorLimit();
  // Every page's connection is refused then, the person's own included: say why, once.
  if (!llm::connectionOwnersCanBeTold())
    world.err("The owner of a connection cannot be told here (neither socket diagnostics nor "
              "/proc/net/tcp answer), so every connection to the gateway's ports will be refused.");
  // The ports that this serve's listeners take, which no run is forwarded, and the encloser of its
  // runs, tried with a dialog's runner: its try is no run.
  const auto ports = std::make_shared<llm::GatewayPorts>();
  const auto enclosure = std::make_shared<llm::RunEncloser>(llm::runPersonTool, ports);
  beginEnclosingRuns(paths, *enclosure);
  // Whatever ends serve, Ctrl-C and termination requests included, the first enclosure's try
  // has ended before, and the runs' folder in the temporary folder goes once the runs have.
  struct Answered {
    llm::RunEncloser &enclosure;
    ~Answered() { enclosure.end(); }
  } answered{*enclosure};
  std::expected<std::unique_ptr<Machine>, std::string> started;
  try {
    started = startMachine(historyPath(paths.state).string(), paths.config);
  } catch (...) {
    const std::string *said = noRoomToStart(std::current_exception());
    if (!said)
      throw;
    world.err(*said);
    return 1;
  }
  if (!started) {
    world.err(started.error());
    return 1;
  }
  const std::shared_ptr<Machine> machine = std::move(*started);
  std::optional<PersonLoop> loop;
  // Held from the end of serving until the runner has stopped, so no program starts meanwhile.
  std::optional<llm::AllRunsStopped> runsStopped;
  int status = 1;
  try {
    status = serveOnMachine(machine, paths, options, world, loop, runsStopped, enclosure, ports);
  } catch (const std::exception &e) {
    const std::string *said = noRoomToStart(std::current_exception());
    world.err(said ? *said : std::string(e.what()));
  } catch (...) {
    world.err("serve stopped on an unknown failure");
  }
  // The servers have stopped by now; then the loop, then the runner, which releases the lock.
  if (loop)
    loop->stop();
  stopMachine(*machine);
  return status;
}

int runServe(const Paths &paths, const Options &options) {
  // Ctrl-C and termination requests end serving in order; the program ends once that is done.
  struct Ending {
    std::stop_source stop;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  const std::string socketPath = controlSocketPath(paths.state).string();
  const std::uint64_t cleanUp = addInterruptCleanUp([ending, socketPath] {
    ending->stop.request_stop();
    std::unique_lock hold(ending->lock);
    if (!ending->changed.wait_for(hold, endGrace, [&] { return ending->done; }))
      (void)removeSocketIfPresent(socketPath);
  });

  const int status = serveGateway(paths, options,
                                  ServeWorld{lineTo(std::cout), lineTo(std::cerr),
                                             [](const Asking &asking, const SharedRunLook &look,
                                                const std::shared_ptr<llm::GatewayPorts> &ports) {
                                               return choosePersonChannel(asking, look, ports);
                                             },
                                             &makePersonLoop, ending->stop.get_token()});
  {
    const std::lock_guard hold(ending->lock);
    ending->done = true;
  }
  ending->changed.notify_all();
  if (ending->stop.stop_requested())
    for (;;) // the interrupt's own thread ends the program with the signal's status
      std::this_thread::sleep_for(std::chrono::hours(1));
  removeInterruptCleanUp(cleanUp);
  return status;
}

} // namespace gateway::cli
