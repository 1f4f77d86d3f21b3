#include "src/session/saved_login.hpp"

#include <utility>

#include "core/base/json_record.hpp"

template <>
const vessly::json::RecordSchema& vessly::json::record_schema<vessly::session::Saved>() {
  using vessly::session::Saved;
  static const RecordSchema schema =
      describe<Saved>("Saved", field("server", &Saved::server), field("token", &Saved::token),
                      field("user", &Saved::user));
  return schema;
}

namespace vessly::session {
namespace {

using platform::CredentialStore;

// The jobs own what they use: the awaiting coroutine may be gone when they run.
auto load_job(std::shared_ptr<CredentialStore> store) {
  return [store = std::move(store)]() -> std::optional<std::string> {
    return load_saved_login(*store);
  };
}

auto store_job(std::shared_ptr<CredentialStore> store, std::string text) {
  return [store = std::move(store), text = std::move(text)] {
    return store_saved_login(*store, text);
  };
}

auto delete_job(std::shared_ptr<CredentialStore> store) {
  return [store = std::move(store)] { delete_saved_login(*store); };
}

}  // namespace

std::string write_saved(const Saved& saved) { return json::write_record(saved); }

Result<Saved> parse_saved(std::string_view text) { return json::parse_record<Saved>(text); }

std::optional<std::string> user_id_text(const nlohmann::json& user) {
  if (!user.is_object()) return std::nullopt;
  const auto it = user.find("id");
  if (it == user.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> load_saved_login(CredentialStore& store) {
  Result<std::optional<std::string>> read = store.read(platform::kSavedLoginAccount);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool store_saved_login(CredentialStore& store, std::string_view text) {
  return static_cast<bool>(store.write(platform::kSavedLoginAccount, text));
}

void delete_saved_login(CredentialStore& store) {
  (void)store.remove(platform::kSavedLoginAccount);
}

boost::asio::awaitable<std::optional<std::string>> load_saved_login(
    BlockingPool& pool, std::shared_ptr<CredentialStore> store) {
  auto job = load_job(std::move(store));
  Result<std::optional<std::string>> read = co_await blocking(pool, std::move(job));
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

boost::asio::awaitable<bool> store_saved_login(BlockingPool& pool,
                                               std::shared_ptr<CredentialStore> store,
                                               std::string text) {
  auto job = store_job(std::move(store), std::move(text));
  Result<bool> stored = co_await blocking(pool, std::move(job));
  co_return stored&&* stored;
}

boost::asio::awaitable<void> delete_saved_login(BlockingPool& pool,
                                                std::shared_ptr<CredentialStore> store) {
  auto job = delete_job(std::move(store));
  Result<void> removed = co_await blocking(pool, std::move(job));
  (void)removed;
}

}  // namespace vessly::session
