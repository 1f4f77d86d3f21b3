#pragma once

// The saved login: the last sign-in that the server accepted, kept in the credential store's
// entry "active-session" so that the user stays signed in across program starts. It is the
// only place where the session token is kept; nothing else on disk holds it.
//
// The store calls block until the store answers (or its own deadline passes). The forms that
// take a `BlockingPool` run them there and resume on the runtime thread; the session
// operations use those while they hold the session lock, so that a slow store keeps the other
// session operations waiting but never the runtime thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/error.hpp"
#include "core/base/json_record_fwd.hpp"
#include "src/platform/credential_store.hpp"

namespace vessly::session {

struct Saved {
  // The server address as the session has it: trimmed, less every trailing "/".
  std::string server;
  // The bearer token the server issued.
  std::string token;
  // The signed-in account as the server described it, whatever its JSON type.
  nlohmann::json user;

  bool operator==(const Saved&) const = default;
};

// The compact JSON text: server, token, user, in that order.
std::string write_saved(const Saved& saved);
// Reads the text form: all three keys required, unknown keys skipped, a repeated key refused,
// only white space after the object.
Result<Saved> parse_saved(std::string_view text);

// The account's `id` when `user` is an object whose `id` is a text; nothing otherwise.
std::optional<std::string> user_id_text(const nlohmann::json& user);

// The secret of the entry, or nothing: an absent entry and every failure of the store read
// the same. Blocking.
std::optional<std::string> load_saved_login(platform::CredentialStore& store);
// Creates or replaces the entry; true when the store accepted it. Blocking.
bool store_saved_login(platform::CredentialStore& store, std::string_view text);
// Removes the entry; every failure, an absent entry included, is ignored. Blocking.
void delete_saved_login(platform::CredentialStore& store);

// The same on the blocking pool. A job that cannot run reads as the store's failure.
boost::asio::awaitable<std::optional<std::string>> load_saved_login(
    BlockingPool& pool, std::shared_ptr<platform::CredentialStore> store);
boost::asio::awaitable<bool> store_saved_login(BlockingPool& pool,
                                               std::shared_ptr<platform::CredentialStore> store,
                                               std::string text);
boost::asio::awaitable<void> delete_saved_login(BlockingPool& pool,
                                                std::shared_ptr<platform::CredentialStore> store);

}  // namespace vessly::session

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::session::Saved>();
