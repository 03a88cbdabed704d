// DesktopNotifier against a private session bus with the recording
// notification service: one notification per item, replaced on each change;
// no bus or no service gives nullptr and one warning; a hung service holds
// nothing up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alert_fixtures.h"
#include "sinks/notify/desktop_notifier.h"
#include "warning_collector.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;
using fixtures::PrivateSessionBus;
using fixtures::read_json_lines;
using fixtures::TempFolder;

using fixtures::Warnings;

ChangeAlert stock_change(std::string item, long long stock, std::string previous) {
  ChangeAlert alert;
  alert.item = std::move(item);
  alert.figure = std::to_string(stock);
  alert.stock = stock;
  alert.previous = std::move(previous);
  alert.outcome = Outcome::stock;
  alert.status = 200;
  alert.time = "2026-12-22T15:40:01.123+08:00";
  return alert;
}

TEST(DesktopNotifier, OneNotificationPerItemReplacedOnEachChange) {
  TempFolder folder;
  const std::string record = folder.file("notify.jsonl");
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ASSERT_TRUE(bus.start_notify_recorder(record));
  Warnings warnings;
  auto notifier = DesktopNotifier::open_at(bus.address(), warnings.sink());
  ASSERT_NE(notifier, nullptr);

  notifier->on_change(stock_change("油卡", 37, "0"));
  ASSERT_TRUE(notifier->drain(20s));
  ChangeAlert error;
  error.item = "油卡";
  error.outcome = Outcome::http_error;
  error.status = 500;
  error.previous = "37";
  error.time = "2026-12-22T15:40:02.000+08:00";
  notifier->on_change(error);
  notifier->on_change(stock_change("B<&>", 0, "5"));
  ASSERT_TRUE(notifier->drain(20s));
  notifier->on_change(stock_change("油卡", 2, ""));
  ASSERT_TRUE(notifier->drain(20s));

  const auto calls = read_json_lines(record);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call["app_name"], "fuelcard-watch");
  EXPECT_EQ(calls[0]["replaces_id"], 0);
  EXPECT_EQ(calls[0]["summary"], "油卡: 库存 37");
  EXPECT_EQ(calls[0]["body"], "2026-12-22 15:40:01  was 0");
  EXPECT_EQ(calls[1]["replaces_id"], calls[0]["id"]);
  EXPECT_EQ(calls[1]["summary"], "油卡: HTTP 500");
  EXPECT_EQ(calls[2]["replaces_id"], 0);  // another item, another notification
  EXPECT_EQ(calls[2]["summary"], "B<&>: out of stock");
  EXPECT_EQ(calls[3]["replaces_id"], calls[0]["id"]);
  EXPECT_EQ(calls[3]["summary"], "油卡: 库存 2");
  EXPECT_TRUE(warnings.taken().empty());
}

TEST(DesktopNotifier, OpenFindsTheSessionBusInTheEnvironment) {
  TempFolder folder;
  const std::string record = folder.file("notify.jsonl");
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.start_notify_recorder(record));
  // No other thread of this test reads the environment.
  const char* user_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved =
      user_bus ? std::optional<std::string>(user_bus) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Warnings warnings;
  auto notifier = DesktopNotifier::open(warnings.sink());
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_NE(notifier, nullptr);
  notifier->on_change(stock_change("油卡", 3, ""));
  ASSERT_TRUE(notifier->drain(20s));
  ASSERT_EQ(read_json_lines(record).size(), 1u);
  EXPECT_TRUE(warnings.taken().empty());
}

TEST(DesktopNotifier, BodyIsEscapedWhereTheServiceReadsMarkup) {
  TempFolder folder;
  const std::string record = folder.file("notify.jsonl");
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.start_notify_recorder(record, {"--markup"}));
  Warnings warnings;
  auto notifier = DesktopNotifier::open_at(bus.address(), warnings.sink());
  ASSERT_NE(notifier, nullptr);
  ChangeAlert alert = stock_change("油卡", 1, "<b>&amp;</b>");
  notifier->on_change(alert);
  ASSERT_TRUE(notifier->drain(20s));
  const auto calls = read_json_lines(record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], "2026-12-22 15:40:01  was &lt;b&gt;&amp;amp;&lt;/b&gt;");
}

TEST(DesktopNotifier, WithoutBusOrServiceOneWarningAndNoNotifier) {
  PrivateSessionBus bus_without_service;
  ASSERT_FALSE(bus_without_service.address().empty());
  TempFolder folder;
  struct Case {
    const char* name;
    std::string address;
    const char* warning;
  };
  const Case cases[] = {
      {"no_bus", "unix:path=" + folder.file("no-bus-here"), "no session bus"},
      {"no_service", bus_without_service.address(), "no notification service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Warnings warnings;
    EXPECT_EQ(DesktopNotifier::open_at(c.address, warnings.sink()), nullptr);
    const auto lines = warnings.taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
}

TEST(DesktopNotifier, AHungServiceHoldsUpNeitherChangesNorTheEnd) {
  TempFolder folder;
  const std::string record = folder.file("notify.jsonl");
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.start_notify_recorder(record, {"--stuck"}));
  Warnings warnings;
  auto notifier = DesktopNotifier::open_at(bus.address(), warnings.sink());
  ASSERT_NE(notifier, nullptr);
  notifier->on_change(stock_change("油卡", 1, ""));
  ASSERT_TRUE(fixtures::wait_for_lines(record, 1));  // the call hangs in the service now
  for (int i = 2; i < 50; ++i) notifier->on_change(stock_change("油卡", i, ""));
  EXPECT_FALSE(notifier->drain(100ms));
  notifier.reset();  // ends the thread without waiting for the answer
  EXPECT_EQ(read_json_lines(record).size(), 1u);
  EXPECT_TRUE(warnings.taken().empty());
}

}  // namespace
}  // namespace fuelcard::watch
