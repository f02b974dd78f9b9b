// libFuzzer entry point for the IMAP response framer and parser.
//
// The input is treated as a server's byte stream: it is cut into responses
// by the framer, fed in uneven chunks so resumed scanning is exercised, and
// each complete response is parsed. Anything but a clean result or a clean
// error is a finding (the sanitizers report it).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/imap/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first byte picks the chunk size of the simulated reads.
  size_t chunk = size > 0 ? static_cast<size_t>(data[0] % 17) + 1 : 1;
  size_t offset = 0;
  while (offset < all.size()) {
    tv::imap::Framer framer;
    std::string_view rest = all.substr(offset);
    size_t fed = 0;
    tv::imap::Framer::State st = tv::imap::Framer::State::need_more;
    while (fed < rest.size()) {
      fed += std::min(chunk, rest.size() - fed);
      st = framer.scan(rest.substr(0, fed));
      if (st != tv::imap::Framer::State::need_more) break;
    }
    if (st != tv::imap::Framer::State::complete) break;
    size_t len = framer.length();
    if (len == 0 || len > rest.size()) __builtin_trap();
    tv::imap::Response r;
    std::string error;
    bool ok = tv::imap::parse_response(rest.substr(0, len), r, error);
    if (!ok && error.empty()) __builtin_trap();
    if (ok) {
      // Touch what a session reads, so a bad value would be seen by ASan.
      volatile size_t sink = r.tag.size() + r.text.text.size() + r.list.name.size();
      if (r.fetch.body) sink = sink + r.fetch.body->size();
      (void)sink;
      (void)tv::imap::code_number(r.text);
    }
    offset += len;
  }
  // The parser must also cope with inputs the framer never hands it.
  tv::imap::Response r;
  std::string error;
  (void)tv::imap::parse_response(all, r, error);
  return 0;
}
