#include "mail/parse.h"

#include <gmime/gmime.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "core/gobject_ptr.h"
#include "core/text.h"
#include "core/unicode.h"
#include "mail/html_text.h"

// How the parts of a message are sorted into text bodies, HTML bodies and
// attachments (decided here once; the fixtures in tests/unit/mail pin it):
//
// - A leaf text/plain or text/html part is a body candidate unless its
//   Content-Disposition is "attachment" or names a file.  Any other leaf is
//   an attachment.  A message/rfc822 part is always one attachment (its
//   content is the embedded message; we never descend into it).
// - multipart/alternative: every child is sorted on its own; the text body
//   comes from the first child that yields one, the HTML body from the last
//   child that yields one (the sender's preferred rendering).  Attachments
//   found in any child (the pictures of a multipart/related HTML rendering,
//   a calendar rendering) are kept.
// - multipart/related: the root (the child named by the "start" parameter,
//   else the first) gives the body; every other child is an attachment part,
//   so pictures referenced by "cid:" can be embedded and the rest listed.
// - multipart/signed: the first child gives the body; the signature part is
//   an attachment.  multipart/encrypted: every part is an attachment (we
//   cannot read it).
// - multipart/mixed, multipart/report and every other multipart: the first
//   child that yields a body gives it; everything else, later text parts
//   included, is attachments in message order.  A bounce report therefore
//   shows its human-readable part as the body and lists the delivery status
//   and the returned message as attachments.
// - When only one body form exists, that part serves as both.
//
// Header values: when a header occurs more than once, the last one counts.

namespace tv {

namespace {

struct RefsFree {
  void operator()(GMimeReferences* r) const {
    if (r) g_mime_references_free(r);
  }
};

constexpr size_t kMaxInlinePicture = 409600;    // bytes per picture
constexpr size_t kMaxInlineTotal = 3145728;     // bytes per message

std::string unfold(const char* raw) {
  if (!raw) return "";
  GCharPtr u(g_mime_utils_header_unfold(raw));
  return u ? std::string(u.get()) : std::string();
}

// The last header of that name in the object's own header block.
GMimeHeader* last_header(GMimeObject* o, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(o);
  if (!list) return nullptr;
  GMimeHeader* found = nullptr;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hn = h ? g_mime_header_get_name(h) : nullptr;
    if (hn && iequals_ascii(hn, name)) found = h;
  }
  return found;
}

std::optional<std::string> last_raw(GMimeObject* o, const char* name) {
  GMimeHeader* h = last_header(o, name);
  if (!h) return std::nullopt;
  const char* raw = g_mime_header_get_raw_value(h);
  return std::string(raw ? raw : "");
}

std::optional<std::string> opt_param(const char* v) {
  if (!v) return std::nullopt;
  return clean_utf8(v);
}

PartHeaders read_part_headers(GMimeObject* o) {
  PartHeaders h;
  if (auto cid = last_raw(o, "Content-ID"))
    h.content_id = std::string(trim_ascii(unfold(cid->c_str()), kSpaceTabCrLf));
  if (auto ct = last_raw(o, "Content-Type")) {
    h.has_content_type = true;
    const std::string value = unfold(ct->c_str());
    const std::string media(trim_ascii(std::string_view(value).substr(0, value.find(';')), kSpaceTabCrLf));
    const auto slash = media.find('/');
    h.type = ascii_lower(trim_ascii(std::string_view(media).substr(0, slash), kSpaceTabCrLf));
    if (slash != std::string::npos)
      h.subtype = ascii_lower(trim_ascii(std::string_view(media).substr(slash + 1), kSpaceTabCrLf));
    GObjectPtr<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, value.c_str()));
    if (parsed) h.content_type_name = opt_param(g_mime_content_type_get_parameter(parsed.get(), "name"));
  }
  if (auto cd = last_raw(o, "Content-Disposition")) {
    const std::string value = unfold(cd->c_str());
    GObjectPtr<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, value.c_str()));
    if (parsed) {
      h.disposition_filename =
          opt_param(g_mime_content_disposition_get_parameter(parsed.get(), "filename"));
    }
  }
  return h;
}

