#pragma once

// The interface's files as built into the program: each one brotli-compressed, looked up by
// its path relative to the interface's build folder ("index.html", "assets/index-3f2a.js").
// The table is generated at build time; a program links exactly one such table.

#include <cstdint>
#include <span>
#include <string_view>

namespace vessly::platform {

struct EmbeddedAsset {
  // Relative path with "/" separators.
  std::string_view path;
  // The file's bytes, brotli-compressed.
  std::string_view compressed;
  // The size of the file itself.
  std::uint64_t size = 0;
};

// Every embedded file, ordered by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace vessly::platform
