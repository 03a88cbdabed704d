// The libcurl objects' shared certificate stores, handed to each TLS
// connection from libcurl's context call-back.
#include "tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <compare>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace fuelcard::curl_tls {
namespace {

// A file as it was when its store was loaded; a store is loaded afresh once
// its file is another or has changed.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_s = 0;
  long long modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                   status.st_mtim.tv_nsec};
}

// The certificates one connection trusts: a CA file, a CA folder (looked up
// as needed), and the verification flags libcurl gave its own store.
struct StoreKey {
  std::string file;
  std::string folder;
  unsigned long flags = 0;
  auto operator<=>(const StoreKey&) const = default;
};

struct Loaded {
  X509_STORE* store = nullptr;
  std::optional<FileStamp> stamp;
};

// OpenSSL fills a certificate's decoded extensions on its first use in a
// verification and later reads them without a lock. Filled here, before the
// store is shared, no two connections fill them at once.
void fill_extension_caches(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(certificate, -1, 0);
    }
  }
}

// A new store for key with one reference for the caller; null when the file
// or the folder cannot be loaded. Leaves nothing on the thread's OpenSSL
// error queue, where libcurl would take it for its own connection's error.
X509_STORE* load(const StoreKey& key) {
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && !key.file.empty()) ok = X509_STORE_load_file(store, key.file.c_str()) == 1;
  if (ok && !key.folder.empty()) ok = X509_STORE_load_path(store, key.folder.c_str()) == 1;
  if (ok) ok = X509_STORE_set_flags(store, key.flags) == 1;
  if (ok) fill_extension_caches(store);
  if (!ok) {
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  return store;
}

// One store per key for the whole process; stores are only ever replaced
// (when their file changed), and a replaced one lives on in the contexts
// that still hold it.
class SharedStores {
 public:
  // The key's store with one reference for the caller; null when it cannot be loaded.
  X509_STORE* get(const StoreKey& key) {
    const std::optional<FileStamp> stamp = stamp_of(key.file);
    const std::lock_guard lock(mutex_);
    auto found = stores_.find(key);
    if (found == stores_.end() || found->second.stamp != stamp) {
      X509_STORE* fresh = load(key);
      if (!fresh) return nullptr;
      if (found == stores_.end()) {
        found = stores_.emplace(key, Loaded{fresh, stamp}).first;
      } else {
        X509_STORE_free(found->second.store);
        found->second = {fresh, stamp};
      }
    }
    if (X509_STORE_up_ref(found->second.store) != 1) return nullptr;
    return found->second.store;
  }

 private:
  std::mutex mutex_;
  std::map<StoreKey, Loaded> stores_;
};

// Kept for the life of the process: connections may still be set up while
// static objects are destroyed.
SharedStores& shared_stores() {
  static auto* stores = new SharedStores;
  return *stores;
}

struct SystemStore {
  std::string file;
  std::string folder;
};

// libcurl's built-in CA file and folder, as a handle of its own starts with.
const SystemStore& system_store() {
  static const SystemStore store = [] {
    SystemStore paths;
    CURL* probe = curl_easy_init();
    if (!probe) return paths;
    const char* file = nullptr;
    const char* folder = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file) paths.file = file;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) {
      paths.folder = folder;
    }
    curl_easy_cleanup(probe);
    return paths;
  }();
  return store;
}

// Whether libcurl's contexts are those of the OpenSSL this file is built
// against, so that they may be handed to it.
bool same_openssl() {
  static const bool same = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version) return false;
    constexpr std::string_view prefix = "OpenSSL/";
    const std::string_view version = info->ssl_version;
    if (version.substr(0, prefix.size()) != prefix) return false;
    const long curl_major = std::strtol(info->ssl_version + prefix.size(), nullptr, 10);
    const auto running_major = static_cast<long>(OpenSSL_version_num() >> 28);
    return curl_major == OPENSSL_VERSION_MAJOR && running_major == OPENSSL_VERSION_MAJOR;
  }();
  return same;
}

// libcurl's call once a connection's context is made, before its handshake.
// Runs inside libcurl's C frames: nothing may unwind through it.
CURLcode on_context(CURL*, void* context, void* data) noexcept {
  try {
    auto* ssl_context = static_cast<SSL_CTX*>(context);
    const auto& trust = *static_cast<const Trust*>(data);
    if (!trust.verify_peer) return CURLE_OK;
    StoreKey key;
    if (trust.ca_file.empty()) {
      key.file = system_store().file;
      key.folder = system_store().folder;
    } else {
      key.file = trust.ca_file;
    }
    if (const X509_STORE* own = SSL_CTX_get_cert_store(ssl_context)) {
      key.flags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(own));
    }
    X509_STORE* store = shared_stores().get(key);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ssl_context, store);
    X509_STORE_free(store);  // the context holds its own reference now
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

bool share_trust(CURL* easy, const Trust& trust) {
  if (!same_openssl()) return false;
  const auto set = [easy](CURLoption option, auto value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  CURLcode (*call_back)(CURL*, void*, void*) noexcept = &on_context;
  if (!set(CURLOPT_SSL_CTX_FUNCTION, call_back) || !set(CURLOPT_SSL_CTX_DATA, &trust)) {
    return false;
  }
  // libcurl loads nothing itself and keeps no store of its own: the
  // call-back hands each connection the shared one.
  return !trust.verify_peer ||
         (set(CURLOPT_CAINFO, nullptr) && set(CURLOPT_CAPATH, nullptr) &&
          set(CURLOPT_CA_CACHE_TIMEOUT, 0L));
}

}  // namespace fuelcard::curl_tls
