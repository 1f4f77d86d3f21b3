#pragma once

// The temporary items the user sees: the completed and pinned transfers of the local
// temporary store (received over the LAN, relayed texts copied here, this device's own sends),
// then the relayed items that the coordinator has cached from the account server. Each entry
// is an `Item` with six fields that say where it comes from and how its delivery and saving
// stand.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/records/item.hpp"

namespace vessly {

class Coordinator;

// The save states an entry can show.
inline constexpr std::string_view kSaveStatePending = "pending";
inline constexpr std::string_view kSaveStateUnconfirmed = "unconfirmed";

struct TemporaryItem {
  // A local entry: id "local:" + transfer id, version 1, both times the expiry less 600 s.
  Item item;
  // "lan" or "server": how the content travelled.
  std::string route;
  // "pending" for a pinned local transfer (a permanent save is queued), "unconfirmed" for a
  // relayed item whose save the server has not confirmed yet.
  std::optional<std::string> save_state;
  // Built from the local temporary store (true) or from the server item cache (false).
  bool local = false;
  // Came from another device; always true for a relayed entry.
  bool incoming = false;
  // LAN devices that acknowledged this device's transfer.
  std::int64_t received_count = 0;
  // LAN devices that the last fan-out could not serve and that have not acknowledged since.
  std::uint64_t failed_count = 0;

  bool operator==(const TemporaryItem&) const = default;
};

// Every local entry, newest transfer first, then every relayed entry still live, most
// recently cached first; a relayed item whose transfer a local entry already shows is left
// out. The first error met is the result (no partial list): the sweep's, a database's, a
// transfer that does not load, a cached text that does not read as an item. Changes nothing
// but what the store's sweep changes. The store lock is held only while the local rows load.
boost::asio::awaitable<Result<std::vector<TemporaryItem>>> list_temporary_items(
    Coordinator& coordinator);

// One entry as the interface reads it, keys in this order: the fourteen `Item` keys in the
// item record's order, then "route", "save_state", "local", "incoming", "received_count",
// "failed_count"; absent values as null.
nlohmann::ordered_json temporary_item_json(const TemporaryItem& entry);
// The entries as a JSON array, in the order given.
nlohmann::ordered_json temporary_items_json(const std::vector<TemporaryItem>& entries);

}  // namespace vessly
