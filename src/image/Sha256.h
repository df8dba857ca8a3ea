#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace imgweld {

using Sha256Digest = std::array<uint8_t, 32>;

// One SHA-256 computation, done by the system's crypto library (its EVP
// interface picks the fastest code the processor runs). A context that
// could not be set up, or a call that failed, leaves it failed: Final then
// returns false, so a digest is never made of bytes that were not all fed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> bytes);
  // Writes the digest of every byte fed since construction; false when the
  // library failed at any step.
  bool Final(Sha256Digest& digest);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

// The digest as 64 lowercase hexadecimal digits, as sha256sum prints it.
std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace imgweld
