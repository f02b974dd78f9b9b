/*
 * Turns an account and an outgoing mail into the exact CRLF bytes sent over SMTP, together with
 * the envelope addresses and the Message-ID. build_mime_message checks the sender and each To and
 * Cc entry with the address checks here, and copies reply headers only when their ids pass the
 * header check. It then moves data-URI images out of the HTML into related parts, rejects an
 * oversized total, and nests the plain, HTML, image and attachment parts. GMime is initialised
 * before any of its objects is made, and the last step formats the message with CRLF line ends.
 */
#include "send/mime.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "core/gobject_ptr.h"
#include "core/random.h"
#include "core/settings.h"
#include "core/text.h"
#include "send/gmime_util.h"

namespace tv {

namespace {

// The characters allowed in an unquoted local-part atom: ASCII letters, digits and the listed
// symbols.
bool is_atext(char c) {
  if (is_ascii_alnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Accepts a quoted string or a dot-atom of at most 64 bytes. The dot-atom is split at each dot and
// every piece must be a non-empty run of atext, so "john.doe" passes and "john..doe", ".john" and
// "john." fail.
bool valid_local_part(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // Quoted form: the inside must be printable ASCII with no bare quote, and a backslash must be
  // followed by a printable character. So "\"a b\"" passes and "\"a\\\"" fails, because its
  // backslash escapes the closing quote's place.
  if (s.front() == '"') {
    if (s.size() < 2 || s.back() != '"') return false;
    std::string_view in = s.substr(1, s.size() - 2);
    for (size_t i = 0; i < in.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      if (c < 0x20 || c > 0x7e) return false;
      if (c == '"') return false;
      if (c == '\\') {
        if (++i >= in.size()) return false;
        unsigned char e = static_cast<unsigned char>(in[i]);
        if (e < 0x20 || e > 0x7e) return false;
      }
    }
    return true;
  }
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view atom = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (atom.empty()) return false;
    for (char c : atom)
      if (!is_atext(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Accepts a bracketed literal or dot-separated labels of at most 253 bytes. A single label such as
// "localhost" passes. A trailing dot ("example.com.") leaves an empty last label and fails.
bool valid_domain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // A literal needs at least one printable character between the brackets and may hold no bracket
  // or backslash inside; its content is not parsed further.
  if (s.front() == '[') {
    if (s.size() < 3 || s.back() != ']') return false;
    for (char ch : s.substr(1, s.size() - 2)) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x21 || c > 0x7e || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Each label holds 1 to 63 letters, digits or hyphens and may not start or end with a hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!is_ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Only C0 controls and DEL count; bytes of 0x80 and above pass, so UTF-8 names are kept.
bool has_control(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A message id that can go into a header unchanged: printable ASCII without
// angle brackets. Ids come from received mail and are not trusted.
bool safe_message_id(std::string_view id) {
  // 998 is the longest header line a message may carry. Spaces are excluded along with the
  // brackets, so wrapping the id in angle brackets always yields exactly one id.
  if (id.empty() || id.size() > 998) return false;
  for (char ch : id) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7e || c == '<' || c == '>') return false;
  }
  return true;
}

// RFC 2045 token (used for the type and subtype of a content type).
bool valid_token(std::string_view s) {
  // Tspecials, spaces, controls and non-ASCII bytes are all refused, so a value with parameters
  // such as "text/plain; charset=x" is not a token.
  if (s.empty() || s.size() > 127) return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// "type/subtype" split into its two tokens; none when it is not exactly that.
std::optional<std::pair<std::string, std::string>> split_content_type(std::string_view ct) {
  // Only the first slash splits. A second slash lands in the subtype and is refused there, because
  // '/' is a tspecial. So "image/svg+xml" gives ("image", "svg+xml") and "a/b/c" gives none.
  size_t slash = ct.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = ct.substr(0, slash), sub = ct.substr(slash + 1);
  if (!valid_token(type) || !valid_token(sub)) return std::nullopt;
  return std::make_pair(std::string(type), std::string(sub));
}

// Line ends of a text part in canonical form (CRLF), so the part reads the
// same whichever transfer encoding is chosen for it.
std::string to_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  // A lone CR, a lone LF and a CRLF pair each become one CRLF. For example, "a\rb\nc\r\n" becomes
  // "a\r\nb\r\nc\r\n", with no pair doubled.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out += "\r\n";
      // Skipping the LF of a CRLF pair keeps it from becoming a second line break.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Extensions in lower case, in alphabetical order, searched one by one. The count in the type must
// grow with every entry added.
const std::array<std::pair<const char*, const char*>, 76> kMimeTypes{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"key", "application/vnd.apple.keynote"},
    {"log", "text/plain"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

// kHtmlHead and kHtmlTail wrap the user's HTML into a complete UTF-8 document with a default font
// style.
constexpr const char* kHtmlHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body "
    "style=\"font-family:Arial,Helvetica,sans-serif;font-size:14px;line-height:1.5;color:#1b1f2a\">";
constexpr const char* kHtmlTail = "</body></html>";

// The word after the at sign of every Content-ID the program makes.
constexpr const char* kContentIdWord = "tarvelo.inline";

}  // namespace

std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_ascii(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Splits at ASCII whitespace and strips angle brackets from both ends of each token. So "<a@x>
// <b@y>" gives "a@x" and "b@y". "<a@x><b@y>" stays one token, "a@x><b@y", which the header check
// later drops.
std::vector<std::string> reference_ids(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_ascii_space(text[j])) ++j;
    std::string_view tok = text.substr(i, j - i);
    while (!tok.empty() && (tok.front() == '<' || tok.front() == '>')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == '<' || tok.back() == '>')) tok.remove_suffix(1);
    if (!tok.empty()) out.emplace_back(tok);
    i = j;
  }
  return out;
}

bool is_valid_address(std::string_view address) {
  // The split is at the last at sign, so a quoted local part may itself hold one. For example,
  // "\"a@b\"@x.id" checks "\"a@b\"" and "x.id".
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  return valid_local_part(address.substr(0, at)) && valid_domain(address.substr(at + 1));
}

// Reads either a bare address or "Name <address>". The error text names the trimmed entry as
// typed.
Result<Mailbox> parse_recipient(std::string_view entry) {
  std::string_view t = trim_ascii(entry);
  auto invalid = [&] { return failf("Alamat email tidak valid: {}", t); };
  Mailbox mb;
  std::string_view addr = t;
  // Only an entry ending in '>' has a display name. The last '<' starts the address, so a name may
  // itself contain '<'.
  if (!t.empty() && t.back() == '>') {
    size_t lt = t.rfind('<');
    if (lt == std::string_view::npos) return invalid();
    std::string_view name = trim_ascii(t.substr(0, lt));
    addr = trim_ascii(t.substr(lt + 1, t.size() - lt - 2));
    std::string display;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string_view in = name.substr(1, name.size() - 2);
      for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size()) ++i;
        display += in[i];
      }
    } else {
      display = std::string(name);
    }
    // A control character in the name would end up inside the header, so the whole entry is
    // refused. A name that is empty after trimming is left unset.
    if (has_control(display)) return invalid();
    if (!display.empty()) mb.name = std::move(display);
  }
  if (!is_valid_address(addr)) return invalid();
  mb.address = std::string(addr);
  return mb;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Strict decoding: no whitespace or line breaks, the length a multiple of four, padding only
  // where it belongs. Empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // Any data character after an '=' in the group fails, so "AB=C" is refused.
        if (pad) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, taken as up to three bytes. For "TWE=", v is 19, 22, 4, 0
    // and pad is 1, giving the bytes of "Ma". Since 4 & 3 is 0, the spare-bit check passes.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad == 2) {
      if (v[1] & 0x0f) return std::nullopt;  // spare bits must be zero
    } else {
      out += static_cast<char>((n >> 8) & 0xff);
      if (pad == 1) {
        // With one '=', the low two bits of the third value must be zero. Otherwise the same bytes
        // would have more than one encoding.
        if (v[2] & 0x03) return std::nullopt;
      } else {
        out += static_cast<char>(n & 0xff);
      }
    }
  }
  return out;
}

std::string mime_type_for_name(std::string_view file_name) {
  // The extension is what follows the last dot, in lower case. So "Laporan.PDF" gives
  // application/pdf and "arsip.tar.gz" gives application/gzip. Anything not in the table gives
  // kOctetStream.
  size_t dot = file_name.rfind('.');
  // No dot, a name that only starts with one (".profile"), or a trailing dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return kOctetStream;
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kMimeTypes)
    if (ext == e) return type;
  return kOctetStream;
}

