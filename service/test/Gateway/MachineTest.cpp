#include "Gateway/Machine.hpp"

#include "MachineFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gateway {
namespace {

using namespace testing_machine;
namespace fs = std::filesystem;

using MachineTest = MachineFolder;

const UtcTime t0 = utcTime(2026, 3, 1, 9, 0, 0);

TEST_F(MachineTest, AStartReplaysTheHistoryAndRecordsNothing) {
  start();
  EXPECT_EQ(*machine->readState(), State{});
  EXPECT_EQ(machine->configPath(), configPath);
  stopMachine(*machine);
  machine.reset();
  EXPECT_TRUE(history().empty());

  // A second start on the same history while one holds it fails with the history's sentence.
  start();
  auto second = startMachine(historyPath, configPath);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), inUseMessage(historyPath));
}

TEST_F(MachineTest, LoadingTheFileRecordsTheLoadThenTheProbeAtOneTime) {
  writeFile(configPath, encodeConfigPretty(sampleConfig()));
  start();
  const auto events = loadConfigFile(*machine, configPath, t0);
  ASSERT_EQ(events.size(), 2u);
  const auto *loaded = std::get_if<ConfigLoaded>(&events[0]);
  ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(events[0]);
  EXPECT_EQ(loaded->at, t0);
  EXPECT_EQ(loaded->source, Source{FromFile{configPath}});
  EXPECT_EQ(*loaded->config, sampleConfig());
  EXPECT_EQ(events[1], Event(ConfigProbed{t0, configPath, Writable{}}));
  EXPECT_EQ(history(), events);
  ASSERT_NE(machine->readState()->stConfig, nullptr);
  EXPECT_EQ(*machine->readState()->stConfig, sampleConfig());
}

TEST_F(MachineTest, AMissingFileOrAFolderIsNoFileAndAnUnreadableOneSaysWhy) {
  EXPECT_EQ(readConfigInput(configPath), ConfigInput{NoFile{}});
  fs::create_directory(configPath);
  EXPECT_EQ(readConfigInput(configPath), ConfigInput{NoFile{}});
  fs::remove(configPath);
  writeFile(configPath, "");
  EXPECT_EQ(readConfigInput(configPath), ConfigInput{Contents{""}});
  if (::geteuid() != 0) {
    fs::permissions(configPath, fs::perms::none);
    const auto input = readConfigInput(configPath);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(input));
    EXPECT_NE(std::get<Unreadable>(input).why.find(configPath), std::string::npos);
  }
}

// Nothing but a regular file is read, and never more than a cap: a FIFO, a device or an endless
// file there gives its sentence at once instead of a wait or an exhausted memory.
TEST_F(MachineTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const auto refused = [&](const std::string &expected) {
    auto reading = std::async(std::launch::async, [&] { return readConfigInput(configPath); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the blocked reader go, so the test can end.
      const int writer = ::open(configPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0)
        ::close(writer);
      ADD_FAILURE() << "the read of " << expected << " waited";
      return;
    }
    const auto input = reading.get();
    ASSERT_TRUE(std::holds_alternative<Unreadable>(input)) << expected;
    EXPECT_EQ(std::get<Unreadable>(input).why, configPath + ": " + expected);
  };
  ASSERT_EQ(::mkfifo(configPath.c_str(), 0600), 0);
  refused("openFile: inappropriate type (not a regular file)");
  fs::remove(configPath);
  fs::create_symlink("/dev/zero", configPath);
  refused("openFile: inappropriate type (not a regular file)");
  fs::remove(configPath);
  writeFile(configPath, std::string(4 * 1024 * 1024 + 1, ' '));
  refused("read: resource exhausted (larger than 4194304 bytes)");

  // The start's load records the refusal and goes on.
  fs::remove(configPath);
  ASSERT_EQ(::mkfifo(configPath.c_str(), 0600), 0);
  start();
  const auto events = loadConfigFile(*machine, configPath, t0);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ConfigRejected>(events[0]))
      << ::testing::PrintToString(events[0]);
}