// The disposition word of the last Content-Disposition header, lower-cased.
std::string disposition_of(GMimeObject* o) {
  auto cd = last_raw(o, "Content-Disposition");
  if (!cd) return "";
  const std::string value = unfold(cd->c_str());
  return ascii_lower(trim_ascii(std::string_view(value).substr(0, value.find(';')), kSpaceTabCrLf));
}

// The decoded content of a leaf part, or the bytes of an embedded message.
void write_content(GMimeObject* o, GMimeStream* out) {
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (m) g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, out);
  } else if (GMIME_IS_PART(o)) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
    if (w) g_mime_data_wrapper_write_to_stream(w, out);
  } else {
    g_mime_object_write_content_to_stream(o, nullptr, out);
  }
}

std::string decoded_content(GMimeObject* o) {
  GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
  write_content(o, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!arr || arr->len == 0) return "";
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// The decoded length of base64 content, from its letters alone, when it is
// plain base64: the alphabet and white space, one or two '=' only at the
// end, whole groups of four.  Anything else (a stray character, a cut group)
// gives none, and the content is decoded to learn its length, as the
// decoder's handling of such text decides it.
std::optional<uint64_t> plain_base64_size(GMimeStream* s) {
  static constexpr auto kLetter = [] {
    std::array<uint8_t, 256> t{};  // 1: letter, 2: white space
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
    for (int c = '0'; c <= '9'; ++c) t[c] = 1;
    t['+'] = t['/'] = 1;
    t[' '] = t['\t'] = t['\r'] = t['\n'] = 2;
    return t;
  }();
  if (!s || g_mime_stream_reset(s) != 0) return std::nullopt;
  uint64_t letters = 0;
  uint64_t pad = 0;
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t n = g_mime_stream_read(s, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char ch = static_cast<unsigned char>(buf[static_cast<size_t>(i)]);
      const uint8_t k = kLetter[ch];
      if (k == 1) {
        if (pad) return std::nullopt;
        ++letters;
      } else if (ch == '=') {
        if (++pad > 2) return std::nullopt;
      } else if (k != 2) {
        return std::nullopt;
      }
    }
  }
  if ((letters + pad) % 4 != 0) return std::nullopt;
  return (letters + pad) / 4 * 3 - pad;
}

uint64_t decoded_size(GMimeObject* o) {
  if (GMIME_IS_PART(o) && !GMIME_IS_MESSAGE_PART(o)) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
    if (w && g_mime_data_wrapper_get_encoding(w) == GMIME_CONTENT_ENCODING_BASE64) {
      if (auto n = plain_base64_size(g_mime_data_wrapper_get_stream(w))) return *n;
    }
  }
  GObjectPtr<GMimeStream> null(g_mime_stream_null_new());
  write_content(o, null.get());
  return GMIME_STREAM_NULL(null.get())->written;
}

std::optional<std::string> convert(const std::string& bytes, const char* from) {
  gsize written = 0;
  GError* err = nullptr;
  gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", from, nullptr,
                         &written, &err);
  if (err) g_error_free(err);
  if (!out) return std::nullopt;
  std::string r(out, written);
  g_free(out);
  return r;
}

bool valid_utf8(const std::string& s) {
  const char* end = nullptr;
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end) &&
         end == s.data() + s.size();
}

// Text of a part in UTF-8: the declared charset when it converts; unlabelled
// or mislabelled 8-bit text is read as UTF-8 when valid, else as
// Windows-1252 (the usual default of senders that do not label their text).
std::string to_utf8(const std::string& bytes, const char* charset) {
  std::string iconv_name;
  if (charset && *charset) {
    const char* n = g_mime_charset_iconv_name(charset);
    iconv_name = n ? n : charset;
  }
  const std::string lname = ascii_lower(iconv_name);
  const bool utf8_family = lname == "utf-8" || lname == "utf8";
  const bool ascii_family =
      lname.empty() || lname == "us-ascii" || lname == "ascii" || lname == "ansi_x3.4-1968";
  if (!utf8_family && !ascii_family) {
    if (auto r = convert(bytes, iconv_name.c_str())) return clean_utf8(*r);
  }
  if (utf8_family || valid_utf8(bytes)) return clean_utf8(bytes);
  if (auto r = convert(bytes, "WINDOWS-1252")) return clean_utf8(*r);
  if (auto r = convert(bytes, "ISO-8859-1")) return clean_utf8(*r);
  return clean_utf8(bytes);
}

