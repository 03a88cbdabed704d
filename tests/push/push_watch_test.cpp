// The push alerts end to end: the real fuelcard-watch against the demo shop
// (by its script) and the push receiver program, both on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "alert_fixtures.h"
#include "receiver.h"
#include "scripted_shop.h"
#include "temp_folder.h"

namespace fuelcard::watch::push_tests {
namespace {

using watch_tests::ChildProcess;
using watch_tests::lines_of;
using watch_tests::ScriptedShop;
using watch_tests::TempFolder;

const std::string watch_program = FUELCARD_WATCH_PATH;

std::string contents_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string private_file(const TempFolder& folder, const std::string& name,
                         const std::string& text) {
  const std::string path = folder.file(name);
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(PushWatch, PushTestSaysForEachTargetWhetherItArrived) {
  const PushReceiver good("200");
  const PushReceiver refusing("400");
  TempFolder folder;
  // The table is target 1, the --push URLs follow.
  const std::string config = folder.file("watch.toml");
  std::ofstream(config) << "[[push]]\nurl = \"ntfy://" << good.origin() << "/from-file\"\n";
  struct Case {
    std::vector<std::string> pushes;
    int exit_code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"ntfy://" + good.origin() + "/a"},
       0,
       {"push target 1 (ntfy://" + good.origin() + "/from-file): delivered",
        "push target 2 (ntfy://" + good.origin() + "/a): delivered"}},
      {{"ntfy://" + good.origin() + "/a", "ntfy://" + refusing.origin() + "/b"},
       1,
       {"push target 1 (ntfy://" + good.origin() + "/from-file): delivered",
        "push target 2 (ntfy://" + good.origin() + "/a): delivered",
        "push target 3 (ntfy://" + refusing.origin() + "/b): not delivered: HTTP 400"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"push-test", "--config", config};
    for (const auto& url : c.pushes) args.insert(args.end(), {"--push", url});
    ChildProcess run(watch_program, args);
    EXPECT_EQ(run.wait(), c.exit_code) << run.err();
    const auto lines = lines_of(run.out());
    ASSERT_EQ(lines.size(), c.lines.size()) << run.out();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
  }
}

TEST(PushWatch, BadPushSettingsAreOneRedactedLineAndExit2) {
  TempFolder folder;
  const std::string config = folder.file("watch.toml");
  std::ofstream(config) << "[[push]]\nurl = \"ntfys://h/t\"\nsound = \"loud\"\n";
  const std::vector<std::vector<std::string>> cases = {
      {"--push", "ntfys://me:hunter2@h/t"},
      {"--push", "gotifys://h"},  // no token
      {"--push", "ntfys://h/t", "--push-on", "sometimes"},
      {"--config", config},
      {"push-test", "--push", "nope://h/t?key=hunter2"},
  };
  for (const auto& args : cases) {
    ChildProcess run(watch_program, args);
    EXPECT_EQ(run.wait(), 2) << args.back();
    EXPECT_EQ(lines_of(run.err()).size(), 1u) << run.err();
    EXPECT_EQ(run.err().find("hunter2"), std::string::npos) << run.err();
  }
}

TEST(PushWatch, AnInStockChangeArrivesAsAnNtfyPublish) {
  const PushReceiver receiver;
  ScriptedShop shop("0,0,5");
  ChildProcess watch(watch_program, {"--host", shop.host(), "--until-in-stock", "--period", "0.2",
                                     "--item", "1:2=油卡", "--push",
                                     "ntfy://" + receiver.origin() + "/phone"});
  ASSERT_EQ(watch.wait(), 0) << watch.err();
  const auto requests = receiver.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/");
  const auto body = requests[0].json_body();
  EXPECT_EQ(body["topic"], "phone");
  EXPECT_EQ(body["title"], "油卡");
  EXPECT_EQ(body["message"], "in stock: 5");
}

TEST(PushWatch, AHangingReceiverDelaysNoCheck) {
  const PushReceiver receiver("hang");
  ScriptedShop shop("1,2");
  ChildProcess watch(watch_program,
                     {"--host", shop.host(), "--period", "0.2", "--every", "--format", "jsonl",
                      "--push", "ntfy://" + receiver.origin() + "/t", "--push-on", "change",
                      "--push-cooldown", "0"});
  ASSERT_EQ(receiver.requests(1).size(), 1u);  // a push hangs from here on
  const std::size_t checks_before = shop.request_times().size();
  ASSERT_TRUE(watch.wait_for(
      true, [&](const std::string& out) { return lines_of(out).size() >= checks_before + 10; },
      std::chrono::seconds(60)));
  // A push's time-out is 10 s: a check waiting for one would leave a gap that long.
  const auto times = shop.request_times();
  ASSERT_GE(times.size(), checks_before + 10);
  for (std::size_t i = checks_before + 1; i < times.size(); ++i) {
    EXPECT_LT(times[i] - times[i - 1], 5000) << "check " << i;
  }
  // SIGTERM ends the watcher within its grace, the push still hanging.
  const auto signalled = std::chrono::steady_clock::now();
  watch.signal(SIGTERM);
  watch.wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  receiver.release();
  EXPECT_EQ(watch.end_signal(), SIGTERM) << watch.err();
  EXPECT_LT(took, std::chrono::seconds(8)) << "waited for the push's time-out";
}

TEST(PushWatch, TheTokenIsUsedAndNeverShownAndQuietStillTellsAFailure) {
  const std::string token = "tk_7fQ2secretXyZ";
  struct Case {
    std::string name;
    bool from_file;
  };
  for (const Case& c : {Case{"token file", true}, Case{"FUELCARD_PUSH_TOKEN_1", false}}) {
    SCOPED_TRACE(c.name);
    // The receiver refuses, echoing the Authorization header into its answer.
    const PushReceiver receiver("400+echo");
    ScriptedShop shop("0,5");
    TempFolder folder;
    const std::string history = folder.file("history.jsonl");
    const std::string hook_record = folder.file("hook.jsonl");
    const std::string url = "ntfy://" + receiver.origin() + "/t";
    std::vector<std::string> args{"--host", shop.host(), "--until-in-stock", "--period", "0.2",
                                  "--quiet", "--history", history, "--on-change", FC_HOOK_RECORDER};
    std::vector<std::string> environment{"HOOK_RECORDER_FILE=" + hook_record};
    if (c.from_file) {
      const std::string file = private_file(folder, "token", token + "\n");
      const std::string config = folder.file("watch.toml");
      std::ofstream(config) << "[[push]]\nurl = \"" << url << "\"\ntoken_file = \"" << file
                            << "\"\n";
      args.insert(args.end(), {"--config", config});
    } else {
      args.insert(args.end(), {"--push", url});
      environment.push_back("FUELCARD_PUSH_TOKEN_1=" + token);
    }
    ChildProcess watch(watch_program, args, environment);
    ASSERT_EQ(watch.wait(), 0) << watch.err();
    const auto requests = receiver.requests(1);
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    // --quiet hides the summary, never the failure.
    EXPECT_NE(watch.err().find("HTTP 400"), std::string::npos) << watch.err();
    EXPECT_NE(watch.err().find(url), std::string::npos) << watch.err();
    ASSERT_TRUE(fixtures::wait_for_lines(hook_record, 1));
    for (const std::string& seen :
         {watch.out(), watch.err(), contents_of(history), contents_of(hook_record)}) {
      EXPECT_EQ(seen.find(token), std::string::npos) << seen;
    }
    for (const std::string& arg : args) EXPECT_EQ(arg.find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace fuelcard::watch::push_tests