TEST_F(MachineTest, APersistedChangeWritesTheFileAndRecordsTheWriteAndARestartAgrees) {
  startConfigured();
  const auto outcome = runOnMachine(
      *machine,
      cmd::Allow{t0, origin("https://b.test"),
                 Grant{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt},
                 Lasting::Persisted});
  ASSERT_EQ(outcome.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<AccessGranted>(outcome.events[0]));
  const auto *written = std::get_if<ConfigWritten>(&outcome.events[1]);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->path, configPath);
  const auto onDisk = decodeConfig(readFile(configPath));
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error();
  EXPECT_EQ(*onDisk, *machine->readState()->stConfig);
  EXPECT_EQ(*outcome.state, *machine->readState());

  const State before = *machine->readState();
  stopMachine(*machine);
  machine.reset();
  start();
  EXPECT_EQ(*machine->readState(), before);
}

const Grant ollamaStrict{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt};

// Whether the configuration blocks the site (`block`) or grants it ollama.
bool stands(const Config &config, const Origin &site, bool block) {
  return std::ranges::any_of(config.cfgSites, [&](const Site &s) {
    return s.siteOrigin == site &&
           (block ? s.siteBlocked
                  : std::ranges::find(s.siteGrants, ollamaStrict) != s.siteGrants.end());
  });
}

// Reloads running beside saved changes read the file in turn with the saves: a reload never
// brings back the file from before a change it did not see.
TEST_F(MachineTest, ReloadsRacingSavedChangesUndoNone) {
  startConfigured();
  std::atomic<bool> changing = true;
  std::thread reloader([&] {
    while (changing)
      (void)loadConfigFile(*machine, configPath);
  });
  constexpr int sites = 40;
  std::vector<Origin> origins;
  for (int i = 0; i < sites; ++i)
    origins.push_back(origin("https://s" + std::to_string(i) + ".test"));
  std::atomic<int> saved = 0;
  std::vector<std::thread> changers;
  for (int i = 0; i < sites; ++i)
    changers.emplace_back([&, i] {
      const Command change =
          i % 2 ? Command{cmd::BlockSite{t0, origins[i], Lasting::Persisted}}
                : Command{cmd::Allow{t0, origins[i], ollamaStrict, Lasting::Persisted}};
      const auto events = runOnMachine(*machine, change).events;
      if (!events.empty() && std::holds_alternative<ConfigWritten>(events.back()))
        ++saved;
    });
  for (auto &c : changers)
    c.join();
  changing = false;
  reloader.join();
  EXPECT_EQ(saved, sites);

  (void)loadConfigFile(*machine, configPath);
  const auto onDisk = decodeConfig(readFile(configPath));
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error();
  const Config &running = *machine->readState()->stConfig;
  for (int i = 0; i < sites; ++i) {
    EXPECT_TRUE(stands(*onDisk, origins[i], i % 2)) << origins[i].text();
    EXPECT_TRUE(stands(running, origins[i], i % 2)) << origins[i].text();
  }
}

