// fuelcard-watch's alerts end to end: the real program against the demo shop
// with --on-change running the recorder program, and --notify talking to a
// recording notification service on a private session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alert_fixtures.h"
#include "child_process.h"
#include "scripted_shop.h"

namespace fuelcard::watch::fixtures {
namespace {

using fuelcard::watch_tests::ChildProcess;
using fuelcard::watch_tests::lines_of;
using fuelcard::watch_tests::ScriptedShop;
using nlohmann::json;

const std::string watch_program = FUELCARD_WATCH_PATH;

// Percent-encodes every byte that is not a letter or digit.
std::string encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    }
  }
  return out;
}

TEST(WatchAlerts, OnChangeGetsTheShopsBytesAsPlainData) {
  TempFolder folder;
  const std::string record = folder.file("runs.jsonl");
  const std::string trap = folder.file("shell-ran");
  const std::string figure = "\"a'b;c $(touch " + trap + ") `touch " + trap + "`\nd\"";
  ScriptedShop shop(encoded(figure) + ",5");
  ChildProcess watch(watch_program,
                     {"--host", shop.host(), "--count", "2", "--period", "0.2", "--on-change",
                      FC_HOOK_RECORDER, "--item", "1:2=油卡"},
                     {"HOOK_RECORDER_FILE=" + record, "HOOK_RECORDER_SLEEP_MS=300"});
  ASSERT_EQ(watch.wait(), 0) << watch.err();
  // Both runs finished before the watcher ended: one per change, in order.
  const auto runs = read_json_lines(record);
  ASSERT_EQ(runs.size(), 2u) << watch.err();
  EXPECT_EQ(runs[0]["argv"], json({"油卡", figure, "", "figure"}));
  EXPECT_EQ(runs[1]["argv"], json({"油卡", "5", figure, "stock"}));
  const json& env = runs[1]["env"];
  EXPECT_EQ(env["FUELCARD_ITEM"], "油卡");
  EXPECT_EQ(env["FUELCARD_PRODUCT"], "1");
  EXPECT_EQ(env["FUELCARD_INVENTORY"], "2");
  EXPECT_EQ(env["FUELCARD_FIGURE"], "5");
  EXPECT_EQ(env["FUELCARD_PREVIOUS"], figure);
  EXPECT_EQ(env["FUELCARD_OUTCOME"], "stock");
  EXPECT_EQ(env["FUELCARD_TIME"].get<std::string>().size(), 29u);
  EXPECT_FALSE(std::filesystem::exists(trap));
  // The watcher's own descriptors (history file, sockets, pipes) stay its own.
  EXPECT_EQ(runs[0]["fds"], json({0, 1, 2}));
  EXPECT_EQ(runs[0]["blocked_signals"], "0000000000000000");
}

TEST(WatchAlerts, TheChangeThatEndsTheWatchIsAlwaysAlerted) {
  TempFolder folder;
  const std::string record = folder.file("runs.jsonl");
  ScriptedShop shop("0,0,5");
  ChildProcess watch(watch_program,
                     {"--host", shop.host(), "--until-in-stock", "--period", "0.2", "--on-change",
                      FC_HOOK_RECORDER, "--quiet"},
                     {"HOOK_RECORDER_FILE=" + record, "HOOK_RECORDER_SLEEP_MS=700"});
  EXPECT_EQ(watch.wait(), 0) << watch.err();
  const auto runs = read_json_lines(record);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1]["argv"][1], "5");
}

TEST(WatchAlerts, ChangesMergedWhileAHookRunsAreCounted) {
  TempFolder folder;
  const std::string record = folder.file("runs.jsonl");
  const std::string gate = folder.file("gate");
  ScriptedShop shop("1,2,3,4");
  // The first run waits at the gate until all four changes are out.
  ChildProcess watch(
      watch_program,
      {"--host", shop.host(), "--count", "4", "--period", "0.2", "--on-change", FC_HOOK_RECORDER},
      {"HOOK_RECORDER_FILE=" + record, "HOOK_RECORDER_GATE=" + gate});
  ASSERT_TRUE(
      watch.wait_for(true, [](const std::string& out) { return lines_of(out).size() >= 4; }));
  std::ofstream{gate};
  ASSERT_EQ(watch.wait(), 0) << watch.err();
  const auto runs = read_json_lines(record);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()["argv"][1], "4");  // the latest change is never lost
  // Every change either ran or was merged into the one that ran after it.
  const std::string err = watch.err();
  const std::size_t merged = err.find(" merged into the latest pending change");
  ASSERT_NE(merged, std::string::npos) << err;
  const std::size_t count_at = err.rfind("on-change: ", merged);
  ASSERT_NE(count_at, std::string::npos) << err;
  const int count = std::atoi(err.c_str() + count_at + std::string("on-change: ").size());
  EXPECT_EQ(runs.size() + static_cast<std::size_t>(count), 4u) << err;
}

TEST(WatchAlerts, TimeInStockStopsWhenWatchingStops) {
  // In stock at the one check; the hook of that change then runs 1.5 s.
  TempFolder folder;
  const std::string record = folder.file("runs.jsonl");
  ScriptedShop shop("5");
  ChildProcess watch(watch_program,
                     {"--host", shop.host(), "--count", "1", "--on-change", FC_HOOK_RECORDER},
                     {"HOOK_RECORDER_FILE=" + record, "HOOK_RECORDER_SLEEP_MS=1500"});
  ASSERT_EQ(watch.wait(), 0) << watch.err();
  ASSERT_EQ(read_json_lines(record).size(), 1u);
  const std::string err = watch.err();
  const std::size_t at = err.find("in stock ");
  ASSERT_NE(at, std::string::npos) << err;
  // Well under the hook's time: "12 ms", never "1.5 s".
  const std::string shown = err.substr(at + 9, err.find_first_of(",\n", at) - at - 9);
  EXPECT_EQ(shown.substr(shown.size() - 3), " ms") << err;
}

TEST(WatchAlerts, NotifyReplacesOneNotificationPerItem) {
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempFolder folder;
  const std::string record = folder.file("notes.jsonl");
  ASSERT_TRUE(bus.start_notify_recorder(record));
  ScriptedShop shop("0,0,7,status=500");
  ChildProcess watch(watch_program,
                     {"--host", shop.host(), "--count", "4", "--period", "0.2", "--notify"},
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_EQ(watch.wait(), 4) << watch.err();  // the last check failed
  ASSERT_TRUE(wait_for_lines(record, 3)) << watch.err();
  const auto notes = read_json_lines(record);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0]["app_name"], "fuelcard-watch");
  EXPECT_EQ(notes[0]["summary"], "油卡: out of stock");
  EXPECT_EQ(notes[1]["summary"], "油卡: 库存 7");
  EXPECT_EQ(notes[2]["summary"], "油卡: HTTP 500");
  EXPECT_EQ(notes[0]["replaces_id"], 0);
  EXPECT_EQ(notes[1]["replaces_id"], notes[0]["id"]);
  EXPECT_EQ(notes[2]["replaces_id"], notes[0]["id"]);
}

TEST(WatchAlerts, NotifyWithoutABusWarnsOnceAndWatches) {
  TempFolder folder;
  ScriptedShop shop("3");
  ChildProcess watch(
      watch_program,
      {"--host", shop.host(), "--count", "2", "--period", "0.2", "--notify", "--every"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder.file("no-bus")});
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_EQ(lines_of(watch.out()).size(), 2u);
  // One warning and the summary.
  EXPECT_EQ(lines_of(watch.err()).size(), 2u) << watch.err();
}

}  // namespace
}  // namespace fuelcard::watch::fixtures
