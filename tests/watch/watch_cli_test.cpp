// fuelcard-watch end to end: the real program against the real demo shop on
// 127.0.0.1, scripted answer by answer; its stdout, stderr, exit code,
// history file and the requests the shop saw.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "scripted_shop.h"
#include "temp_folder.h"
#include "watch_program.h"

namespace fuelcard::watch_tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(WatchCommand, TheFiveOutcomesAsJsonLines) {
  ScriptedShop shop("7,%22abc%22,nofigure,status=404,reset");
  const WatchRun run = watch({"--host", shop.host(), "--format", "jsonl", "--count", "5",
                              "--period", "0.2", "--every", "--quiet"});
  // The last check had no answer: --count ends with 4.
  ASSERT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.err, "");
  const auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const std::vector<std::string> keys = {"time",    "item",       "product", "inventory",
                                         "outcome", "figure",     "stock",   "previous",
                                         "status",  "latency_ms", "reason"};
  for (const auto& line : lines) {
    std::vector<std::string> got;
    for (const auto& [key, value] : line.items()) got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(line["item"], "油卡");
    EXPECT_EQ(line["product"], "1000000000005053");
    EXPECT_EQ(line["inventory"], "1000000019150234");
    EXPECT_TRUE(line["time"].get<std::string>().size() == 29) << line["time"];
  }
  EXPECT_EQ(lines[0]["outcome"], "stock");
  EXPECT_EQ(lines[0]["stock"], 7);
  EXPECT_EQ(lines[0]["figure"], "7");
  EXPECT_TRUE(lines[0]["previous"].is_null());
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[1]["outcome"], "figure");
  EXPECT_EQ(lines[1]["figure"], "\"abc\"");
  EXPECT_TRUE(lines[1]["stock"].is_null());
  EXPECT_EQ(lines[1]["previous"], "7");
  EXPECT_EQ(lines[2]["outcome"], "no_figure");
  EXPECT_TRUE(lines[2]["figure"].is_null());
  EXPECT_EQ(lines[2]["previous"], "\"abc\"");
  EXPECT_EQ(lines[3]["outcome"], "http_error");
  EXPECT_EQ(lines[3]["status"], 404);
  EXPECT_EQ(lines[4]["outcome"], "no_answer");
  EXPECT_EQ(lines[4]["status"], 0);
}

