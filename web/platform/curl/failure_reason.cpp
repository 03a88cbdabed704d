// The reason of a failed libcurl transfer, from its result and surroundings.
#include "failure_reason.h"

#include <curl/curl.h>

namespace fuelcard::curl_answer {
namespace {

FailureReason socks_reason(long error) {
  switch (error) {
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_LONG_PASSWD:
    case CURLPX_LONG_USER:
      return FailureReason::proxy_auth;
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return FailureReason::refused;
    case CURLPX_RESOLVE_HOST:
      return FailureReason::host_not_found;
    case CURLPX_REPLY_TTL_EXPIRED:
      return FailureReason::timeout;
    default:
      return FailureReason::proxy;
  }
}

bool is_tls_failure(int result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

FailureReason failure_reason(const TransferEnd& end) {
  if (end.stalled) return FailureReason::timeout;
  // 407 asks for credentials; some proxies answer wrong ones with 401.
  if (end.tunnel_status == 407 || end.tunnel_status == 401) return FailureReason::proxy_auth;
  // Only a proxy asks for its credentials, and it may close the connection
  // before the request's body is read, cutting its own answer short.
  if (end.answer_status == 407 && end.header_block_done) return FailureReason::proxy_auth;
  if (end.result == CURLE_PROXY) return socks_reason(end.socks_error);
  // The proxy answered the tunnel request with something else than success.
  if (end.tunnel_status >= 300) return FailureReason::proxy;
  if (is_tls_failure(end.result)) return FailureReason::tls;
  const bool header_cut_off = !end.header_block_done && end.header_bytes > 0;
  switch (end.result) {
    case CURLE_OK:
      return FailureReason::reset;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureReason::proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureReason::host_not_found;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy, the only connection the object makes is to it.
      return end.named_proxy ? FailureReason::proxy : FailureReason::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureReason::timeout;
    case CURLE_OUT_OF_MEMORY:
      // libcurl's answer to a header line past its limit.
      return end.header_block_done ? FailureReason::other : FailureReason::too_large;
    case CURLE_RECV_ERROR:
      return header_cut_off && end.header_bytes >= large_header_bytes ? FailureReason::too_large
                                                                      : FailureReason::reset;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return FailureReason::reset;
    default:
      return FailureReason::other;
  }
}

}  // namespace fuelcard::curl_answer
