#pragma once
// The pieces of libcurl that every client of it needs: the one global
// initialisation, owners of its handles, and the trust file.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tv {

// Runs curl_global_init once per process; every maker of a handle calls it
// first.
void ensure_curl();

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Appends one line to a list; false when libcurl could not allocate it (the
// list keeps what it had).
bool curl_slist_add(CurlSlist& list, const std::string& line);

// The trust file named by SSL_CERT_FILE, OpenSSL's standard variable, which
// libcurl does not read itself: handed to it so a trust file chosen that way
// applies to every client as it does to IMAP.  None when unset or empty.
std::optional<std::string> ssl_cert_file_from_environment();

// The client's description of a failed transfer: the error buffer when it
// holds one, else the generic text of the code; line ends removed.
std::string describe_curl_failure(CURLcode rc, const char* errbuf);

}  // namespace tv
