#pragma once

// `Item`: one content item of the account server (a text, a file or an image, permanent or
// temporary), with its JSON text and value forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"

namespace vessly {

// The item id of a transfer in this device's temporary store: this prefix and the transfer id.
inline constexpr std::string_view kLocalItemPrefix = "local:";

// The failure of a send whose item, as the server returned it, carries another transfer id
// than the one sent.
inline constexpr char kTextOtherTransferId[] = "server returned a different transfer ID";

// Fields in the order of the text and array forms. Texts are UTF-8; integers are signed and
// carried unchanged, negative ones included.
struct Item {
  std::string id;
  std::string kind;  // "text" and "image" are shown specially, anything else as a file
  std::string title;
  std::optional<std::string> text;
  std::optional<std::string> blob_id;
  std::optional<std::string> filename;
  std::int64_t size_bytes = 0;
  std::optional<std::string> folder_id;  // absent for the inbox
  std::int64_t version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::string> transfer_id;  // the temporary transfer the item carries
  std::optional<std::int64_t> expires_at;  // absent for a permanent item

  bool operator==(const Item&) const = default;
};

// JSON text (a stored column, a save reply) to an item; the message names the position.
Result<Item> parse_item_json(std::string_view text);
// A parsed JSON value (a server reply or one element of a list in it) to an item.
Result<Item> item_from_value(const nlohmann::json& value);
// The item as a JSON object for the interface, absent fields as null.
nlohmann::json item_to_value(const Item& item);
// The compact text form with all fourteen keys in declaration order.
std::string write_item_json(const Item& item);

}  // namespace vessly

// Lets other records hold an Item.
template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::Item>();
