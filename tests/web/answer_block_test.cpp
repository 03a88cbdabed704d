// The libcurl object's header-block assembly, fed header lines directly.
#include "answer_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/named_rows.h"

namespace fuelcard::curl_answer {
namespace {

using test_support::NamedRow;

struct BlockRow : NamedRow {
  std::vector<std::string> lines;  // as libcurl hands them over, line ends included
  std::string headers;             // the block afterwards
  int new_answers;                 // lines that began a new answer
};

class AnswerBlockTest : public ::testing::TestWithParam<BlockRow> {};

TEST_P(AnswerBlockTest, AssemblesTheFinalBlock) {
  AnswerBlock block;
  int new_answers = 0;
  for (const std::string& line : GetParam().lines) {
    if (add_header_line(block, line) == LineKind::new_answer) ++new_answers;
  }
  EXPECT_EQ(block.headers, GetParam().headers);
  EXPECT_EQ(new_answers, GetParam().new_answers);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AnswerBlockTest,
    ::testing::Values(
        BlockRow{{"one_answer"},
                 {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "\r\n"},
                 "A: 1\r\nB: 2\r\n\r\n",
                 1},
        BlockRow{{"status_like_line_inside_block_is_a_header"},
                 {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "HTTP/x: y\r\n",
                  "Content-Length: 2\r\n", "\r\n"},
                 "Set-Cookie: a=1\r\nHTTP/x: y\r\nContent-Length: 2\r\n\r\n",
                 1},
        BlockRow{{"interim_then_final"},
                 {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                  "A: 1\r\n", "\r\n"},
                 "A: 1\r\n\r\n",
                 2},
        BlockRow{{"trailers_after_the_block_left_out"},
                 {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n", "X-Trailer: t\r\n", "\r\n"},
                 "A: 1\r\n\r\n",
                 1},
        BlockRow{{"bare_line_feeds_become_cr_lf"},
                 {"HTTP/1.1 200 OK\n", "A: 1\n", "\n"},
                 "A: 1\r\n\r\n",
                 1},
        BlockRow{{"no_status_line_at_all"}, {"A: 1\r\n", "\r\n"}, "A: 1\r\n\r\n", 0},
        BlockRow{{"block_not_ended"}, {"HTTP/1.1 200 OK\r\n", "A: 1\r\n"}, "A: 1\r\n", 1}),
    test_support::row_name<BlockRow>);

TEST(AnswerStatus, OnlyThreeDigitsCount) {
  struct Row {
    long code;
    std::int32_t status;
  };
  for (const Row& row : {Row{100, 100}, Row{200, 200}, Row{999, 999}, Row{99, 0}, Row{1000, 0},
                         Row{3020, 0}, Row{0, 0}, Row{-200, 0}, Row{1724130189, 0}}) {
    EXPECT_EQ(answer_status(row.code), row.status) << row.code;
  }
}

}  // namespace
}  // namespace fuelcard::curl_answer
