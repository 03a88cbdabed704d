// Measures, in one run: requests per second of web_request next to a bare
// libcurl easy POST of the same request on a loopback server, and of the
// request object alone, driven as web_request drives it; the resident
// memory after 1,000 and after 10,000 requests; and cookie capture and merge
// on growing header blocks next to the straightforward list-scanning merge.
// Prints ratios, since the machines are noisy.
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "web/cookies.h"
#include "web/web_request.h"

namespace {

using namespace fuelcard;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds taken by each run of one kind of request.
struct Timings {
  std::vector<double> seconds;

  template <typename Request>
  void add(Request request) {
    const auto start = Clock::now();
    request();
    seconds.push_back(seconds_since(start));
  }
  double median_rate() const {
    std::vector<double> sorted = seconds;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    return 1 / *middle;
  }
  double overall_rate() const {
    return static_cast<double>(seconds.size()) /
           std::accumulate(seconds.begin(), seconds.end(), 0.0);
  }
};

constexpr const char* form = "productId=1000000000005053&inventoryId=1000000019150234";

Bytes one_web_request(const std::string& url) {
  WebRequestArgs args;
  args.url = url;
  args.method = 1;
  args.post_text = form;
  return web_request(args);
}

// The calls web_request makes on the request object, with the header lines it
// would set already complete: what is left is the object's own cost.
Bytes one_object_request(const std::string& url) {
  const ObjectHandle request = native_platform().create_object(request_prog_id);
  const std::int32_t ms = 15000;
  invoke(request, "SetTimeouts", InvokeKind::method, {ms, ms, ms, ms});
  invoke(request, "Open", InvokeKind::method, {Text("POST"), Text(url), false});
  const Text headers[][2] = {
      {"Accept", "*/*"},
      {"Referer", url},
      {"Accept-Language", "zh-cn"},
      {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"},
      {"Content-Type", "application/x-www-form-urlencoded"},
  };
  for (const auto& [name, value] : headers) {
    invoke(request, "SetRequestHeader", InvokeKind::method, {name, value});
  }
  invoke(request, "Send", InvokeKind::method, {Text(form)});
  Variant body = invoke(request, "ResponseBody", InvokeKind::property_get);
  invoke(request, "GetallResponseHeaders", InvokeKind::method);
  invoke(request, "Status", InvokeKind::property_get);
  auto* bytes = std::get_if<Bytes>(&body);
  return bytes ? std::move(*bytes) : Bytes();
}

size_t keep_bytes(char* data, size_t size, size_t count, void* user) {
  auto& out = *static_cast<std::string*>(user);
  out.append(data, size * count);
  return size * count;
}

// The same POST with the same headers, straight on a fresh easy handle.
std::string one_bare_request(const std::string& url) {
  std::string body;
  std::string headers;
  CURL* easy = curl_easy_init();
  curl_slist* list = nullptr;
  for (const char* line : {"Accept: */*", "Accept-Language: zh-cn",
                           "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)",
                           "Content-Type: application/x-www-form-urlencoded", "Expect:"}) {
    list = curl_slist_append(list, line);
  }
  const std::string referer = "Referer: " + url;
  list = curl_slist_append(list, referer.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &keep_bytes);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
  curl_easy_perform(easy);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return body;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// --- Cookies -------------------------------------------------------------

// The merge as a plain reading of its rule: every old item tested by scanning
// the merged list, every repeat found by scanning the items seen.
Text list_scanning_merge(Text& cookies, Text& response_cookies) {
  cookies = remove_spaces(cookies);
  response_cookies = remove_spaces(response_cookies);
  const TextList old_items = split_text(cookies, ";");
  TextList merged = split_text(response_cookies, ";");
  for (const Text& item : old_items) {
    if (!has_cookie_name(merged, cookie_name(item))) merged.push_back(item);
  }
  Text joined;
  for (const Text& item : merged) {
    if (right_text(item, 8) != "=deleted") joined += item + "; ";
  }
  joined = left_text(joined, text_length(joined) - 2);
  TextList seen;
  Text unique;
  for (const Text& part : split_text(joined, "; ")) {
    if (find_item(seen, part) == -1) {
      seen.push_back(part);
      unique += part + "; ";
    }
  }
  cookies = left_text(unique, text_length(unique) - 2);
  return cookies;
}

struct CookieInput {
  Text headers;
  Text cookies;
};

// n Set-Cookie lines; the old cookies hold n/2 items, half of them renamed by
// the answer, and a repeat of every tenth.
CookieInput cookie_input(int n) {
  CookieInput input;
  for (int i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    input.headers.append("Set-Cookie: c").append(number).append("=v").append(number);
    input.headers.append("; Path=/; HttpOnly\r\n");
    if (i % 10 == 0) input.headers.append("Set-Cookie: c").append(number).append("=deleted\r\n");
  }
  for (int i = 0; i < n / 2; ++i) {
    input.cookies.append("c").append(std::to_string(i * 2)).append("=old; ");
    if (i % 10 == 0) {
      const std::string number = std::to_string(i);
      input.cookies.append("o").append(number).append("=1; o").append(number).append("=1; ");
    }
  }
  return input;
}

template <typename Merge>
double seconds_per_call(const CookieInput& input, Merge merge, Text& result, double budget) {
  int calls = 0;
  const auto start = Clock::now();
  do {
    Text response_cookies;
    Text cookies = input.cookies;
    collect_response_cookies(input.headers, response_cookies);
    merge(cookies, response_cookies);
    result = cookies;
    ++calls;
  } while (seconds_since(start) < budget);
  return seconds_since(start) / calls;
}

void bench_cookies() {
  std::printf("\ncollect_response_cookies + merge_cookies by Set-Cookie lines\n");
  std::printf("%8s %14s %8s %16s %8s %9s\n", "lines", "ours us/call", "growth", "scanning us/call",
              "growth", "speed-up");
  double last_ours = 0;
  double last_scan = 0;
  for (const int n : {10, 100, 1000, 10000}) {
    const CookieInput input = cookie_input(n);
    Text ours_result;
    Text scan_result;
    const double ours = seconds_per_call(input, merge_cookies, ours_result, 0.3);
    const double scan = seconds_per_call(input, list_scanning_merge, scan_result, 0.3);
    std::printf("%8d %14.1f %8s %16.1f %8s %8.1fx%s\n", n, ours * 1e6,
                last_ours > 0 ? (std::to_string(ours / last_ours).substr(0, 5) + "x").c_str() : "-",
                scan * 1e6,
                last_scan > 0 ? (std::to_string(scan / last_scan).substr(0, 5) + "x").c_str() : "-",
                scan / ours, ours_result == scan_result ? "" : "  RESULTS DIFFER");
    last_ours = ours;
    last_scan = scan;
  }
}

}  // namespace

int main() {
  init_web_platform();
  httplib::Server server;
  server.Post("/inventory", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{\"invent\":12,\"ok\":true}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/inventory";

  for (int i = 0; i < 50; ++i) {
    one_web_request(url);
    one_object_request(url);
    one_bare_request(url);
  }
  // Request by request, the three kinds in turn with the first of them
  // rotating, so that drift of the machine hits all alike. The medians leave
  // out the requests that a busy machine stalls; the overall rates count them in.
  constexpr int rounds = 3000;
  Timings ours;
  Timings object;
  Timings bare;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          ours.add([&] { one_web_request(url); });
          break;
        case 1:
          object.add([&] { one_object_request(url); });
          break;
        default:
          bare.add([&] { one_bare_request(url); });
          break;
      }
    }
  }
  std::printf("requests per second (POST, new connection each, loopback; %d each)\n", rounds);
  std::printf("%26s %9s %9s\n", "", "median", "overall");
  std::printf("  web_request              %9.0f %9.0f\n", ours.median_rate(), ours.overall_rate());
  std::printf("  request object alone     %9.0f %9.0f\n", object.median_rate(),
              object.overall_rate());
  std::printf("  bare libcurl easy        %9.0f %9.0f\n", bare.median_rate(), bare.overall_rate());
  std::printf("  ratio web_request/bare   %9.3f %9.3f (goal >= 0.9)\n",
              ours.median_rate() / bare.median_rate(), ours.overall_rate() / bare.overall_rate());
  std::printf("  ratio object alone/bare  %9.3f %9.3f\n", object.median_rate() / bare.median_rate(),
              object.overall_rate() / bare.overall_rate());

  int done = 0;
  while (done < 1000) one_web_request(url), ++done;
  const long after_1000 = resident_kib();
  while (done < 10000) one_web_request(url), ++done;
  const long after_10000 = resident_kib();
  std::printf(
      "\nresident memory\n  after  1,000 requests %7ld KiB\n  after 10,000 requests %7ld KiB\n"
      "  ratio                 %7.3f (goal: flat)\n",
      after_1000, after_10000, static_cast<double>(after_10000) / after_1000);

  server.stop();
  serving.join();
  bench_cookies();
  return 0;
}