// Rewrites each quoted src="data:image/...;base64,..." whose payload decodes strictly into a cid:
// reference to a new image. Every other occurrence, and all other text, is copied through
// unchanged.
InlineExtraction extract_inline_images(std::string_view html) {
  static constexpr std::string_view kMarker = "data:image/";
  InlineExtraction out;
  std::string_view rest = html;
  while (true) {
    size_t p = rest.find(kMarker);
    if (p == std::string_view::npos) {
      out.html.append(rest);
      break;
    }
    // The character before the marker is taken as the quote that must close the URI. When the
    // marker opens the text, there is no such character, and the p > 0 test below keeps it from
    // being converted.
    char delim = p == 0 ? '"' : rest[p - 1];
    size_t end = rest.find(delim, p);
    // With no closing delimiter, the URI runs to the end of the text. The rest is then copied as
    // it is and the next pass stops.
    if (end == std::string_view::npos) end = rest.size();
    std::string_view uri = rest.substr(p, end - p);

    bool converted = false;
    if ((delim == '"' || delim == '\'') && p > 0 && iends_with_ascii(rest.substr(0, p - 1), "src=")) {
      // The search starts at 5 to skip "data:", so the content type is the text between "data:"
      // and ";base64,", for example "image/png". It is not checked here; binary_part falls back to
      // application/octet-stream for an invalid one.
      size_t b64 = uri.find(";base64,", 5);
      if (b64 != std::string_view::npos) {
        std::string_view content_type = uri.substr(5, b64 - 5);
        if (auto data = decode_base64_strict(trim_ascii(uri.substr(b64 + 8)))) {
          InlineImage img;
          img.content_id = random_uuid() + "@" + kContentIdWord;
          img.content_type = std::string(content_type);
          img.data = std::move(*data);
          // The text up to the marker and the cid: reference replace the URI. The closing quote
          // stays in rest, so the attribute remains well formed.
          out.html.append(rest.substr(0, p));
          out.html += "cid:" + img.content_id;
          out.images.push_back(std::move(img));
          converted = true;
        }
      }
    }
    if (!converted) out.html.append(rest.substr(0, end));
    rest = rest.substr(end);
  }
  return out;
}

