// The classified check over the real libcurl object: why there was no
// answer, told by real shops that refuse, hang, reset or send too much.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "monitor/check.h"
#include "monitor/inventory.h"
#include "real_parts.h"
#include "test_support/named_rows.h"
#include "test_support/recording_server.h"

namespace fuelcard {
namespace {

using monitor_tests::DemoShopProcess;
using monitor_tests::TestFolder;
using test_support::RecordingServer;
using test_support::Reply;

const WatchItem fuel_card{std::string(fuel_card_product_id), std::string(fuel_card_inventory_id),
                          "fuel card"};

// The check of the item's inventory request, the object's reason read.
CheckResult check_with_reason(const Text& url) {
  WebRequestArgs args = inventory_request_args(url, fuel_card.product, fuel_card.inventory);
  args.timeout_seconds = 1;
  args.read_failure_reason = true;
  const Bytes body = web_request(args, checking_platform());
  CheckResult result = classify_answer(body, args.status_code, args.response_headers,
                                       std::chrono::system_clock::now());
  result.reason = args.failure_reason;
  result.failure_code = args.failure_code;
  return result;
}

// What each way of failing reads as. Each row
// brings its own shop and gives the endpoint URL to check.
TEST(CheckReason, EachWayOfFailingHasItsReason) {
  struct Row {
    const char* name;
    std::function<Text(TestFolder&, std::vector<std::shared_ptr<void>>& keep)> shop;
    Outcome outcome;
    FailureReason reason;
  };
  const auto recording = [](Reply reply) {
    return [reply](TestFolder&, std::vector<std::shared_ptr<void>>& keep) {
      auto server = std::make_shared<RecordingServer>([reply](const auto&) { return reply; });
      keep.push_back(server);
      return inventory_url(server->host());
    };
  };
  std::string many_lines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i)
    many_lines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  const Row rows[] = {
      {"refused_port",
       [](TestFolder&, auto&) {
         return inventory_url("127.0.0.1:" + std::to_string(test_support::refusing_port()));
       },
       Outcome::no_answer, FailureReason::refused},
      {"no_such_host", [](TestFolder&, auto&) { return inventory_url("nosuchhost.invalid"); },
       Outcome::no_answer, FailureReason::host_not_found},
      {"hanging_shop",
       [](TestFolder&, std::vector<std::shared_ptr<void>>& keep) {
         auto listener = std::make_shared<test_support::SilentListener>();
         keep.push_back(listener);
         return Text(listener->url(inventory_path));
       },
       Outcome::no_answer, FailureReason::timeout},
      {"reset",
       [](TestFolder& folder, std::vector<std::shared_ptr<void>>& keep) {
         auto shop = std::make_shared<DemoShopProcess>(
             folder, std::vector<std::string>{"--script", "reset"});
         keep.push_back(shop);
         return inventory_url(shop->host());
       },
       Outcome::no_answer, FailureReason::reset},
      {"body_cut_short",
       recording(Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"invent\":"}),
       Outcome::no_answer, FailureReason::reset},
      {"header_line_too_long",
       recording(Reply{.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                              "\r\nContent-Length: 2\r\n\r\nok"}),
       Outcome::no_answer, FailureReason::too_large},
      {"header_block_too_large",
       recording(Reply{.raw = many_lines + "Content-Length: 2\r\n\r\nok"}), Outcome::no_answer,
       FailureReason::too_large},
      // A shop's own 407 is an answer: without a proxy there is none to blame.
      {"shop_answers_407", recording(Reply{407, "{}"}), Outcome::http_error, FailureReason::none},
      {"answer", recording(Reply{200, "{\"invent\":3,"}), Outcome::stock, FailureReason::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestFolder folder;
    std::vector<std::shared_ptr<void>> keep;
    const Text url = row.shop(folder, keep);
    const CheckResult result = check_with_reason(url);
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(failure_reason_name(result.reason), failure_reason_name(row.reason));
    if (row.reason != FailureReason::none) {
      EXPECT_NE(result.failure_code, 0);
    }
  }
}

TEST(CheckReason, TextsForPeople) {
  const std::pair<FailureReason, const char*> texts[] = {
      {FailureReason::none, ""},
      {FailureReason::refused, "connection refused"},
      {FailureReason::host_not_found, "host not found"},
      {FailureReason::timeout, "no answer within 15 s"},
      {FailureReason::tls, "certificate not trusted (TLS failed)"},
      {FailureReason::reset, "connection reset"},
      {FailureReason::proxy, "proxy failed"},
      {FailureReason::proxy_auth, "proxy refused the credentials"},
      {FailureReason::too_large, "answer headers too large"},
      {FailureReason::other, "no answer"},
  };
  for (const auto& [reason, text] : texts) {
    EXPECT_EQ(no_answer_text(reason, std::chrono::seconds(15)), text);
  }
}

}  // namespace
}  // namespace fuelcard