std::string part_text(GMimeObject* o) {
  const std::string bytes = decoded_content(o);
  return to_utf8(bytes, g_mime_object_get_content_type_parameter(o, "charset"));
}

bool is_type(GMimeObject* o, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

struct Sorted {
  std::vector<GMimeObject*> text;
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> attachments;
};

void add_as_attachments(GMimeObject* o, Sorted& out) {
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) add_as_attachments(g_mime_multipart_get_part(mp, i), out);
  } else if (o) {
    out.attachments.push_back(o);
  }
}

// A leaf that can be a body: text/plain or text/html, not marked as an
// attachment and not carrying a file name.
bool is_body_leaf(GMimeObject* o, const char* subtype) {
  if (!GMIME_IS_PART(o) || !is_type(o, "text", subtype)) return false;
  if (disposition_of(o) == "attachment") return false;
  auto cd = last_raw(o, "Content-Disposition");
  if (cd) {
    const std::string value = unfold(cd->c_str());
    GObjectPtr<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, value.c_str()));
    if (parsed && g_mime_content_disposition_get_parameter(parsed.get(), "filename")) return false;
  }
  return true;
}

void merge(Sorted& into, Sorted&& from) {
  into.text.insert(into.text.end(), from.text.begin(), from.text.end());
  into.html.insert(into.html.end(), from.html.begin(), from.html.end());
  into.attachments.insert(into.attachments.end(), from.attachments.begin(),
                          from.attachments.end());
}

// Sorts `o` into `out`; true when it yielded a body part.
bool collect(GMimeObject* o, Sorted& out, int depth) {
  if (!o) return false;
  if (depth > 64) {  // hostile nesting: keep what is there as attachments
    add_as_attachments(o, out);
    return false;
  }
  if (GMIME_IS_MESSAGE_PART(o)) {
    out.attachments.push_back(o);
    return false;
  }
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(mp);
    if (n <= 0) return false;
    if (is_type(o, "multipart", "alternative")) {
      std::vector<Sorted> subs(static_cast<size_t>(n));
      int text_from = -1, html_from = -1;
      for (int i = 0; i < n; ++i) {
        collect(g_mime_multipart_get_part(mp, i), subs[static_cast<size_t>(i)], depth + 1);
        if (text_from < 0 && !subs[static_cast<size_t>(i)].text.empty()) text_from = i;
        if (!subs[static_cast<size_t>(i)].html.empty()) html_from = i;
      }
      if (text_from >= 0) {
        auto& t = subs[static_cast<size_t>(text_from)].text;
        out.text.insert(out.text.end(), t.begin(), t.end());
      }
      if (html_from >= 0) {
        auto& h = subs[static_cast<size_t>(html_from)].html;
        out.html.insert(out.html.end(), h.begin(), h.end());
      }
      for (auto& s : subs) {
        out.attachments.insert(out.attachments.end(), s.attachments.begin(), s.attachments.end());
      }
      return text_from >= 0 || html_from >= 0;
    }
    if (is_type(o, "multipart", "related")) {
      int root = 0;
      if (const char* start = g_mime_object_get_content_type_parameter(o, "start")) {
        GCharPtr want(g_mime_utils_decode_message_id(start));
        for (int i = 0; want && i < n; ++i) {
          const char* cid = g_mime_object_get_content_id(g_mime_multipart_get_part(mp, i));
          if (cid && std::string_view(cid) == want.get()) {
            root = i;
            break;
          }
        }
      }
      const bool body = collect(g_mime_multipart_get_part(mp, root), out, depth + 1);
      for (int i = 0; i < n; ++i) {
        if (i != root) add_as_attachments(g_mime_multipart_get_part(mp, i), out);
      }
      return body;
    }
    if (is_type(o, "multipart", "signed")) {
      const bool body = collect(g_mime_multipart_get_part(mp, 0), out, depth + 1);
      for (int i = 1; i < n; ++i) add_as_attachments(g_mime_multipart_get_part(mp, i), out);
      return body;
    }
    if (is_type(o, "multipart", "encrypted")) {
      add_as_attachments(o, out);
      return false;
    }
    bool body = false;
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (body) {
        add_as_attachments(child, out);
        continue;
      }
      Sorted sub;
      body = collect(child, sub, depth + 1);
      merge(out, std::move(sub));
    }
    return body;
  }
  if (is_body_leaf(o, "plain")) {
    out.text.push_back(o);
    return true;
  }
  if (is_body_leaf(o, "html")) {
    out.html.push_back(o);
    return true;
  }
  out.attachments.push_back(o);
  return false;
}

