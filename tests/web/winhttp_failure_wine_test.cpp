// The reasons the COM edge gives for the Windows object's errors
// (winhttp_failure.h), fed in directly: every number it knows, with and
// without a named proxy, and the HRESULTs the numbers come in.
//
// Threading: the test thread only.
#include "winhttp_failure.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fuelcard::winhttp_answer {
namespace {

TEST(WinHttpFailure, EachErrorNumberReadsAsItsReason) {
  struct Row {
    std::int32_t error;
    FailureReason direct;       // no proxy named
    FailureReason named_proxy;  // through a named proxy
  };
  const Row rows[] = {
      {12029, FailureReason::refused, FailureReason::proxy},
      {12007, FailureReason::host_not_found, FailureReason::proxy},
      {12002, FailureReason::timeout, FailureReason::timeout},
      {12175, FailureReason::tls, FailureReason::tls},
      {12045, FailureReason::tls, FailureReason::tls},
      {12037, FailureReason::tls, FailureReason::tls},
      {12038, FailureReason::tls, FailureReason::tls},
      {12057, FailureReason::tls, FailureReason::tls},
      {12169, FailureReason::tls, FailureReason::tls},
      {12044, FailureReason::tls, FailureReason::tls},
      {12157, FailureReason::tls, FailureReason::tls},
      {12030, FailureReason::reset, FailureReason::reset},
      {12152, FailureReason::reset, FailureReason::reset},
      {12180, FailureReason::proxy, FailureReason::proxy},
      {12166, FailureReason::proxy, FailureReason::proxy},
      {12167, FailureReason::proxy, FailureReason::proxy},
      {12017, FailureReason::other, FailureReason::other},  // cancelled
      {0, FailureReason::other, FailureReason::other},
      {-2147467259, FailureReason::other, FailureReason::other},  // E_FAIL
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(failure_reason_name(failure_reason(row.error, false)),
              failure_reason_name(row.direct));
    EXPECT_EQ(failure_reason_name(failure_reason(row.error, true)),
              failure_reason_name(row.named_proxy));
  }
}

TEST(WinHttpFailure, ErrorNumberOfAnHresult) {
  struct Row {
    std::uint32_t hresult;
    std::int32_t number;
  };
  const Row rows[] = {
      {0x80072EFD, 12029},                                  // HRESULT_FROM_WIN32(12029)
      {0x80072EE7, 12007},                                  //
      {0x80070005, 5},                                      // access denied, a Win32 error too
      {0x80004005, static_cast<std::int32_t>(0x80004005)},  // E_FAIL: not a Win32 error
      {0x80020009, static_cast<std::int32_t>(0x80020009)},  // DISP_E_EXCEPTION left unopened
      {0x00072EFD, 0x00072EFD},                             // not a failure
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hresult);
    EXPECT_EQ(error_number(static_cast<std::int32_t>(row.hresult)), row.number);
  }
}

}  // namespace
}  // namespace fuelcard::winhttp_answer
