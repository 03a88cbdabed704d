// query_inventory end to end over the real libcurl request object: against
// the demo shop, and against a recording loopback server for the figure and
// failure cases and the exact request sent. Plus the shop-host checks.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "monitor/inventory.h"
#include "test_support/recording_server.h"
#include "web/automation.h"

extern char** environ;

namespace fuelcard {
namespace {

using test_support::RecordedRequest;
using test_support::RecordingServer;
using test_support::Reply;

const std::string prefix = "\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8\x20\xBF\xE2\xB4\xE6\xA3\xBA\x20";

// Lines handed to the log by the query under test.
std::mutex appended_mutex;
std::vector<Text> appended;
void record_line(const Text& line) {
  const std::lock_guard lock(appended_mutex);
  appended.push_back(line);
}

// Runs one query and returns the lines it appended.
std::vector<Text> run_query(const Text& url) {
  {
    const std::lock_guard lock(appended_mutex);
    appended.clear();
  }
  query_inventory(url, record_line);
  const std::lock_guard lock(appended_mutex);
  return appended;
}

class MonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_web_platform(); }
};

// The demo-shop binary on a free port, stopped at the end of the test.
class DemoShop {
 public:
  DemoShop() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char program[] = DEMO_SHOP_PATH;
    char port_flag[] = "--port";
    char zero[] = "0";
    char* argv[] = {program, port_flag, zero, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~DemoShop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(MonitorTest, DemoShopAnswerGivesOneLineWithItsFigure) {
  DemoShop shop;
  ASSERT_GT(shop.port(), 0);
  const std::vector<Text> lines =
      run_query(inventory_url("127.0.0.1:" + std::to_string(shop.port())));
  ASSERT_EQ(lines.size(), 1u);
  const Text& line = lines[0];
  // The demo shop sells at random: its first figure is a count of 12 or less.
  ASSERT_GT(line.size(), prefix.size() + 2);
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  const Text figure = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  EXPECT_EQ(figure.find_first_not_of("0123456789"), Text::npos) << figure;
  EXPECT_LE(std::stoi(figure), 12);

  // Anything but the inventory check gets an answer without the figure.
  EXPECT_EQ(run_query("http://127.0.0.1:" + std::to_string(shop.port()) + "/other"),
            std::vector<Text>{prefix + "\r\n"});
}

TEST_F(MonitorTest, RequestIsTheFixedFormWithUrlAsFirstHeader) {
  RecordingServer server([](const RecordedRequest&) {
    return Reply{200, R"({"invent":12,"x":1})"};
  });
  const Text url = inventory_url(server.host());
  ASSERT_EQ(run_query(url), std::vector<Text>{prefix + "12\r\n"});

  const std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& request = seen[0];
  EXPECT_EQ(request.request_line, "POST /exchangecenter/orderCheckInventory.jhtml HTTP/1.1");
  EXPECT_EQ(request.body, "productId=1000000000005053&inventoryId=1000000019150234");
  // Our six headers, in order, among those the transport adds itself.
  const std::vector<std::string> ours = {
      "http: //" + server.host() + "/exchangecenter/orderCheckInventory.jhtml",
      "Accept: */*",
      "Referer: " + url,
      "Accept-Language: zh-cn",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)",
      "Content-Type: application/x-www-form-urlencoded"};
  std::vector<std::string> in_order;
  for (const std::string& line : request.header_lines) {
    for (const std::string& mine : ours) {
      if (line == mine) in_order.push_back(line);
    }
  }
  EXPECT_EQ(in_order, ours);
  EXPECT_FALSE(request.header("Cookie"));
  EXPECT_FALSE(request.header("X-Forwarded-For"));
}

struct FigureCase {
  const char* name;
  int status;
  std::string body;
  std::string figure;
};

TEST_F(MonitorTest, FigureIsTheBytesBetweenMarkerAndNextComma) {
  const std::vector<FigureCase> cases = {
      {"number", 200, R"({"invent":12,"a":1})", "12"},
      {"spaces_kept", 200, R"({"invent": 7 ,"a":1})", " 7 "},
      {"quoted_value", 200, R"({"invent":"5","a":1})", "\"5\""},
      {"last_member_no_comma", 200, R"({"a":1,"invent":3})", ""},
      {"comma_right_after", 200, R"({"invent":,"a":1})", ""},
      {"capital_letter_key", 200, R"({"Invent":4,"a":1})", ""},
      {"longer_key_first", 200, R"({"preinvent":8,"invent":9,"a":1})", "8"},
      {"list_value", 200, R"({"invent":[1,2],"a":1})", "[1"},
      {"gbk_bytes_kept", 200, "{\"invent\":\"\xD3\xD0\",\"a\":1}", "\"\xD3\xD0\""},
      {"error_page", 500, "<html><body>Internal error</body></html>", ""},
      {"error_page_status_ignored", 503, R"({"invent":6,"a":1})", "6"},
      {"missing_marker", 200, R"({"stock":5,"a":1})", ""},
      {"empty_body", 200, "", ""},
      {"zero_byte_before_marker", 200, std::string("{\"a\":\0,\"invent\":5,", 19), ""},
      {"zero_byte_after_figure", 200, std::string("{\"invent\":5,\0", 13), "5"},
  };
  for (const FigureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([&c](const RecordedRequest&) { return Reply{c.status, c.body}; });
    EXPECT_EQ(run_query(inventory_url(server.host())),
              std::vector<Text>{prefix + c.figure + "\r\n"});
  }
}

TEST_F(MonitorTest, FailedRequestsStillAppendThePrefixAlone) {
  const std::vector<Text> urls = {
      inventory_url("127.0.0.1:" + std::to_string(test_support::refusing_port())),  // refused
      "",                                                                           // no URL at all
      "http://",                                                                    // no host
  };
  for (const Text& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run_query(url), std::vector<Text>{prefix + "\r\n"});
  }
}