// Shows the total in mebibytes with one decimal. For example, 20,000,000 bytes reads "19.1 MB".
std::string size_limit_text(uint64_t total_bytes) {
  return fmt::format(
      "Total lampiran dan gambar {:.1f} MB melebihi batas aman 18 MB (setelah di-encode jadi "
      "±25 MB, batas Gmail). Kirim lewat link Google Drive.",
      static_cast<double>(total_bytes) / 1048576.0);
}

namespace {


// Text types get a text part so that a charset can be set on them. With no encoding given, the one
// GMime judges best under a 7-bit constraint is used.
GObjectPtr<GMimePart> leaf_part(const std::string& type, const std::string& subtype,
                                std::string_view data, std::optional<GMimeContentEncoding> encoding) {
  GObjectPtr<GMimePart> part;
  if (type == "text")
    part.reset(GMIME_PART(g_mime_text_part_new_with_subtype(subtype.c_str())));
  else
    part.reset(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  GObjectPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), wrapper.get());
  g_mime_part_set_content_encoding(
      part.get(), encoding ? *encoding
                           : g_mime_part_get_best_content_encoding(
                                 part.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
  return part;
}

// A UTF-8 text part; the charset is named outright, as the library would
// otherwise pick the narrowest charset that holds the text.
GObjectPtr<GMimePart> text_part(const char* subtype, std::string_view text) {
  auto part = leaf_part("text", subtype, to_crlf(text), std::nullopt);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  return part;
}

// Binary parts always go as Base64: a line-based encoding would let the
// CRLF line ends of the wire change the bytes of a text file.
GObjectPtr<GMimePart> binary_part(const std::string& content_type, std::string_view data) {
  // A content type that is not exactly two valid tokens is replaced by application/octet-stream,
  // rather than failing the message.
  auto ct = split_content_type(content_type);
  if (!ct) ct = std::make_pair(std::string("application"), std::string("octet-stream"));
  return leaf_part(ct->first, ct->second, data, GMIME_CONTENT_ENCODING_BASE64);
}

// File names in UTF-8 like the rest of the message; the library would pick
// the narrowest charset that holds the name.
void name_params_in_utf8(GMimePart* part) {
  // Each parameter is changed only when present: the filename of the disposition and the name of
  // the content type.
  GMimeObject* o = GMIME_OBJECT(part);
  if (GMimeContentDisposition* disp = g_mime_object_get_content_disposition(o))
    if (GMimeParam* p = g_mime_param_list_get_parameter(
            g_mime_content_disposition_get_parameters(disp), "filename"))
      g_mime_param_set_charset(p, "UTF-8");
  if (GMimeParam* p = g_mime_param_list_get_parameter(
          g_mime_content_type_get_parameters(g_mime_object_get_content_type(o)), "name"))
    g_mime_param_set_charset(p, "UTF-8");
}

void add_part(GMimeMultipart* mp, GMimePart* part) { g_mime_multipart_add(mp, GMIME_OBJECT(part)); }

// The address gets a UTF-8 charset, so a non-ASCII display name is encoded as UTF-8. A failed
// creation fails the whole build.
Status add_mailbox(GMimeMessage* msg, GMimeAddressType kind, const Mailbox& mb) {
  GObjectPtr<InternetAddress> ia(
      internet_address_mailbox_new(mb.name ? mb.name->c_str() : nullptr, mb.address.c_str()));
  if (!ia) return fail("Gagal menyusun email: address");
  internet_address_set_charset(ia.get(), "utf-8");
  internet_address_list_add(g_mime_message_get_addresses(msg, kind), ia.get());
  return {};
}

}  // namespace

Result<BuiltMail> build_mime_message(const Account& account, const OutgoingMail& mail,
                                     bool require_recipient) {
  // This must come before any GMime object is created below.
  gm::ensure_init();
  if (require_recipient && mail.to.empty()) return fail("Isi minimal satu penerima.");

  // Sender. The Message-ID takes the text after the first at sign (up to a
  // second one); when that is not a host name, the checked domain serves.
  const std::string& email = account.email;
  if (!is_valid_address(email)) return fail("Alamat pengirim tidak valid");
  std::string domain;
  // For "\"a@b\"@mail.x.id", the text between the first two at signs is "b\"", which is not a
  // domain. The check below then falls back to "mail.x.id", the part after the last at sign.
  if (size_t at = email.find('@'); at != std::string::npos) {
    size_t at2 = email.find('@', at + 1);
    domain = email.substr(at + 1, at2 == std::string::npos ? std::string::npos : at2 - at - 1);
  }
  if (!valid_domain(domain)) domain = email.substr(email.rfind('@') + 1);
  std::string core = random_uuid() + "@" + domain;
  Mailbox from;
  if (!account.name.empty()) from.name = account.name;
  from.address = email;
  // A display name with control characters is dropped and the address is sent alone, instead of
  // refusing the send.
  if (from.name && has_control(*from.name)) from.name.reset();

  GObjectPtr<GMimeMessage> msg(g_mime_message_new(FALSE));
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  TV_TRY(add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, from));
  g_mime_message_set_subject(msg.get(), mail.subject.c_str(), "utf-8");
  g_mime_object_append_header(obj, "Message-ID", ("<" + core + ">").c_str(), nullptr);
  g_mime_object_append_header(obj, "User-Agent", kUserAgent, nullptr);

