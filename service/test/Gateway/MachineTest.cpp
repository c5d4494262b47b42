#include "Gateway/Machine.hpp"

#include "MachineFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST_F(MachineTest, AFailedAppendRaisesCannotRecordAndKeepsTheState) {
  startConfigured();
  const State before = *machine->readState();
  fs::rename(historyPath, historyPath + ".aside");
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
  EXPECT_EQ(snapshotHistoryOnMachine(*machine).size, readFile(historyPath).size());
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
