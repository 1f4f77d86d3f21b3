#pragma once

// `TransferManifest`: what one temporary transfer carries (a text, a file or an image), its
// size and SHA-256 digest, under which identifier; and the one check every manifest passes
// before it is stored, sent to a peer or queued for a permanent save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly {

// Fields in the order of the text and array forms. Sizes and lengths count UTF-8 bytes.
struct TransferManifest {
  std::string transfer_id;  // a canonical UUID
  std::string kind;         // "text", "file" or "image"
  std::string title;
  std::optional<std::string> text;      // a text transfer's content
  std::optional<std::string> filename;  // a file's or image's name
  std::optional<std::string> mime;
  std::int64_t size_bytes = 0;
  std::string sha256;  // 64 hexadecimal digits

  bool operator==(const TransferManifest&) const = default;
};

// The compact text form with all eight keys in declaration order.
std::string write_transfer_manifest(const TransferManifest& manifest);
// JSON text to a manifest. Types only: the values are checked by validate_transfer_manifest.
Result<TransferManifest> parse_transfer_manifest(std::string_view text);
// Success, or Error::code("INVALID_INPUT") whatever rule the manifest breaks.
Result<void> validate_transfer_manifest(const TransferManifest& manifest);

}  // namespace vessly

// Lets other records hold a TransferManifest.
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::TransferManifest>();