  BuiltMail built;
  built.envelope.from = email;
  // To and Cc both go into the envelope in order, and one unreadable entry fails the whole build
  // with its own message.
  for (const auto& entry : mail.to) {
    TV_ASSIGN(Mailbox mb, parse_recipient(entry));
    TV_TRY(add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, mb));
    built.envelope.to.push_back(mb.address);
  }
  for (const auto& entry : mail.cc) {
    TV_ASSIGN(Mailbox mb, parse_recipient(entry));
    TV_TRY(add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_CC, mb));
    built.envelope.to.push_back(mb.address);
  }
  // Only a filed copy (a draft) can have no recipient at all.
  if (built.envelope.to.empty()) built.envelope.to.push_back(email);

  // Ids that fail safe_message_id are left out, not repaired. In References each remaining id is
  // bracketed and the ids are joined by spaces.
  if (mail.in_reply_to && safe_message_id(*mail.in_reply_to))
    g_mime_object_append_header(obj, "In-Reply-To", ("<" + *mail.in_reply_to + ">").c_str(),
                                nullptr);
  std::string refs;
  for (const auto& id : mail.references) {
    if (!safe_message_id(id)) continue;
    if (!refs.empty()) refs += ' ';
    refs += "<" + id + ">";
  }
  if (!refs.empty()) g_mime_object_append_header(obj, "References", refs.c_str(), nullptr);

  InlineExtraction inline_html;
  // The images come out before the size check, so their decoded bytes count toward the limit
  // together with the attachments.
  if (mail.html) inline_html = extract_inline_images(*mail.html);

  uint64_t total = 0;
  for (const auto& a : mail.attachments) total += a.data.size();
  for (const auto& i : inline_html.images) total += i.data.size();
  if (total > kMaxAttachmentBytes) return fail(size_limit_text(total));

  // The structure grows outward: plain text, then multipart/alternative with the HTML (wrapped in
  // multipart/related when it has images), then multipart/mixed with the attachments. Each step
  // replaces body with its new container.
  GObjectPtr<GMimeObject> body(GMIME_OBJECT(text_part("plain", mail.text).release()));
  if (mail.html) {
    auto html = text_part("html", std::string(kHtmlHead) + inline_html.html + kHtmlTail);
    GObjectPtr<GMimeMultipart> alt(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alt.get(), body.get());
    if (inline_html.images.empty()) {
      add_part(alt.get(), html.get());
    } else {
      GObjectPtr<GMimeMultipart> related(g_mime_multipart_new_with_subtype("related"));
      // The type parameter names the root of the related part, which is the HTML added first.
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(related.get()), "type", "text/html");
      add_part(related.get(), html.get());
      for (const auto& img : inline_html.images) {
        auto part = binary_part(img.content_type, img.data);
        g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "inline");
        g_mime_object_append_header(GMIME_OBJECT(part.get()), "Content-ID",
                                    ("<" + img.content_id + ">").c_str(), nullptr);
        add_part(related.get(), part.get());
      }
      g_mime_multipart_add(alt.get(), GMIME_OBJECT(related.get()));
    }
    body.reset(GMIME_OBJECT(alt.release()));
  }
  if (!mail.attachments.empty()) {
    GObjectPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), body.get());
    for (const auto& a : mail.attachments) {
      auto part = binary_part(a.content_type, a.data);
      g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
      g_mime_part_set_filename(part.get(), a.name.c_str());
      name_params_in_utf8(part.get());
      add_part(mixed.get(), part.get());
    }
    body.reset(GMIME_OBJECT(mixed.release()));
  }

  // The Date header is set only when the time converts; otherwise the message goes without one.
  GDateTimePtr now(g_date_time_new_from_unix_utc(now_unix()));
  if (now) g_mime_message_set_date(msg.get(), now.get());
  g_mime_message_set_mime_part(msg.get(), body.get());

  // The Message-ID is returned without its angle brackets, as the journal and the reply headers
  // store it.
  TV_ASSIGN(built.raw, gm::format_crlf(obj));
  built.message_id = core;
  return built;
}

}  // namespace tv
