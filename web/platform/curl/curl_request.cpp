// The request object on Linux: one HTTP exchange at a time on a libcurl easy
// handle, called by member name and answering as the platform's
// "WinHttp.WinHttpRequest.5.1" does: silent refusals, a synchronous Send, the
// final answer's status, header block and body. An object made with a body
// limit ends the transfer once the body passes it and keeps the answer so far.
//
// Threading: an object is used by one thread at a time; objects share nothing
// but libcurl's process-wide set-up, made once by init_web_platform.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "answer_block.h"
#include "body_buffer.h"
#include "failure_reason.h"
#include "tls_context.h"
#include "web/automation.h"
#include "web/request_object.h"

namespace fuelcard {
namespace {

using Clock = std::chrono::steady_clock;

// Time-outs in milliseconds; 0 and -1 wait without limit. The values are the
// platform object's defaults when SetTimeouts is never called. The resolve
// time-out is kept but not applied on its own: libcurl bounds name resolution
// and connect together, by the connect time-out.
struct Timeouts {
  std::int32_t resolve = 0;
  std::int32_t connect = 60000;
  std::int32_t send = 30000;
  std::int32_t receive = 30000;
};

bool is_limited(std::int32_t ms) { return ms > 0; }

// The longest one exchange may take, whatever trickles in: the total
// time-out when one is set and it is the shorter, else the sum of the four
// time-outs, an unlimited resolve time-out counting as none. 0 (no bound)
// when neither bounds it.
long exchange_limit_ms(const Timeouts& timeouts, std::int32_t total_ms) {
  long long sum = 0;
  if (is_limited(timeouts.connect) && is_limited(timeouts.send) && is_limited(timeouts.receive)) {
    sum = static_cast<long long>(std::max(timeouts.resolve, 0)) + timeouts.connect + timeouts.send +
          timeouts.receive;
  }
  if (is_limited(total_ms) && (sum == 0 || total_ms < sum)) sum = total_ms;
  return static_cast<long>(std::min<long long>(sum, 0x7fffffffLL));
}

// Where the object's exchanges go: the environment's proxies (the system's
// settings on Linux), straight to the shop, or through the named proxy.
enum class ProxyMode { environment, direct, named };

constexpr long max_redirects = 10;
constexpr std::size_t unlimited_body = std::numeric_limits<std::size_t>::max();
constexpr long no_connect_limit_ms = 0x7fffffffL;

// One request header, kept as the line libcurl sends: "Name: value", or
// "Name;" (libcurl's form of a header with an empty value).
struct Header {
  size_t name_length;
  Text line;

