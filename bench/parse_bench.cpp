// Times parse_raw_message on generated outreach mail: a plain reply, a reply
// with a 200 KB PDF, a newsletter with three inline pictures, a message with
// a 5 MB attachment and a bounce with the returned message.  Prints the
// median time per message of each kind; never fails the build.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mail/parse.h"

using namespace tv;
using Clock = std::chrono::steady_clock;

namespace {

// Deterministic noise: one linear congruential step per byte, each byte taken from bits 16 and up
// of the state. A given seed always gives the same content, so every run parses identical input.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Encodes with GLib base64, then cuts the result into 76-character lines each ending in CRLF. For
// example, 200,000 bytes become 266,668 characters on 3,509 lines, or 273,686 bytes with line
// ends.
std::string b64(const std::string& data) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string flat(enc);
  g_free(enc);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Shared header block; each builder appends its own Content-Type and body after it.
const std::string kHead =
    "From: Prospek <p@prospect.test>\r\nTo: me@agency.test\r\nSubject: Re: Penawaran\r\n"
    "Message-ID: <m1@prospect.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";

// `lines` CRLF-terminated body lines, numbered from 0.
std::string text(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) t += "Baris " + std::to_string(i) + " dari balasan, isi biasa saja.\r\n";
  return t;
}

// A multipart/mixed message: 30 text lines, then a base64 PDF part of `size` noise bytes (seed 7),
// closed by the final --M-- boundary.
std::string with_attachment(size_t size) {
  return kHead + "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text(30) + "--M\r\nContent-Type: application/pdf; name=\"proposal.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"proposal.pdf\"\r\n\r\n" +
         b64(bytes(size, 7)) + "--M--\r\n";
}

// A multipart/related HTML message whose three img tags reference cid:a, cid:b and cid:c. Each is
// answered by a 150,000-byte PNG part with that Content-ID, seeded by the id's character.
std::string newsletter() {
  std::string m = kHead + "Content-Type: multipart/related; boundary=\"R\"\r\n\r\n--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
                  text(40) + "<img src=\"cid:a\"><img src=\"cid:b\"><img src=\"cid:c\"></p>\r\n";
  for (const char* id : {"a", "b", "c"})
    m += std::string("--R\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <") + id + ">\r\n\r\n" +
         b64(bytes(150000, static_cast<unsigned>(id[0])));
  return m + "--R--\r\n";
}

// A delivery report whose third part is a whole with_attachment(100000) message, so the parser
// meets a multipart nested inside a multipart.
std::string bounce() {
  return "From: Mail Delivery System <mailer-daemon@agency.test>\r\nTo: me@agency.test\r\nSubject: Undelivered Mail\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
         "--B\r\nContent-Type: message/delivery-status\r\n\r\nFinal-Recipient: rfc822; x@y.test\r\nStatus: 5.1.1\r\n"
         "--B\r\nContent-Type: message/rfc822\r\n\r\n" + with_attachment(100000) + "--B--\r\n";
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    std::string raw;
    int runs;
  };
  // Run counts shrink as messages grow. 5 << 20 is 5,242,880 bytes.
  const Kind kinds[] = {
      {"plain reply", kHead + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text(30), 2000},
      {"reply with a 200 KB PDF", with_attachment(200000), 200},
      {"newsletter, 3 inline pictures", newsletter(), 200},
      {"5 MB attachment", with_attachment(5 << 20), 20},
      {"bounce with the returned message", bounce(), 200},
  };
  for (const auto& k : kinds) {
    std::vector<double> t;
    for (int i = 0; i < k.runs; ++i) {
      const auto t0 = Clock::now();
      // The clock is read before `p` goes out of scope, so freeing the parse result is not timed.
      auto p = parse_raw_message(k.raw, 1, "inbox", "INBOX", 1u, false, 0);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // A comma expression: it prints, then returns 0, so one failed parse ends the whole program
      // and the remaining kinds are never timed.
      if (!p) return std::fprintf(stderr, "%s: no parse\n", k.name), 0;
    }
    std::sort(t.begin(), t.end());
    // t[size/2] is the upper middle for the even run counts used here, e.g. index 1000 of 2000.
    std::printf("  %-36s %8zu bytes  median %8.3f ms  (%d runs)\n", k.name, k.raw.size(), t[t.size() / 2], k.runs);
  }
  return 0;
}
