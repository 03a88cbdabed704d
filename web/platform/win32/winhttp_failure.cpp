// The reason of a failed exchange of the Windows request object, from its error.
#include "winhttp_failure.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <winhttp.h>

namespace fuelcard::winhttp_answer {

std::int32_t error_number(std::int32_t hresult) {
  const auto code = static_cast<HRESULT>(hresult);
  if (FAILED(code) && HRESULT_FACILITY(code) == FACILITY_WIN32) return HRESULT_CODE(code);
  return hresult;
}

FailureReason failure_reason(std::int32_t error, bool named_proxy) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return named_proxy ? FailureReason::proxy : FailureReason::refused;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return named_proxy ? FailureReason::proxy : FailureReason::host_not_found;
    case ERROR_WINHTTP_TIMEOUT:
      return FailureReason::timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    // Wine's object reports an untrusted certificate as a failed channel.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return FailureReason::tls;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return FailureReason::reset;
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return FailureReason::proxy;
    default:
      return FailureReason::other;
  }
}

}  // namespace fuelcard::winhttp_answer
