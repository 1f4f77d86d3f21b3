/*
 * Turns temporary content into items the server keeps, along two paths. Content held on this
 * device is pinned by writing a save request into its transfer row, and is then uploaded as an
 * outbox task whose id is that request. An item known only from the server gets a row in
 * save_controls, and the server is asked to keep it. Both paths write their database record before
 * the upload is queued or the server is asked, so the resume pass can continue what was cut short
 * from the pinned transfers and the unconfirmed controls.
 */
#include "core/saves/permanent_saves.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <utility>

#include "core/api/http_client.hpp"
#include "core/api/path_segment.hpp"
#include "core/api/server_session.hpp"
#include "core/base/json_record.hpp"
#include "core/base/uuid.hpp"
#include "core/db/sqlite.hpp"
#include "core/outbox/task_records.hpp"
#include "core/records/transfer_manifest.hpp"

namespace vessly {

namespace {

using nlohmann::json;

constexpr std::string_view kInvalidInput = "INVALID_INPUT";
constexpr std::string_view kIncomplete = "INCOMPLETE";
constexpr std::string_view kNotFound = "NOT_FOUND";
constexpr std::string_view kExpiredCode = "EXPIRED";

constexpr char kDefaultMime[] = "application/octet-stream";
constexpr char kRequestIdKey[] = "request_id";
// A refusal's body is read only to hand the connection back; a longer one closes it.
constexpr std::size_t kMaxRefusalBody = 64 * 1024;

constexpr const char* kSelectSaveRequest = "SELECT save_request FROM transfers WHERE id=?";
// Status and request change in one statement, so this step cannot leave a transfer pinned without
// the request that names its upload.
constexpr const char* kPinTransfer =
    "UPDATE transfers SET status='pinned',save_request=? WHERE id=?";
constexpr const char* kSelectControl =
    "SELECT request_id,item_id,transfer_id,expires_at,state,error FROM save_controls WHERE "
    "request_id=?";
constexpr const char* kSelectUnconfirmed =
    "SELECT request_id,item_id,transfer_id,expires_at,state,error FROM save_controls WHERE "
    "state='unconfirmed' ORDER BY rowid";
// Moves the row out of 'unconfirmed', so later resume passes no longer pick it up.
constexpr const char* kMarkControlExpired =
    "UPDATE save_controls SET state='expired',error='临时内容已过期，未确认保存' WHERE "
    "request_id=?";
// Leaves the state alone: the row keeps its latest error and stays on the list of unconfirmed
// saves.
constexpr const char* kRecordControlError = "UPDATE save_controls SET error=? WHERE request_id=?";
constexpr const char* kSelectSavedResult =
    "SELECT raw FROM saved_results WHERE transfer_id=?";
// An item whose expiry equals the given time no longer counts as live, which agrees with the
// comparison in ask_server. A row with a NULL expiry never matches.
constexpr const char* kSelectLiveServerItem =
    "SELECT raw FROM server_items WHERE id=? AND expires_at>?";
// OR IGNORE turns a clash with an existing row into "nothing inserted" instead of an error, so the
// existing control keeps its request id.
constexpr const char* kInsertControl =
    "INSERT OR IGNORE INTO save_controls(request_id,item_id,transfer_id,expires_at,state) "
    "VALUES(?,?,?,?,'unconfirmed')";
constexpr const char* kSelectControlOfItem = "SELECT request_id FROM save_controls WHERE item_id=?";
// The state test confines this to cancelled rows; for a control in another state the statement
// changes nothing.
constexpr const char* kReopenCancelledControl =
    "UPDATE save_controls SET state='unconfirmed',error=NULL WHERE request_id=? AND "
    "state='cancelled'";
// The extra condition keeps the statement from touching a row that is already saved and has no
// error. Its changed-row count is then 0, which confirm_under uses to decide whether there is
// news.
constexpr const char* kMarkControlSaved =
    "UPDATE save_controls SET state='saved',error=NULL WHERE request_id=? AND (state!='saved' OR "
    "error IS NOT NULL)";

Error code_error(std::string_view word) { return Error::code(std::string(word)); }

// Refusals of a save task that no later attempt can overcome: the transfer's content itself
// cannot be queued.
bool permanent_queueing_error(const Error& error) {
  return error.is(kInvalidInput) || error.is(kIncomplete) ||
         error.text() == outbox::kTextBadFileName;
}

// The item stays unset, since the upload has only been queued and the server has not returned an
// item.
SaveResult pending_result() {
  SaveResult result;
  result.state = std::string(save_state::kPending);
  result.message = kTextSaveQueued;
  return result;
}

SaveResult unconfirmed_result() {
  SaveResult result;
  result.state = std::string(save_state::kUnconfirmed);
  result.message = kTextSaveUnconfirmed;
  return result;
}

SaveResult saved_result(Item item) {
  SaveResult result;
  result.item = std::move(item);
  result.state = std::string(save_state::kSaved);
  result.message = kTextSavedOnServer;
  return result;
}

// ---- Pinning, on the store's connection under the store lock ----

// The size of the payload data file, or the system's error.
Result<std::int64_t> data_file_size(const std::filesystem::path& path) {
  struct stat info {};
  int rc = 0;
  // A call interrupted by a signal is repeated; errno is read only after a failure, when it has a
  // meaning.
  do {
    rc = ::stat(path.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return static_cast<std::int64_t>(info.st_size);
}

// What the pinning step found: the request the transfer is pinned by, and whether this step
// pinned it.
struct Pinning {
  std::string save_request;
  bool pinned_now = false;
};

// Reuses a stored save request, or checks the payload's size and pins the transfer under
// `new_request`.
Result<Pinning> pin_job(std::string id, std::string new_request, TemporaryTransfer transfer,
                        db::Connection& conn) {
  std::optional<std::string> stored;
  std::vector<db::Value> select_params;
  select_params.emplace_back(id);
  auto read = conn.query(kSelectSaveRequest, select_params, [&](db::Statement& row) {
    stored = row.column_optional_text(0);
  });
  if (!read) return read.error();
  // A repeated save reuses the first request and therefore the same task id. pinned_now stays
  // false, which tells request_save that the pin is not its own to undo.
  if (stored) return Pinning{std::move(*stored), false};

  if (transfer.manifest.kind != outbox::kKindText) {
    // A payload that is not whole on disk cannot be uploaded; the transfer stays completed.
    if (!transfer.path) return code_error(kIncomplete);
    auto size = data_file_size(*transfer.path);
    if (!size) return size.error();
    // A manifest that states 1000 bytes with 600 on disk ends here as INCOMPLETE. The test comes
    // before the update, so the row is left as it was.
    if (*size != transfer.manifest.size_bytes) return code_error(kIncomplete);
  }

  std::vector<db::Value> pin_params;
  // The request is copied here because the returned Pinning still needs it; the id is used for the
  // last time and can be moved.
  pin_params.emplace_back(new_request);
  pin_params.emplace_back(std::move(id));
  auto pinned = conn.execute(kPinTransfer, pin_params);
  if (!pinned) return pinned.error();
  return Pinning{std::move(new_request), true};
}

// ---- Save controls, on the coordinator's pool ----

SaveControl read_control(const db::Statement& row) {
  SaveControl control;
  // The indexes follow the column list that kSelectControl and kSelectUnconfirmed share; a change
  // to either list has to be made in both and here.
  control.request_id = row.column_text(0);
  control.item_id = row.column_text(1);
  control.transfer_id = row.column_optional_text(2);
  control.expires_at = row.column_int64(3);
  control.state = row.column_text(4);
  control.error = row.column_optional_text(5);
  return control;
}

// A missing row is an empty optional, not an error; confirm_under turns it into NOT_FOUND.
Result<std::optional<SaveControl>> control_job(std::string request_id, db::Connection& conn) {
  std::optional<SaveControl> found;
  std::vector<db::Value> params;
  params.emplace_back(std::move(request_id));
  auto read = conn.query(kSelectControl, params,
                         [&](db::Statement& row) { found = read_control(row); });
  if (!read) return read.error();
  return found;
}

// Collects the whole list before returning, so the query has finished when the resume pass starts
// updating the same table.
Result<std::vector<SaveControl>> unconfirmed_job(db::Connection& conn) {
  std::vector<SaveControl> controls;
  auto read = conn.query(kSelectUnconfirmed, {},
                         [&](db::Statement& row) { controls.push_back(read_control(row)); });
  if (!read) return read.error();
  return controls;
}

// Runs one statement with its parameters; the number of rows it changed.
Result<std::int64_t> execute_job(const char* sql, std::vector<db::Value> params,
                                 db::Connection& conn) {
  return conn.execute(sql, params);
}

// The job owns its parameters but keeps only the pointer to the statement text, so `sql` must
// outlive the job, as the constants above do.
boost::asio::awaitable<Result<std::int64_t>> execute_control(Coordinator& coordinator,
                                                             const char* sql,
                                                             std::vector<db::Value> params) {
  auto job = std::bind_front(&execute_job, sql, std::move(params));
  co_return co_await coordinator.pool().run(std::move(job));
}

// ---- The server's answer about one control ----

// What the server exchange of a confirmation came to: the item the server holds, the outcome
// expired, or a failure.
struct ServerAnswer {
  // To be tested before `item`, which holds just a default error when this is set.
  bool expired = false;
  Result<Item> item = Error();
};

ServerAnswer answer_expired() {
  ServerAnswer answer;
  answer.expired = true;
  return answer;
}

ServerAnswer answer_of(Result<Item> item) {
  ServerAnswer answer;
  answer.item = std::move(item);
  return answer;
}

Result<Item> item_of(const Result<json>& value) {
  if (!value) return value.error();
  return item_from_value(*value);
}

// Asks for the save of a relayed item the server has not kept yet.
boost::asio::awaitable<Result<Item>> ask_for_save(api::ServerSession session,
                                                  std::string item_segment,
                                                  std::string request_id,
                                                  CancellationToken token) {
  json body = json::object();
  body[kRequestIdKey] = std::move(request_id);
  // The segment has already passed api::path_segment in confirm_under and can be joined into the
  // path as it is.
  std::string path = "/items/" + item_segment + "/save";
  Result<json> reply =
      co_await api::request_json(std::move(session), "POST", std::move(path), std::move(body),
                                 token);
  co_return item_of(reply);
}

// GET "/saves/{request}" and, while the item has not expired, the request for its save.
boost::asio::awaitable<ServerAnswer> ask_server(Coordinator& coordinator, SaveControl control,
                                                std::string request_segment,
                                                std::string item_segment,
                                                CancellationToken token) {
  // One copy of the session serves both the GET and the save request that may follow it.
  const api::ServerSession session = coordinator.session();
  http::HttpRequest request =
      api::build_server_request(session, "GET", "/saves/" + request_segment);
  Result<http::HttpResponse> sent = co_await http::send(std::move(request), token);
  if (!sent) {
    // Cancellation is passed on unchanged because confirm_under looks for exactly that error and
    // then records nothing. Other send failures are first turned into a network status.
    if (sent.error().is(kCancelled)) co_return answer_of(sent.error());
    co_return answer_of(api::network_unavailable_status(sent.error()));
  }

  if (sent->status() == 404) {
    // Not done yet. The refusal is read to its end so that its connection can serve again.
    (void)co_await sent->read_body(kMaxRefusalBody);
    // The result of reading the refusal was dropped, so a cancellation during that read has to be
    // noticed here, before the save is requested.
    if (token.is_cancelled()) co_return answer_of(cancelled_error());
    // The expiry is looked at only after the server has answered 404. A save that went through
    // earlier is thus still found by the GET, even if the temporary item has expired since.
    if (coordinator.now() >= control.expires_at) co_return answer_expired();
    Result<Item> saved = co_await ask_for_save(session, std::move(item_segment),
                                               std::move(control.request_id), token);
    co_return answer_of(std::move(saved));
  }

  Result<http::HttpResponse> reply = co_await api::status_from_response(std::move(*sent));
  // Cancellation is tested before the reply's own error, so a failure that coincides with it is
  // not recorded against the control.
  if (token.is_cancelled()) co_return answer_of(cancelled_error());
  if (!reply) co_return answer_of(reply.error());
  Result<std::string> text = co_await api::read_reply_text(*reply);
  if (!text) co_return answer_of(text.error());
  Result<json> value = api::reply_json_value(*text);
  if (!value) co_return answer_of(value.error());
  co_return answer_of(item_from_value(*value));
}

// An error that carries no task status is never an expiry; it leaves the control open for another
// try.
bool counts_as_expired(const Error& error) {
  const auto& status = error.task_status();
  return status && status->state == api::kStateExpired;
}

// Loads the control, asks the server and writes the outcome into the row. Cancellation writes
// nothing, expiry closes the row and returns EXPIRED, any other failed answer is noted and
// returned as an unconfirmed result, and a permanent item is stored before the row is marked
// saved. A database failure at any step is returned as it is.
boost::asio::awaitable<Result<SaveResult>> confirm_under(Coordinator& coordinator,
                                                         std::string request_id,
                                                         CancellationToken token) {
  auto find = std::bind_front(&control_job, request_id);
  Result<std::optional<SaveControl>> found = co_await coordinator.pool().run(std::move(find));
  if (!found) co_return found.error();
  if (!*found) co_return code_error(kNotFound);
  SaveControl control = std::move(**found);

  // Both ids go into paths; one that cannot stay a single segment is refused before any
  // request carries it.
  std::optional<std::string> request_segment = api::path_segment(control.request_id);
  std::optional<std::string> item_segment = api::path_segment(control.item_id);
  if (!request_segment || !item_segment) co_return Error(kTextBadContentId);

  ServerAnswer answer = co_await ask_server(coordinator, control, std::move(*request_segment),
                                            std::move(*item_segment), token);
  // A confirmation cut short by the end of the session records nothing.
  if (!answer.expired && !answer.item && answer.item.error().is(kCancelled)) {
    co_return answer.item.error();
  }
  // An expiry reported by the server joins the one found by the local clock, so both are recorded
  // in the same way.
  if (!answer.expired && !answer.item && counts_as_expired(answer.item.error())) {
    answer.expired = true;
  }

  if (answer.expired) {
    std::vector<db::Value> params;
    params.emplace_back(control.request_id);
    auto marked = co_await execute_control(coordinator, kMarkControlExpired, std::move(params));
    // EXPIRED is returned only once the row says so. If this write fails the control remains
    // unconfirmed and the next resume repeats the exchange.
    if (!marked) co_return marked.error();
    co_return code_error(kExpiredCode);
  }

  // A failed exchange is an expected outcome and not an error of the call: the caller gets an
  // unconfirmed result, and the reason is kept in the row.
  if (!answer.item) {
    std::vector<db::Value> params;
    params.emplace_back(answer.item.error().text());
    params.emplace_back(control.request_id);
    auto recorded = co_await execute_control(coordinator, kRecordControlError, std::move(params));
    if (!recorded) co_return recorded.error();
    co_return unconfirmed_result();
  }

  Item item = std::move(*answer.item);
  // An item that still carries an expiry is temporary. Nothing is written for it, so the control
  // stays unconfirmed and can be asked about again.
  if (item.expires_at) co_return Error(kTextServerDidNotSave);

  // The item is stored before its control is marked. If the work stops in between, the control is
  // still unconfirmed and is confirmed again; in the other order a control could read 'saved' with
  // no item stored.
  Result<bool> stored = co_await coordinator.store_saved_result(item, false);
  if (!stored) co_return stored.error();
  std::vector<db::Value> params;
  params.emplace_back(control.request_id);
  auto marked = co_await execute_control(coordinator, kMarkControlSaved, std::move(params));
  if (!marked) co_return marked.error();
  // Confirming a save again with nothing new in either table notifies nobody.
  if (*marked > 0 || *stored) coordinator.changed().notify();
  co_return saved_result(std::move(item));
}

// `resume_saves` under `token`, which ends it at its next wait.
boost::asio::awaitable<Result<void>> resume_under(Coordinator& coordinator, outbox::Outbox outbox,
                                                  CancellationToken token) {
  if (outbox.cancel().is_cancelled()) co_return Error(outbox::kTextSignedOut);

  Result<std::vector<PinnedTransfer>> pinned =
      co_await coordinator.temporary().pinned_transfers(token);
  if (!pinned) co_return pinned.error();
  // Handles each pinned transfer by the state of its task: no task queues one, a sent task marks
  // the transfer saved, a cancelled task removes the pin. The token is tested between the steps,
  // so a cancelled pass stops before its next change.
  for (PinnedTransfer& transfer : *pinned) {
    if (token.is_cancelled()) co_return cancelled_error();
    // The lookup works because enqueue_save_upload uses the save request as the task id.
    Result<std::optional<outbox::OutboxTask>> task =
        co_await outbox::get_task(outbox, transfer.save_request);
    if (!task) co_return task.error();
    if (token.is_cancelled()) co_return cancelled_error();
    if (!*task) {
      // A save that cannot be queued now is tried again at the next resume.
      (void)co_await enqueue_save_upload(outbox, std::move(transfer));
      continue;
    }
    const std::string state = (*task)->state;
    if (state == outbox::task_state::kSent) {
      Result<bool> saved =
          co_await coordinator.temporary().mark_transfer_saved(transfer.transfer_id, token);
      // A failure of the store ends the pass, including the controls further down. The pins are
      // still recorded, so a later pass starts again from the full list.
      if (!saved) co_return saved.error();
    } else if (state == outbox::task_state::kCancelled) {
      Result<void> unpinned =
          co_await coordinator.temporary().unpin_save_request(transfer.save_request, token);
      if (!unpinned) co_return unpinned.error();
    }
    // Any other state: the outbox is still working on the task.
  }

  if (token.is_cancelled()) co_return cancelled_error();
  // The second half deals with the saves that the server itself carries out; these have no outbox
  // task.
  auto list = &unconfirmed_job;
  Result<std::vector<SaveControl>> controls = co_await coordinator.pool().run(list, token);
  if (!controls) co_return controls.error();
  for (SaveControl& control : *controls) {
    if (token.is_cancelled()) co_return cancelled_error();
    // Each outcome is recorded in its row; nothing of it ends the pass.
    (void)co_await confirm_under(coordinator, std::move(control.request_id), token);
  }
  co_return Result<void>();
}

Result<std::string> new_save_request();

// The first column of the first row of `sql`, or none without a row.
Result<std::optional<std::string>> first_text_job(const char* sql, std::vector<db::Value> params,
                                                  db::Connection& conn) {
  std::optional<std::string> found;
  auto read = conn.query(sql, params, [&](db::Statement& row) {
    // Later rows are ignored, so the first one in the query's order wins.
    if (!found) found = row.column_text(0);
  });
  if (!read) return read.error();
  return found;
}

boost::asio::awaitable<Result<std::optional<std::string>>> first_text(
    Coordinator& coordinator, const char* sql, std::vector<db::Value> params) {
  auto job = std::bind_front(&first_text_job, sql, std::move(params));
  co_return co_await coordinator.pool().run(std::move(job));
}

db::Value optional_text(const std::optional<std::string>& text) {
  return text ? db::Value(*text) : db::Value();
}

db::Value optional_int(const std::optional<std::int64_t>& number) {
  return number ? db::Value(*number) : db::Value();
}

boost::asio::awaitable<Result<SaveResult>> save_local_item(Coordinator& coordinator,
                                                           outbox::Outbox& outbox,
                                                           std::string transfer_id) {
  std::vector<db::Value> params;
  params.emplace_back(transfer_id);
  // The saved result is looked up before anything is pinned, so a repeated save neither queues
  // another upload nor needs the transfer to exist still.
  auto stored = co_await first_text(coordinator, kSelectSavedResult, std::move(params));
  if (!stored) co_return stored.error();
  if (*stored) {
    // Saved before: the server's permanent item answers, whatever became of the transfer.
    Result<Item> item = parse_item_json(**stored);
    if (!item) co_return item.error();
    co_return saved_result(std::move(*item));
  }
  co_return co_await request_save(coordinator, outbox, std::move(transfer_id));
}

// Works from the cached copy of the item. If its content is also held on this device, the save
// becomes an upload through request_save; otherwise a control row is made or found again and
// confirmed with the server at once.
boost::asio::awaitable<Result<SaveResult>> save_relayed_item(Coordinator& coordinator,
                                                             outbox::Outbox& outbox,
                                                             std::string item_id) {
  std::vector<db::Value> cached_params;
  cached_params.emplace_back(item_id);
  cached_params.emplace_back(coordinator.now());
  auto cached = co_await first_text(coordinator, kSelectLiveServerItem, std::move(cached_params));
  if (!cached) co_return cached.error();
  // No live row also covers an item that was never cached; both end as EXPIRED.
  if (!*cached) co_return code_error(kExpiredCode);
  Result<Item> item = parse_item_json(**cached);
  if (!item) co_return item.error();

  if (item->transfer_id) {
    // The same content held here is saved by uploading it from this device.
    auto transfer = co_await coordinator.temporary().get_temporary_transfer(*item->transfer_id);
    if (transfer) co_return co_await request_save(coordinator, outbox, *item->transfer_id);
    // Only an expired transfer ends the save here. Any other failure to get it leads on to the
    // save by the server.
    if (transfer.error().is(kExpiredCode)) co_return transfer.error();
  }

  Result<std::string> new_request = new_save_request();
  if (!new_request) co_return new_request.error();
  std::vector<db::Value> insert_params;
  insert_params.emplace_back(std::move(*new_request));
  insert_params.emplace_back(item_id);
  insert_params.push_back(optional_text(item->transfer_id));
  insert_params.push_back(optional_int(item->expires_at));
  // The fresh request id may go unused. If a first save stored request A, a second one creates B,
  // the insert is ignored, and the select below returns A, so the server is asked about the same
  // request each time.
  auto inserted = co_await execute_control(coordinator, kInsertControl, std::move(insert_params));
  if (!inserted) co_return inserted.error();

  // The item's one control: the new one, or the one an earlier save made.
  std::vector<db::Value> select_params;
  select_params.emplace_back(std::move(item_id));
  auto request_id = co_await first_text(coordinator, kSelectControlOfItem, std::move(select_params));
  if (!request_id) co_return request_id.error();
  if (!*request_id) co_return code_error(kNotFound);

  std::vector<db::Value> reopen_params;
  reopen_params.emplace_back(**request_id);
  // A cancelled control becomes unconfirmed before the server is asked, so if the exchange is cut
  // short the resume pass will find it.
  auto reopened =
      co_await execute_control(coordinator, kReopenCancelledControl, std::move(reopen_params));
  if (!reopened) co_return reopened.error();
  co_return co_await confirm_server_save(coordinator, std::move(**request_id));
}

Result<std::string> new_save_request() {
  // A standard exception becomes an Error value here, because the callers handle failures through
  // Result and do not catch.
  try {
    return new_uuid_v4();
  } catch (const std::exception& e) {
    return Error::msg(e.what());
  }
}

}  // namespace

// The keys keep the order in which they are set, and "item" is present even without an item, as
// null.
nlohmann::ordered_json save_result_json(const SaveResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["state"] = result.state;
  value["message"] = result.message;
  value["item"] =
      result.item ? nlohmann::ordered_json(item_to_value(*result.item)) : nlohmann::ordered_json();
  return value;
}

boost::asio::awaitable<Result<SaveResult>> save_temporary_item(Coordinator& coordinator,
                                                               outbox::Outbox& outbox,
                                                               std::string item_id) {
  // Either the coordinator's session or the outbox may have ended; one of them is enough to refuse
  // before any database work.
  if (coordinator.token().is_cancelled() || outbox.cancel().is_cancelled()) {
    co_return Error(outbox::kTextSignedOut);
  }
  // An id shorter than the prefix compares unequal, so substr is reached only when the whole
  // prefix is there. What follows it is the transfer id.
  if (item_id.compare(0, kLocalItemPrefix.size(), kLocalItemPrefix) == 0) {
    co_return co_await save_local_item(coordinator, outbox,
                                       item_id.substr(kLocalItemPrefix.size()));
  }
  co_return co_await save_relayed_item(coordinator, outbox, std::move(item_id));
}

// Pins the transfer first and queues its upload second. The pin is the durable record: if the work
// stops between the two steps, resume_under finds a pinned transfer without a task and queues it.
boost::asio::awaitable<Result<SaveResult>> request_save(Coordinator& coordinator,
                                                        outbox::Outbox& outbox,
                                                        std::string transfer_id) {
  Result<std::string> new_request = new_save_request();
  if (!new_request) co_return new_request.error();
  // An id that is no UUID is refused before the store lock is taken.
  if (!parse_uuid(transfer_id)) co_return code_error(kInvalidInput);

  Pinning pinning;
  TemporaryTransfer transfer;
  {
    // Sweep, load and pin run under a single hold of the lock, so no other holder can change the
    // transfer between the moment it is read and the moment it is pinned.
    Result<LockedStore> held = co_await coordinator.temporary().lock();
    if (!held) co_return held.error();
    Result<void> swept = co_await held->sweep_transfers();
    if (!swept) co_return swept.error();
    Result<TemporaryTransfer> loaded = co_await held->load_transfer(transfer_id);
    if (!loaded) co_return loaded.error();
    transfer = std::move(*loaded);
    // The job gets its own copy of the transfer, because the original is still needed to queue the
    // upload.
    auto pin = std::bind_front(&pin_job, transfer_id, std::move(*new_request), transfer);
    Result<Pinning> pinned = co_await held->pool().run(std::move(pin));
    if (!pinned) co_return pinned.error();
    pinning = std::move(*pinned);
  }  // the store lock goes before the task is queued

  PinnedTransfer pinned;
  // Taken from the pinning and not from the id made above, since an earlier save may already have
  // pinned the transfer under its own request.
  pinned.save_request = pinning.save_request;
  pinned.transfer_id = transfer_id;
  pinned.transfer = std::move(transfer);
  Result<void> queued = co_await enqueue_save_upload(outbox, std::move(pinned));
  // The pin is undone only if this very call made it; one left by an earlier save may belong to a
  // task that is already queued.
  if (!queued) {
    // A save that can never be queued must not keep its transfer from expiring. Any other
    // failure leaves the pin, and the next resume queues the task.
    if (pinning.pinned_now && permanent_queueing_error(queued.error())) {
      (void)co_await coordinator.temporary().unpin_save_request(pinning.save_request);
    }
    co_return queued.error();
  }
  // Pending means queued and no more. The transfer is marked saved when a resume pass finds its
  // task sent.
  co_return pending_result();
}

boost::asio::awaitable<Result<void>> enqueue_save_upload(outbox::Outbox& outbox,
                                                         PinnedTransfer pinned) {
  // A reference into `pinned`, which is taken by value and so lives in the coroutine's frame
  // across the wait below.
  const TransferManifest& manifest = pinned.transfer.manifest;
  outbox::TaskContent content;
  if (manifest.kind == outbox::kKindText) {
    content = outbox::TaskContent::text(manifest.text.value_or(std::string()));
  } else {
    // Tested here as well as in pin_job, because the resume pass calls this function directly with
    // transfers pinned earlier.
    if (!pinned.transfer.path) co_return code_error(kIncomplete);
    content = outbox::TaskContent::file(*pinned.transfer.path, manifest.mime.value_or(kDefaultMime));
  }
  Result<void> valid = validate_transfer_manifest(manifest);
  if (!valid) co_return valid.error();
  if (!parse_uuid(pinned.save_request)) co_return code_error(kInvalidInput);

  outbox::NewTask task;
  // The task carries the save request as its id; resume_under relies on this to find the task of a
  // pinned transfer.
  task.id = pinned.save_request;
  task.content = std::move(content);
  task.transfer_id = manifest.transfer_id;
  task.temporary = false;
  task.manifest = manifest;
  Result<std::string> queued = co_await outbox::enqueue_task(outbox, std::move(task));
  if (!queued) co_return queued.error();
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> resume_saves(Coordinator& coordinator,
                                                  outbox::Outbox& outbox) {
  // The outbox is copied into the pass but the coordinator is only referred to, so the caller must
  // keep the coordinator alive until the pass has ended.
  co_return co_await resume_under(coordinator, outbox, outbox.cancel());
}

// For a pass that may outlive its caller's handles. The caller chooses the token that stops it,
// while the outbox's own token is still tested once at the start.
boost::asio::awaitable<Result<void>> resume_saves_owned(std::shared_ptr<Coordinator> coordinator,
                                                        outbox::Outbox outbox,
                                                        CancellationToken token) {
  // This frame holds both handles for as long as the pass runs.
  co_return co_await resume_under(*coordinator, outbox, std::move(token));
}

boost::asio::awaitable<Result<SaveResult>> confirm_server_save(Coordinator& coordinator,
                                                               std::string request_id) {
  // Runs under the coordinator's token, whereas the resume pass confirms the same controls under
  // the token it was given.
  co_return co_await confirm_under(coordinator, std::move(request_id), coordinator.token());
}

boost::asio::awaitable<Result<std::vector<SaveControl>>> list_unconfirmed_saves(
    Coordinator& coordinator) {
  co_return co_await coordinator.pool().run(&unconfirmed_job);
}

}  // namespace vessly
