#pragma once

// The payload files of the temporary store: how their paths are formed (the one place where a
// transfer id becomes a path) and the blocking file work on them. Every function here blocks;
// the store calls them on its database worker or on the blocking pool, under the store lock.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/utf8.hpp"

namespace vessly {

inline constexpr std::string_view kPayloadsDirName = "payloads";
inline constexpr std::string_view kPartExtension = "part";
inline constexpr std::string_view kDataExtension = "data";
// A completion hashes its payload in reads of at most this many bytes, into one buffer.
inline constexpr std::size_t kHashBufferBytes = 1'000'000;

// `<data_root>/payloads/<id>.<extension>`, or "INVALID_INPUT" unless `id` is a canonical UUID
// (36 characters, lower case, hyphenated) and `extension` a plain name ("part" or "data").
Result<std::filesystem::path> payload_dir(const std::filesystem::path& data_root,
                                          std::string_view id, std::string_view extension);

// Creates `file` empty (truncating one of that name), syncs it, then syncs `dir` so that the
// new entry survives a power loss.
Result<void> create_empty_payload(const std::filesystem::path& file,
                                  const std::filesystem::path& dir);

// Writes all of `bytes` at `offset` into the existing `file` (never created or truncated) and
// syncs its contents and metadata. "CONFLICT" when the file is shorter than `offset`.
Result<void> write_payload_at(const std::filesystem::path& file, std::int64_t offset,
                              std::string_view bytes);

// Checks the payload of a completion and moves it to its final name: opens `part`, or `data`
// when no `part` exists (a completion repeated after its rename); "INCOMPLETE" unless it holds
// exactly `size_bytes`; hashes it in reads of at most 1,000,000 bytes and compares the
// lower-case hexadecimal digest with `sha256` byte for byte ("DIGEST_MISMATCH"); syncs it;
// renames `part` over `data`; and syncs `dir` before the caller marks the row completed.
Result<void> finish_payload(const std::filesystem::path& part, const std::filesystem::path& data,
                            std::int64_t size_bytes, std::string_view sha256,
                            const std::filesystem::path& dir);

// Unlinks `file` (never a directory); false when there was nothing of that name.
Result<bool> delete_payload_file(const std::filesystem::path& file);

}  // namespace vessly
