// fuelcard-watch end to end where its outputs go wrong: a stdout nobody
// reads, a stdout or history file that cannot be written, a history whose
// folder goes away, --quiet, and how lines read. The real program against
// the real demo shop on 127.0.0.1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "scripted_shop.h"
#include "watch_program.h"

namespace fuelcard::watch_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A script in which every check of an item is a change.
std::string alternating(int steps) {
  std::string script;
  for (int i = 0; i < steps; ++i) {
    if (i > 0) script += ',';
    script += std::to_string(1 + i % 2);
  }
  return script;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

long long file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// Polls `ready` until it holds, at most `limit`.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WatchOutput, AStdoutNobodyReadsHoldsUpNeitherTheHistoryNorASignal) {
  ScriptedShop shop(alternating(3000));
  const std::string history = temp_path("blocked.jsonl");
  std::remove(history.c_str());
  // stdout: a pipe of one page that nobody reads.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  std::vector<std::string> args = {"--host",   shop.host(), "--period",  "0.2",  "--every",
                                   "--format", "jsonl",     "--history", history};
  // Twenty items with long names: long lines at a pace a sanitized shop keeps up with.
  for (int i = 1; i <= 20; ++i) {
    args.push_back("--item=" + std::to_string(i) + ":1=" + std::string(900, 'n') +
                   std::to_string(i));
  }
  ChildProcess child(watch_program, args, {}, pipe_fds[1]);
  ::close(pipe_fds[1]);

  // stdout's lines are the history's lines: once the history holds more than
  // the pipe and stdout's queue together, stdout has been dropping lines
  // while the history went on.
  EXPECT_TRUE(eventually([&] { return file_size(history) > (4 + 256 + 64) * 1024; }))
      << child.err();
  const auto signalled = Clock::now();
  child.signal(SIGTERM);
  ASSERT_TRUE(child.exited_within(10s)) << child.err();
  EXPECT_EQ(child.wait(), 143);
  EXPECT_EQ(child.end_signal(), SIGTERM);
  EXPECT_LT(Clock::now() - signalled, 2800ms);
  ::close(pipe_fds[0]);

  const std::string err = child.err();
  EXPECT_NE(err.find("fuelcard-watch: stdout was not read: "), std::string::npos) << err;
  EXPECT_NE(err.find(" lines dropped"), std::string::npos) << err;
  // The history holds every change the summary counts, each line whole.
  const auto all_lines = lines_of(file_text(history));
  const auto lines = check_lines_of(file_text(history));
  std::remove(history.c_str());
  for (const auto& line : all_lines) {
    ASSERT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
  EXPECT_EQ(summary_count(err, "changes"), static_cast<long long>(lines.size())) << err;
}

TEST(WatchOutput, AHistoryWriteThatFailsIsToldAndTheExitSaysSo) {
  // /dev/full takes no byte: every line is lost. The first loss is told at
  // once, the rest (within the minute) at the end; --quiet hides neither.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    ScriptedShop shop("1,2,3");
    std::vector<std::string> args = {"--host",   shop.host(), "--count",   "3",
                                     "--period", "0.2",       "--history", "/dev/full"};
    if (quiet) args.push_back("--quiet");
    const WatchRun run = watch(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 3u) << run.out;  // watching went on
    const auto err = lines_of(run.err);
    ASSERT_EQ(err.size(), quiet ? 2u : 3u) << run.err;
    EXPECT_EQ(err[0],
              "fuelcard-watch: history file /dev/full: 1 line lost: No space left on device");
    // The start line went first; then the three changes and the stop line.
    EXPECT_EQ(err[1],
              "fuelcard-watch: history file /dev/full: 4 more lines lost: No space left on device");
  }
}