// A parsed message with its parts sorted and the HTML body of step one.
struct Analysed {
  GObjectPtr<GMimeMessage> msg;
  Sorted parts;
  std::string body_text;
  std::string body_html;  // before inline pictures are embedded
};

void init_gmime_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // GLib makes a type's class at its first instance, behind locks of its
    // own.  The type tests below read the class of every part and address
    // on the sync's parse threads; made here, the classes are complete
    // before any caller gets past this once, which orders them for every
    // thread (ThreadSanitizer sees the once, not GLib's locks).  Static
    // types keep their classes for the life of the process anyway.
    for (GType t : {GMIME_TYPE_MESSAGE, GMIME_TYPE_MESSAGE_PART, GMIME_TYPE_MESSAGE_PARTIAL,
                    GMIME_TYPE_PART, GMIME_TYPE_TEXT_PART, GMIME_TYPE_MULTIPART,
                    GMIME_TYPE_MULTIPART_SIGNED, GMIME_TYPE_MULTIPART_ENCRYPTED,
                    GMIME_TYPE_APPLICATION_PKCS7_MIME, INTERNET_ADDRESS_TYPE_MAILBOX,
                    INTERNET_ADDRESS_TYPE_GROUP})
      g_type_class_ref(t);
  });
}

std::optional<Analysed> analyse(std::string_view raw) {
  init_gmime_once();
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Analysed a;
  a.msg.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!a.msg) return std::nullopt;
  collect(g_mime_message_get_mime_part(a.msg.get()), a.parts, 0);
  if (a.parts.text.empty()) a.parts.text = a.parts.html;
  if (a.parts.html.empty()) a.parts.html = a.parts.text;
  if (!a.parts.text.empty()) {
    GMimeObject* p = a.parts.text.front();
    if (is_type(p, "text", "html")) a.body_text = html_to_text(part_text(p));
    else if (is_type(p, "text", "plain")) a.body_text = part_text(p);
  }
  if (!a.parts.html.empty()) {
    GMimeObject* p = a.parts.html.front();
    if (is_type(p, "text", "html")) a.body_html = part_text(p);
    else if (is_type(p, "text", "plain")) a.body_html = text_to_html(part_text(p));
  }
  return a;
}

struct Address {
  std::string name;
  std::string addr;
};

void flatten(InternetAddressList* list, std::vector<Address>& out, int depth) {
  if (!list || depth > 8) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out, depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* name = internet_address_get_name(a);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      out.push_back({clean_utf8(name ? name : ""), clean_utf8(addr ? addr : "")});
    }
  }
}

std::vector<Address> parse_addresses(const std::optional<std::string>& raw) {
  std::vector<Address> out;
  if (!raw) return out;
  init_gmime_once();
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, raw->c_str()));
  flatten(list.get(), out, 0);
  return out;
}

std::vector<std::string> parse_ids(const std::optional<std::string>& raw) {
  std::vector<std::string> ids;
  if (!raw) return ids;
  std::unique_ptr<GMimeReferences, RefsFree> refs(g_mime_references_parse(nullptr, raw->c_str()));
  if (!refs) return ids;
  const int n = g_mime_references_length(refs.get());
  for (int i = 0; i < n; ++i) {
    const char* id = g_mime_references_get_message_id(refs.get(), i);
    if (id && *id) ids.push_back(clean_utf8(id));
  }
  return ids;
}

