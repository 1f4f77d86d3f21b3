#pragma once

// UUIDs: a lenient reader for the forms people and libraries write, the canonical check that
// every identifier from outside must pass, and version-4 generation from a secure source.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessly {

using Uuid = std::array<std::uint8_t, 16>;

// Reads hyphenated ("67e55044-10b1-426f-9247-bb680e5fe0c8"), simple (32 digits), braced
// ("{...}") and URN ("urn:uuid:...") forms, digits in either case.
std::optional<Uuid> parse_uuid(std::string_view text);

// The canonical text: 36 characters, lower-case, hyphenated.
std::string format_uuid(const Uuid& uuid);

// True when `text` is already a UUID in canonical form (any version and variant).
bool is_canonical_uuid(std::string_view text) noexcept;

// A random version-4 UUID in canonical form, from the operating system's secure source.
std::string new_uuid_v4();

}  // namespace vessly
