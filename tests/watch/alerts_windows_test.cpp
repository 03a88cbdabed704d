// The alerts on Windows, under Wine: the command line parses back to the
// same arguments, a hook run gets its arguments and environment unchanged,
// batch files are refused, and the tray notifier opens or says why not.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sinks/hook/hook_runner.h"
#include "sinks/hook/hook_values.h"
#include "sinks/notify/desktop_notifier.h"
#include "warning_collector.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;

std::wstring widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  return wide;
}

std::string utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  return text;
}

// A path of the Linux build as Wine's Z: drive shows it.
std::string wine_path(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path.rfind("\\", 0) == 0 ? "Z:" + path : path;
}

const std::vector<std::vector<std::string>> tricky_arguments = {
    {"plain", "", "a b", "\t"},
    {"a\"b", "\"", "\\\"", "a\\\\\"b", "\\\\"},
    {"end\\", "sp ace\\", "sp ace\\\\", "\\\\server\\share"},
    {"line\nbreak", "7\"; rm -rf x; $(id) `id` %PATH% & | < > ^", "油卡 库存 37"},
};

TEST(WindowsCommandLine, ParsesBackToTheSameArguments) {
  for (const auto& row : tricky_arguments) {
    std::vector<std::string> args{"C:\\Program Files\\hook.exe"};
    args.insert(args.end(), row.begin(), row.end());
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(widen(windows_command_line(args)).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> parsed;
    for (int i = 0; i < argc; ++i) parsed.push_back(utf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(parsed, args) << windows_command_line(args);
  }
}

using fixtures::Warnings;

// The records of the length-prefixed file: argv values and NAME=VALUE entries.
struct Record {
  std::vector<std::string> argv, env;
};
std::vector<Record> read_records(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Record> records;
  const auto values = [&](std::vector<std::string>& into, const char* tag) {
    std::string word;
    std::size_t count = 0;
    in >> word >> count;
    in.get();
    if (word != tag) return false;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t length = 0;
      in >> length;
      in.get();  // ':'
      std::string value(length, '\0');
      in.read(value.data(), static_cast<std::streamsize>(length));
      in.get();  // '\n'
      into.push_back(value);
    }
    return true;
  };
  for (;;) {
    Record record;
    if (!values(record.argv, "argv") || !values(record.env, "env")) break;
    std::string end;
    in >> end;
    records.push_back(record);
  }
  return records;
}

TEST(HookRunner, ArgumentsAndEnvironmentArriveUnchanged) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  const std::string record =
      std::string(folder) + "fc-hook-record-" + std::to_string(GetCurrentProcessId()) + ".txt";
  std::remove(record.c_str());
  SetEnvironmentVariableW(L"HOOK_RECORDER_FILE", widen(record).c_str());
  SetEnvironmentVariableW(L"FUELCARD_FIGURE", L"stale");

  std::vector<ChangeAlert> alerts;
  for (const auto& row : tricky_arguments) {
    ChangeAlert alert;
    alert.item = "油卡 " + std::to_string(alerts.size());
    alert.product = "1000000000005053";
    alert.inventory = "1000000019150234";
    alert.figure = row[1];
    alert.previous = row.back();
    alert.outcome = Outcome::figure;
    alert.time = "2026-12-22T15:40:01.123+08:00";
    alerts.push_back(alert);
  }
  Warnings warnings;
  {
    HookRunner runner(wine_path(FC_HOOK_RECORDER), warnings.sink());
    for (const ChangeAlert& alert : alerts) {
      runner.on_change(alert);
      ASSERT_TRUE(runner.drain(60s));
    }
  }
  EXPECT_TRUE(warnings.lines.empty()) << (warnings.lines.empty() ? "" : warnings.lines[0]);
  const auto records = read_records(record);
  ASSERT_EQ(records.size(), alerts.size());
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(records[i].argv, hook_arguments(alerts[i]));
    std::vector<std::string> expected = hook_environment(alerts[i]);
    std::vector<std::string> got = records[i].env;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
  std::remove(record.c_str());
}

TEST(HookRunner, ARunPastTheLimitIsEnded) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  const std::string record =
      std::string(folder) + "fc-hook-limit-" + std::to_string(GetCurrentProcessId()) + ".txt";
  std::remove(record.c_str());
  SetEnvironmentVariableW(L"HOOK_RECORDER_FILE", widen(record).c_str());
  SetEnvironmentVariableW(L"HOOK_RECORDER_SLEEP_MS", L"60000");
  SetEnvironmentVariableW(L"HOOK_RECORDER_WHEN_FIGURE", L"1");
  Warnings warnings;
  {
    // Long enough for the second run to start and end under Wine on a loaded machine.
    HookRunner runner(wine_path(FC_HOOK_RECORDER), warnings.sink(), 2s);
    ChangeAlert alert;
    alert.item = "油卡";
    alert.figure = "1";  // sleeps past the limit
    runner.on_change(alert);
    ASSERT_TRUE(runner.drain(60s));
    alert.figure = "2";
    runner.on_change(alert);
    ASSERT_TRUE(runner.drain(60s));
  }
  SetEnvironmentVariableW(L"HOOK_RECORDER_SLEEP_MS", nullptr);
  SetEnvironmentVariableW(L"HOOK_RECORDER_WHEN_FIGURE", nullptr);
  EXPECT_EQ(read_records(record).size(), 2u);
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("ran past 2 s and was ended"), std::string::npos)
      << warnings.lines[0];
  std::remove(record.c_str());
}

TEST(HookRunner, BatchFilesAndMissingProgramsGiveOneWarning) {
  for (const char* program : {"C:\\hook.bat", "hook.CMD", "Z:\\no\\such\\hook.exe"}) {
    Warnings warnings;
    {
      HookRunner runner(program, warnings.sink());
      ChangeAlert alert;
      alert.item = "油卡";
      alert.figure = "1 & calc";
      runner.on_change(alert);
      ASSERT_TRUE(runner.drain(60s));
    }
    ASSERT_EQ(warnings.lines.size(), 1u) << program;
    EXPECT_NE(warnings.lines[0].find("could not be started"), std::string::npos);
  }
}

TEST(DesktopNotifier, TrayBalloonOrOneWarning) {
  Warnings warnings;
  auto notifier = DesktopNotifier::open(warnings.sink());
  if (notifier == nullptr) {
    ASSERT_EQ(warnings.lines.size(), 1u);
    GTEST_SKIP() << "no tray here: " << warnings.lines[0];
  }
  ChangeAlert alert;
  alert.item = "油卡";
  alert.outcome = Outcome::stock;
  alert.figure = "37";
  alert.stock = 37;
  notifier->on_change(alert);
  alert.stock = 0;
  notifier->on_change(alert);
  EXPECT_TRUE(notifier->drain(20s));
  notifier.reset();
  EXPECT_TRUE(warnings.lines.empty()) << (warnings.lines.empty() ? "" : warnings.lines[0]);
}

}  // namespace
}  // namespace fuelcard::watch
