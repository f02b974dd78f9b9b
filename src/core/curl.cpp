/*
 * Implements the shared libcurl helpers declared alongside.
 */
#include "core/curl.h"

#include <cstdlib>
#include <mutex>

namespace tv {

void ensure_curl() {
  static std::once_flag once;
  // Concurrent first callers all wait until the one curl_global_init has returned.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool curl_slist_add(CurlSlist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

std::optional<std::string> ssl_cert_file_from_environment() {
  const char* ca = std::getenv("SSL_CERT_FILE");
  if (!ca || !*ca) return std::nullopt;
  return std::string(ca);
}

std::string describe_curl_failure(CURLcode rc, const char* errbuf) {
  // Example: a buffer holding "timed out\r\n" gives "timed out"; an empty buffer falls back to
  // curl_easy_strerror(rc).
  std::string base = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!base.empty() && (base.back() == '\n' || base.back() == '\r')) base.pop_back();
  return base;
}

}  // namespace tv
