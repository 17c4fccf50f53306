#pragma once
// minisign public keys and signatures, as the minisign tool writes them, checked with
// libsodium. A signature is Ed25519 over the BLAKE2b-512 hash of the file (minisign's
// pre-hashed "ED" form), plus a global signature over that signature and the trusted
// comment, so that neither the file nor the comment can be swapped.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessavo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

using FileHash = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// The configuration's form: Base64 of the two-line key file ("untrusted comment: …" and
// the key line).
Result<MinisignPublicKey> parse_public_key(std::string_view base64_key_file);

// The update manifest's form: Base64 of the four-line signature file.
Result<MinisignSignature> parse_signature(std::string_view base64_signature_file);

// The key id as minisign prints it ("9C705740B5B07A71").
std::string key_id_text(const KeyId& id);

// BLAKE2b-512 over a file fed in pieces as it arrives.
class FileHasher {
 public:
  FileHasher();
  void update(std::span<const char> bytes);
  FileHash finish();

 private:
  crypto_generichash_state state_;
};

// Whether `signature` was made by `key` and its trusted comment is the one `key` signed;
// needs no file, so it can be checked before anything is downloaded.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Whether `signature` was made by `key` for a file with hash `file_hash`, trusted comment
// included; the refusal says why not.
Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                        const FileHash& file_hash);

}  // namespace tessavo::updater