std::string new_local_key() {
  GCharPtr uuid(g_uuid_string_random());
  return "local-" + std::string(uuid.get());
}

// A character that can continue a Content-ID (letters, digits and the
// punctuation of message ids); anything else ends the reference.
bool continues_id(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("._-@$+%=#&~!*^`{|}/").find(c) != std::string_view::npos;
}

// Position of the first "cid:" + id at or after `from` that is not merely
// the start of a longer id ("cid:img1" inside "cid:img10"); npos when none.
size_t find_cid(std::string_view html, std::string_view id, size_t from) {
  const std::string needle = "cid:" + std::string(id);
  size_t pos = from;
  while ((pos = html.find(needle, pos)) != std::string_view::npos) {
    const size_t end = pos + needle.size();
    if (end == html.size() || !continues_id(html[end])) return pos;
    pos += 1;
  }
  return std::string_view::npos;
}

void replace_cid(std::string& html, std::string_view id, const std::string& to) {
  size_t pos = 0;
  while ((pos = find_cid(html, id, pos)) != std::string::npos) {
    html.replace(pos, 4 + id.size(), to);
    pos += to.size();
  }
}

std::string strip_angles(std::string_view id) {
  size_t b = 0, e = id.size();
  while (b < e && (id[b] == '<' || id[b] == '>')) ++b;
  while (e > b && (id[e - 1] == '<' || id[e - 1] == '>')) --e;
  return std::string(id.substr(b, e - b));
}

// A media type made of token characters only, so that it can be written
// into an HTML attribute without changing the markup around it.
bool is_plain_media_type(std::string_view type) {
  for (const char c : type) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                    c == '+' || c == '-' || c == '_' || c == '!' || c == '#' || c == '$' ||
                    c == '&' || c == '^';
    if (!ok) return false;
  }
  return true;
}

std::string base64(const std::string& data) {
  GCharPtr enc(g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size()));
  return enc ? std::string(enc.get()) : std::string();
}

}  // namespace

void ensure_gmime() { init_gmime_once(); }

bool is_cid_referenced(const PartHeaders& part, std::string_view html) {
  if (!part.content_id) return false;
  const std::string id = strip_angles(*part.content_id);
  if (id.empty()) return false;
  return find_cid(html, id, 0) != std::string_view::npos;
}

std::string part_content_type(const PartHeaders& part) {
  if (!part.has_content_type) return "application/octet-stream";
  if (part.subtype.empty()) return part.type;
  return part.type + "/" + part.subtype;
}

std::string attachment_file_name(const PartHeaders& part, size_t n) {
  std::string name;
  if (part.disposition_filename) {
    name = *part.disposition_filename;
  } else if (part.content_type_name) {
    name = *part.content_type_name;
  } else {
    std::string ext = "bin";
    if (part.has_content_type && !part.subtype.empty()) {
      ext = iequals_ascii(part.subtype, "rfc822") ? "eml" : part.subtype;
    }
    name = "lampiran-" + std::to_string(n + 1) + "." + ext;
  }
  std::string safe;
  safe.reserve(name.size());
  size_t i = 0;
  const std::string valid = clean_utf8(name);
  while (i < valid.size()) {
    const char32_t cp = next_code_point(valid, i);
    const bool reserved = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' ||
                          cp == '>' || cp == '?' || cp == '\\' || cp == '|';
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (reserved || control) safe += '_';
    else append_utf8(safe, cp);
  }
  std::string trimmed = trim_unicode(safe);
  size_t b = 0, e = trimmed.size();
  while (b < e && trimmed[b] == '.') ++b;
  while (e > b && trimmed[e - 1] == '.') --e;
  trimmed = trimmed.substr(b, e - b);
  if (trimmed.empty()) return "lampiran-" + std::to_string(n + 1);
  return trimmed;
}

std::string join_addresses(const std::optional<std::string>& header_value) {
  std::string out;
  for (const auto& a : parse_addresses(header_value)) {
    if (a.addr.empty()) continue;
    if (!out.empty()) out += ", ";
    out += a.addr;
  }
  return out;
}

