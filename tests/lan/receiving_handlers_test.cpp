/*
 * Drives the receiving side of the LAN protocol from request to answer and then checks what the
 * store kept. Requests pass through the router to the handlers and on to a real temporary store,
 * whose rows and files are read back directly. The usual order is create or register, upload
 * chunks from the current offset, then complete; many tests break one step and check that nothing
 * else moved. The concurrency tests hold the store lock so that uploads pile up at a known point,
 * and then release it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/lan/transport/protocol.hpp"
#include "core/lan/transport/router.hpp"
#include "tests/lan/router_fixture.hpp"

namespace vessly::test {
namespace {

using lan::LanResponse;

// Uses the production writer, so these comparisons test the receipt's values; the byte format is
// pinned in the protocol tests.
std::string receipt_json(const std::string& id, const std::string& status, std::int64_t offset,
                         std::optional<std::int64_t> expires_at = std::nullopt) {
  return lan::write_receipt(Receipt{id, status, offset, expires_at});
}

// Runs detached, so `count` must still exist whenever a wake arrives. A wait that ends without a
// wake leaves the counter untouched.
awaitable<void> wait_and_count(Notifier received, std::atomic<int>* count) {
  auto woken = co_await received.wait();
  if (woken) count->fetch_add(1);
}

TEST_F(RouterTest, IdentityAnswersTheDeviceAndProtocolOne) {
  const LanResponse r = call(request("GET", "/lan/v1/identity"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  // Doubled braces are literal braces to fmt; the single pair takes the device id.
  EXPECT_EQ(r.body, fmt::format(R"({{"device_id":"{}","protocol":1}})", device_id_));
}

TEST_F(RouterTest, RoutesByPathAndMethod) {
  struct RouteCase {
    const char* method;
    const char* target;
    int status;  // 0: reaches its route
    const char* allow;
  };
  const std::string id = new_uuid_v4();
  // A known path with the wrong method gives 405 and lists the allowed ones, while an unknown path
  // gives 404 with no list. Methods are case sensitive, so `get` is refused. The query does not
  // take part in matching. Paths are not tidied up: a trailing slash, an empty id or a full URL as
  // target finds no route.
  const std::vector<RouteCase> cases = {
      {"GET", "/lan/v1/identity", 0, ""},
      {"HEAD", "/lan/v1/identity?x=1", 0, ""},
      {"POST", "/lan/v1/identity", 405, "GET,HEAD"},
      {"get", "/lan/v1/identity", 405, "GET,HEAD"},
      {"POST", "/lan/v1/transfers", 0, ""},
      {"GET", "/lan/v1/transfers", 405, "POST"},
      {"PUT", "/lan/v1/transfers/x/chunks", 0, ""},
      {"POST", "/lan/v1/transfers/x/chunks", 405, "PUT"},
      {"GET", "/lan/v1/transfers/x/complete", 405, "POST"},
      {"DELETE", "/lan/v1/transfers/x", 405, "GET,HEAD"},
      {"GET", "/lan/v1/transfers/", 404, ""},
      {"GET", "/lan/v1/transfers//chunks", 404, ""},
      {"GET", "/lan/v1/identity/", 404, ""},
      {"GET", "/lan/v2/identity", 404, ""},
      {"GET", "/lan/v1", 404, ""},
      {"GET", "/lan/v1identity", 404, ""},
      {"PUT", "/lan/v1/transfers/x/chunks/more", 404, ""},
      {"GET", "*", 404, ""},
      {"GET", "http://d-x.vessly.local/lan/v1/identity", 404, ""},
  };
  for (const auto& c : cases) {
    const lan::RouteMatch match = lan::match_lan_route(c.method, c.target);
    if (c.status == 0) {
      EXPECT_TRUE(match.route) << c.method << " " << c.target;
      continue;
    }
    EXPECT_FALSE(match.route) << c.method << " " << c.target;
    EXPECT_EQ(match.refusal.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(match.refusal.allow, c.allow) << c.method << " " << c.target;
    // Refusals made while matching have an empty body, unlike the JSON errors that handlers send.
    EXPECT_TRUE(match.refusal.body.empty());
  }
  // The limit belongs to the route and is known from method and path alone, before a body has to
  // be looked at.
  EXPECT_EQ(lan::match_lan_route("POST", "/lan/v1/transfers").body_limit, 6'100'000u);
  EXPECT_EQ(lan::match_lan_route("PUT", "/lan/v1/transfers/x/chunks").body_limit, 1'000'000u);
  EXPECT_TRUE(lan::match_lan_route("HEAD", "/lan/v1/transfers/" + id).head);
}

TEST_F(RouterTest, CreatingTheSameTransferTwiceAnswersTheSameReceiptAndAnotherManifestConflicts) {
  const TransferManifest m = file_manifest_for(pattern_bytes(100));
  const LanResponse first = create(m);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, receipt_json(m.transfer_id, "pending", 0));
  const LanResponse again = create(m);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);

  // The copy keeps the transfer id, so the changed title alone turns a harmless repeat into a
  // conflict.
  TransferManifest changed = m;
  changed.title = "another title";
  const LanResponse conflict = create(changed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, error_body("CONFLICT", false));
}

TEST_F(RouterTest, CreateRefusesBodiesBeforeTheStoreSeesThem) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  const std::string json = write_transfer_manifest(m);
  TransferManifest bad_digest = m;
  bad_digest.sha256 = "xyz";
  TransferManifest upper_id = m;
  // Swaps the first digit for a capital `A`. The id keeps its length and shape and is wrong only
  // in its case.
  upper_id.transfer_id = "A" + m.transfer_id.substr(1);
  struct CreateCase {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    int status;
  };
  // The statuses show the order of the checks: content type (415), JSON syntax (400), the
  // manifest's shape (422), then its values (400). The repeated key is made by cutting off the
  // closing brace and appending a second `kind`; it is valid JSON syntax, so it counts as a wrong
  // shape.
  const std::vector<CreateCase> cases = {
      {"no content type", std::nullopt, json, 415},
      {"text/plain", "text/plain", json, 415},
      {"application/jsonx", "application/jsonx", json, 415},
      {"not JSON", "application/json", "{", 400},
      {"trailing text", "application/json", json + " x", 400},
      {"two values", "application/json", json + json, 400},
      {"wrong type", "application/json", R"({"transfer_id":1})", 422},
      {"missing keys", "application/json", R"({"transfer_id":"x"})", 422},
      {"a key twice", "application/json", json.substr(0, json.size() - 1) + R"(,"kind":"file"})",
       422},
      {"invalid digest", "application/json", write_transfer_manifest(bad_digest), 400},
      {"non-canonical id", "application/json", write_transfer_manifest(upper_id), 400},
  };
  for (const auto& c : cases) {
    const LanResponse r = call(request("POST", "/lan/v1/transfers", c.body, c.content_type));
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // Neither a row nor a payload file may be left behind by any of the refused bodies.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfers"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(payloads()));

  // Parameters, letter case and a `+json` suffix are all tolerated. The same manifest is sent
  // three times, which works because repeating a create is answered with 200.
  for (const char* type :
       {"application/json; charset=utf-8", "APPLICATION/JSON", "application/vnd.vessly+json"}) {
    EXPECT_EQ(call(request("POST", "/lan/v1/transfers", json, type)).status, 200) << type;
  }
}

TEST_F(RouterTest, AFullStoreAnswersTemporaryQuotaAsRetryable) {
  // A hundred transfers of two or three bytes each bring the store to its quota, so the next
  // create is refused. The answer is marked retryable because room can appear later.
  for (int i = 0; i < 100; ++i) must_register(text_manifest("t" + std::to_string(i)));
  const LanResponse r = create(text_manifest("one more"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, error_body("TEMPORARY_QUOTA", true));
}

TEST_F(RouterTest, StatusLooksTheIdUpAsSentAndHostileIdsFindNothing) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);
  EXPECT_EQ(status(m.transfer_id).body, receipt_json(m.transfer_id, "pending", 0));
  std::string upper = m.transfer_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is used as a plain lookup key after percent-decoding. Dots, slashes and a zero byte are
  // therefore just ids that no row has, and the upper-case form is not folded to the stored one.
  for (const std::string& id : {upper, new_uuid_v4(), std::string(".."), std::string("%2e%2e"),
                                std::string("%2F..%2F..%2Fetc"), m.transfer_id + "%00"}) {
    const LanResponse r = status(id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, error_body("NOT_FOUND", false)) << id;
  }
  // `%ff` decodes to a byte that cannot occur in UTF-8, so the request is refused as malformed
  // instead of being looked up.
  EXPECT_EQ(status("%ff").status, 400);
}

TEST_F(RouterTest, ChunksAnswerByTheirOffsetsAndTheTransfersState) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest file = file_manifest_for(content);
  must_register(file);
  // Puts the file at offset 400 of 1000, the state that the rows below rely on.
  ASSERT_EQ(chunk(file.transfer_id, "offset=0", content.substr(0, 400)).status, 200);
  const TransferManifest text = text_manifest("hello");
  must_register(text);
  const TransferManifest done = completed_file(pattern_bytes(20, 3));

  struct ChunkCase {
    const char* name;
    std::string id;
    std::string query;
    std::string bytes;
    int status;
    std::string body;
  };
  const std::string ack400 = R"({"offset":400})";
  // The rows share one file and run in order, so a row that stored bytes would upset those after
  // it. Bad queries are answered in plain text, store errors in JSON. The offset is compared
  // before the kind of transfer: a text transfer says `CONFLICT` at 5 and `INVALID_INPUT` at its
  // true offset 0. One byte too many means 400 + 601 = 1001 against a size of 1000, and the whole
  // chunk is refused, not cut short.
  const std::vector<ChunkCase> cases = {
      {"no offset", file.transfer_id, "", "x", 400, lan::kTextInvalidQuery},
      {"offset twice", file.transfer_id, "offset=400&offset=400", "x", 400, lan::kTextInvalidQuery},
      {"exponent", file.transfer_id, "offset=4e2", "x", 400, lan::kTextInvalidQuery},
      {"raw plus", file.transfer_id, "offset=+400", "x", 400, lan::kTextInvalidQuery},
      {"empty at the offset", file.transfer_id, "offset=400", "", 200, ack400},
      {"encoded plus", file.transfer_id, "offset=%2B400&other=1", "", 200, ack400},
      {"one chunk behind", file.transfer_id, "offset=0", "abc", 409, error_body("CONFLICT", false)},
      {"ahead", file.transfer_id, "offset=500", "abc", 409, error_body("CONFLICT", false)},
      {"negative", file.transfer_id, "offset=-1", "abc", 409, error_body("CONFLICT", false)},
      {"one byte past the size", file.transfer_id, "offset=400", content.substr(400) + "x", 400,
       error_body("INVALID_INPUT", false)},
      {"text transfer at its offset", text.transfer_id, "offset=0", "hello", 400,
       error_body("INVALID_INPUT", false)},
      {"text transfer elsewhere", text.transfer_id, "offset=5", "hello", 409,
       error_body("CONFLICT", false)},
      {"completed transfer", done.transfer_id, "offset=20", "", 409, error_body("CONFLICT", false)},
      {"no transfer", new_uuid_v4(), "offset=0", "abc", 404, error_body("NOT_FOUND", false)},
      {"traversal id", "..%2F..%2Fx", "offset=0", "abc", 404, error_body("NOT_FOUND", false)},
  };
  for (const auto& c : cases) {
    const LanResponse r = chunk(c.id, c.query, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // After all the refusals the row and the part file still agree on 400 bytes, so the upload can
  // go on from there.
  EXPECT_EQ(row(file.transfer_id)->offset, 400);
  EXPECT_EQ(read_file(part_of(file.transfer_id)), content.substr(0, 400));

  const LanResponse last = chunk(file.transfer_id, "offset=400", content.substr(400));
  EXPECT_EQ(last.body, R"({"offset":1000})");
}

TEST_F(RouterTest, AnEmptyChunkRenewsTheCreationTime) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);
  advance(500);
  // `-0` reads as 0, which is the current offset, so the empty chunk is accepted. It stores no
  // bytes but moves `created_at` from the start to 500 later, which lets a slow sender keep its
  // transfer fresh.
  EXPECT_EQ(chunk(m.transfer_id, "offset=-0", "").status, 200);
  EXPECT_EQ(row(m.transfer_id)->created_at, kStart + 500);
}

TEST_F(RouterTest, AChunkOverTheLimitIsRefusedAndTheLargestIsStored) {
  const std::string content = pattern_bytes(1'200'000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  // One byte over the limit is refused whole. The next chunk is accepted at offset 0, which shows
  // that nothing of this one was kept.
  EXPECT_EQ(chunk(m.transfer_id, "offset=0", content.substr(0, 1'000'001)).status, 413);
  EXPECT_EQ(chunk(m.transfer_id, "offset=0", content.substr(0, 1'000'000)).body,
            R"({"offset":1000000})");
}

TEST_F(RouterTest, AMissingPartFileIsStorageUnavailableAndKeepsTheOffset) {
  const std::string content = pattern_bytes(100);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  ASSERT_EQ(chunk(m.transfer_id, "offset=0", content.substr(0, 50)).status, 200);
  // Removes the file behind the store's back while the row still says 50 bytes.
  std::filesystem::remove(part_of(m.transfer_id));
  const LanResponse r = chunk(m.transfer_id, "offset=50", content.substr(50));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, error_body("STORAGE_UNAVAILABLE", true));
  // The offset must not advance for bytes that could not be written, otherwise the sender would
  // skip them when it retries.
  EXPECT_EQ(row(m.transfer_id)->offset, 50);
}

TEST_F(RouterTest, CompletionChecksSizeAndDigestAndAnswersTheCompletedReceiptAgain) {
  const std::string content = pattern_bytes(1000);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  // Leaves out the last byte, so completion has 999 of 1000 and must answer `INCOMPLETE`.
  ASSERT_EQ(chunk(m.transfer_id, "offset=0", content.substr(0, 999)).status, 200);
  const LanResponse early = complete(m.transfer_id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, error_body("INCOMPLETE", false));
  EXPECT_EQ(row(m.transfer_id)->status, "pending");

  // A second transfer of the same content with the digest of other bytes: its size is right, so
  // the digest check alone can fail it.
  TransferManifest wrong = file_manifest_for(content);
  wrong.sha256 = sha256_hex("something else");
  must_register(wrong);
  ASSERT_EQ(chunk(wrong.transfer_id, "offset=0", content).status, 200);
  EXPECT_EQ(complete(wrong.transfer_id).body, error_body("DIGEST_MISMATCH", false));

  // The early completion did no harm: the transfer is still pending and takes its missing byte.
  ASSERT_EQ(chunk(m.transfer_id, "offset=999", content.substr(999)).status, 200);
  const LanResponse done = complete(m.transfer_id);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, receipt_json(m.transfer_id, "completed", 1000, kStart + 600));
  EXPECT_EQ(read_file(data_of(m.transfer_id)), content);
  advance(10);
  // The clock has moved on by 10, yet the receipt is the same. The expiry is fixed by the first
  // completion at start + 600; working it out again would give start + 610 and let a peer extend
  // it by repeating the call.
  EXPECT_EQ(complete(m.transfer_id).body, done.body);
  EXPECT_EQ(complete(new_uuid_v4()).body, error_body("NOT_FOUND", false));
}

TEST_F(RouterTest, CompletionSignalsReceivedForCompletedTransfersOnly) {
  std::atomic<int> signals{0};
  // Starts one waiter, which is good for one wake, so the test calls this again before each
  // completion it wants to observe. The waiter is queued on the runtime before the request is, so
  // it is already waiting when the signal comes.
  auto listen = [this, &signals] {
    on_runtime([this, &signals] {
      boost::asio::co_spawn(rt_.executor(), wait_and_count(state_.received, &signals),
                            boost::asio::detached);
      return 0;
    });
  };
  const TransferManifest text = text_manifest("hello");
  must_register(text);

  listen();
  EXPECT_EQ(complete(text.transfer_id).status, 200);
  EXPECT_TRUE(wait_for([&] { return signals.load() == 1; }));
  listen();
  // Completing a finished transfer again signals again, so the count goes up to 2.
  EXPECT_EQ(complete(text.transfer_id).status, 200);
  EXPECT_TRUE(wait_for([&] { return signals.load() == 2; }));

  // An expired transfer answers its receipt and signals nothing.
  const TransferManifest other = text_manifest("later");
  must_register(other);
  // Sets the state directly in the database, without waiting for an expiry.
  sql("UPDATE transfers SET status='expired' WHERE id=?", {other.transfer_id});
  listen();
  EXPECT_EQ(complete(other.transfer_id).body, receipt_json(other.transfer_id, "expired", 0));
  EXPECT_EQ(complete(new_uuid_v4()).status, 404);
  // The listener is still waiting, which proves that neither the expired transfer nor the unknown
  // id signalled. A look at the counter alone could come too early to notice a late wake.
  EXPECT_EQ(on_runtime([this] { return state_.received.waiting(); }), 1u);
  EXPECT_EQ(signals.load(), 2);
}

TEST_F(RouterTest, APeerCannotCompleteThisDevicesOwnOutgoingTransfer) {
  const std::string content = pattern_bytes(64);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  // Appends through the store itself, then the SQL turns the row into one that this device is
  // sending. All 64 bytes are present, so size and digest would not stand in the way of completing
  // it.
  ASSERT_TRUE(run(store().append_chunk(m.transfer_id, 0, content)));
  sql("UPDATE transfers SET status='outgoing',incoming=0 WHERE id=?", {m.transfer_id});

  const LanResponse r = complete(m.transfer_id);
  // The peer gets the current receipt with 200 and no error, but the status and the part file stay
  // as they were.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, receipt_json(m.transfer_id, "outgoing", 64));
  EXPECT_EQ(row(m.transfer_id)->status, "outgoing");
  EXPECT_TRUE(std::filesystem::exists(part_of(m.transfer_id)));
  // The offset is right and the chunk is empty, so the refusal comes from the transfer's state.
  EXPECT_EQ(chunk(m.transfer_id, "offset=64", "").status, 409);
}

TEST_F(RouterTest, TwoChunksWorkAtOnceAndAThirdWaitsForAPermit) {
  std::vector<TransferManifest> transfers;
  for (int i = 0; i < 3; ++i) {
    // Each upload has a transfer of its own, so what makes the third one wait is the shared gate
    // and not a conflict within one transfer. The bytes sent do not match the manifests, which
    // does not matter here because the digest is checked at completion.
    transfers.push_back(file_manifest_for(pattern_bytes(10, static_cast<unsigned>(i + 1))));
    must_register(transfers.back());
  }
  // With the store lock taken, an upload that got a permit cannot finish and give it back.
  StoreHold hold(*this);
  std::vector<std::future<LanResponse>> uploads;
  for (const auto& m : transfers) {
    uploads.push_back(start(request(
        "PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0", pattern_bytes(10, 9))));
  }
  const auto gate = state_.receiver_gate;
  // The uploads start asynchronously, so the test waits until one is queued at the gate before it
  // reads that no permits are left.
  EXPECT_TRUE(wait_for([&] { return on_runtime([gate] { return gate->waiting(); }) == 1; }));
  EXPECT_EQ(on_runtime([gate] { return gate->available(); }), 0u);
  hold.release();
  for (auto& upload : uploads) EXPECT_EQ(upload.get().body, R"({"offset":10})");
  // Both permits are back once the three answers have arrived.
  EXPECT_EQ(on_runtime([gate] { return gate->available(); }), 2u);
}

TEST_F(RouterTest, TwoChunksAtTheSameOffsetAtOnceStoreOneAndRefuseTheOther) {
  const std::string content = pattern_bytes(10);
  const TransferManifest m = file_manifest_for(content);
  must_register(m);
  // Keeps both uploads from touching the store until they have been started. After the release the
  // first moves the offset from 0 to 5, and the second, still claiming 0, conflicts. Expecting the
  // first to win relies on the store lock being handed out in order of arrival.
  StoreHold hold(*this);
  auto first = start(request("PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0",
                             content.substr(0, 5)));
  auto second = start(request("PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0",
                              content.substr(0, 5)));
  hold.release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().body, error_body("CONFLICT", false));
  EXPECT_EQ(row(m.transfer_id)->offset, 5);
}

TEST_F(RouterTest, AnAbandonedChunkLeavesTheLockQueueAndItsPermitAndStoresNothing) {
  const TransferManifest m = file_manifest_for(pattern_bytes(10));
  must_register(m);
  StoreHold hold(*this);
  CancellationToken token;
  auto upload = start(
      request("PUT", "/lan/v1/transfers/" + m.transfer_id + "/chunks?offset=0", pattern_bytes(10)),
      token);
  const auto gate = state_.receiver_gate;
  // One of the two permits is taken, so the upload has passed the gate and can get no further than
  // the held store lock.
  EXPECT_TRUE(wait_for([&] { return on_runtime([gate] { return gate->available(); }) == 1; }));
  // Cancels on the runtime thread, where the upload itself runs. The lambda takes a copy of the
  // token, which shares its state with the one given to the request.
  on_runtime([token] {
    token.cancel();
    return 0;
  });
  // Returns while the lock is still held, so giving up does not depend on getting the lock first.
  // The permit must be back at this point too.
  upload.get();
  EXPECT_EQ(on_runtime([gate] { return gate->available(); }), 2u);
  hold.release();
  // Read after the lock was released, when a request left in the queue would have had its chance
  // to write.
  EXPECT_EQ(row(m.transfer_id)->offset, 0);
  // A normal request still gets through, so the abandoned one did not leave the store locked.
  EXPECT_EQ(status(m.transfer_id).status, 200);
}

}  // namespace
}  // namespace vessly::test