  std::string_view name() const { return std::string_view(line).substr(0, name_length); }
};

Text header_line(std::string_view name, std::string_view value) {
  Text line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  if (value.empty()) return line.append(";");
  return line.append(": ").append(value);
}

struct Response {
  std::int32_t status = 0;
  Text headers;  // CR LF lines after the status line, the closing empty line included
  Bytes body;
};

// What one Send collects while libcurl runs, and its stall clock.
struct Transfer {
  CURL* easy = nullptr;
  curl_answer::AnswerBlock answer;
  std::size_t header_bytes = 0;  // the current answer's, its status line included
  curl_answer::BodyBuffer body;
  bool length_read = false;  // the current answer's Content-Length is known to body
  bool failed = false;       // a callback could not go on
  std::size_t body_limit = unlimited_body;
  bool body_cut = false;  // the body reached body_limit and the transfer was ended there
  curl_off_t body_size = 0;
  std::int32_t send_timeout = 0;
  std::int32_t receive_timeout = 0;
  bool connected = false;
  bool stalled = false;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  Clock::time_point last_activity = Clock::now();
  curl_tls::Trust trust;  // what the transfer's TLS connections trust
};

std::optional<std::int32_t> int_arg(const Variant& value) {
  if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? -1 : 0;
  if (const auto* real = std::get_if<double>(&value)) {
    if (*real > -2147483649.0 && *real < 2147483648.0) return static_cast<std::int32_t>(*real);
  }
  return std::nullopt;
}

const Text* text_arg(const Variant& value) { return std::get_if<Text>(&value); }

// same_member_name, with the usual cases first: names of other lengths, and a
// name spelled exactly as here.
bool names_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || same_member_name(a, b));
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header name or method: one or more token characters.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

// No byte that could end a header line or smuggle one in.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// No blank or control byte, so nothing can leave the request line.
bool has_no_blank_or_control(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_member_name(text.substr(0, prefix.size()), prefix);
}

// The proxies the object can speak to; a server without a scheme is an HTTP one.
constexpr std::array<std::string_view, 3> proxy_schemes = {"http://", "socks5://", "socks5h://"};

bool is_http_url(std::string_view url) {
  return (starts_with_ignoring_case(url, "http://") ||
          starts_with_ignoring_case(url, "https://")) &&
         has_no_blank_or_control(url);
}

// The framing headers follow from the body; a caller's own would contradict it.
bool is_framing_header(std::string_view name) {
  return names_match(name, "Content-Length") || names_match(name, "Transfer-Encoding");
}

// Header lists for libcurl, linked over lines that outlive the transfer.
// libcurl only reads a list, so its nodes need not come from
// curl_slist_append: this saves two allocations per line and request.
using HeaderList = std::vector<curl_slist>;

void link_lines(HeaderList& nodes) {
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
  if (!nodes.empty()) nodes.back().next = nullptr;
}

// Lines that keep off the wire a header libcurl would add on its own. Never
// written; shared by all objects.
char no_accept[] = "Accept:";
char no_expect[] = "Expect:";
char no_content_type[] = "Content-Type:";
char no_proxy_connection[] = "Proxy-Connection:";

// The tunnel request to a proxy carries no header libcurl adds on its own.
curl_slist proxy_header_list{no_proxy_connection, nullptr};

// The callbacks below run inside libcurl's C frames: nothing may unwind
// through them. Each catches everything, marks the transfer failed and
// returns the value that makes libcurl end the transfer.

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    transfer.last_activity = Clock::now();
    if (curl_answer::add_header_line(transfer.answer, std::string_view(data, length)) ==
        curl_answer::LineKind::new_answer) {
      // A new answer (an interim one, or the next after a redirect) replaces the last.
      transfer.body.clear();
      transfer.length_read = false;
      transfer.header_bytes = 0;
    }
    transfer.header_bytes += length;
    return length;
  } catch (...) {
    transfer.failed = true;
    return length == 0 ? 1 : 0;  // any other count ends the transfer
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (!transfer.length_read) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
              CURLE_OK &&
          announced > 0) {
        // Room is never reserved past the bytes that will be kept.
        transfer.body.announce(std::min(static_cast<std::uint64_t>(announced),
                                        static_cast<std::uint64_t>(transfer.body_limit)));
      }
      transfer.length_read = true;
    }
    const std::size_t room = transfer.body_limit - transfer.body.size();
    if (length > room) {
      transfer.body.append(data, room);
      transfer.body_cut = true;
      return CURL_WRITEFUNC_ERROR;  // ends the transfer; perform takes the answer as it stands
    }
    transfer.body.append(data, length);
    transfer.last_activity = Clock::now();
    return length;
  } catch (...) {
    transfer.failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
}

int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Once connected, ends the transfer when nothing has moved for longer than
// the send time-out (while the body goes out) or the receive time-out (while
// waiting for data). libcurl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (downloaded != transfer.downloaded || uploaded != transfer.uploaded) {
    transfer.downloaded = downloaded;
    transfer.uploaded = uploaded;
    transfer.last_activity = now;
  }
  if (!transfer.connected) return 0;
  const std::int32_t limit =
      uploaded < transfer.body_size ? transfer.send_timeout : transfer.receive_timeout;
  if (!is_limited(limit) || now - transfer.last_activity < std::chrono::milliseconds(limit))
    return 0;
  transfer.stalled = true;
  return 1;
}

class CurlRequest final : public AutomationObject {
 public:
  explicit CurlRequest(std::size_t body_limit) : body_limit_(body_limit) {}
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;
  ~CurlRequest() override {
    if (easy_) curl_easy_cleanup(easy_);
  }

  Variant invoke(std::string_view member, InvokeKind kind,
                 std::span<const Variant> args) noexcept override {
    try {
      return dispatch(member, kind, args);
    } catch (...) {
      return {};
    }
  }

