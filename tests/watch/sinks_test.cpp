// The sinks' own parts in-process: how lost history lines are told over
// time (on a clock the test gives), and the history file's appends when the
// disk stops a write short or the file is removed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "alert_fixtures.h"
#include "platform/platform.h"
#include "sinks/loss_report.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;
using fixtures::TempFolder;
using Clock = std::chrono::steady_clock;

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LossReport, TheFirstLossAtOnceThenAtMostOneWarningAMinute) {
  LossReport report;
  report.what = "history file h";
  const Clock::time_point t0{};
  // What each step gives: a loss at a time, a success, or the end.
  struct Step {
    enum { loss, success, end } kind;
    Clock::duration at;
    long long lines;
    const char* warning;  // nullptr: none
  };
  const Step steps[] = {
      {Step::loss, 0s, 1, "history file h: 1 line lost: No space left on device"},
      {Step::loss, 10s, 2, nullptr},
      {Step::loss, 59s, 1, nullptr},
      {Step::loss, 60s, 1, "history file h: 4 more lines lost: No space left on device"},
      {Step::loss, 70s, 3, nullptr},
      {Step::success, 71s, 0,
       "history file h is written again; 3 more lines were lost: No space left on device; "
       "8 lines lost in all"},
      {Step::success, 72s, 0, nullptr},
      {Step::loss, 80s, 1, nullptr},  // within the minute of the last warning
      {Step::end, 90s, 0, "history file h: 1 more line lost: No space left on device"},
  };
  for (const Step& step : steps) {
    std::optional<std::string> warning;
    if (step.kind == Step::loss) {
      warning = report_loss(report, t0 + step.at, step.lines, "No space left on device");
    } else if (step.kind == Step::success) {
      warning = report_success(report);
    } else {
      warning = report_end(report);
    }
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step.at).count());
    if (step.warning == nullptr) {
      EXPECT_EQ(warning, std::nullopt);
    } else {
      EXPECT_EQ(warning, std::string(step.warning));
    }
  }
  EXPECT_EQ(report.lost, 9);
  EXPECT_EQ(report_end(report), std::nullopt);  // told already
}

TEST(HistoryFile, AShortWriteIsCutBackToTheLineStart) {
  TempFolder folder;
  const std::string path = folder.file("history.jsonl");
  std::ofstream(path) << "{\"a\":1}\n";
  std::string error;
  auto file = HistoryFile::open(path, error);
  ASSERT_NE(file, nullptr) << error;

  // A file size limit stops the write part way, as a full disk does.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const HistoryFile::Append cut = file->append("{\"b\":\"" + std::string(100, 'x') + "\"}\n");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(cut.written);
  EXPECT_EQ(cut.error, "File too large");
  EXPECT_EQ(file_text(path), "{\"a\":1}\n");  // no torn fragment
  const HistoryFile::Append next = file->append("{\"c\":3}\n");
  EXPECT_TRUE(next.written) << next.error;
  EXPECT_EQ(file_text(path), "{\"a\":1}\n{\"c\":3}\n");
}

TEST(HistoryFile, ARemovedFileIsMadeAnewAtItsPath) {
  TempFolder folder;
  const std::string path = folder.file("history.jsonl");
  std::string error;
  auto file = HistoryFile::open(path, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_TRUE(file->append("{\"a\":1}\n").written);
  std::filesystem::remove(path);
  const HistoryFile::Append again = file->append("{\"b\":2}\n");
  EXPECT_TRUE(again.written) << again.error;
  EXPECT_TRUE(again.reopened);
  EXPECT_EQ(file_text(path), "{\"b\":2}\n");
  EXPECT_FALSE(file->append("{\"c\":3}\n").reopened);
  EXPECT_EQ(file_text(path), "{\"b\":2}\n{\"c\":3}\n");
}

}  // namespace
}  // namespace fuelcard::watch
