// The demo shop's own promises: its help text, its bounded request list and
// its steps for sessions and closed connections, seen through the engine.
#include <gtest/gtest.h>

#include <string>

#include "monitor/check.h"
#include "monitor/inventory.h"
#include "test_support/real_parts.h"
#include "web/web_request.h"

namespace fuelcard {
namespace {

using monitor_tests::DemoShopProcess;
using monitor_tests::TestFolder;

std::string get(const DemoShopProcess& shop, const std::string& path) {
  WebRequestArgs args;
  args.url = "http://" + shop.host() + path;
  const Bytes body = web_request(args);
  return std::string(body.begin(), body.end());
}

int lines_in(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(DemoShop, HelpNamesEveryStepAndControlEndpoint) {
  TestFolder folder;
  const auto out = folder / "help.out";
  ASSERT_TRUE(monitor_tests::run_program(DEMO_SHOP_PATH, {"--help"}, out));
  const std::string help = monitor_tests::file_text(out);
  for (const char* part :
       {"status=N[+retry=V]", "nofigure", "body=TEXT", "hang", "trickle=MS", "reset", "garbage=KB",
        "hugefigure=KB", "flood=MB", "session=TEXT", "close=TEXT", "POST /demo/script",
        "--keep-requests N  /demo/requests keeps the last N requests (100000)",
        "GET  /demo/requests", "GET  /demo/now", "GET  /demo/connections", "--tls CERT KEY"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

// The request list keeps only the last requests, however long the shop runs.
TEST(DemoShop, RequestListKeepsOnlyTheLastRequests) {
  TestFolder folder;
  const DemoShopProcess shop(folder, {"--keep-requests", "3", "--script", "5"});
  ASSERT_GT(shop.port(), 0);
  for (int i = 1; i <= 5; ++i) {
    const WatchItem item{std::to_string(i), "7", "item"};
    ASSERT_EQ(check_item(inventory_url(shop.host()), item, 5).stock, 5);
  }
  const std::string listed = get(shop, "/demo/requests");
  EXPECT_EQ(lines_in(listed), 3) << listed;
  for (const char* form : {"productId=3&", "productId=4&", "productId=5&"}) {
    EXPECT_NE(listed.find(form), std::string::npos) << form;
  }
  EXPECT_EQ(listed.find("productId=2&"), std::string::npos);
}

}  // namespace
}  // namespace fuelcard
