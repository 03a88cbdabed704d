// The baseline the window's and the watcher's benchmarks measure them against:
// the window's inventory POST made straight on a libcurl easy handle, with the window's header
// lines in the window's order (the URL as a header named "http", then the defaults) and the
// answer's body and header block kept, as the request object keeps them.
//
// Threading: one call per easy handle at a time.
#pragma once

#include <curl/curl.h>

#include <string>

namespace fuelcard::bench {

inline constexpr const char* inventory_form =
    "productId=1000000000005053&inventoryId=1000000019150234";

// One POST of `form` to url (an http:// URL) on `easy`, which may be fresh or
// reused; the answer's body, empty when the exchange failed.
inline std::string bare_inventory_post(CURL* easy, const std::string& url,
                                       const char* form = inventory_form) {
  constexpr auto keep = [](char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  using Keep = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  std::string body, headers;
  // "http://host/path" as a header line is "http: //host/path".
  const std::string url_line = "http: " + url.substr(url.find(':') + 1);
  const std::string referer = "Referer: " + url;
  curl_slist* list = nullptr;
  for (const char* line :
       {url_line.c_str(), "Accept: */*", referer.c_str(), "Accept-Language: zh-cn",
        "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)",
        "Content-Type: application/x-www-form-urlencoded"}) {
    list = curl_slist_append(list, line);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, static_cast<Keep>(keep));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, static_cast<Keep>(keep));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
  if (curl_easy_perform(easy) != CURLE_OK) body.clear();
  curl_slist_free_all(list);
  return body;
}

// The same on a fresh easy handle of its own, as a plain libcurl program makes it.
inline std::string bare_inventory_post(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  std::string body = bare_inventory_post(easy, url);
  curl_easy_cleanup(easy);
  return body;
}

}  // namespace fuelcard::bench