TEST(WatchCommand, FaultyShopsLeaveItWatching) {
  // Random bytes, a 2 MB figure, a connection closed mid-answer and an answer
  // a byte at a time, then a good one.
  ScriptedShop shop("garbage=300,hugefigure=2000,reset,trickle=2,5");
  const WatchRun run = watch({"--host", shop.host(), "--format", "jsonl", "--count", "5",
                              "--period", "0.2", "--every", "--quiet"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["outcome"], "no_figure");
  EXPECT_EQ(lines[1]["outcome"], "figure");
  EXPECT_EQ(lines[1]["figure"].get<std::string>().size(), 1024u);
  EXPECT_EQ(lines[2]["outcome"], "no_answer");
  EXPECT_EQ(lines[3]["stock"], 1);
  EXPECT_EQ(lines[4]["stock"], 5);
  EXPECT_LT(run.out.size(), 5000u);
}

TEST(WatchCommand, AnEndlessBodyCostsOnlyTheFirstMegabyte) {
  // Two answers of 400 MB each with the figure 37 at their start, then a
  // short one; the same watch of a short answer alone is the measure.
  const std::vector<std::string> args = {"--format", "jsonl", "--count", "3",
                                         "--period", "0.2",   "--every", "--quiet"};
  const auto run_on = [&](const std::string& script) {
    ScriptedShop shop(script);
    std::vector<std::string> all = {"--host", shop.host()};
    all.insert(all.end(), args.begin(), args.end());
    return watch(all);
  };
  const WatchRun plain = run_on("7");
  const WatchRun flood = run_on("flood=400,flood=400,7");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(flood.exit_code, 0) << flood.err;
  const auto lines = json_lines(flood.out);
  ASSERT_EQ(lines.size(), 3u) << flood.out;
  for (int i : {0, 1}) {
    EXPECT_EQ(lines[i]["outcome"], "stock");
    EXPECT_EQ(lines[i]["stock"], 37);
    EXPECT_EQ(lines[i]["status"], 200);
  }
  EXPECT_EQ(lines[2]["stock"], 7);
  // A body kept whole would be 400 MB; a megabyte of it and its one copy
  // for the figure search are all the flood may add.
  EXPECT_LT(flood.peak_rss_kb, plain.peak_rss_kb + 16 * 1024)
      << "plain " << plain.peak_rss_kb << " KiB";
}

TEST(WatchCommand, ChangesOnlyUnlessEvery) {
  ScriptedShop shop("0,0,0,5");
  const WatchRun changes = watch({"--host", shop.host(), "--count", "4", "--period", "0.2"});
  ASSERT_EQ(changes.exit_code, 0) << changes.err;
  const auto lines = lines_of(changes.out);
  ASSERT_EQ(lines.size(), 2u) << changes.out;
  EXPECT_NE(lines[0].find("  油卡  库存 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("  油卡  库存 5  (was 0)"), std::string::npos) << lines[1];
  EXPECT_NE(changes.err.find("4 checks, 0 failures"), std::string::npos) << changes.err;
  EXPECT_NE(changes.err.find("2 changes"), std::string::npos) << changes.err;

  ScriptedShop again("0,0,0,5");
  const WatchRun every =
      watch({"--host", again.host(), "--count", "4", "--period", "0.2", "--every"});
  EXPECT_EQ(lines_of(every.out).size(), 4u) << every.out;
}

TEST(WatchCommand, UntilInStockEndsAfterTheFourthCheck) {
  ScriptedShop shop("0,0,0,5");
  const WatchRun run =
      watch({"--host", shop.host(), "--until-in-stock", "--period", "0.2", "--quiet"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(shop.request_times().size(), 4u);

  ScriptedShop short_of("0,0,0,5");
  const WatchRun ran_out = watch({"--host", short_of.host(), "--until-in-stock=6", "--count", "5",
                                  "--period", "0.2", "--quiet"});
  EXPECT_EQ(ran_out.exit_code, 3);
  EXPECT_EQ(short_of.request_times().size(), 5u);
}

TEST(WatchCommand, BacksOffAndHonoursRetryAfter) {
  // 503 asking for 2 s, then two plain 500s: the waits are 2 s, then
  // period * 2^1 and period * 2^2 with jitter; a warning each time a wait
  // starts, on stderr only.
  ScriptedShop shop("status=503+retry=2,status=500,status=500,3");
  const WatchRun run =
      watch({"--host", shop.host(), "--count", "4", "--period", "0.2", "--format", "jsonl"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& line : json_lines(run.out)) EXPECT_TRUE(line.is_object());
  const auto times = shop.request_times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 2000);
  EXPECT_LT(times[1] - times[0], 2600);
  // The Retry-After wait counts as a back-off: the next failure is the
  // second in a row.
  EXPECT_GE(times[2] - times[1], 720);
  EXPECT_LT(times[2] - times[1], 1200);
  EXPECT_GE(times[3] - times[2], 1440);
  EXPECT_NE(run.err.find("HTTP 503; next check in 2.0 s (Retry-After)"), std::string::npos)
      << run.err;
}

TEST(WatchCommand, OneCheckInFlightAgainstAHangingShopAndSignalsEndIt) {
  struct Case {
    const char* name;
    int signal;
    int exit_code;
  };
  for (const Case c :
       {Case{"SIGINT", SIGINT, 130}, Case{"SIGTERM", SIGTERM, 143}, Case{"SIGHUP", SIGHUP, 129}}) {
    SCOPED_TRACE(c.name);
    ScriptedShop shop("hang");
    ChildProcess child(watch_program,
                       {"--host", shop.host(), "--period", "0.2", "--timeout", "30"});
    std::this_thread::sleep_for(700ms);
    const auto signalled = std::chrono::steady_clock::now();
    child.signal(c.signal);
    EXPECT_EQ(child.wait(), c.exit_code);
    // Ended by the signal itself, as a parent (and a shell) must see it.
    EXPECT_EQ(child.end_signal(), c.signal);
    // It waits at most 2 s for the hanging check, then leaves it.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2800ms);
    EXPECT_EQ(shop.request_times().size(), 1u);
    EXPECT_NE(child.err().find("fuelcard-watch: 0 checks, 0 failures"), std::string::npos)
        << child.err();
    EXPECT_EQ(child.err().find(" 0 skipped"), std::string::npos) << child.err();
  }
}

TEST(WatchCommand, SignalWhileWatchingAHealthyShop) {
  ScriptedShop shop("1,2,3");
  ChildProcess child(watch_program, {"--host", shop.host(), "--period", "0.2"});
  ASSERT_TRUE(
      child.wait_for(true, [](const std::string& out) { return lines_of(out).size() >= 3; }));
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  EXPECT_EQ(child.end_signal(), SIGINT);
  EXPECT_NE(child.err().find(" checks, 0 failures"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("3 changes"), std::string::npos) << child.err();
}

TEST(WatchCommand, ItemsAndTheirFormsGoToTheShop) {
  ScriptedShop shop("4");
  const WatchRun run = watch({"--host", shop.host(), "--count", "1", "--item", "11:22=甲", "--item",
                              "33:44", "--format", "jsonl"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto forms = shop.request_forms();
  std::sort(forms.begin(), forms.end());
  EXPECT_EQ(forms, (std::vector<std::string>{"productId=11&inventoryId=22",
                                             "productId=33&inventoryId=44"}));
  std::vector<std::string> names;
  for (const auto& line : json_lines(run.out)) names.push_back(line["item"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"33:44", "甲"}));
}

TEST(WatchCommand, TextFollowsTheLocaleAndEscapesTheShopsBytes) {
  // A GBK figure with an escape sequence and a line break in it.
  ScriptedShop shop("%C0%FA%1B%5B31m%0Ax");
  const WatchRun gbk =
      watch({"--host", shop.host(), "--count", "1", "--quiet"}, {"LC_ALL=zh_CN.GBK"});
  ASSERT_EQ(gbk.exit_code, 0) << gbk.err;
  // 油卡 and 库存 in GBK; the figure's 历 back in GBK; ESC and LF as '?'
  // (GBK has no U+FFFD).
  EXPECT_NE(gbk.out.find("  \xD3\xCD\xBF\xA8  \xBF\xE2\xB4\xE6 \"\xC0\xFA?[31m?x\""),
            std::string::npos)
      << gbk.out;
  EXPECT_EQ(gbk.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(lines_of(gbk.out).size(), 1u);

  const WatchRun utf8 =
      watch({"--host", shop.host(), "--count", "1", "--quiet"}, {"LC_ALL=C.UTF-8"});
  EXPECT_NE(utf8.out.find("库存 \"历\xEF\xBF\xBD[31m\xEF\xBF\xBDx\""), std::string::npos)
      << utf8.out;
  // The C locale names no charset: UTF-8, not a line of '?'.
  for (const char* locale : {"LC_ALL=C", "LC_ALL=POSIX"}) {
    const WatchRun plain = watch({"--host", shop.host(), "--count", "1", "--quiet"}, {locale});
    EXPECT_NE(plain.out.find("  油卡  库存 \"历\xEF\xBF\xBD[31m\xEF\xBF\xBDx\""), std::string::npos)
        << locale << ": " << plain.out;
  }
}

TEST(WatchCommand, NoAnswerTellsARefusalFromATimeOut) {
  ScriptedShop shop("hang");
  const WatchRun timed_out = watch({"--host", shop.host(), "--count", "1", "--timeout", "1"});
  EXPECT_NE(timed_out.out.find("no answer: no answer within 1 s"), std::string::npos)
      << timed_out.out;
  // A port nobody listens on: refused at once.
  const WatchRun refused = watch({"--host", "127.0.0.1:1", "--count", "1"});
  EXPECT_NE(refused.out.find("no answer: connection refused"), std::string::npos) << refused.out;
}

TEST(WatchCommand, BadOptionsNameTheOptionAndWatchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A hook that is there but may not be run.
  const std::string plain_file = temp_path("not-a-program");
  std::ofstream(plain_file) << "#!/bin/sh\n";
  ::chmod(plain_file.c_str(), 0644);
  const std::vector<Case> cases = {
      {{"--period", "0.1"}, "--period: must be from 0.2 to 86400 seconds (got \"0.1\")"},
      {{"--on-change", "/nonexistent-dir/hook", "--count", "1"},
       "--on-change: /nonexistent-dir/hook cannot be run: No such file or directory"},
      {{"--on-change", plain_file, "--count", "1"},
       "--on-change: " + plain_file + " cannot be run: Permission denied"},
      {{"--on-change", "fuelcard-no-such-hook", "--count", "1"},
       "--on-change: fuelcard-no-such-hook cannot be run: not found in PATH"},
      {{"--period", "1,5"}, "--period:"},
      {{"--timeout", "2.5"}, "--timeout: must be whole seconds from 1 to 3600"},
      {{"--timeout", "0"}, "--timeout:"},
      {{"--item", "12a:3"}, "--item: must be PRODUCT:INVENTORY[=NAME]"},
      {{"--item", "12:3="}, "--item:"},
      {{"--host", "evil.example/x?"},
       "--host: must be HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT]"},
      {{"--format", "xml"}, "--format: must be text or jsonl"},
      {{"--count", "0"}, "--count: must be a whole number of at least 1"},
      {{"--until-in-stock=-1"}, "--until-in-stock:"},
      {{"--max-in-flight", "0"}, "--max-in-flight:"},
      {{"--max-backoff", "0"}, "--max-backoff: must be from 1 to 3600 seconds (got \"0\")"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"--history", "/nonexistent-dir/x.jsonl"},
       "--history: /nonexistent-dir/x.jsonl cannot be opened"},
      {{"--config", "/nonexistent-dir/watch.toml"}, "/nonexistent-dir/watch.toml: cannot be read"},
      // What the command line's own parser would say in its words.
      {{"1"}, "unexpected argument \"1\""},
      {{"--every", "1"}, "--every: takes no value (got \"1\")"},
      {{"--notify=maybe"}, "--notify: takes no value (got \"maybe\")"},
      {{"--period", "1", "2"}, "--period: takes one value (got \"1\" and \"2\")"},
      {{"--count", "1", "--item", "1:2", "3:4"},
       "--item: takes one value (got \"1:2\" and \"3:4\")"},
      {{"--host", "a", "--host", "b"}, "--host: may be given only once (got \"a\" and \"b\")"},
      {{"--until-in-stock=1", "--until-in-stock=2"}, "--until-in-stock: may be given only once"},
      {{"--count", "1", "--count", "2"}, "--count: may be given only once"},
      {{"--period"}, "--period: needs a value (SECONDS)"},
      {{"--period", "--count", "1"}, "--period: needs a value (SECONDS)"},
      {{"--item"}, "--item: needs a value (PRODUCT:INVENTORY[=NAME])"},
      {{"--frob=3"}, "--frob: no such option"},
      {{"-x"}, "-x: no such option"},
      // The same item twice, whatever its names.
      {{"--count", "1", "--item", "1:2", "--item", "3:4", "--item", "1:2=a"},
       "--item: 1:2 is given twice"},
      // A terminal sees the control bytes of a bad value escaped.
      {{"--host", "a\r\nb\x1b[31m"},
       "--host: must be HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT] (got "
       "\"a\\r\\nb\\x1b[31m\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const WatchRun run = watch(c.args, {"FUELCARD_SHOP_HOST=127.0.0.1:1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("fuelcard-watch: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find_first_of("\r\x1b"), std::string::npos) << run.err;
    for (const char* foreign : {"not expected", "required", "Could not", "At Most", "following"}) {
      EXPECT_EQ(run.err.find(foreign), std::string::npos) << run.err;
    }
  }
  std::remove(plain_file.c_str());
  const WatchRun env = watch({"--count", "1"}, {"FUELCARD_SHOP_HOST=a b"});
  EXPECT_EQ(env.exit_code, 2);
  EXPECT_NE(env.err.find("FUELCARD_SHOP_HOST: must be HOST[:PORT]"), std::string::npos) << env.err;
  const WatchRun controls = watch({"--count", "1"}, {"FUELCARD_SHOP_HOST=x\ry\nz\x1b]0;t\x07"});
  EXPECT_EQ(controls.exit_code, 2);
  EXPECT_EQ(lines_of(controls.err).size(), 1u) << controls.err;
  EXPECT_NE(controls.err.find("(got \"x\\ry\\nz\\x1b]0;t\\x07\")"), std::string::npos)
      << controls.err;
  // The host of the environment is not looked at when the command line gives one.
  ScriptedShop shop("3");
  const WatchRun given = watch({"--host", shop.host(), "--count", "1"}, {"FUELCARD_SHOP_HOST=a b"});
  EXPECT_EQ(given.exit_code, 0) << given.err;
}

TEST(WatchCommand, BadConfigFilesNameTheFileLineAndSetting) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"syntax", "period = 1\nhost = \"x\n", ":2:"},
      {"range", "host = \"127.0.0.1:1\"\n\nperiod = 0.01\n", ":3: period: must be from 0.2"},
      {"type", "timeout = \"15\"\n", ":1: timeout: must be whole seconds"},
      {"unknown", "notify = true\nperiodd = 3\n", ":2: periodd: is not a setting"},
      {"item id", "[[item]]\nproduct = \"12x\"\ninventory = 3\n",
       ":2: item.product: must be decimal"},
      {"item half", "[[item]]\nproduct = 12\n", ": item: needs both product and inventory"},
      {"format", "format = \"xml\"\n", ":1: format: must be text or jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_path("bad.toml");
    std::ofstream(path) << c.content;
    const WatchRun run = watch({"--config", path});
    std::remove(path.c_str());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("fuelcard-watch: " + path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(WatchCommand, ConfigFileSettingsAndCommandLineOverrides) {
  ScriptedShop shop("8");
  const std::string path = temp_path("good.toml");
  std::ofstream(path) << "host = \"" << shop.host() << "\"\nperiod = 0.5\nformat = \"jsonl\"\n"
                      << "[[item]]\nproduct = \"5\"\ninventory = 6\nname = \"五六\"\n"
                      << "[[item]]\nproduct = 7\ninventory = \"8\"\n";
  const WatchRun from_file = watch({"--config", path, "--count", "1", "--quiet"});
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  std::vector<std::string> names;
  for (const auto& line : json_lines(from_file.out)) names.push_back(line["item"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"7:8", "五六"}));
  // --item replaces the file's items; --format wins over the file's.
  const WatchRun overridden =
      watch({"--config", path, "--count", "1", "--item", "1:2=x", "--format", "text", "--quiet"});
  std::remove(path.c_str());
  EXPECT_EQ(lines_of(overridden.out).size(), 1u);
  EXPECT_NE(overridden.out.find("  x  库存 8"), std::string::npos) << overridden.out;
}

TEST(WatchCommand, EveryOptionIsAConfigKeyToo) {
  TempFolder folder;
  ScriptedShop shop("0,0,4");
  const std::string config = folder.write(
      "all.toml", "host = \"" + shop.host() + "\"\nperiod = 0.2\nevery = true\nquiet = true\n" +
                      "format = \"jsonl\"\ncount = 3\nuntil_in_stock = 9\nmax_in_flight = 2\n");
  const WatchRun run = watch({"--config", config});
  // --count ran out before --until-in-stock: every check printed, nothing on stderr.
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(json_lines(run.out).size(), 3u) << run.out;
}

TEST(WatchCommand, ConfigValueErrorsNameTheFileAndLine) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // after "fuelcard-watch: FILE"
  };
  const std::vector<Case> cases = {
      {"syntax", "period = 1\nhost = \"x\n", ":2:10: "},
      {"history", "period = 1\nhistory = \"/nonexistent-dir/x.jsonl\"\n",
       ":2: history: /nonexistent-dir/x.jsonl cannot be opened: "},
      {"same item",
       "[[item]]\nproduct = 1\ninventory = 2\n[[item]]\nproduct = \"1\"\ninventory = 2\n",
       ":4: item: 1:2 is given twice (first at line 1)"},
      {"global in item", "[[item]]\nproduct = 1\ninventory = 2\nperiod = 3\n",
       ":4: item.period: is not a setting of an item"},
      {"controls", "format = \"x\\u001b[2J\"\n",
       ":1: format: must be text or jsonl (got \"x\\x1b[2J\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.write(std::string(c.name) + ".toml", c.content);
    const WatchRun run =
        watch({"--config", path, "--count", "1"}, {"FUELCARD_SHOP_HOST=127.0.0.1:1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("fuelcard-watch: " + path + c.message, 0), 0u) << run.err;
  }
}

TEST(WatchCommand, ATildeStartsAPathInTheHomeFolder) {
  TempFolder home;
  ScriptedShop shop("6");
  const std::string config = home.write(
      "watch.toml", "host = \"" + shop.host() + "\"\nhistory = \"~/from-config.jsonl\"\n");
  const std::vector<std::string> environment = {"HOME=" + home.path()};
  const WatchRun from_file = watch({"--config", "~/watch.toml", "--count", "1"}, environment);
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_TRUE(std::filesystem::exists(home.file("from-config.jsonl")));
  const WatchRun from_option =
      watch({"--config", config, "--history=~/from-option.jsonl", "--count", "1"}, environment);
  ASSERT_EQ(from_option.exit_code, 0) << from_option.err;
  EXPECT_TRUE(std::filesystem::exists(home.file("from-option.jsonl")));
  // Only a leading ~ followed by a slash (or alone) is the home folder.
  const WatchRun inside = watch(
      {"--config", config, "--history", "/nonexistent-dir/~/x.jsonl", "--count", "1"}, environment);
  EXPECT_NE(inside.err.find("/nonexistent-dir/~/x.jsonl cannot be opened"), std::string::npos)
      << inside.err;
}

TEST(WatchCommand, TheDefaultConfigFileIsReadWhenItExists) {
  ScriptedShop shop("9");
  const std::string config = "host = \"" + shop.host() + "\"\nformat = \"jsonl\"\n";
  struct Case {
    const char* name;
    std::string file;  // in the folder, or none
    std::vector<std::string> args;
    bool read;
  };
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME", "xdg/fuelcard-watch/config.toml", {}, true},
      {"HOME/.config", "home/.config/fuelcard-watch/config.toml", {}, true},
      {"none", "", {}, false},
      {"--config wins", "xdg/fuelcard-watch/config.toml", {"--config", "/dev/null"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    if (!c.file.empty()) folder.write(c.file, config);
    std::vector<std::string> environment = {"HOME=" + folder.file("home"),
                                            "FUELCARD_SHOP_HOST=127.0.0.1:1"};
    // XDG_CONFIG_HOME unset: HOME's .config.
    environment.push_back(c.file.rfind("xdg/", 0) == 0 ? "XDG_CONFIG_HOME=" + folder.file("xdg")
                                                       : "XDG_CONFIG_HOME=");
    std::vector<std::string> args = {"--count", "1", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const WatchRun run = watch(args, environment);
    // Unread, the watcher asks the unreachable host: its one check fails.
    EXPECT_EQ(run.exit_code, c.read ? 0 : 4) << run.err;
    if (c.read) {
      ASSERT_EQ(json_lines(run.out).size(), 1u) << run.out;
      EXPECT_EQ(json_lines(run.out)[0]["stock"], 9);
    } else {
      EXPECT_NE(run.out.find("no answer"), std::string::npos) << run.out;
    }
  }
  // One that is there but cannot be read is an error naming it.
  TempFolder folder;
  std::filesystem::create_directories(folder.file("fuelcard-watch/config.toml"));
  const WatchRun unreadable = watch({"--count", "1"}, {"XDG_CONFIG_HOME=" + folder.path()});
  EXPECT_EQ(unreadable.exit_code, 2);
  EXPECT_EQ(
      unreadable.err.rfind(
          "fuelcard-watch: " + folder.file("fuelcard-watch/config.toml") + ": cannot be read", 0),
      0u)
      << unreadable.err;
}

TEST(WatchCommand, OversizedAndDeeplyNestedConfigFilesAreRefused) {
  TempFolder folder;
  std::string keys = "a";
  for (int i = 1; i < 300000; ++i) keys += ".a";
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // after "fuelcard-watch: FILE"
  };
  const std::vector<Case> cases = {
      {"deep header", "[" + keys + "]\n", ":1: nested deeper than 64 levels"},
      {"deep key", "period = 1\n" + keys + " = 1\n", ":2: nested deeper than 64 levels"},
      {"deep inline key", "x = { " + keys + " = 1 }\n", ":1: nested deeper than 64 levels"},
      {"large", "# " + std::string(2 << 20, 'x') + "\n", ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.write(std::string(c.name) + ".toml", c.content);
    const WatchRun run = watch({"--config", path, "--count", "1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err.substr(0, 200);
    EXPECT_EQ(run.err.rfind("fuelcard-watch: " + path + c.message, 0), 0u)
        << run.err.substr(0, 200);
  }
}

TEST(WatchCommand, HistoryTellsWhenWatchingStartedAndStopped) {
  const std::string path = temp_path("sessions.jsonl");
  std::remove(path.c_str());
  ScriptedShop shop("3,4");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(watch({"--host", shop.host(), "--period", "0.2", "--history", path, "--count", "1",
                     "--item", "1:2=a"})
                  .exit_code,
              0);
  }
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  std::remove(path.c_str());
  const auto lines = lines_of(contents.str());
  ASSERT_EQ(lines.size(), 6u) << contents.str();
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    const json start = json::parse(lines[i]);
    const json check = json::parse(lines[i + 1]);
    const json stop = json::parse(lines[i + 2]);
    EXPECT_EQ(start["record"], "start");
    EXPECT_EQ(start["items"], json::parse(R"([{"item":"a","product":"1","inventory":"2"}])"));
    EXPECT_EQ(check["outcome"], "stock");
    EXPECT_EQ(stop["record"], "stop");
    EXPECT_LE(start["time"].get<std::string>(), stop["time"].get<std::string>());
  }
}

TEST(WatchCommand, HistoryLinesSurviveACrash) {
  const std::string path = temp_path("history.jsonl");
  std::remove(path.c_str());
  // A line torn by an earlier crash stays a torn line of its own.
  std::ofstream(path) << "{\"time\":\"2026-";
  ScriptedShop shop("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25");
  {
    // Two watchers on one file, one of them killed hard while it writes.
    ChildProcess first(watch_program, {"--host", shop.host(), "--period", "0.2", "--history", path,
                                       "--item", "1:1=first"});
    const WatchRun second = watch({"--host", shop.host(), "--period", "0.2", "--history", path,
                                   "--item", "2:2=second", "--count", "6"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    first.signal(SIGKILL);
    first.wait();
  }
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  std::remove(path.c_str());
  const auto lines = lines_of(contents.str());
  ASSERT_GE(lines.size(), 8u) << contents.str();
  EXPECT_EQ(lines[0], "{\"time\":\"2026-");
  int second = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json line = json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(line.is_discarded()) << i << ": " << lines[i];
    if (line.contains("record")) continue;  // a watcher's start or stop
    EXPECT_EQ(line["outcome"], "stock");
    if (line["item"] == "second") ++second;
  }
  EXPECT_EQ(second, 6);
}

// What a terminal on stderr shows of a run (stdout to /dev/null), and its exit code.
struct TerminalRun {
  std::string screen;
  int exit_code = -1;
};

TerminalRun run_on_terminal(const std::vector<std::string>& watch_args) {
  TerminalRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> args = {watch_program};
  args.insert(args.end(), watch_args.begin(), watch_args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the watcher has gone
    run.screen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(master);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

TEST(WatchCommand, StatusLineOnATerminalOnly) {
  ScriptedShop shop("1,8,3");
  const TerminalRun run =
      run_on_terminal({"--host", shop.host(), "--count", "3", "--period", "0.2"});
  EXPECT_EQ(run.exit_code, 0);
  const std::string& screen = run.screen;
  // Drawn with its sparkline, cleared before the summary and never left behind.
  EXPECT_NE(screen.find("油卡 8 ▂█ 2/0 | last "), std::string::npos) << screen;
  const std::size_t summary = screen.find("fuelcard-watch: 3 checks");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(summary - 4, 4), "\r\x1b[K");
  EXPECT_EQ(screen.find("\r\x1b[K", summary), std::string::npos);
  // Not on a pipe: stderr holds the summary alone.
  const WatchRun piped = watch({"--host", shop.host(), "--count", "2", "--period", "0.2"});
  EXPECT_EQ(lines_of(piped.err).size(), 1u) << piped.err;
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
}

TEST(WatchCommand, TheStatusLineDrawsAnyStock) {
  // The largest count a shop can send, then none and half of it.
  ScriptedShop shop("9223372036854775807,0,4611686018427387903");
  const TerminalRun run =
      run_on_terminal({"--host", shop.host(), "--count", "3", "--period", "0.2"});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_NE(run.screen.find("油卡 9223372036854775807 █ 1/0"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("油卡 0 █▁ 2/0"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("fuelcard-watch: 3 checks"), std::string::npos) << run.screen;
}

TEST(WatchCommand, HelpAndVersion) {
  const WatchRun help = watch({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--host", "--item", "--config", "--period", "--timeout", "--every", "--format", "--history",
        "--until-in-stock", "--count", "--on-change", "--notify", "--max-in-flight",
        "--max-backoff", "--quiet", "--version", "chart"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Where the config file is looked for without --config.
  EXPECT_NE(help.out.find("$XDG_CONFIG_HOME/fuelcard-watch/config.toml"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("~/.config/fuelcard-watch/config.toml"), std::string::npos) << help.out;
  // Every exit code is told.
  for (const char* code : {"0 --until-in-stock met", "3 --count ran out", "4 --count ran out",
                           "2 bad option", "1 a history write", "129, 130, 143"}) {
    EXPECT_NE(help.out.find(code), std::string::npos) << code;
  }
  const WatchRun version = watch({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "fuelcard-watch " FUELCARD_VERSION "\n");
}

}  // namespace
}  // namespace fuelcard::watch_tests
