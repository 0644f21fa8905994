#include "services/release_signature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "services/base64.hpp"

namespace installer {
namespace {

constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool signed_by(const std::string& raw_key, const std::string& statement,
               const std::string& raw_signature) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()),
      raw_key.size()));
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // Ed25519 hashes the message itself: no digest is named.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(
             context.get(), reinterpret_cast<const unsigned char*>(raw_signature.data()),
             raw_signature.size(), reinterpret_cast<const unsigned char*>(statement.data()),
             statement.size()) == 1;
}

// A field that spans lines could pass for two: a digest of "X\nE" and no
// expiry would read as the statement of digest "X" expiring at E.
bool one_line(const ReleaseClaim& claim) {
  for (const std::string* field : {&claim.version, &claim.sha512, &claim.expires}) {
    if (field->find('\n') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string release_statement(const ReleaseClaim& claim) {
  std::string statement = "brindle-tune-forge\n";
  statement.append(claim.version).append("\n").append(claim.sha512);
  if (!claim.expires.empty()) statement.append("\n").append(claim.expires);
  return statement;
}

std::vector<std::string> parse_release_keys(std::string_view setting) {
  std::vector<std::string> keys;
  while (!setting.empty()) {
    const auto end = setting.find(';');
    const auto key = setting.substr(0, end);
    if (!key.empty()) keys.emplace_back(key);
    setting = end == std::string_view::npos ? std::string_view() : setting.substr(end + 1);
  }
  return keys;
}

Status verify_release(const std::vector<std::string>& public_keys, const ReleaseClaim& claim,
                      std::string_view signature) {
  if (public_keys.empty())
    return fail("This installer carries no release key to check a signature with");
  if (signature.empty()) return fail("The release is not signed");
  const auto raw_signature = base64_decode(signature);
  if (!raw_signature || raw_signature->size() != kSignatureSize) {
    return fail("The release signature is malformed");
  }
  constexpr const char* kNoMatch =
      "The release signature does not match this release or any release key";
  // The maker's tool signs no such field, so no key can have signed it.
  if (!one_line(claim)) return fail(kNoMatch);
  const std::string statement = release_statement(claim);
  for (const auto& key : public_keys) {
    const auto raw_key = base64_decode(key);
    // The build refuses malformed keys; one that slips through only never matches.
    if (raw_key && raw_key->size() == kPublicKeySize &&
        signed_by(*raw_key, statement, *raw_signature)) {
      return done();
    }
  }
  return fail(kNoMatch);
}

}  // namespace installer
