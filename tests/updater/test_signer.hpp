/*
 * Each TestSigner owns a fresh Ed25519 key pair and a random 8-byte key id. From these,
 * public_key_file and signature_file build nested Base64 texts: an inner Base64 line of algorithm
 * tag, id and key or signature, wrapped with comment lines and Base64-encoded again. Options let a
 * test sign the file itself instead of its hash, choose the trusted comment, or swap that comment
 * after the global signature is made.
 */
#pragma once
// A minisign key pair made fresh for a test, writing public keys and signatures in the
// minisign tool's file formats (Base64 of the whole file, as the configuration and the
// update manifest carry them).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessavo::testing {

inline std::string base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes, so the
  // buffer starts one byte longer than the text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

class TestSigner {
 public:
  TestSigner() {
    // sodium_init must succeed before any key is generated. Later signers get 1 back, which also
    // passes the check.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    // The id is random rather than derived from the key, so another signer's output almost surely
    // differs in its id as well as its key.
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Base64 of "untrusted comment: …\n<Base64 of 'Ed' id key>\n".
  std::string public_key_file() const {
    // The inner line is "Ed", 8 id bytes and 32 key bytes, 42 bytes in all. It is Base64-encoded
    // here and then encoded again together with the comment line.
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return base64("untrusted comment: minisign public key " + key_id_hex() + "\n" + base64(line) +
                  "\n");
  }

  struct Options {
    std::string trusted_comment = "timestamp:1765600000\tfile:tessavo";
    bool legacy = false;         // "Ed": the signature over the file itself
    std::string forged_comment;  // replaces the trusted comment after signing
  };

  // Base64 of the four-line signature file for `file`.
  std::string signature_file(std::string_view file, const Options& options) const {
    // The hashed mode signs an unkeyed BLAKE2b digest of the whole file,
    // crypto_generichash_BYTES_MAX (64) bytes long.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr,
                       0);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    if (options.legacy)
      crypto_sign_detached(signature.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                           secret_key_.data());
    else
      crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
    // The tag marks what was signed: "ED" for the digest, "Ed" for the raw file.
    std::string line = options.legacy ? "Ed" : "ED";
    line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

    // The global signature covers the file signature followed by the trusted comment, so changing
    // the comment afterwards no longer matches it. forged_comment relies on that by appearing only
    // in the written text.
    std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_input += options.trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_key_.data());
    // An empty forged_comment means no forgery, so an intentionally empty replacement cannot be
    // expressed.
    const std::string comment =
        options.forged_comment.empty() ? options.trusted_comment : options.forged_comment;
    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                  "\ntrusted comment: " + comment + "\n" +
                  base64({reinterpret_cast<const char*>(global.data()), global.size()}) + "\n");
  }

  std::string signature_file(std::string_view file) const { return signature_file(file, {}); }

 private:
  std::string key_id_hex() const {
    std::string text;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Bytes are written last first as uppercase hex; the text is used only in the public key
    // file's untrusted comment.
    for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
      text += kDigits[*it >> 4];
      text += kDigits[*it & 15];
    }
    return text;
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace tessavo::testing
