// The real fuelcard-watch reaching the real demo shop the ways a real shop
// needs: HTTPS with a CA file or without any check, through tinyproxy with a
// login, with a session cookie kept and written to a jar, on kept or fresh
// connections, and the reason of no answer in its JSON lines. Secrets given
// to it never show in anything it wrote.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/real_parts.h"
#include "watch_program.h"

namespace fuelcard::watch_tests {
namespace {

using monitor_tests::DemoShopProcess;
using monitor_tests::file_text;
using monitor_tests::TestFolder;
using monitor_tests::TinyProxy;
using monitor_tests::write_file;

const std::string item = "--item=1:2=油卡";

// One check of the item with these arguments, as JSON lines.
WatchRun check_once(std::vector<std::string> args) {
  args.insert(args.end(), {item, "--count=1", "--every", "--format=jsonl", "--quiet"});
  return watch(args);
}

nlohmann::ordered_json only_line(const WatchRun& run) {
  const auto lines = json_lines(run.out);
  EXPECT_EQ(lines.size(), 1u) << run.out << run.err;
  return lines.empty() ? nlohmann::ordered_json::object() : lines.front();
}

long connections(const DemoShopProcess& shop) {
  httplib::Client client("127.0.0.1", shop.port());
  const auto answer = client.Get("/demo/connections");
  return answer ? std::stol(answer->body) : -1;
}

std::string owner_file(const TestFolder& folder, const std::string& name, const std::string& text,
                       mode_t mode = 0600) {
  const auto path = folder / name;
  write_file(path, text);
  ::chmod(path.c_str(), mode);
  return path.string();
}

TEST(WatchReach, HttpsTrustsTheCaFileOrNothingWhenInsecure) {
  TestFolder folder;
  ASSERT_TRUE(monitor_tests::make_certificates(folder));
  DemoShopProcess shop(folder, {"--script", "37", "--tls", (folder / "shop.pem").string(),
                                (folder / "shop.key").string()});
  const std::string url = "https://" + shop.host();

  const WatchRun trusted = check_once({"--host", url, "--cacert", (folder / "ca.pem").string()});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  const auto line = only_line(trusted);
  EXPECT_EQ(line["stock"], 37);
  EXPECT_TRUE(line["reason"].is_null());
  EXPECT_FALSE(line.contains("insecure"));

  const WatchRun untrusted = check_once({"--host", url});
  EXPECT_EQ(only_line(untrusted)["reason"], "tls");

  const WatchRun insecure = check_once({"--host", url, "--insecure"});
  EXPECT_EQ(only_line(insecure)["stock"], 37);
  EXPECT_EQ(only_line(insecure)["insecure"], true);
  EXPECT_NE(insecure.err.find("--insecure"), std::string::npos) << insecure.err;
  EXPECT_NE(insecure.err.find("油卡"), std::string::npos) << insecure.err;
}

TEST(WatchReach, NoAnswerSaysWhy) {
  struct Case {
    std::string host, reason, words;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(monitor_tests::free_port()), "refused",
       "no answer: connection refused"},
      {"nosuchhost.invalid", "host_not_found", "no answer: host not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const WatchRun json = check_once({"--host", c.host, "--proxy", ""});
    EXPECT_EQ(json.exit_code, 4);
    EXPECT_EQ(only_line(json)["outcome"], "no_answer");
    EXPECT_EQ(only_line(json)["reason"], c.reason);
    const WatchRun text = watch({"--host", c.host, "--proxy", "", item, "--count=1", "--quiet"});
    EXPECT_NE(text.out.find(c.words), std::string::npos) << text.out;
  }
}

TEST(WatchReach, TimeoutBoundsTheWholeCheck) {
  TestFolder folder;
  DemoShopProcess shop(folder, {"--script", "trickle=300"});
  const WatchRun run = check_once({"--host", shop.host(), "--timeout", "2"});
  const auto line = only_line(run);
  EXPECT_EQ(line["reason"], "timeout");
  EXPECT_LT(line["latency_ms"].get<long>(), 2500);
}

TEST(WatchReach, ThroughTinyproxyWithALogin) {
  TestFolder folder;
  TinyProxy proxy(folder);
  ASSERT_TRUE(proxy.ready());
  DemoShopProcess shop(folder, {"--script", "37"});
  const std::string password = owner_file(folder, "password", "secret\n");
  const WatchRun run = check_once({"--host", shop.host(), "--proxy", proxy.url(), "--proxy-user",
                                   "user", "--proxy-password-file", password});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(only_line(run)["stock"], 37);
  EXPECT_NE(proxy.log().find(shop.host()), std::string::npos) << proxy.log();

  const WatchRun without = check_once({"--host", shop.host(), "--proxy", proxy.url()});
  EXPECT_EQ(only_line(without)["reason"], "proxy_auth");
}

TEST(WatchReach, SessionCookieKeptAndWrittenToTheJar) {
  TestFolder folder;
  DemoShopProcess shop(folder, {"--script", "session=37"});
  const auto jar = folder / "jar.txt";
  const WatchRun run = watch({"--host", shop.host(), item, "--count=2", "--every", "--format=jsonl",
                              "--quiet", "--cookie-jar", jar.string()});
  const auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
  EXPECT_EQ(lines[0]["outcome"], "no_figure");
  EXPECT_EQ(lines[1]["stock"], 37);
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(file_text(jar).find("demo_session"), std::string::npos);

  // The jar read back as a cookie file: the first check already has the session.
  const WatchRun again = check_once({"--host", shop.host(), "--cookie", jar.string()});
  EXPECT_EQ(only_line(again)["stock"], 37);

  // Items checked at once keep a session each and share the jar, one cookie of a name in it.
  const auto shared = folder / "shared.txt";
  const WatchRun both =
      watch({"--host", shop.host(), "--item=1:2=a", "--item=3:4=b", "--count=2", "--every",
             "--format=jsonl", "--quiet", "--period=0.2", "--cookie-jar", shared.string()});
  const auto both_lines = json_lines(both.out);
  ASSERT_EQ(both_lines.size(), 4u) << both.out << both.err;
  for (const std::string name : {"a", "b"}) {
    std::vector<nlohmann::ordered_json> own;
    for (const auto& line : both_lines) {
      if (line["item"] == name) own.push_back(line);
    }
    ASSERT_EQ(own.size(), 2u) << name;
    EXPECT_EQ(own[1]["stock"], 37) << name;
  }
  const std::string text = file_text(shared);
  EXPECT_NE(text.find("demo_session"), std::string::npos) << text;
  EXPECT_EQ(text.find("demo_session"), text.rfind("demo_session")) << text;

  // A jar that cannot be written is told once; watching goes on.
  const WatchRun unwritable =
      watch({"--host", shop.host(), item, "--count=2", "--period=0.2", "--cookie-jar",
             (folder / "no-such-folder" / "jar.txt").string()});
  EXPECT_EQ(unwritable.exit_code, 0) << unwritable.err;
  const std::string told = "cannot be written";
  ASSERT_NE(unwritable.err.find(told), std::string::npos) << unwritable.err;
  EXPECT_EQ(unwritable.err.find(told), unwritable.err.rfind(told)) << unwritable.err;
}

TEST(WatchReach, ChecksKeepTheirConnectionUnlessFresh) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh" : "kept");
    TestFolder folder;
    DemoShopProcess shop(folder, {"--script", "37"});
    std::vector<std::string> args = {"--host",    shop.host(),    item,
                                     "--count=4", "--period=0.2", "--quiet"};
    if (fresh) args.push_back("--fresh-connection");
    const WatchRun run = watch(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The count's own request is a connection too.
    EXPECT_EQ(connections(shop), (fresh ? 4 : 1) + 1);
  }
}

TEST(WatchReach, UnusableReachSettingsExit2) {
  TestFolder folder;
  const std::string readable = owner_file(folder, "readable", "secret\n", 0644);
  const std::vector<std::vector<std::string>> cases = {
      {"--header", "X-A: one\rtwo"},
      {"--header", "bad name: x"},
      {"--header", "Authorization: Bearer secret\n"},
      {"--host", "https://shop.example/path"},
      {"--proxy", "ftp://127.0.0.1:1"},
      {"--proxy", "http://user:secret@127.0.0.1:1"},
      {"--proxy", "http://127.0.0.1:1", "--proxy-user", "user", "--proxy-password-file", readable},
      {"--cookie", (folder / "missing.txt").string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> all = args;
    all.insert(all.end(), {item, "--count=1"});
    const WatchRun run = watch(all);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
}

TEST(WatchReach, SecretsShowNowhere) {
  TestFolder folder;
  TinyProxy proxy(folder);
  ASSERT_TRUE(proxy.ready());
  DemoShopProcess shop(folder, {"--script", "session=37"});
  const std::string cookies =
      owner_file(folder, "cookies.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tcart\tcookie-value-4711\n");
  const auto history = folder / "history.jsonl";
  const auto hook_log = folder / "hook.log";
  const std::string hook = owner_file(
      folder, "hook.sh", "#!/bin/sh\n{ echo \"$@\"; env; } >> '" + hook_log.string() + "'\n", 0700);
  const WatchRun run =
      watch({"--host", shop.host(), item, "--count=2", "--every", "--history", history.string(),
             "--on-change", hook, "--proxy", proxy.url(), "--proxy-user", "user", "--header",
             "Authorization: Bearer token-0815", "--cookie", cookies},
            {"FUELCARD_PROXY_PASSWORD=secret"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string written = run.out + run.err + file_text(history) + file_text(hook_log);
  ASSERT_FALSE(file_text(hook_log).empty());
  for (const std::string secret : {"secret", "cookie-value-4711", "token-0815", "demo_session"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in:\n" << written;
  }
}

TEST(WatchReach, TooLowAnOpenFilesLimitIsToldAndWatchingGoesOn) {
  TestFolder folder;
  DemoShopProcess shop(folder, {"--script", "37"});
  hide_users_config();
  // The hard limit below the items' 1 + 64 files.
  ChildProcess child("/bin/sh", {"-c", "ulimit -n 40 && ulimit -Hn 40 && exec \"$0\" \"$@\"",
                                 watch_program, "--host", shop.host(), item, "--count=1"});
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_NE(child.err().find("only 40 open files are allowed"), std::string::npos) << child.err();
  EXPECT_NE(child.out().find("库存 37"), std::string::npos) << child.out();
}

}  // namespace
}  // namespace fuelcard::watch_tests
