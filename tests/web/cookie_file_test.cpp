// Netscape cookie files: which lines are cookies, which cookies a request
// carries, and the file written back.
#include "web/cookie_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/named_rows.h"

namespace fuelcard {
namespace {

constexpr std::int64_t now = 1'800'000'000;

TEST(CookieFileText, CookiesCommentsAndSkippedLines) {
  const CookieFile file = parse_cookie_file(
      "# Netscape HTTP Cookie File\n"
      "\n"
      "shop.example\tFALSE\t/\tFALSE\t0\tsid\tabc\n"
      "#HttpOnly_.shop.example\tTRUE\t/exchangecenter\tTRUE\t1900000000\ttoken\tx=y\r\n"
      "# a comment\tFALSE\t/\tFALSE\t0\tno\tcookie\n"
      "shop.example\tFALSE\t/\tFALSE\t0\tsix fields\n"
      "shop.example\tYES\t/\tFALSE\t0\tflag\tbad\n"
      "shop.example\tFALSE\t/\tFALSE\tsoon\texpiry\tbad\n"
      "shop.example\tFALSE\t/\tFALSE\t0\t\tnameless\n"
      "shop.example\tFALSE\t/\tFALSE\t0\tsemi\tx;Path=/\n"
      "shop.example\tFALSE\t/\tFALSE\t0\tline\tx\rInjected: 1\n"
      "shop.example\tFALSE\t/\tFALSE\t0\tlast\tno line end");
  ASSERT_EQ(file.cookies.size(), 3u);
  EXPECT_EQ(file.skipped_lines, 6);
  const FileCookie& sid = file.cookies[0];
  EXPECT_EQ(sid.domain, "shop.example");
  EXPECT_FALSE(sid.include_subdomains);
  EXPECT_EQ(sid.path, "/");
  EXPECT_FALSE(sid.secure);
  EXPECT_EQ(sid.expires, 0);
  EXPECT_EQ(sid.name, "sid");
  EXPECT_EQ(sid.value, "abc");
  EXPECT_FALSE(sid.http_only);
  const FileCookie& token = file.cookies[1];
  EXPECT_TRUE(token.http_only);
  EXPECT_EQ(token.domain, ".shop.example");
  EXPECT_TRUE(token.include_subdomains);
  EXPECT_EQ(token.path, "/exchangecenter");
  EXPECT_TRUE(token.secure);
  EXPECT_EQ(token.expires, 1900000000);
  EXPECT_EQ(token.value, "x=y");
  EXPECT_EQ(file.cookies[2].value, "no line end");
  // Written and read again, the cookies are the same.
  const CookieFile again = parse_cookie_file(format_cookie_file(file.cookies));
  EXPECT_EQ(again.skipped_lines, 0);
  ASSERT_EQ(again.cookies.size(), 3u);
  EXPECT_EQ(format_cookie_file(again.cookies), format_cookie_file(file.cookies));
}

struct MatchRow : test_support::NamedRow {
  FileCookie cookie;
  const char* host;
  const char* path;
  bool secure;
  bool matches;
};

class CookieMatch : public ::testing::TestWithParam<MatchRow> {};

TEST_P(CookieMatch, HostPathSecureAndExpiry) {
  const MatchRow& row = GetParam();
  EXPECT_EQ(cookie_matches(row.cookie, row.host, row.path, row.secure, now), row.matches);
}

FileCookie cookie_of(std::string domain, bool subdomains, std::string path, bool secure,
                     std::int64_t expires) {
  return FileCookie{
      std::move(domain), subdomains, std::move(path), secure, expires, "n", "v", false};
}

const std::string inventory = "/exchangecenter/orderCheckInventory.jhtml";

INSTANTIATE_TEST_SUITE_P(
    Rows, CookieMatch,
    ::testing::Values(MatchRow{{"same_host"},
                               cookie_of("shop.example", false, "/", false, 0),
                               "shop.example",
                               inventory.c_str(),
                               false,
                               true},
                      MatchRow{{"host_letter_case"},
                               cookie_of("Shop.Example", false, "/", false, 0),
                               "shop.example",
                               "/",
                               false,
                               true},
                      MatchRow{{"wrong_host"},
                               cookie_of("other.example", false, "/", false, 0),
                               "shop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"subdomain_without_flag"},
                               cookie_of("shop.example", false, "/", false, 0),
                               "www.shop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"subdomain_with_flag"},
                               cookie_of(".shop.example", true, "/", false, 0),
                               "www.shop.example",
                               "/",
                               false,
                               true},
                      MatchRow{{"domain_itself_with_flag"},
                               cookie_of(".shop.example", true, "/", false, 0),
                               "shop.example",
                               "/",
                               false,
                               true},
                      MatchRow{{"suffix_is_no_subdomain"},
                               cookie_of("shop.example", true, "/", false, 0),
                               "evilshop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"address"},
                               cookie_of("127.0.0.1", false, "/", false, 0),
                               "127.0.0.1",
                               "/",
                               false,
                               true},
                      MatchRow{{"path_prefix"},
                               cookie_of("shop.example", false, "/exchangecenter", false, 0),
                               "shop.example",
                               inventory.c_str(),
                               false,
                               true},
                      MatchRow{{"path_not_at_a_boundary"},
                               cookie_of("shop.example", false, "/exchange", false, 0),
                               "shop.example",
                               inventory.c_str(),
                               false,
                               false},
                      MatchRow{{"other_path"},
                               cookie_of("shop.example", false, "/account", false, 0),
                               "shop.example",
                               inventory.c_str(),
                               false,
                               false},
                      MatchRow{{"secure_only_over_http"},
                               cookie_of("shop.example", false, "/", true, 0),
                               "shop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"secure_only_over_https"},
                               cookie_of("shop.example", false, "/", true, 0),
                               "shop.example",
                               "/",
                               true,
                               true},
                      MatchRow{{"plain_over_https"},
                               cookie_of("shop.example", false, "/", false, 0),
                               "shop.example",
                               "/",
                               true,
                               true},
                      MatchRow{{"expired"},
                               cookie_of("shop.example", false, "/", false, now - 1),
                               "shop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"expires_now"},
                               cookie_of("shop.example", false, "/", false, now),
                               "shop.example",
                               "/",
                               false,
                               false},
                      MatchRow{{"not_yet_expired"},
                               cookie_of("shop.example", false, "/", false, now + 1),
                               "shop.example",
                               "/",
                               false,
                               true}),
    test_support::row_name<MatchRow>);

TEST(CookieFileHeader, MatchingCookiesInFileOrder) {
  const CookieFile file = parse_cookie_file(
      "shop.example\tFALSE\t/\tFALSE\t0\ta\t1\n"
      "shop.example\tFALSE\t/\tFALSE\t1\texpired\tx\n"
      "other.example\tFALSE\t/\tFALSE\t0\twrong_host\tx\n"
      "shop.example\tFALSE\t/\tTRUE\t0\tsecure_only\ts\n"
      "#HttpOnly_shop.example\tFALSE\t/\tFALSE\t0\tb\t2\n");
  EXPECT_EQ(cookie_header(file.cookies, "shop.example", "/", false, now), "a=1; b=2");
  EXPECT_EQ(cookie_header(file.cookies, "shop.example", "/", true, now), "a=1; secure_only=s; b=2");
  EXPECT_EQ(cookie_header(file.cookies, "nowhere.example", "/", true, now), "");
}

TEST(CookieFileHeader, SessionCookiesOfTheShop) {
  const std::vector<FileCookie> jar =
      session_cookies("sid=77; flag; token=a=b; bad name=1", "shop.example", true);
  ASSERT_EQ(jar.size(), 2u);
  EXPECT_EQ(format_cookie_file(jar),
            "# Netscape HTTP Cookie File\n"
            "shop.example\tFALSE\t/\tTRUE\t0\tsid\t77\n"
            "shop.example\tFALSE\t/\tTRUE\t0\ttoken\ta=b\n");
}

// A folder of the test's own under the system's temporary folder.
class CookieFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() /
             ("fc-cookies-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(CookieFileOnDisk, WrittenAsANewFileOnlyItsOwnerReads) {
  const auto jar = folder / "cookies.txt";
  std::ofstream(jar) << "old content\n";
  const std::vector<FileCookie> cookies = session_cookies("sid=77", "shop.example", false);
  ASSERT_TRUE(write_cookie_file(jar, cookies));
  std::ifstream in(jar, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), format_cookie_file(cookies));
  EXPECT_FALSE(std::filesystem::exists(folder / "cookies.txt.new"));
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(jar).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  const auto read = read_cookie_file(jar);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->cookies.size(), 1u);
  EXPECT_EQ(read->cookies[0].value, "77");
}

TEST_F(CookieFileOnDisk, FailuresLeaveTheOldFile) {
  EXPECT_FALSE(read_cookie_file(folder / "missing.txt"));
  EXPECT_FALSE(write_cookie_file(folder / "no-such-folder" / "cookies.txt", {}));
  // A folder where the file should go cannot be replaced by it.
  std::filesystem::create_directory(folder / "taken");
  std::ofstream(folder / "taken" / "inside") << "kept";
  EXPECT_FALSE(write_cookie_file(folder / "taken", {}));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "taken"));
  EXPECT_FALSE(std::filesystem::exists(folder / "taken.new"));
}

}  // namespace
}  // namespace fuelcard
