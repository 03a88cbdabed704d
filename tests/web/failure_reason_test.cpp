// The libcurl object's reason for no answer, told from how a transfer ended.
#include "failure_reason.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "test_support/named_rows.h"

namespace fuelcard::curl_answer {
namespace {

struct ReasonRow : test_support::NamedRow {
  TransferEnd end;
  FailureReason reason;
};

class FailureReasonTest : public ::testing::TestWithParam<ReasonRow> {};

TEST_P(FailureReasonTest, FromTheTransfersEnd) {
  EXPECT_EQ(failure_reason(GetParam().end), GetParam().reason);
}

TransferEnd ended(CURLcode result) { return TransferEnd{.result = result}; }

TransferEnd through_proxy(CURLcode result, long tunnel_status = 0, long socks_error = 0) {
  return TransferEnd{.result = result,
                     .named_proxy = true,
                     .tunnel_status = tunnel_status,
                     .socks_error = socks_error};
}

TransferEnd cut_in_header(CURLcode result, std::size_t header_bytes) {
  return TransferEnd{.result = result, .header_bytes = header_bytes};
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FailureReasonTest,
    ::testing::Values(
        ReasonRow{{"refused"}, ended(CURLE_COULDNT_CONNECT), FailureReason::refused},
        ReasonRow{{"proxy_refused"}, through_proxy(CURLE_COULDNT_CONNECT), FailureReason::proxy},
        ReasonRow{
            {"no_such_host"}, ended(CURLE_COULDNT_RESOLVE_HOST), FailureReason::host_not_found},
        ReasonRow{
            {"no_such_proxy"}, through_proxy(CURLE_COULDNT_RESOLVE_PROXY), FailureReason::proxy},
        ReasonRow{{"timed_out"}, ended(CURLE_OPERATION_TIMEDOUT), FailureReason::timeout},
        ReasonRow{{"stalled"},
                  TransferEnd{.result = CURLE_ABORTED_BY_CALLBACK, .stalled = true},
                  FailureReason::timeout},
        ReasonRow{{"untrusted"}, ended(CURLE_PEER_FAILED_VERIFICATION), FailureReason::tls},
        ReasonRow{{"handshake"}, ended(CURLE_SSL_CONNECT_ERROR), FailureReason::tls},
        ReasonRow{{"unreadable_ca_file"}, ended(CURLE_SSL_CACERT_BADFILE), FailureReason::tls},
        ReasonRow{{"reset"}, ended(CURLE_RECV_ERROR), FailureReason::reset},
        ReasonRow{{"empty_reply"}, ended(CURLE_GOT_NOTHING), FailureReason::reset},
        ReasonRow{{"body_cut_short"}, ended(CURLE_PARTIAL_FILE), FailureReason::reset},
        ReasonRow{
            {"closed_inside_header_block"}, cut_in_header(CURLE_OK, 40), FailureReason::reset},
        ReasonRow{
            {"tunnel_407"}, through_proxy(CURLE_COULDNT_CONNECT, 407), FailureReason::proxy_auth},
        ReasonRow{{"tunnel_401_for_wrong_credentials"},
                  through_proxy(CURLE_RECV_ERROR, 401),
                  FailureReason::proxy_auth},
        ReasonRow{{"proxy_407_cut_short"},
                  TransferEnd{.result = CURLE_RECV_ERROR,
                              .answer_status = 407,
                              .header_bytes = 200,
                              .header_block_done = true},
                  FailureReason::proxy_auth},
        ReasonRow{{"tunnel_refused"}, through_proxy(CURLE_RECV_ERROR, 403), FailureReason::proxy},
        ReasonRow{{"socks_password_refused"},
                  through_proxy(CURLE_PROXY, 0, CURLPX_USER_REJECTED),
                  FailureReason::proxy_auth},
        ReasonRow{{"socks_wants_a_password"},
                  through_proxy(CURLE_PROXY, 0, CURLPX_NO_AUTH),
                  FailureReason::proxy_auth},
        ReasonRow{{"socks_target_refused"},
                  through_proxy(CURLE_PROXY, 0, CURLPX_REPLY_CONNECTION_REFUSED),
                  FailureReason::refused},
        ReasonRow{{"socks_other"},
                  through_proxy(CURLE_PROXY, 0, CURLPX_BAD_VERSION),
                  FailureReason::proxy},
        ReasonRow{{"header_line_too_long"},
                  cut_in_header(CURLE_OUT_OF_MEMORY, 17),
                  FailureReason::too_large},
        ReasonRow{{"header_block_too_large"},
                  cut_in_header(CURLE_RECV_ERROR, 300 << 10),
                  FailureReason::too_large},
        ReasonRow{{"out_of_memory_in_body"},
                  TransferEnd{
                      .result = CURLE_OUT_OF_MEMORY, .header_bytes = 40, .header_block_done = true},
                  FailureReason::other},
        ReasonRow{{"weird_reply"}, ended(CURLE_WEIRD_SERVER_REPLY), FailureReason::other}),
    test_support::row_name<ReasonRow>);

TEST(FailureReasonNames, EveryReasonHasItsName) {
  const std::pair<FailureReason, const char*> names[] = {
      {FailureReason::none, "none"},
      {FailureReason::refused, "refused"},
      {FailureReason::host_not_found, "host_not_found"},
      {FailureReason::timeout, "timeout"},
      {FailureReason::tls, "tls"},
      {FailureReason::reset, "reset"},
      {FailureReason::proxy, "proxy"},
      {FailureReason::proxy_auth, "proxy_auth"},
      {FailureReason::too_large, "too_large"},
      {FailureReason::other, "other"},
  };
  for (const auto& [reason, name] : names) {
    EXPECT_EQ(failure_reason_name(reason), name);
    EXPECT_EQ(failure_reason_of(static_cast<std::int32_t>(reason)), reason);
  }
  // An object without the member, or with a number of its own, tells nothing.
  EXPECT_EQ(failure_reason_of(Variant()), FailureReason::other);
  EXPECT_EQ(failure_reason_of(std::int32_t{10}), FailureReason::other);
  EXPECT_EQ(failure_reason_of(std::int32_t{-1}), FailureReason::other);
  EXPECT_EQ(failure_reason_of(Text("3")), FailureReason::other);
}

}  // namespace
}  // namespace fuelcard::curl_answer
