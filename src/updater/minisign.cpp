/*
 * Reads minisign public key and signature files, each handed over as Base64 of the whole file, and
 * checks a downloaded file against them with libsodium. Both parsers decode the outer Base64,
 * split the text into lines and decode the Base64 lines within, copying fixed-size fields into the
 * key and signature structures. FileHasher hashes the file piece by piece with BLAKE2b at its
 * largest size. verify_signature checks the Ed25519 signature over that hash, then
 * verify_trusted_comment checks the global signature over the signature and trusted comment
 * together. Both checks first require the key ids to match.
 */
#include "updater/minisign.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tessavo::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  // Thread-safe, and a no-op after the first call; it fails only without a random source,
  // which verification does not need.
  (void)sodium_init();
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return std::vector<std::uint8_t>{};  // sodium refuses a null buffer
  // Base64 never decodes to more bytes than it has characters, so this buffer is large enough;
  // length receives the real count. For example, 8 characters give at most 6 bytes.
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  // Spaces, carriage returns and newlines inside the text are skipped; any other character outside
  // the alphabet, or bad padding, fails.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \r\n", &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail("not Base64 text");
  bytes.resize(length);
  return bytes;
}

// One trailing carriage return per line is dropped, and a final newline adds no empty line:
// "a\nb\n" gives two lines. An empty line in between is kept.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = decode_base64(base64);
  if (!bytes) return fail(fmt::format("{} is not Base64 text", what));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

// The second line must decode to exactly the two-byte tag "Ed", the key id and the key; any other
// length or tag is refused.
Result<MinisignPublicKey> parse_public_key(std::string_view base64_key_file) {
  auto file = decode_text(base64_key_file, "the public key");
  if (!file) return fail(file.error());
  const auto lines = text_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the public key is not a minisign public key file");
  auto bytes = decode_base64(lines[1]);
  MinisignPublicKey key;
  if (!bytes || bytes->size() != 2 + key.key_id.size() + key.key.size() || (*bytes)[0] != 'E' ||
      (*bytes)[1] != 'd')
    return fail("the public key is not a minisign Ed25519 key");
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 2 + key.key_id.size(), key.key.size());
  return key;
}

// Four lines are needed: the untrusted comment, Base64 of tag, key id and signature, the trusted
// comment, and Base64 of the global signature.
Result<MinisignSignature> parse_signature(std::string_view base64_signature_file) {
  auto file = decode_text(base64_signature_file, "the signature");
  if (!file) return fail(file.error());
  const auto lines = text_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature is not a minisign signature file");
  MinisignSignature signature;
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != 2 + signature.key_id.size() + signature.signature.size())
    return fail("the signature is not a minisign signature file");
  // "Ed" marks a signature of the file itself, not of its hash. Only "ED" is accepted, because
  // verify_signature checks the signature against the file's hash.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
    return fail(
        "the signature is in minisign's legacy form; sign the release with minisign 0.10 or "
        "newer, without -l");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'D')
    return fail("the signature uses an algorithm minisign does not know");
  std::memcpy(signature.key_id.data(), bytes->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), bytes->data() + 2 + signature.key_id.size(),
              signature.signature.size());
  // Kept exactly as written after the prefix, because the global signature covers these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != signature.global_signature.size())
    return fail("the signature is not a minisign signature file");
  std::memcpy(signature.global_signature.data(), global->data(), global->size());
  return signature;
}

// Uses keyless BLAKE2b at its largest output, the hash that prehashed signatures cover; finish is
// called after the last update.
FileHasher::FileHasher() {
  ensure_sodium();
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHasher::update(std::span<const char> bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

FileHash FileHasher::finish() {
  FileHash hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

namespace {

Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id)
    return fail(fmt::format("the update was signed with another key ({}, expected {})",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  return {};
}

}  // namespace

Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  ensure_sodium();
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  // The global signature covers the file signature's bytes followed by the comment's, so changing
  // either one breaks it.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the update's signature has a forged trusted comment");
  return {};
}

Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                        const FileHash& file_hash) {
  ensure_sodium();
  if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0)
    return fail("the update's signature does not match the downloaded file");
  // Runs after the file check, so a matching file with a rewritten trusted comment is still
  // refused.
  return verify_trusted_comment(key, signature);
}

}  // namespace tessavo::updater
