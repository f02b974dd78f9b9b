/*
 * Turns a raw message into plain value structs. parse_mail sets up a stream, a parser and a
 * message, then copies the subject, id, mailboxes and a few named headers. It records each
 * top-level header name in order and walks the body recursively with part_of. ParsedPart mirrors
 * the MIME tree, with decoded content only on leaves, and shape and leaves flatten that tree for
 * assertions. Ref releases each GObject at scope exit, so the result holds only copied strings.
 */
#pragma once
// Reads a built or delivered message back with GMime, so tests look at what
// a receiving mail program would see: the MIME tree, decoded contents, file
// names, Content-IDs and the main headers.
#include <gmime/gmime.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace tv::test {

struct ParsedPart {
  std::string type;  // "text/plain", "multipart/related", ...
  std::string charset;
  std::string disposition;
  std::string filename;
  std::string content_id;
  std::string encoding;  // Content-Transfer-Encoding as written
  std::string data;      // decoded content of a leaf
  std::string type_param;  // the "type" parameter (multipart/related)
  std::vector<ParsedPart> children;

  // The tree as text: "multipart/mixed[text/plain,application/pdf]".
  std::string shape() const {
    if (children.empty()) return type;
    std::string s = type + "[";
    for (size_t i = 0; i < children.size(); ++i) s += (i ? "," : "") + children[i].shape();
    return s + "]";
  }
  // Leaves in document order.
  void leaves(std::vector<const ParsedPart*>& out) const {
    if (children.empty()) out.push_back(this);
    for (const auto& c : children) c.leaves(out);
  }
};

// The optional header fields let a test tell a missing header from an empty one;
// has_subject_header does the same for Subject, whose value is stored as a plain string.
struct ParsedMail {
  std::string subject;
  std::string message_id;  // without angle brackets
  std::vector<std::pair<std::string, std::string>> from, to, cc;  // (name, address)
  std::optional<std::string> in_reply_to, references, user_agent, date, mime_version;
  bool has_subject_header = false;
  std::vector<std::string> header_names;  // in order
  ParsedPart root;

  std::vector<const ParsedPart*> leaves() const {
    std::vector<const ParsedPart*> out;
    root.leaves(out);
    return out;
  }
};

namespace parsed_mail_detail {

// Holds one GObject reference and drops it with g_object_unref at scope exit; copying is disabled
// so it is never released twice, and null is allowed.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* x) : p(x) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Maps a null C string to an empty one, since GMime getters return null for absent values.
inline std::string opt(const char* s) { return s ? std::string(s) : std::string(); }

inline std::optional<std::string> header(GMimeObject* o, const char* name) {
  const char* v = g_mime_object_get_header(o, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

inline std::vector<std::pair<std::string, std::string>> mailboxes(InternetAddressList* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list) return out;
  // Only single mailboxes are kept; group entries are skipped.
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    out.emplace_back(opt(internet_address_get_name(ia)),
                     opt(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))));
  }
  return out;
}

inline ParsedPart part_of(GMimeObject* o) {
  ParsedPart p;
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  {
    // g_mime_content_type_get_mime_type returns a new string; free it.
    char* mt = g_mime_content_type_get_mime_type(ct);
    p.type = mt ? mt : "";
    g_free(mt);
    // Lower-cased so comparisons against lowercase literals hold whatever case the message used.
    p.type = tv::ascii_lower(p.type);
  }
  p.charset = opt(g_mime_content_type_get_parameter(ct, "charset"));
  p.type_param = opt(g_mime_content_type_get_parameter(ct, "type"));
  p.disposition = opt(g_mime_object_get_disposition(o));
  // A multipart has no content of its own: its children are parsed in order, and filename,
  // Content-ID and data stay empty.
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* mp = GMIME_MULTIPART(o);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
      p.children.push_back(part_of(g_mime_multipart_get_part(mp, i)));
    return p;
  }
  if (GMIME_IS_PART(o)) {
    GMimePart* part = GMIME_PART(o);
    p.filename = opt(g_mime_part_get_filename(part));
    p.content_id = opt(g_mime_part_get_content_id(part));
    p.encoding = opt(g_mime_object_get_header(o, "Content-Transfer-Encoding"));
    if (GMimeDataWrapper* w = g_mime_part_get_content(part)) {
      Ref<GMimeStream> mem(g_mime_stream_mem_new());
      // Writing through the data wrapper undoes the transfer encoding, so data holds the original
      // bytes rather than Base64 or quoted-printable text.
      g_mime_data_wrapper_write_to_stream(w, mem.p);
      GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
      p.data.assign(reinterpret_cast<const char*>(b->data), b->len);
    }
  }
  return p;
}

}  // namespace parsed_mail_detail

inline std::optional<ParsedMail> parse_mail(std::string_view raw) {
  using namespace parsed_mail_detail;
  // Called on every parse, so tests need no separate library setup.
  g_mime_init();
  // Locals are destroyed in reverse order, so the message is released before the parser, and the
  // parser before the stream it reads.
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  Ref<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
  // A failed parse returns nullopt, and callers assert on it before use.
  if (!msg.p) return std::nullopt;
  ParsedMail m;
  GMimeObject* o = GMIME_OBJECT(msg.p);
  m.subject = opt(g_mime_message_get_subject(msg.p));
  m.message_id = opt(g_mime_message_get_message_id(msg.p));
  m.from = mailboxes(g_mime_message_get_from(msg.p));
  m.to = mailboxes(g_mime_message_get_to(msg.p));
  m.cc = mailboxes(g_mime_message_get_cc(msg.p));
  m.in_reply_to = header(o, "In-Reply-To");
  m.references = header(o, "References");
  m.user_agent = header(o, "User-Agent");
  m.date = header(o, "Date");
  m.mime_version = header(o, "MIME-Version");
  // Only top-level message headers are listed, in the order written; the BuildMime header-order
  // check relies on this.
  GMimeHeaderList* hl = g_mime_object_get_header_list(o);
  for (int i = 0; i < g_mime_header_list_get_count(hl); ++i) {
    std::string name = opt(g_mime_header_get_name(g_mime_header_list_get_header_at(hl, i)));
    if (name == "Subject") m.has_subject_header = true;
    m.header_names.push_back(name);
  }
  if (GMimeObject* body = g_mime_message_get_mime_part(msg.p)) m.root = part_of(body);
  return m;
}

}  // namespace tv::test
