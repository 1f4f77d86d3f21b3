/*
 * Ties the JSON keys of an item to its members in one schema, and passes the four conversions
 * between item, JSON text and JSON value to the shared record functions.
 */
#include "core/records/item.hpp"

#include "core/base/json_record.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::Item>() {
  using vessly::Item;
  // Built on the first call and shared by later ones, so the returned reference stays valid. A
  // member added to Item needs its entry here too, in the same place in the order.
  static const RecordSchema schema = describe<Item>(
      "Item", field("id", &Item::id), field("kind", &Item::kind), field("title", &Item::title),
      field("text", &Item::text), field("blob_id", &Item::blob_id),
      field("filename", &Item::filename), field("size_bytes", &Item::size_bytes),
      field("folder_id", &Item::folder_id), field("version", &Item::version),
      field("created_at", &Item::created_at), field("updated_at", &Item::updated_at),
      field("deleted_at", &Item::deleted_at), field("transfer_id", &Item::transfer_id),
      field("expires_at", &Item::expires_at));
  return schema;
}

namespace vessly {

Result<Item> parse_item_json(std::string_view text) { return json::parse_record<Item>(text); }

Result<Item> item_from_value(const nlohmann::json& value) {
  return json::record_from_value<Item>(value);
}

nlohmann::json item_to_value(const Item& item) { return json::record_to_value(item); }

std::string write_item_json(const Item& item) { return json::write_record(item); }

}  // namespace vessly