struct HostCase {
  const char* name;
  const char* host;
  bool plain;
};

TEST(ShopHost, PlainHostTable) {
  const HostCase cases[] = {
      {"name", "shop.example.com", true},
      {"single_label", "localhost", true},
      {"name_port", "shop.example.com:8080", true},
      {"ipv4", "127.0.0.1", true},
      {"ipv4_port", "127.0.0.1:18080", true},
      {"port_max", "a:65535", true},
      {"hyphen_inside", "my-shop.example", true},
      {"upper_case", "Shop.Example", true},
      {"digits_in_labels", "1and1.example", true},
      {"empty", "", false},
      {"port_only", ":80", false},
      {"empty_port", "shop:", false},
      {"port_zero", "shop:0", false},
      {"port_too_big", "shop:65536", false},
      {"port_leading_zero", "shop:080", false},
      {"port_sign", "shop:+80", false},
      {"two_colons", "shop:80:81", false},
      {"user_info", "user@shop", false},
      {"path", "shop/evil", false},
      {"query", "shop?x", false},
      {"fragment", "shop#x", false},
      {"space", "shop example", false},
      {"crlf", "shop\r\nX-Evil: 1", false},
      {"ipv6", "[::1]:80", false},
      {"empty_label", "shop..example", false},
      {"trailing_dot", "shop.example.", false},
      {"leading_hyphen", "-shop.example", false},
      {"trailing_hyphen", "shop-.example", false},
      {"underscore", "my_shop.example", false},
      {"non_ascii", "\xD3\xCD.example", false},
      {"ipv4_octet_too_big", "127.0.0.256", false},
      {"ipv4_three_parts", "127.0.1", false},
      {"ipv4_leading_zero", "127.0.0.01", false},
      {"bare_number", "2130706433", false},
      {"label_too_long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example",
       false},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(is_plain_host(c.host), c.plain) << c.name;
  }
}

TEST(ShopHost, OverrideWinsAndIsChecked) {
  EXPECT_EQ(shop_host("shop.example:8080"), Text("shop.example:8080"));
  EXPECT_EQ(shop_host(nullptr), Text(built_in_shop_host()));
  EXPECT_TRUE(is_plain_host(built_in_shop_host()));
  EXPECT_EQ(shop_host(""), std::nullopt);
  EXPECT_EQ(shop_host("shop/x"), std::nullopt);
  EXPECT_EQ(inventory_url("shop:81"), "http://shop:81/exchangecenter/orderCheckInventory.jhtml");
}

// Each test case runs in a process of its own, so changing the environment
// here races with no other thread.
TEST(ShopHost, EndpointUrlComesFromTheEnvironmentOrTheBuiltInHost) {
  ASSERT_EQ(setenv(shop_host_variable, "shop:81", 1), 0);
  EXPECT_EQ(endpoint_url_from_environment(),
            Text("http://shop:81/exchangecenter/orderCheckInventory.jhtml"));
  ASSERT_EQ(setenv(shop_host_variable, "shop:81/x?", 1), 0);
  EXPECT_EQ(endpoint_url_from_environment(), std::nullopt);
  ASSERT_EQ(unsetenv(shop_host_variable), 0);
  EXPECT_EQ(endpoint_url_from_environment(), inventory_url(built_in_shop_host()));
}

}  // namespace
}  // namespace fuelcard
