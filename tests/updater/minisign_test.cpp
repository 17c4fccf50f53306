/*
 * Checks the signature verifier end to end. Each test makes a fresh TestSigner, parses its Base64
 * public key and signature file with parse_public_key and parse_signature, hashes the file with
 * FileHasher and hands all three to verify_signature. A changed or shortened file, a foreign key
 * and a rewritten trusted comment must each fail with a message naming the cause. Malformed and
 * legacy inputs must already be refused when parsed.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "updater/test_signer.hpp"

namespace tessavo::updater {
namespace {

using testing::TestSigner;

// The split is at a third, so the hasher sees two unequal updates: for the 31-byte kFile that is
// 10 bytes, then 21. A passing verification therefore shows that splitting does not change the
// digest.
FileHash hash_of(std::string_view file) {
  FileHasher hasher;
  // Fed in uneven pieces, as a download arrives.
  hasher.update(std::span(file.data(), file.size() / 3));
  hasher.update(std::span(file.data() + file.size() / 3, file.size() - file.size() / 3));
  return hasher.finish();
}

// A parse failure returns early with a "key: " or "signature: " prefix, so verify_signature only
// runs when both inputs are well formed.
Status verify(const TestSigner& key_owner, const std::string& signature_file,
              std::string_view file) {
  auto key = parse_public_key(key_owner.public_key_file());
  if (!key) return fail("key: " + key.error());
  auto signature = parse_signature(signature_file);
  if (!signature) return fail("signature: " + signature.error());
  return verify_signature(*key, *signature, hash_of(file));
}

constexpr std::string_view kFile = "#!/bin/sh\necho the new version\n";

TEST(MinisignTest, AcceptsTheSignersSignatureOfTheFile) {
  TestSigner signer;
  auto verified = verify(signer, signer.signature_file(kFile), kFile);
  EXPECT_TRUE(verified.has_value()) << verified.error();
}

TEST(MinisignTest, RefusesWhatWasNotSignedByTheTrustedKey) {
  TestSigner trusted;
  TestSigner other;
  struct Case {
    const char* name;
    std::string signature_file;
    std::string_view file;
    std::string error_part;
  };
  // Every case keeps the trusted key and spoils one thing: the file's last byte, the file's
  // length, the signing key, or the trusted comment rewritten after the global signature was made.
  // error_part is text the message must contain.
  const Case cases[] = {
      {"one byte changed", trusted.signature_file(kFile), "#!/bin/sh\necho the new versioN\n",
       "does not match the downloaded file"},
      {"cut short", trusted.signature_file(kFile), kFile.substr(0, kFile.size() / 2),
       "does not match the downloaded file"},
      {"another key", other.signature_file(kFile), kFile, "signed with another key"},
      {"trusted comment swapped",
       trusted.signature_file(kFile, {.forged_comment = "timestamp:1\tfile:old"}), kFile,
       "forged trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify(trusted, c.signature_file, c.file);
    ASSERT_FALSE(verified.has_value());
    EXPECT_NE(verified.error().find(c.error_part), std::string::npos) << verified.error();
  }
}

TEST(MinisignTest, RefusesMalformedKeysAndSignatures) {
  TestSigner signer;
  // Refused: empty text, text that is not Base64, a key file whose key line is tiny, and a file
  // with no comment line.
  EXPECT_FALSE(parse_public_key("").has_value());
  EXPECT_FALSE(parse_public_key("not base64 at all!").has_value());
  EXPECT_FALSE(parse_public_key(testing::base64("untrusted comment: x\nRWQ=\n")).has_value());
  EXPECT_FALSE(parse_public_key(testing::base64("no comment line\n")).has_value());
  // A public key file is not a signature file, and a signature file holding only its comment line
  // is incomplete.
  EXPECT_FALSE(parse_signature(signer.public_key_file()).has_value());
  EXPECT_FALSE(parse_signature(testing::base64("untrusted comment: x\n")).has_value());

  // A signature over the file itself, rather than its hash, is refused at parsing, and the message
  // must say "legacy".
  auto legacy = parse_signature(signer.signature_file(kFile, {.legacy = true}));
  ASSERT_FALSE(legacy.has_value());
  EXPECT_NE(legacy.error().find("legacy"), std::string::npos);
}

}  // namespace
}  // namespace tessavo::updater