 private:
  Variant dispatch(std::string_view member, InvokeKind kind, std::span<const Variant> args) {
    const bool is_method = kind == InvokeKind::method;
    const bool is_read = kind == InvokeKind::property_get || kind == InvokeKind::method;
    if (names_match(member, "Open") && is_method) return open(args);
    if (names_match(member, "SetRequestHeader") && is_method) return set_request_header(args);
    if (names_match(member, "Send") && is_method) return send(args);
    if (names_match(member, "SetTimeouts") && is_method) return set_timeouts(args);
    if (names_match(member, "SetProxy") && is_method) return set_proxy(args);
    if (names_match(member, "SetProxyCredentials") && is_method) return set_proxy_credentials(args);
    if (names_match(member, "Option")) return option(kind, args);
    if (!is_read || !args.empty()) return {};
    if (names_match(member, failure_reason_member)) return static_cast<std::int32_t>(failure_);
    if (names_match(member, failure_code_member)) return failure_code_;
    if (!response_) return {};
    if (names_match(member, "Status")) return response_->status;
    // The body is handed over, not copied: a body may be large, and one
    // exchange reads it once. A second read gives empty bytes.
    if (names_match(member, "ResponseBody")) return std::exchange(response_->body, Bytes());
    if (names_match(member, "GetAllResponseHeaders")) return response_->headers;
    return {};
  }

  // SetTimeouts(resolve, connect, send, receive); a value below -1 refuses all four.
  Variant set_timeouts(std::span<const Variant> args) {
    if (args.size() != 4) return {};
    std::int32_t ms[4];
    for (size_t i = 0; i < 4; ++i) {
      const auto value = int_arg(args[i]);
      if (!value || *value < -1) return {};
      ms[i] = *value;
    }
    timeouts_ = {ms[0], ms[1], ms[2], ms[3]};
    return {};
  }

  // SetProxy(setting[, server]): 0 takes the environment's proxies, 1 goes
  // direct, 2 uses the named server (HOST:PORT, or a URL of one of the proxy
  // schemes). A refused call leaves the object unable to send until a
  // SetProxy is accepted: a caller who asked for a proxy never goes out
  // without one.
  Variant set_proxy(std::span<const Variant> args) {
    proxy_refused_ = true;
    if (args.empty() || args.size() > 2) return {};
    const auto setting = int_arg(args[0]);
    if (setting == proxy_setting_default || setting == proxy_setting_direct) {
      proxy_mode_ = setting == proxy_setting_default ? ProxyMode::environment : ProxyMode::direct;
      proxy_server_.clear();
      proxy_refused_ = false;
      return {};
    }
    if (setting != proxy_setting_named || args.size() != 2) return {};
    const Text* server = text_arg(args[1]);
    if (!server || server->empty() || !has_no_blank_or_control(*server)) return {};
    const bool has_scheme = server->find("://") != Text::npos;
    if (has_scheme &&
        !std::any_of(proxy_schemes.begin(), proxy_schemes.end(), [&](std::string_view scheme) {
          return starts_with_ignoring_case(*server, scheme);
        })) {
      return {};
    }
    proxy_server_ = has_scheme ? *server : "http://" + *server;
    proxy_mode_ = ProxyMode::named;
    proxy_refused_ = false;
    return {};
  }

  // SetProxyCredentials(user, password, flag): flag 1 for the proxy, 0 for
  // the server. User names and passwords with a line end or a zero byte are
  // refused, since they would reach a header. As with SetProxy, a refused call
  // leaves the object unable to send until one is accepted.
  Variant set_proxy_credentials(std::span<const Variant> args) {
    credentials_refused_ = true;
    if (args.size() != 3) return {};
    const Text* user = text_arg(args[0]);
    const Text* password = text_arg(args[1]);
    const auto flag = int_arg(args[2]);
    if (!user || !password || !is_header_value(*user) || !is_header_value(*password)) return {};
    if (flag == credentials_for_proxy) {
      proxy_user_ = *user;
      proxy_password_ = *password;
    } else if (flag == credentials_for_server) {
      server_user_ = *user;
      server_password_ = *password;
    } else {
      return {};
    }
    credentials_refused_ = false;
    return {};
  }

