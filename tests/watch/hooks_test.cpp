// HookRunner with the recording program: what a run gets, one run per item
// with the latest change handed over, the run limit and the warnings.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert_fixtures.h"
#include "sinks/hook/hook_process.h"
#include "sinks/hook/hook_runner.h"
#include "warning_collector.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;
using fixtures::read_json_lines;
using fixtures::TempFolder;
using fixtures::wait_for_lines;

using fixtures::Warnings;

// The recorder's settings live in the environment the runs inherit; they are
// changed only while no runner exists (no other thread reads the environment).
class HookRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOOK_RECORDER_FILE", record.c_str(), 1); }
  void TearDown() override {
    for (const char* name : {"HOOK_RECORDER_FILE", "HOOK_RECORDER_GATE", "HOOK_RECORDER_SLEEP_MS",
                             "HOOK_RECORDER_IGNORE_TERM", "HOOK_RECORDER_EXIT",
                             "HOOK_RECORDER_WHEN_FIGURE", "FUELCARD_FIGURE"}) {
      unsetenv(name);
    }
  }
  static ChangeAlert change(std::string item, std::string figure, std::string previous = "") {
    ChangeAlert alert;
    alert.item = std::move(item);
    alert.product = "1000000000005053";
    alert.inventory = "1000000019150234";
    alert.figure = std::move(figure);
    alert.previous = std::move(previous);
    alert.outcome = Outcome::figure;
    alert.time = "2026-12-22T15:40:01.123+08:00";
    return alert;
  }

  TempFolder folder;
  std::string record = folder.file("runs.jsonl");
  Warnings warnings;
};

