/*
 * Maps a manifest to and from JSON through one schema, and separately decides whether its values
 * are acceptable. Parsing does not run that check, so a caller holding a parsed manifest must
 * still validate it. Validation tests the rules common to all kinds first, then those of a text or
 * of a file or image.
 */
#include "core/records/transfer_manifest.hpp"

#include <algorithm>

#include "core/base/hex.hpp"
#include "core/base/json_record.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::TransferManifest>() {
  using vessly::TransferManifest;
  static const RecordSchema schema = describe<TransferManifest>(
      "TransferManifest", field("transfer_id", &TransferManifest::transfer_id),
      field("kind", &TransferManifest::kind), field("title", &TransferManifest::title),
      field("text", &TransferManifest::text), field("filename", &TransferManifest::filename),
      field("mime", &TransferManifest::mime), field("size_bytes", &TransferManifest::size_bytes),
      field("sha256", &TransferManifest::sha256));
  return schema;
}

namespace vessly {

namespace {

constexpr std::string_view kInvalidInput = "INVALID_INPUT";

constexpr std::size_t kMaxTitleBytes = 512;
constexpr std::size_t kDigestLength = 64;
// This limit and the next have the same values as the outbox's own in task_records.hpp; they are
// separate constants, so a change to one has to be made in both places.
constexpr std::size_t kMaxTextBytes = 1'000'000;
constexpr std::int64_t kMaxFileBytes = 200'000'000;
constexpr std::size_t kMaxFilenameBytes = 512;
constexpr std::size_t kMaxMimeBytes = 200;

bool valid_text_manifest(const TransferManifest& manifest) {
  if (!manifest.text) return false;
  const std::string& text = *manifest.text;
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  // The size counts bytes, not characters: a text of one two-byte character must state 2. The
  // limit tested above keeps the cast within range.
  if (static_cast<std::int64_t>(text.size()) != manifest.size_bytes) return false;
  // The digest of a text must be written in lower case.
  if (sha256_hex(text) != manifest.sha256) return false;
  return !manifest.filename.has_value();
}

bool valid_file_manifest(const TransferManifest& manifest) {
  if (manifest.text) return false;
  // Zero is accepted, so an empty file passes, whereas an empty text does not.
  if (manifest.size_bytes < 0 || manifest.size_bytes > kMaxFileBytes) return false;
  if (!manifest.filename || manifest.filename->empty() ||
      manifest.filename->size() > kMaxFilenameBytes) {
    return false;
  }
  // The type must be present but may be an empty string.
  return manifest.mime && manifest.mime->size() <= kMaxMimeBytes;
}

bool valid_manifest(const TransferManifest& manifest) {
  const std::optional<Uuid> id = parse_uuid(manifest.transfer_id);
  if (!id) return false;
  // Formatting the parsed id and comparing it refuses any spelling that parses but is not the
  // canonical one, so one transfer cannot go by two different texts.
  if (format_uuid(*id) != manifest.transfer_id) return false;
  if (manifest.title.size() > kMaxTitleBytes) return false;
  if (manifest.sha256.size() != kDigestLength) return false;
  // For a file or image the digest is checked for form alone, as its bytes are not at hand; a
  // text's digest is also recomputed.
  if (!std::all_of(manifest.sha256.begin(), manifest.sha256.end(), is_hex_digit)) return false;
  if (manifest.kind == "text") return valid_text_manifest(manifest);
  if (manifest.kind == "file" || manifest.kind == "image") return valid_file_manifest(manifest);
  return false;
}

}  // namespace

std::string write_transfer_manifest(const TransferManifest& manifest) {
  return json::write_record(manifest);
}

Result<TransferManifest> parse_transfer_manifest(std::string_view text) {
  return json::parse_record<TransferManifest>(text);
}

Result<void> validate_transfer_manifest(const TransferManifest& manifest) {
  if (!valid_manifest(manifest)) return Error::code(std::string(kInvalidInput));
  return {};
}

}  // namespace vessly