  // Open(method, url[, async]): only synchronous use is offered. Any Open
  // drops the previous request's headers and answer, a refused one too.
  Variant open(std::span<const Variant> args) {
    opened_ = false;
    headers_.clear();
    headers_.reserve(8);  // the usual request sets about half a dozen
    response_.reset();
    set_failure(FailureReason::none, 0);
    if (args.size() < 2 || args.size() > 3) return {};
    const Text* method = text_arg(args[0]);
    const Text* url = text_arg(args[1]);
    if (!method || !is_token(*method) || !url || !is_http_url(*url)) return {};
    if (args.size() == 3 && int_arg(args[2]) != 0) return {};
    method_ = *method;
    url_ = *url;
    opened_ = true;
    return {};
  }

  // Option[n]: the redirect switch (on unless written 0), the certificate
  // errors let pass, the CA file, the total time-out and the hosts reached
  // without the proxy. A refused CA file or certificate flags leave the
  // object unable to send until accepted ones are written: a caller who
  // asked for a trust never goes out with another.
  Variant option(InvokeKind kind, std::span<const Variant> args) {
    if (args.empty()) return {};
    const auto number = int_arg(args[0]);
    const bool put = kind == InvokeKind::property_put && args.size() == 2;
    const bool get = kind != InvokeKind::property_put && args.size() == 1;
    if (!number || (!put && !get)) return {};
    const auto value = put ? int_arg(args[1]) : std::nullopt;
    const Text* text = put ? text_arg(args[1]) : nullptr;
    switch (*number) {
      case redirect_option:
        if (get) return follow_redirects_;
        if (value) follow_redirects_ = *value != 0;
        return {};
      case certificate_errors_option:
        if (get) return ignored_certificate_errors_;
        certificate_errors_refused_ = !value || (*value & ~ignore_all_certificate_errors) != 0;
        if (!certificate_errors_refused_) ignored_certificate_errors_ = *value;
        return {};
      case ca_file_option:
        if (get) return ca_file_;
        ca_file_refused_ = !text || text->find('\0') != Text::npos;
        if (!ca_file_refused_) ca_file_ = *text;
        return {};
      case total_timeout_option:
        if (get) return total_timeout_ms_;
        if (value && *value >= 0) total_timeout_ms_ = *value;
        return {};
      case no_proxy_option:
        if (get) return no_proxy_;
        if (text && has_no_blank_or_control(*text)) no_proxy_ = *text;
        return {};
      default:
        return {};
    }
  }

  // SetRequestHeader(name, value): a later call for a name in any letter case
  // replaces the earlier value.
  Variant set_request_header(std::span<const Variant> args) {
    if (!opened_ || args.size() != 2) return {};
    const Text* name = text_arg(args[0]);
    const Text* value = text_arg(args[1]);
    if (!name || !value || !is_token(*name) || !is_header_value(*value) ||
        is_framing_header(*name)) {
      return {};
    }
    for (Header& header : headers_) {
      if (names_match(header.name(), *name)) {
        header.line = header_line(header.name(), *value);
        return {};
      }
    }
    headers_.push_back({name->size(), header_line(*name, *value)});
    return {};
  }

