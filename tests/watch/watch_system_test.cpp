// fuelcard-watch at the edge of the system, end to end: paths from the
// command line and the config file are bytes handed on as given under any
// locale, the system's error text is converted once, and a watcher started
// with a standard stream closed keeps its files off descriptors 0 to 2.
#include <gtest/gtest.h>

#include <locale.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "scripted_shop.h"
#include "temp_folder.h"

namespace fuelcard::watch_tests {
namespace {

const std::string watch_program = FUELCARD_WATCH_PATH;

// Every watcher started here looks for its default config file in an empty
// folder, never in the user's own.
[[maybe_unused]] const bool users_config_hidden = [] {
  static const TempFolder empty;
  return ::setenv("XDG_CONFIG_HOME", empty.path().c_str(), 1) == 0;
}();

std::string contents_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// A locale and the name 库 in its charset.
struct Locale {
  const char* name;
  std::string library;
};
// Under C the bytes of 库 are not text at all; they stay a name all the same.
const std::vector<Locale> locales = {{"C", "\xE5\xBA\x93"}, {"zh_CN.GBK", "\xBF\xE2"}};

TEST(WatchSystem, PathsAreTheBytesGivenUnderAnyLocale) {
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    TempFolder folder;
    ScriptedShop shop("4");
    const std::string config =
        folder.write(locale.library + ".toml", "host = \"" + shop.host() + "\"\n");
    const std::string marker = folder.file("hook-ran");
    const std::string hook =
        folder.write(locale.library + ".sh", "#!/bin/sh\necho \"$4\" > '" + marker + "'\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
    const std::string history = folder.file(locale.library + ".jsonl");
    ChildProcess run(
        watch_program,
        {"--config", config, "--history", history, "--on-change", hook, "--count", "1", "--quiet"},
        {std::string("LC_ALL=") + locale.name});
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    const auto lines = check_lines_of(contents_of(history));
    ASSERT_EQ(lines.size(), 1u) << "no history at the name given";
    EXPECT_EQ(nlohmann::json::parse(lines[0])["stock"], 4);
    EXPECT_EQ(contents_of(marker), "stock\n");
  }
}

TEST(WatchSystem, TheSystemsErrorTextIsConvertedOnce) {
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    const locale_t system = ::newlocale(LC_ALL_MASK, locale.name, nullptr);
    ASSERT_NE(system, nullptr);
    // What the system says, in the locale's charset, as the watcher should pass it on.
    const std::string reason = ::strerror_l(ENOENT, system);
    ::freelocale(system);
    const std::string path = "/nonexistent-dir/" + locale.library + ".jsonl";
    ChildProcess run(watch_program, {"--history", path, "--count", "1"},
                     {std::string("LC_ALL=") + locale.name});
    EXPECT_EQ(run.wait(), 2);
    // Under C the watcher speaks UTF-8, which the name's bytes already are.
    EXPECT_EQ(run.err(),
              "fuelcard-watch: --history: " + path + " cannot be opened: " + reason + "\n");
  }
}

// Runs the watcher with descriptor `closed` closed and the other of stdout
// and stderr on a file; its exit code.
int run_with_closed(int closed, const std::vector<std::string>& args, const std::string& other) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, closed == 1 ? 2 : 1, other.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclose(&actions, closed);
  std::vector<std::string> argv_text = {watch_program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WatchSystem, AClosedStandardStreamKeepsTheHistoryFileClean) {
  struct Case {
    const char* name;  // as a shell would start it
    int closed;
  };
  for (const Case c : {Case{">&-", 1}, Case{"2>&-", 2}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ScriptedShop shop("1,2");
    const std::string history = folder.file("history.jsonl");
    const std::string other = folder.file("other");
    // Text lines on stdout, warnings and the summary on stderr: none may
    // reach the history file.
    EXPECT_EQ(run_with_closed(c.closed,
                              {"--host", shop.host(), "--history", history, "--count", "2",
                               "--period", "0.2", "--every", "--format", "text"},
                              other),
              0)
        << contents_of(other);
    const auto lines = check_lines_of(contents_of(history));
    ASSERT_EQ(lines.size(), 2u) << contents_of(history);
    for (const auto& line : lines) {
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
    // The stream left open still gets its part.
    EXPECT_NE(contents_of(other).find(c.closed == 1 ? "2 checks" : "库存 2"), std::string::npos)
        << contents_of(other);
  }
}

}  // namespace
}  // namespace fuelcard::watch_tests
