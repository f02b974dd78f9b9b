/*
 * Parses an update signing key and an update signature, each given as base64 of a few text lines,
 * and checks a downloaded file against them with libsodium's Ed25519. The two parsers unwrap the
 * outer base64, split it into lines and decode the inner binary line. check_signature_envelope
 * ties the signature to the key and to its trusted comment. verify_update_file runs that check
 * first, then verifies the file itself: hashed piece by piece with the generic hash when the
 * signature is prehashed, otherwise read whole.
 */
#include "platform/update_signature.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace tv {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr size_t kMaxSignatureText = 4096;

Result<std::vector<unsigned char>> from_base64(std::string_view text, size_t max_bytes,
                                               std::string_view what) {
  // The buffer holds at most max_bytes, so longer input fails inside the decoder. Nothing is
  // ignored and end must reach the end of the text, so any character the decoder stops at,
  // whitespace included, is an error.
  std::vector<unsigned char> out(max_bytes);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return failf("the {} is not valid base64", what);
  // Trimmed to the bytes actually decoded.
  out.resize(len);
  return out;
}

// The lines of a text, each without its CR; a final line break ends the
// last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\n\nb\n" the lines are "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The outer base64 wrapping of a key or signature, unwrapped into lines.
Result<std::vector<std::string>> unwrap(std::string_view base64_text, std::string_view what) {
  // Whitespace around the outer text is trimmed, and its decoded form may be at most
  // kMaxSignatureText bytes.
  TV_ASSIGN(auto bytes, from_base64(trim_ascii(base64_text), kMaxSignatureText, what));
  std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  for (auto l : lines_of(text)) lines.emplace_back(l);
  return lines;
}

std::unexpected<std::string> read_error(int err) {
  return failf("the downloaded file cannot be read: {}", std::system_category().message(err));
}

// Reads `len` bytes at `off`; short only at the end of the file.
Result<size_t> read_at(int fd, unsigned char* buf, size_t len, uint64_t off) {
  size_t got = 0;
  while (got < len) {
    // pread leaves the file offset alone. EINTR retries, and a read of zero bytes means the end of
    // the file.
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

std::string key_id_text(const UpdateKeyId& id) {
  std::string out;
  // Prints the bytes from last to first, as two upper-case hex digits each: bytes 01 then AB give
  // "AB01".
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text) {
  // sodium_init must succeed before any other libsodium call; it is negative only on failure.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  TV_ASSIGN(auto lines, unwrap(base64_text, "public key"));
  if (lines.size() != 2 || lines[0].rfind(kUntrusted, 0) != 0)
    return fail("the public key is not a comment line followed by a key line");
  TV_ASSIGN(auto raw, from_base64(lines[1], 64, "public key line"));
  UpdatePublicKey k;
  // The decoded line must be exactly the algorithm bytes 'E' and 'd', then the key id, then the
  // key.
  if (raw.size() != 2 + k.key_id.size() + k.key.size() || raw[0] != 'E' || raw[1] != 'd')
    return fail("the public key is not an Ed25519 key");
  std::memcpy(k.key_id.data(), raw.data() + 2, k.key_id.size());
  std::memcpy(k.key.data(), raw.data() + 2 + k.key_id.size(), k.key.size());
  return k;
}

Result<UpdateSignature> parse_update_signature(std::string_view base64_text) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  TV_ASSIGN(auto lines, unwrap(base64_text, "signature"));
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return fail("the signature does not have its four lines");
  TV_ASSIGN(auto raw, from_base64(lines[1], 128, "signature line"));
  UpdateSignature s;
  // A second algorithm byte of 'd' marks a signature of the file itself, and 'D' marks a signature
  // of its hash.
  if (raw.size() != 2 + s.key_id.size() + s.signature.size() || raw[0] != 'E' ||
      (raw[1] != 'd' && raw[1] != 'D'))
    return fail("the signature is not an Ed25519 signature");
  s.prehashed = raw[1] == 'D';
  std::memcpy(s.key_id.data(), raw.data() + 2, s.key_id.size());
  std::memcpy(s.signature.data(), raw.data() + 2 + s.key_id.size(), s.signature.size());
  // The trusted comment keeps everything after its prefix on the third line.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  TV_ASSIGN(auto global, from_base64(lines[3], 128, "global signature line"));
  if (global.size() != s.global_signature.size())
    return fail("the global signature has the wrong length");
  std::memcpy(s.global_signature.data(), global.data(), global.size());
  return s;
}

Status check_signature_envelope(const UpdateSignature& sig, const UpdatePublicKey& key) {
  if (sig.key_id != key.key_id)
    return failf("the signature was made with key {}, not with the program's key {}",
                 key_id_text(sig.key_id), key_id_text(key.key_id));
  // The global signature covers the file signature followed by the trusted comment, so changing
  // either one makes it fail.
  std::vector<unsigned char> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(),
                                  signed_part.size(), key.key.data()) != 0)
    return fail("the trusted comment of the signature does not verify");
  return {};
}

Status verify_update_file(int fd, uint64_t size, const UpdateSignature& sig,
                          const UpdatePublicKey& key) {
  TV_TRY(check_signature_envelope(sig, key));
  constexpr std::string_view kMismatch = "the signature does not match the downloaded file";
  if (sig.prehashed) {
    crypto_generichash_state st;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The hash has the longest length the generic hash offers, and the same length is passed to
    // the verify.
    crypto_generichash_init(&st, nullptr, 0, sizeof hash);
    std::vector<unsigned char> buf(kUpdateReadPiece);
    uint64_t off = 0;
    while (off < size) {
      // Each read asks for a full piece or for the bytes left before size, whichever is fewer. A
      // zero-byte read before size is reached means the file is shorter than size, reported as
      // EIO.
      TV_ASSIGN(size_t n, read_at(fd, buf.data(), std::min<uint64_t>(buf.size(), size - off), off));
      if (n == 0) return read_error(EIO);
      crypto_generichash_update(&st, buf.data(), n);
      off += n;
    }
    crypto_generichash_final(&st, hash, sizeof hash);
    if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data()) != 0)
      return fail(std::string(kMismatch));
    return {};
  }
  // Without prehashing, the whole file is held in memory. Bytes beyond size are never read, and a
  // file shorter than size fails.
  std::vector<unsigned char> whole(size);
  TV_ASSIGN(size_t n, read_at(fd, whole.data(), whole.size(), 0));
  if (n != size) return read_error(EIO);
  if (crypto_sign_verify_detached(sig.signature.data(), whole.data(), whole.size(),
                                  key.key.data()) != 0)
    return fail(std::string(kMismatch));
  return {};
}

}  // namespace tv