  bool has_header(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const Header& header) { return names_match(header.name(), name); });
  }

  // Send([body]): a string or a byte array, sent as it is. Returns when the
  // answer is in or the exchange failed; a failure leaves no answer to read.
  Variant send(std::span<const Variant> args) {
    response_.reset();
    set_failure(FailureReason::other, 0);
    if (!opened_ || args.size() > 1 || proxy_refused_ || credentials_refused_ ||
        certificate_errors_refused_ || ca_file_refused_) {
      return {};
    }
    std::string_view body;
    if (!args.empty()) {
      if (const Text* text = text_arg(args[0])) {
        body = *text;
      } else if (const auto* bytes = std::get_if<Bytes>(&args[0])) {
        body = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      } else if (!std::holds_alternative<std::monostate>(args[0])) {
        return {};
      }
    }
    response_ = perform(body);
    if (response_) set_failure(FailureReason::none, 0);
    return {};
  }

  void set_failure(FailureReason reason, std::int32_t code) {
    failure_ = reason;
    failure_code_ = code;
  }

  // The caller's headers, then an empty "Name:" for each header libcurl
  // would add on its own unless the caller set it. Valid while headers_ is
  // left alone.
  HeaderList request_headers() {
    HeaderList list;
    list.reserve(headers_.size() + 4);
    for (Header& header : headers_) list.push_back({header.line.data(), nullptr});
    for (char* line : {no_accept, no_expect, no_content_type, no_proxy_connection}) {
      const std::string_view name(line, std::char_traits<char>::length(line) - 1);
      if (!has_header(name)) list.push_back({line, nullptr});
    }
    link_lines(list);
    return list;
  }

  bool configure(std::string_view body, HeaderList& headers, Transfer& transfer) {
    const auto set = [this](CURLoption option, auto value) {
      return curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    // libcurl limits name resolution and connect together; the connect
    // time-out bounds both, so an unreachable host ends after about that.
    const long connect_ms =
        is_limited(timeouts_.connect) ? static_cast<long>(timeouts_.connect) : no_connect_limit_ms;
    const bool verify_peer = (ignored_certificate_errors_ &
                              (ignore_unknown_ca | ignore_wrong_usage | ignore_bad_date)) == 0;
    const bool verify_name = (ignored_certificate_errors_ & ignore_wrong_name) == 0;
    bool ok = set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_URL, url_.c_str()) &&
              set(CURLOPT_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
              set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
              set(CURLOPT_SSL_VERIFYPEER, verify_peer ? 1L : 0L) &&
              set(CURLOPT_SSL_VERIFYHOST, verify_name ? 2L : 0L) &&
              set(CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L) &&
              set(CURLOPT_MAXREDIRS, max_redirects) && set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
              // The stall clock below restarts with every byte; this bound does not.
              set(CURLOPT_TIMEOUT_MS, exchange_limit_ms(timeouts_, total_timeout_ms_)) &&
              set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) &&
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
              set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)) &&
              set(CURLOPT_HTTPHEADER, headers.data()) &&
              set(CURLOPT_PROXYHEADER, &proxy_header_list) &&
              set(CURLOPT_HEADERFUNCTION, &on_header) && set(CURLOPT_HEADERDATA, &transfer) &&
              set(CURLOPT_WRITEFUNCTION, &on_body) && set(CURLOPT_WRITEDATA, &transfer) &&
              set(CURLOPT_PREREQFUNCTION, &on_connected) && set(CURLOPT_PREREQDATA, &transfer) &&
              set(CURLOPT_NOPROGRESS, 0L) && set(CURLOPT_XFERINFOFUNCTION, &on_progress) &&
              set(CURLOPT_XFERINFODATA, &transfer);
    // Left unset, libcurl takes the environment's proxies; an empty one
    // keeps them out.
    if (ok && proxy_mode_ != ProxyMode::environment) ok = set(CURLOPT_PROXY, proxy_server_.c_str());
    if (ok && proxy_mode_ != ProxyMode::direct && !no_proxy_.empty()) {
      ok = set(CURLOPT_NOPROXY, no_proxy_.c_str());
    }
    // The CA file's store (or the system's) shared with every other object;
    // where it cannot be, libcurl loads the same for each connection.
    transfer.trust = {ca_file_, verify_peer};
    if (ok && !curl_tls::share_trust(easy_, transfer.trust) && !ca_file_.empty()) {
      // The file alone: libcurl's built-in certificate folder would add the system's store.
      ok = set(CURLOPT_CAINFO, ca_file_.c_str()) && set(CURLOPT_CAPATH, nullptr);
    }
    if (ok && proxy_mode_ != ProxyMode::direct && !proxy_user_.empty()) {
      ok = set(CURLOPT_PROXYUSERNAME, proxy_user_.c_str()) &&
           set(CURLOPT_PROXYPASSWORD, proxy_password_.c_str()) &&
           set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (ok && !server_user_.empty()) {
      ok = set(CURLOPT_USERNAME, server_user_.c_str()) &&
           set(CURLOPT_PASSWORD, server_password_.c_str()) &&
           set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (!ok) return false;
    if (method_ == "GET" && body.empty()) return set(CURLOPT_HTTPGET, 1L);
    if (method_ == "HEAD") return set(CURLOPT_NOBODY, 1L);
    // Every other request carries its body, an empty one as Content-Length: 0.
    ok = set(CURLOPT_POST, 1L) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
         set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (ok && method_ != "POST") ok = set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    return ok;
  }

  // Runs the transfer to its end on the object's easy handle, which keeps its
  // connections for the object's next Send.
  std::optional<Response> perform(std::string_view body) {
    // A new handle starts from the defaults; a used one is put back to them.
    if (easy_) {
      curl_easy_reset(easy_);
    } else {
      easy_ = curl_easy_init();
      if (!easy_) return std::nullopt;
    }
    Transfer transfer;
    transfer.easy = easy_;
    transfer.answer.headers.reserve(512);  // room for a usual header block, grown only past it
    transfer.body_size = static_cast<curl_off_t>(body.size());
    transfer.send_timeout = timeouts_.send;
    transfer.receive_timeout = timeouts_.receive;
    transfer.body_limit = body_limit_;
    HeaderList headers = request_headers();
    if (!configure(body, headers, transfer)) return std::nullopt;
    const CURLcode result = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const std::int32_t answered = curl_answer::answer_status(status);
    // A body ended at the limit is an answer received, whatever it would have held after.
    const bool ended_at_limit = result == CURLE_WRITE_ERROR && transfer.body_cut;
    // libcurl takes a connection closed inside the header block as the end
    // of the answer; without its closing empty line the answer is cut off.
    if ((result != CURLE_OK && !ended_at_limit) || transfer.stalled || transfer.failed ||
        answered == 0 || !transfer.answer.block_done) {
      note_failure(result, transfer, answered);
      return std::nullopt;
    }
    return Response{answered, std::move(transfer.answer.headers), transfer.body.take()};
  }

  // Why the transfer just ended gave nothing to hand on.
  void note_failure(CURLcode result, const Transfer& transfer, std::int32_t answered) {
    curl_answer::TransferEnd end;
    end.result = result;
    end.stalled = transfer.stalled;
    end.named_proxy = proxy_mode_ == ProxyMode::named;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &end.tunnel_status);
    curl_easy_getinfo(easy_, CURLINFO_PROXY_ERROR, &end.socks_error);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &end.answer_status);
    end.header_bytes = transfer.header_bytes;
    end.header_block_done = transfer.answer.block_done;
    FailureReason reason = curl_answer::failure_reason(end);
    // A whole answer with a status no object could report.
    if (result == CURLE_OK && answered == 0 && transfer.answer.block_done) {
      reason = FailureReason::other;
    }
    set_failure(reason, static_cast<std::int32_t>(result));
  }

  Timeouts timeouts_;
  std::int32_t total_timeout_ms_ = 0;  // 0: the time-outs' sum alone
  ProxyMode proxy_mode_ = ProxyMode::direct;
  Text proxy_server_;  // a URL, for ProxyMode::named
  Text no_proxy_;
  Text proxy_user_;
  Text proxy_password_;  // handed to libcurl only, never shown
  Text server_user_;
  Text server_password_;  // handed to libcurl only, never shown
  bool proxy_refused_ = false;
  bool credentials_refused_ = false;
  bool certificate_errors_refused_ = false;
  bool ca_file_refused_ = false;
  bool follow_redirects_ = true;
  std::int32_t ignored_certificate_errors_ = 0;
  Text ca_file_;  // empty: the system's store
  bool opened_ = false;
  Text method_;
  Text url_;
  std::vector<Header> headers_;
  std::optional<Response> response_;
  std::size_t body_limit_;
  CURL* easy_ = nullptr;
  FailureReason failure_ = FailureReason::none;
  std::int32_t failure_code_ = 0;
};

}  // namespace

void init_web_platform() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

AutomationPlatform body_limited_platform(std::size_t max_body_bytes) {
  return {
      [max_body_bytes](std::string_view prog_id) -> ObjectHandle {
        if (!is_request_prog_id(prog_id)) return nullptr;
        init_web_platform();
        return std::make_shared<CurlRequest>(max_body_bytes);
      },
      [] { return true; },
      [] {},
  };
}

const AutomationPlatform& native_platform() {
  static const AutomationPlatform platform = body_limited_platform(unlimited_body);
  return platform;
}

}  // namespace fuelcard