TEST(WatchOutput, AHistoryWhoseFolderGoesIsToldUntilItComesBack) {
  const std::filesystem::path folder = temp_path("history-folder");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  const std::string history = (folder / "history.jsonl").string();
  ScriptedShop shop(alternating(3000));
  ChildProcess child(watch_program,
                     {"--host", shop.host(), "--period", "0.2", "--history", history, "--quiet"});
  ASSERT_TRUE(eventually([&] { return lines_of(file_text(history)).size() >= 2; })) << child.err();

  std::filesystem::remove_all(folder);
  ASSERT_TRUE(child.wait_for(false, [](const std::string& err) {
    return err.find("lost: No such file or directory") != std::string::npos;
  })) << child.err();
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(child.wait_for(false, [](const std::string& err) {
    return err.find(" is written again") != std::string::npos;
  })) << child.err();
  ASSERT_TRUE(eventually([&] { return lines_of(file_text(history)).size() >= 2; })) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  std::filesystem::remove_all(folder);

  const auto err = lines_of(child.err());
  ASSERT_GE(err.size(), 3u) << child.err();
  EXPECT_EQ(err[0],
            "fuelcard-watch: history file " + history + ": 1 line lost: No such file or directory");
  EXPECT_EQ(err[1], "fuelcard-watch: history file " + history +
                        " was removed; its lines go to a new file at its place");
  EXPECT_EQ(err[2].rfind("fuelcard-watch: history file " + history + " is written again", 0), 0u)
      << err[2];
  EXPECT_NE(err[2].find(" lost in all"), std::string::npos) << err[2];
}

TEST(WatchOutput, AStdoutThatCannotBeWrittenSaysWhy) {
  ScriptedShop shop("1,2,3");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ChildProcess child(watch_program,
                     {"--host", shop.host(), "--count", "3", "--period", "0.2", "--quiet"}, {},
                     full);
  ::close(full);
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.err().find("fuelcard-watch: stdout cannot be written: No space left on device"),
            std::string::npos)
      << child.err();
}

TEST(WatchOutput, QuietHidesWhatPassesButNeverAFailure) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    std::vector<std::string> err;  // what stderr holds, line by line
  };
  const std::vector<Case> cases = {
      {"backoff_and_summary_hidden", "status=503+retry=1,1", {"--count", "2"}, {}},
      {"failed_hook_shown",
       "1",
       {"--count", "1", "--on-change", "/bin/false"},
       {"fuelcard-watch: on-change program /bin/false for 油卡 failed: exit status 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedShop shop(c.script);
    std::vector<std::string> args = {"--host", shop.host(), "--period", "0.2", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const WatchRun run = watch(args);
    EXPECT_EQ(lines_of(run.err), c.err) << run.err;
  }
}

TEST(WatchOutput, LinesReadPlainly) {
  // No nested parentheses, no doubled quotes around the shop's own JSON
  // string ("没货" in GBK), and a summary that does not claim time in stock.
  ScriptedShop shop("nofigure,5,%22%C3%BB%BB%F5%22,0");
  const WatchRun run = watch({"--host", shop.host(), "--count", "4", "--period", "0.2"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_NE(lines[0].find("  油卡  no figure in the HTTP 200 answer"), std::string::npos);
  EXPECT_NE(lines[1].find("  油卡  库存 5  (was no figure in the HTTP 200 answer)"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("  油卡  库存 \"没货\", not a number  (was 5)"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find("  油卡  库存 0  (was 库存 \"没货\", not a number)"), std::string::npos)
      << lines[3];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("\"\""), std::string::npos) << line;
    const std::size_t open = line.find('(');
    EXPECT_EQ(open == std::string::npos ? open : line.find('(', open + 1), std::string::npos)
        << line;
  }

  ScriptedShop never("0");
  const WatchRun empty = watch({"--host", never.host(), "--count", "2", "--period", "0.2"});
  EXPECT_NE(empty.err.find("2 checks, 0 failures"), std::string::npos) << empty.err;
  EXPECT_NE(empty.err.find(", never in stock"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.err.find("in stock 0 ms"), std::string::npos) << empty.err;
}

}  // namespace
}  // namespace fuelcard::watch_tests