// A file changed by hand since the gateway read it is never overwritten unseen: a change that
// loads is taken in and the saved change made on top of it; one that does not is left as it
// is and the save refused with what to do.
TEST_F(MachineTest, ASaveAfterAHandEditKeepsTheEdit) {
  startConfigured();
  const Origin byHand = origin("https://by-hand.test");
  Config edited = sampleConfig();
  edited.cfgSites.push_back(Site{byHand, {ollamaStrict}, false, std::nullopt});
  writeFile(configPath, encodeConfigPretty(edited));

  const Origin allowed = origin("https://allowed.test");
  auto events =
      runOnMachine(*machine, cmd::Allow{t0, allowed, ollamaStrict, Lasting::Persisted}).events;
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  const auto *loaded = std::get_if<ConfigLoaded>(&events[0]);
  ASSERT_NE(loaded, nullptr) << ::testing::PrintToString(events[0]);
  EXPECT_EQ(*loaded->config, edited);
  EXPECT_TRUE(std::holds_alternative<AccessGranted>(events[1]));
  EXPECT_TRUE(std::holds_alternative<ConfigWritten>(events[2]));
  auto onDisk = decodeConfig(readFile(configPath));
  ASSERT_TRUE(onDisk.has_value()) << onDisk.error();
  EXPECT_TRUE(stands(*onDisk, byHand, false));
  EXPECT_TRUE(stands(*onDisk, allowed, false));
  EXPECT_EQ(*onDisk, *machine->readState()->stConfig);
  EXPECT_EQ(history().back(), events.back());

  // The gateway's own save is what it knows now: the next change needs no load.
  events = runOnMachine(*machine, cmd::BlockSite{t0, origin("https://c.test"), Lasting::Persisted})
               .events;
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_TRUE(std::holds_alternative<ConfigWritten>(events[1]));

  // An edit that does not load is kept, and the save refused: the change is not made.
  const std::string broken = readFile(configPath) + "oops";
  writeFile(configPath, broken);
  const State before = *machine->readState();
  events = runOnMachine(*machine, cmd::BlockSite{t0, origin("https://d.test"), Lasting::Persisted})
               .events;
  ASSERT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
  const auto *refused = std::get_if<ConfigWriteFailed>(&events[0]);
  ASSERT_NE(refused, nullptr) << ::testing::PrintToString(events[0]);
  EXPECT_EQ(*machine->readState()->stConfig, *before.stConfig);
  EXPECT_EQ(history().back(), events.back());
  EXPECT_TRUE(refused->why.starts_with(
      "it changed since the gateway last read or wrote it and cannot be loaded ("))
      << refused->why;
  EXPECT_TRUE(refused->why.ends_with(
      "so it was left as it is; mend it and run \"marrowvane-gateway reload\", then make the "
      "change again"))
      << refused->why;
  EXPECT_EQ(readFile(configPath), broken);
}

TEST_F(MachineTest, AFailedAppendRaisesCannotRecordAndKeepsTheState) {
  startConfigured();
  const State before = *machine->readState();
  // Removed, the held file is seen to be gone at the next append, however soon it comes; a
  // folder in its place cannot be written.
  fs::remove(historyPath);
  fs::create_directory(historyPath);
  EXPECT_THROW(
      (void)runOnMachine(*machine, cmd::Revoke{t0, origin("https://a.test"), Lasting::ThisRun}),
      CannotRecord);
  EXPECT_EQ(*machine->readState(), before);
}

TEST_F(MachineTest, TheHistoryIsReadAsAJob) {
  startConfigured();
  const auto events = readHistoryOnMachine(*machine);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, history());
  // The snapshot's descriptor reads the file's bytes up to its size.
  const LogSnapshot snapshot = snapshotHistoryOnMachine(*machine);
  std::string bytes(snapshot.size, '\0');
  ASSERT_EQ(::pread(snapshot.fd->get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(bytes, readFile(historyPath));
}

TEST_F(MachineTest, CompactionWithNothingToDropTouchesNothingAndKeepsTheConfiguration) {
  startConfigured();
  const State before = *machine->readState();
  const std::string bytes = readFile(historyPath);
  const auto counts = compactOnMachine(*machine, t0);
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(*counts, (CompactionCounts{2, 2}));
  EXPECT_EQ(readFile(historyPath), bytes);
  EXPECT_EQ(*machine->readState(), before);
}

TEST_F(MachineTest, AStartOnABrokenHistoryGivesItsLine) {
  start();
  stopMachine(*machine);
  machine.reset();
  writeFile(historyPath, "{\"v\":1}\n");
  auto started = startMachine(historyPath, configPath);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("line 1"), std::string::npos) << started.error();
}

} // namespace
} // namespace gateway
