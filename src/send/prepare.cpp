/*
 * Gathers the content of an outgoing mail: reply headers from the answered message, attachments of
 * a forwarded message, and local files read under one shared size limit. prepare_outgoing_mail
 * drives it, passing the forwarded bytes into read_attachment_files so forwarded parts and files
 * count against the same limit. The files are read in two passes: open_regular opens and measures
 * every file while all descriptors stay open, the total is checked, and only then is each file
 * read and closed. Fd closes its descriptor once, on reset or destruction, and a move hands
 * ownership over.
 */
#include "send/prepare.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/files.h"

namespace tv {

namespace {

// Owns one POSIX descriptor, -1 when empty. Declaring the move members leaves the class without an
// implicit copy, so no two objects can close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The self-check keeps a self-move from closing the descriptor it is about to keep.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error(int err) { return std::system_category().message(err); }

struct OpenFile {
  std::string name;
  Fd fd;
  uint64_t size = 0;
};

// An early return drops `f`, whose Fd closes the descriptor that was opened.
Result<OpenFile> open_regular(const std::string& path) {
  OpenFile f;
  f.name = attachment_name_for_path(path);
  // Non-blocking, so a named pipe cannot hold the send up before it is
  // recognised and refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failf("Gagal membaca {}: {}", f.name, os_error(errno));
  f.fd = Fd(fd);
  struct stat st {};
  // fstat runs on the opened descriptor rather than the path, so the type and size checked belong
  // to the very file read later.
  if (::fstat(fd, &st) != 0) return failf("Gagal membaca {}: {}", f.name, os_error(errno));
  if (S_ISDIR(st.st_mode)) return failf("Gagal membaca {}: {}", f.name, os_error(EISDIR));
  // Pipes, devices and sockets end here; a directory gets the system's own message instead.
  if (!S_ISREG(st.st_mode)) return failf("Gagal membaca {}: not a regular file", f.name);
  f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

}  // namespace

// Trailing slashes are dropped first: "/home/a/report.pdf/" gives "report.pdf". "/" stays "/"
// because the loop keeps one character; rfind then finds 0, the last part is empty and the default
// name is used. "", "." and "dir/.." also give the default.
std::string attachment_name_for_path(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return kDefaultAttachmentName;
  if (!g_utf8_validate_len(last.data(), last.size(), nullptr)) return kDefaultAttachmentName;
  return std::string(last);
}

Status check_attachment_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) TV_TRY(check_user_path(path));
  return {};
}

Result<std::vector<AttachmentPart>> read_attachment_files(const std::vector<std::string>& paths,
                                                         uint64_t already) {
  TV_TRY(check_attachment_paths(paths));
  std::vector<OpenFile> files;
  files.reserve(paths.size());
  uint64_t total = already;
  for (const auto& path : paths) {
    TV_ASSIGN(OpenFile f, open_regular(path));
    total += f.size;
    files.push_back(std::move(f));
  }
  // Checked before any byte is read, so an oversized set fails without loading anything.
  if (total > kMaxAttachmentBytes) return fail(size_limit_text(total));

  std::vector<AttachmentPart> out;
  out.reserve(files.size());
  uint64_t used = already;
  for (auto& f : files) {
    AttachmentPart part;
    part.name = f.name;
    part.content_type = mime_type_for_name(f.name);
    // A file that grew since it was measured is read only up to one byte
    // past what the limit still allows.
    uint64_t cap = kMaxAttachmentBytes - used + 1;
    part.data.resize(static_cast<size_t>(std::min<uint64_t>(f.size, cap)));
    size_t have = 0;
    while (true) {
      // A full buffer grows in 64 KiB steps up to cap, so a file that grew is still read to its
      // end or to cap; a file that shrank stops at end of file and resize(have) trims the buffer.
      if (have == part.data.size()) {
        if (have >= cap) break;
        part.data.resize(static_cast<size_t>(std::min<uint64_t>(cap, have + 65536)));
      }
      ssize_t n = ::read(f.fd.get(), part.data.data() + have, part.data.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failf("Gagal membaca {}: {}", f.name, os_error(errno));
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    part.data.resize(have);
    f.fd.reset();
    used += have;
    if (used > kMaxAttachmentBytes) return fail(size_limit_text(used));
    out.push_back(std::move(part));
  }
  return out;
}

MailSources stored_mail_sources(DbHandle db, ForwardFetcher forwarded) {
  MailSources s;
  s.load_answered = [db = std::move(db)](int64_t id) -> Result<Message> {
    auto conn = db->lock();
    return load_message(*conn, id);
  };
  s.forwarded_attachments = std::move(forwarded);
  return s;
}

Result<PreparedMail> prepare_outgoing_mail(const SendRequest& req, const MailSources& sources,
                                           const PasswordProvider& passwords, bool with_forwarded) {
  PreparedMail out;
  OutgoingMail& mail = out.mail;

  // A reply whose message cannot be loaded still goes out, only without
  // reply headers.
  if (req.reply_to_id && sources.load_answered) {
    // A failed load is dropped silently. The message is kept as `answered` even without a
    // Message-ID, so its thread is still known.
    if (auto answered = sources.load_answered(*req.reply_to_id)) {
      if (!answered->message_id.empty()) {
        mail.references = reference_ids(answered->references_hdr);
        mail.references.push_back(answered->message_id);
        mail.in_reply_to = answered->message_id;
      }
      out.answered = std::move(*answered);
    }
  }

  if (with_forwarded && req.forward_from) {
    // A forward asked for with no fetcher fails the preparation rather than sending the mail
    // without the forwarded parts.
    if (!sources.forwarded_attachments) return fail("Email tidak bisa dibaca.");
    TV_ASSIGN(mail.attachments, sources.forwarded_attachments(*req.forward_from, passwords));
  }

  uint64_t forwarded = 0;
  for (const auto& a : mail.attachments) forwarded += a.data.size();
  TV_ASSIGN(auto files, read_attachment_files(req.attachments, forwarded));
  for (auto& f : files) mail.attachments.push_back(std::move(f));

  mail.to = split_address_list(req.to);
  mail.cc = split_address_list(req.cc);
  mail.subject = req.subject;
  mail.text = req.body;
  // A body of whitespace only, or an empty one, is dropped, so the mail goes out as plain text
  // alone.
  if (req.html) {
    bool blank = true;
    for (char c : *req.html)
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) {
        blank = false;
        break;
      }
    if (!blank) mail.html = req.html;
  }
  return out;
}

}  // namespace tv
