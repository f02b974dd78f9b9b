#pragma once
// Ed25519 signatures of update builds, checked with libsodium.
//
// The public key is a two-line text, given base64-encoded as a whole:
//   untrusted comment: <anything>
//   base64( "Ed" | key id (8 bytes) | public key (32 bytes) )
// A signature is a four-line text, base64-encoded as a whole the same way:
//   untrusted comment: <anything>
//   base64( algorithm (2 bytes) | key id (8 bytes) | signature (64 bytes) )
//   trusted comment: <text>
//   base64( global signature (64 bytes) )
// The algorithm "Ed" signs the file itself, "ED" its BLAKE2b-512 hash.  The
// global signature signs the signature bytes followed by the trusted
// comment's text, so that text cannot be changed either.  The untrusted
// comments carry nothing that is relied on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tv {

using UpdateKeyId = std::array<unsigned char, 8>;

struct UpdatePublicKey {
  UpdateKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash is signed
  UpdateKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Key ids as they are shown: the eight bytes read as a little-endian number,
// in upper-case hexadecimal.
std::string key_id_text(const UpdateKeyId& id);

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text);
Result<UpdateSignature> parse_update_signature(std::string_view base64_text);

// Checks that `sig` was made by `key` (same key id) and that its trusted
// comment is signed; the file is not looked at yet.
Status check_signature_envelope(const UpdateSignature& sig, const UpdatePublicKey& key);

// A prehashed file is read in pieces of this size.
inline constexpr size_t kUpdateReadPiece = size_t{1} << 20;

// Checks the whole of a file against a signature whose envelope was
// checked, reading it from `fd` (from offset 0, with pread) up to `size`
// bytes.
Status verify_update_file(int fd, uint64_t size, const UpdateSignature& sig,
                          const UpdatePublicKey& key);

}  // namespace tv