std::optional<ParsedMessage> parse_raw_message(std::string_view raw, int64_t account_id,
                                               const std::string& folder,
                                               const std::string& mailbox,
                                               std::optional<uint32_t> uid, bool seen,
                                               int64_t fallback_date) {
  auto analysed = analyse(raw);
  if (!analysed) return std::nullopt;
  GMimeObject* top = GMIME_OBJECT(analysed->msg.get());

  ParsedMessage p;
  p.account_id = account_id;
  p.folder = folder;
  p.mailbox = mailbox;
  p.uid = uid;
  p.seen = seen;

  if (auto mid = last_raw(top, "Message-ID")) {
    GCharPtr id(g_mime_utils_decode_message_id(mid->c_str()));
    if (id) p.message_id = clean_utf8(id.get());
  }
  const auto references = parse_ids(last_raw(top, "References"));
  const auto in_reply_to = parse_ids(last_raw(top, "In-Reply-To"));
  if (!references.empty()) p.thread_key = references.front();
  else if (!in_reply_to.empty()) p.thread_key = in_reply_to.front();
  else if (!p.message_id.empty()) p.thread_key = p.message_id;
  else p.thread_key = new_local_key();
  for (const auto& id : references) {
    if (!p.references_hdr.empty()) p.references_hdr += ' ';
    p.references_hdr += "<" + id + ">";
  }

  const auto from = parse_addresses(last_raw(top, "From"));
  if (!from.empty()) {
    p.from_name = from.front().name;
    p.from_addr = unicode_lower(from.front().addr);
  }
  p.to_addrs = unicode_lower(join_addresses(last_raw(top, "To")));
  p.cc_addrs = unicode_lower(join_addresses(last_raw(top, "Cc")));

  if (GMimeHeader* subject = last_header(top, "Subject")) {
    const char* v = g_mime_header_get_value(subject);
    p.subject = clean_utf8(v ? v : "");
  }

  p.date = fallback_date;
  if (auto d = last_raw(top, "Date")) {
    GDateTimePtr dt(g_mime_utils_header_decode_date(d->c_str()));
    if (dt) p.date = g_date_time_to_unix(dt.get());
  }

  p.body_text = std::move(analysed->body_text);
  p.body_html = analysed->body_html;

  // Inline pictures: embed what the HTML shows by "cid:", within bounds.
  const std::string& reference = analysed->body_html;
  if (!p.body_html.empty()) {
    size_t total = 0;
    for (GMimeObject* part : analysed->parts.attachments) {
      const PartHeaders h = read_part_headers(part);
      if (!is_cid_referenced(h, reference)) continue;
      const std::string type = part_content_type(h);
      if (type.rfind("image/", 0) != 0 || !is_plain_media_type(type)) continue;
      const uint64_t size = decoded_size(part);
      if (size > kMaxInlinePicture) continue;
      if (total + size > kMaxInlineTotal) continue;
      total += size;
      const std::string data = decoded_content(part);
      replace_cid(p.body_html, strip_angles(*h.content_id),
                  "data:" + type + ";base64," + base64(data));
    }
  }

  std::vector<AttachmentInfo> list;
  for (GMimeObject* part : analysed->parts.attachments) {
    const PartHeaders h = read_part_headers(part);
    if (is_cid_referenced(h, reference)) continue;
    list.push_back({attachment_file_name(h, list.size()), decoded_size(part)});
  }
  p.attachments = write_attachment_list(list);
  return p;
}

std::optional<std::vector<AttachmentPart>> extract_listed_attachments(std::string_view raw) {
  auto analysed = analyse(raw);
  if (!analysed) return std::nullopt;
  std::vector<AttachmentPart> out;
  for (GMimeObject* part : analysed->parts.attachments) {
    const PartHeaders h = read_part_headers(part);
    if (is_cid_referenced(h, analysed->body_html)) continue;
    out.push_back({attachment_file_name(h, out.size()), part_content_type(h), decoded_content(part)});
  }
  return out;
}

}  // namespace tv
