// What every TLS connection of the libcurl objects shares: the certificate
// store of a CA file (or of the system's store), loaded once for the whole
// process instead of once per connection.
//
// libcurl builds a context and a certificate store for each connection it
// opens, and keeps one loaded store per handle; with many items that is a
// copy of the whole system store per item. Here each connection's context is
// pointed at one store per CA file, loaded on first use and loaded afresh
// when the file changes. The store is the same set of certificates with the
// same verification flags libcurl gives its own, and the peer and host
// checks stay libcurl's.
//
// Threading: any thread; the shared stores are guarded, and a store is only
// read once it is handed to a connection.
#pragma once

#include <curl/curl.h>

#include <string>

namespace fuelcard::curl_tls {

// What a transfer's connections are to trust. Lives as long as the transfer.
struct Trust {
  std::string ca_file;  // empty: the system's store (libcurl's built-in CA file and folder)
  bool verify_peer = true;
};

// Sets `easy` up so that the TLS connections it opens trust `trust`'s store,
// shared with every other handle of the process; `trust` must outlive the
// transfer. False when this libcurl cannot be set up so (another TLS
// library under it): the caller then leaves the CA settings to libcurl.
bool share_trust(CURL* easy, const Trust& trust);

}  // namespace fuelcard::curl_tls
