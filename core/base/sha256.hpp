#pragma once

// SHA-256 through OpenSSL's EVP interface, whole or streaming.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace vessly {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the hash; the object starts over afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Reads the whole file and returns its lower-case hexadecimal digest; blocking.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace vessly
