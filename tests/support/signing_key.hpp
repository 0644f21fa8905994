/*
 * Makes a throwaway Ed25519 key and gives out its public half and its signatures as base64 text. A
 * test hands public_key() to whatever verifies and signs with the same object, since each new
 * object has another key. Failures that OpenSSL reports end in std::runtime_error.
 */
#pragma once
// Release signing as the maker does it, for tests of what the installer accepts.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "services/base64.hpp"
#include "services/release_signature.hpp"

namespace installer::test_support {

// A fresh Ed25519 key pair; the private half never leaves the test.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("key generation failed");
  }

  std::string public_key() const {
    unsigned char raw[32];
    // Goes in as the room in the buffer and comes back as the bytes written.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1)
      throw std::runtime_error("no public key");
    return base64_encode(std::string(reinterpret_cast<const char*>(raw), size));
  }

  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest stays null because Ed25519 hashes the message itself; for the same reason the
    // whole message is signed in one call.
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    return base64_encode(std::string(reinterpret_cast<const char*>(signature), size));
  }

  std::string sign_release(const std::string& version, const std::string& sha512,
                           const std::string& expires = "") const {
    // Signs the text that release_statement() builds from the three fields, not the fields
    // themselves.
    return sign(release_statement({version, sha512, expires}));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace installer::test_support
