// Hostile bytes through the strict record readers: whatever reads must write and read back as
// the same record, in the text form and in the value form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_record.hpp"
#include "core/records/item.hpp"
#include "core/records/transfer_manifest.hpp"

namespace {

void check_item(std::string_view text) {
  const auto item = vessly::parse_item_json(text);
  if (!item) return;
  const auto again = vessly::parse_item_json(vessly::write_item_json(*item));
  if (!again || *again != *item) std::abort();
  const auto from_value = vessly::item_from_value(vessly::item_to_value(*item));
  if (!from_value || *from_value != *item) std::abort();
}

void check_manifest(std::string_view text) {
  const auto manifest = vessly::parse_transfer_manifest(text);
  if (!manifest) return;
  const bool valid = vessly::validate_transfer_manifest(*manifest).has_value();
  const auto again = vessly::parse_transfer_manifest(vessly::write_transfer_manifest(*manifest));
  if (!again || *again != *manifest) std::abort();
  if (vessly::validate_transfer_manifest(*again).has_value() != valid) std::abort();
}

void check_any(std::string_view text) {
  const auto value = vessly::json::parse_json(text);
  if (!value) return;
  // Every text read is valid UTF-8, so the strict dump must not throw.
  const auto again = vessly::json::parse_json(value->dump());
  if (!again || *again != *value) std::abort();
  // A value read from text gives the same record as the text itself when no key repeats.
  const auto from_value = vessly::item_from_value(*value);
  const auto from_text = vessly::parse_item_json(text);
  if (from_text && (!from_value || *from_value != *from_text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_item(text);
  check_manifest(text);
  check_any(text);
  return 0;
}
