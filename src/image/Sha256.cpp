/*
 * Wraps one SHA-256 computation in OpenSSL's EVP interface and prints a digest as hex. Any failure
 * is sticky, so Final refuses rather than return a partial digest.
 */
#include "image/Sha256.h"

#include <openssl/evp.h>

namespace imgweld {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A null context or a failed init marks the object failed from the start, and Update then does
  // nothing.
  failed_ = context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1;
}

bool Sha256::Final(Sha256Digest& digest) {
  unsigned int length = 0;
  // The reported length must equal 32 bytes as well, or the digest counts as failed.
  if (failed_ || EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 ||
      length != digest.size()) {
    failed_ = true;
    return false;
  }
  return true;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const uint8_t byte : digest) {
    // High nibble first: the byte 0x3f becomes "3f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace imgweld