TEST_F(HookRunnerTest, ShopBytesArriveAsPlainDataWithACleanStart) {
  const std::string figure = "7\"; rm -rf x; $(touch " + folder.file("pwned") + ") `touch " +
                             folder.file("pwned2") + "` 'q'\\\n\tline 2 \\";
  const std::string previous = "\n$HOME %PATH% \"\\\"";
  // A descriptor the watcher left inheritable and a blocked signal, as a
  // watcher that waits for its signals on a thread would have.
  const int leaked = open("/dev/null", O_RDONLY);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  {
    HookRunner runner(FC_HOOK_RECORDER, warnings.sink());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    runner.on_change(change("油卡", figure, previous));
    ASSERT_TRUE(runner.drain(20s));
  }
  close(leaked);

  const auto runs = read_json_lines(record);
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run["argv"], nlohmann::json({"油卡", figure, previous, "figure"}));
  EXPECT_EQ(run["env"], nlohmann::json({{"FUELCARD_ITEM", "油卡"},
                                        {"FUELCARD_PRODUCT", "1000000000005053"},
                                        {"FUELCARD_INVENTORY", "1000000019150234"},
                                        {"FUELCARD_FIGURE", figure},
                                        {"FUELCARD_PREVIOUS", previous},
                                        {"FUELCARD_OUTCOME", "figure"},
                                        {"FUELCARD_TIME", "2026-12-22T15:40:01.123+08:00"}}));
  EXPECT_EQ(run["fds"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ(run["blocked_signals"], "0000000000000000");
  EXPECT_FALSE(std::filesystem::exists(folder.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists(folder.file("pwned2")));
  EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(HookRunnerTest, InheritedVariablesOfTheSameNameAreReplaced) {
  setenv("FUELCARD_FIGURE", "stale", 1);
  {
    HookRunner runner(FC_HOOK_RECORDER, warnings.sink());
    runner.on_change(change("油卡", "5"));
    ASSERT_TRUE(runner.drain(20s));
  }
  const auto runs = read_json_lines(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["FUELCARD_FIGURE"], "5");
}

TEST_F(HookRunnerTest, OneRunPerItemAndOnlyTheLatestChangeIsHandedOver) {
  const std::string gate = folder.file("gate");
  setenv("HOOK_RECORDER_GATE", gate.c_str(), 1);
  HookRunner runner(FC_HOOK_RECORDER, warnings.sink());

  runner.on_change(change("A", "1"));
  ASSERT_TRUE(wait_for_lines(record, 1));  // A's first run now waits at the gate
  // on_change returns while that run goes on; these wait, each replacing the last.
  runner.on_change(change("A", "2"));
  runner.on_change(change("A", "3"));
  runner.on_change(change("A", "4"));
  runner.on_change(change("B", "9"));
  ASSERT_TRUE(wait_for_lines(record, 2));  // B runs beside A's run
  EXPECT_EQ(read_json_lines(record)[1]["argv"][0], "B");
  EXPECT_FALSE(runner.drain(50ms));

  std::ofstream{gate};
  ASSERT_TRUE(runner.drain(20s));
  // A's 2 and 3 were merged into the latest pending change, 4.
  EXPECT_EQ(
      runner.report().summary,
      (std::vector<std::string>{"on-change: 2 changes merged into the latest pending change"}));
  std::vector<std::string> a_figures;
  for (const auto& run : read_json_lines(record)) {
    if (run["argv"][0] == "A") a_figures.push_back(run["argv"][1]);
  }
  EXPECT_EQ(a_figures, (std::vector<std::string>{"1", "4"}));
  EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(HookRunnerTest, ChangesFromManyThreadsEndWithEachItemsLatest) {
  constexpr int items = 4;
  constexpr int changes = 40;
  {
    HookRunner runner(FC_HOOK_RECORDER, warnings.sink());
    std::vector<std::thread> checkers;
    for (int t = 0; t < items; ++t) {
      checkers.emplace_back([&runner, t] {
        for (int i = 0; i < changes; ++i) {
          runner.on_change(change("item " + std::to_string(t), std::to_string(i)));
        }
      });
    }
    for (auto& checker : checkers) checker.join();
    ASSERT_TRUE(runner.drain(60s));
  }
  std::map<std::string, std::vector<int>> figures;
  for (const auto& run : read_json_lines(record)) {
    figures[run["argv"][0]].push_back(std::stoi(run["argv"][1].get<std::string>()));
  }
  ASSERT_EQ(figures.size(), static_cast<std::size_t>(items));
  for (const auto& [item, seen] : figures) {
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << item;  // never an older one later
    EXPECT_EQ(seen.back(), changes - 1) << item;                    // the latest is never lost
  }
  EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(HookRunnerTest, ARunPastTheLimitIsEndedAndWatchingGoesOn) {
  struct Case {
    const char* name;
    bool ignores_term;
  };
  setenv("HOOK_RECORDER_SLEEP_MS", "60000", 1);
  setenv("HOOK_RECORDER_WHEN_FIGURE", "1", 1);
  for (const Case c : {Case{"ends_on_term", false}, Case{"killed_after_term", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    if (c.ignores_term) setenv("HOOK_RECORDER_IGNORE_TERM", "1", 1);
    Warnings local;
    {
      // Long enough that the second run, slow only as a loaded machine is, ends in time.
      HookRunner runner(FC_HOOK_RECORDER, local.sink(), 1s, 300ms);
      runner.on_change(change("A", "1"));  // sleeps past the limit
      ASSERT_TRUE(wait_for_lines(record, 1));
      runner.on_change(change("A", "2"));  // handed over once the first run is ended
      ASSERT_TRUE(runner.drain(20s));
    }
    const auto runs = read_json_lines(record);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1]["argv"][1], "2");
    EXPECT_EQ(kill(runs[0]["pid"].get<pid_t>(), 0), -1);  // gone and reaped
    const auto lines = local.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ran past 1 s and was ended"), std::string::npos) << lines[0];
  }
}

TEST_F(HookRunnerTest, FailuresGiveOneWarningEach) {
  struct Case {
    const char* name;
    std::string program;
    const char* exit_code;
    const char* warning;
  };
  const Case cases[] = {
      {"missing_path", folder.file("no-such-hook"), nullptr, "could not be started"},
      {"missing_name", "fuelcard-no-such-hook-program", nullptr, "could not be started"},
      {"nonzero_exit", FC_HOOK_RECORDER, "3", "failed: exit status 3"},
      {"success", FC_HOOK_RECORDER, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exit_code != nullptr) setenv("HOOK_RECORDER_EXIT", c.exit_code, 1);
    if (c.exit_code == nullptr) unsetenv("HOOK_RECORDER_EXIT");
    Warnings local;
    {
      HookRunner runner(c.program, local.sink());
      runner.on_change(change("油卡", "1"));
      ASSERT_TRUE(runner.drain(20s));
      runner.on_change(change("油卡", "2"));  // still taken after a failure
      ASSERT_TRUE(runner.drain(20s));
    }
    const auto lines = local.taken();
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(c.warning), std::string::npos) << line;
      EXPECT_NE(line.find("油卡"), std::string::npos) << line;
    }
  }
}

TEST_F(HookRunnerTest, AProgramThatCannotRunIsFoundOutBeforeAnyChange) {
  const std::string plain = folder.file("not-executable");
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  const std::string executable = folder.file("hook");
  std::ofstream(executable) << "#!/bin/sh\n";
  ::chmod(executable.c_str(), 0755);
  struct Case {
    const char* name;
    std::string program;
    const char* problem;  // nullptr: it can run
  };
  const Case cases[] = {
      {"missing_path", folder.file("no-such-hook"), "No such file or directory"},
      {"folder", folder.file(""), "not a file"},
      {"not_executable", plain, "Permission denied"},
      {"missing_name", "fuelcard-no-such-hook-program", "not found in PATH"},
      {"empty", "", "no program named"},
      {"executable_path", executable, nullptr},
      {"name_in_path", "sh", nullptr},
      {"recorder", FC_HOOK_RECORDER, nullptr},
  };
  for (const Case& c : cases) {
    const auto problem = hook_program_problem(c.program);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(problem, std::string(c.problem)) << c.name;
    }
  }
}

TEST_F(HookRunnerTest, StopWaitsForRunsWithinTheGraceThenEndsThem) {
  setenv("HOOK_RECORDER_SLEEP_MS", "60000", 1);
  setenv("HOOK_RECORDER_IGNORE_TERM", "1", 1);
  HookRunner runner(FC_HOOK_RECORDER, warnings.sink());
  runner.on_change(change("A", "1"));
  ASSERT_TRUE(wait_for_lines(record, 1));
  runner.on_change(change("A", "2"));  // pending: dropped at stop
  runner.stop(100ms);
  runner.on_change(change("A", "3"));  // after stop: not taken
  EXPECT_TRUE(runner.drain(0ms));

  const auto runs = read_json_lines(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(kill(runs[0]["pid"].get<pid_t>(), 0), -1);
  const auto lines = warnings.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ended at exit"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace fuelcard::watch
