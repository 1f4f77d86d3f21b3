#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/file_io.hpp"
#include "core/base/sha256.hpp"
#include "core/base/uuid.hpp"
#include "core/lan/pool/peer_send.hpp"
#include "tests/coordinator/coordinator_fixture.hpp"
#include "tests/lan/pool/pool_fixture.hpp"

namespace vessly::test {
namespace {

using Routes = std::vector<LanRoute>;
using Manifest = TransferManifest;

// `size` bytes of a pattern that differs from chunk to chunk.
std::string pattern(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 1'000'000) & 0xff);
  }
  return bytes;
}

awaitable<Result<Receipt>> send_on(std::shared_ptr<lan::ConnectionPool> pool, Routes routes,
                                   Manifest manifest, std::optional<std::filesystem::path> payload,
                                   CancellationToken token) {
  co_return co_await lan::send_transfer_to_peer(std::move(pool), std::move(routes),
                                                std::move(manifest), std::move(payload),
                                                std::move(token));
}

// The chunk requests a peer saw: "offset:bytes" each.
std::vector<std::string> chunks_of(const ScriptedPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.requests()) {
    if (r.method != "PUT") continue;
    out.push_back(r.path.substr(r.path.find("offset=") + 7) + ":" + std::to_string(r.body_bytes));
  }
  return out;
}

std::vector<std::string> steps_of(const ScriptedPeer& peer) {
  std::vector<std::string> out;
  for (const auto& r : peer.requests()) {
    if (r.path == "/identity") continue;
    std::string path = r.path;
    if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
    out.push_back(r.method + " " + path);
  }
  return out;
}

class PeerSendTest : public PoolTest {
 public:
  void SetUp() override {
    PoolTest::SetUp();
    peer_ = peer(1, 7001);
  }

  // A file transfer of `size` bytes with its payload written to the sandbox.
  std::pair<Manifest, std::filesystem::path> file_of(std::int64_t size) {
    const std::string bytes = pattern(size);
    Manifest m = file_manifest(bytes);
    const auto path = box_ / m.transfer_id;
    write_file(path, bytes);
    return {m, path};
  }

  Result<Receipt> send(const Manifest& m, std::optional<std::filesystem::path> payload,
                       Routes routes = {}, CancellationToken token = CancellationToken::never()) {
    if (routes.empty()) routes = {route_};
    return run(send_on(pool_, std::move(routes), m, std::move(payload), std::move(token)));
  }
  ResultSlot<Result<Receipt>> start_send(const Manifest& m,
                                         std::optional<std::filesystem::path> payload,
                                         CancellationToken token = CancellationToken::never()) {
    return start(send_on(pool_, {route_}, m, std::move(payload), std::move(token)));
  }
  void script(std::function<std::optional<Result<json>>(const ScriptedRequest&)> fn) {
    on_rt([this, fn] { peer_->script = fn; });
  }
  // Whether the connection made last still sits in its slot for the next send.
  bool kept() { return !dialer_->ended(dialer_->made().size() - 1); }

  Sandbox box_;
  const LanRoute route_ = loopback_route(device(1), 7001);
  std::shared_ptr<ScriptedPeer> peer_;
};

TEST_F(PeerSendTest, ATextIsCreatedAndCompletedWithoutChunks) {
  const Manifest m = text_manifest("hello over the LAN");
  auto r = send(m, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->transfer_id, m.transfer_id);
  const std::string path = "/transfers/" + m.transfer_id;
  EXPECT_EQ(steps_of(*peer_), (std::vector<std::string>{"GET " + path, "POST /transfers",
                                                        "POST " + path + "/complete"}));
  EXPECT_TRUE(kept());
  // The next text reuses the connection.
  ASSERT_TRUE(send(text_manifest("again"), std::nullopt));
  EXPECT_EQ(pool_->reused(), 1u);
  EXPECT_EQ(pool_->handshakes(), 1u);
}

TEST_F(PeerSendTest, AFileGoesFromThePeersOffsetInWholeChunks) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::optional<std::int64_t> held;  // what the peer already has
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"resumed near the end", 2'500'000, 2'000'000, {"2000000:500000"}},
      {"a multiple of the chunk size",
       3'000'000,
       std::nullopt,
       {"0:1000000", "1000000:1000000", "2000000:1000000"}},
      {"a short last chunk", 1'000'001, std::nullopt, {"0:1000000", "1000000:1"}},
      {"an empty file", 0, std::nullopt, {}},
      {"all bytes already there", 1'500'000, 1'500'000, {}},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    peer_ = peer(n, static_cast<std::uint16_t>(7000 + n));
    auto [m, path] = file_of(c.size);
    if (c.held) peer_->seed(m.transfer_id, {"file", c.size, *c.held, "pending", {}});
    auto r = send(m, path, {loopback_route(device(n), static_cast<std::uint16_t>(7000 + n))});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "completed");
    EXPECT_EQ(chunks_of(*peer_), c.chunks);
    EXPECT_EQ(steps_of(*peer_).back(), "POST /transfers/" + m.transfer_id + "/complete");
    const auto got = peer_->transfer(m.transfer_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->received, pattern(c.size).substr(static_cast<std::size_t>(c.held.value_or(0))));
  }
}

TEST_F(PeerSendTest, WhatThePeerAlreadyKnowsDecidesBeforeAnyChunk) {
  struct Case {
    const char* name;
    std::string status;  // the peer's status of the transfer before the send
    const char* code;    // none: a receipt in that status comes back
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"completed", "completed", nullptr, {"GET", "POST"}},
      {"saved", "saved", nullptr, {"GET", "POST"}},
      {"expired", "expired", "EXPIRED", {"GET"}},
      {"deleted", "deleted", "EXPIRED", {"GET"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, path] = file_of(2'000'000);
    peer_->seed(m.transfer_id, {"file", 2'000'000, 2'000'000, c.status, {}});
    const auto before = peer_->requests().size();
    auto r = send(m, path);
    std::vector<std::string> steps;
    const auto requests = peer_->requests();
    for (auto i = before; i < requests.size(); ++i) {
      if (requests[i].path != "/identity") steps.push_back(requests[i].method);
    }
    EXPECT_EQ(steps, c.steps);
    if (c.code == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(c.code)) << r.error().text();
      EXPECT_TRUE(kept());  // a code answered: the connection is sound
    }
  }
}

TEST_F(PeerSendTest, BadAnswersEndTheSendAndTheConnection) {
  auto answer_to = [](std::string method, std::string path_start, Result<json> reply) {
    return [=](const ScriptedRequest& r) -> std::optional<Result<json>> {
      if (r.method == method && r.path.rfind(path_start, 0) == 0) return reply;
      return std::nullopt;
    };
  };
  auto created = [](const char* status, std::int64_t offset) {
    return json{
        {"transfer_id", "x"}, {"status", status}, {"offset", offset}, {"expires_at", nullptr}};
  };
  struct Case {
    const char* name;
    std::string method;
    std::string path;  // of the request answered badly ("" for the transfer's own)
    Result<json> reply;
    const char* error;
    bool kept;
  };
  const Case cases[] = {
      {"chunk acknowledged one byte short", "PUT", "/chunks", json{{"offset", 999'999}},
       "peer offset mismatch", false},
      {"chunk offset as a fraction", "PUT", "/chunks", json::parse(R"({"offset":1.0e6})"),
       "invalid peer offset", false},
      {"chunk offset missing", "PUT", "/chunks", json::object(), "invalid peer offset", false},
      {"chunk offset beyond 64 bits", "PUT", "/chunks",
       json::parse(R"({"offset":18446744073709551615})"), "invalid peer offset", false},
      {"chunk answer not an object", "PUT", "/chunks", json::array({1'000'000}),
       "invalid peer offset", false},
      {"create offset below zero", "POST", "/transfers", created("pending", -1),
       "invalid received offset", false},
      {"create offset beyond the size", "POST", "/transfers", created("pending", 1'000'001),
       "invalid received offset", false},
      {"create in another status", "POST", "/transfers", created("outgoing", 0), "EXPIRED", true},
      {"chunk refused as a conflict", "PUT", "/chunks", Error::code("CONFLICT"), "CONFLICT", true},
      {"transport failure", "PUT", "/chunks", Error("Connection reset by peer (os error 104)"),
       "Connection reset by peer (os error 104)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, path] = file_of(1'000'000);
    const std::string prefix =
        c.path == "/transfers" ? c.path : "/transfers/" + m.transfer_id + c.path;
    script(answer_to(c.method, prefix, c.reply));
    on_rt([this] { pool_->set_pool_problem("heartbeat"); });
    auto r = send(m, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code_word().empty() ? r.error().text() : r.error().code_word(), c.error);
    EXPECT_EQ(kept(), c.kept);
    EXPECT_EQ(problem(), c.kept ? "heartbeat" : "request");
    script(nullptr);
  }
}

TEST_F(PeerSendTest, ThePayloadFileMustBeThereAndOfTheDeclaredSize) {
  auto [m, path] = file_of(1'500'000);
  auto missing = send(m, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing outgoing file");

  write_file(path, pattern(1'499'999));
  auto changed = send(m, path);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "outgoing size changed");
  EXPECT_TRUE(chunks_of(*peer_).empty());
  EXPECT_EQ(problem(), "request");
}

TEST_F(PeerSendTest, TheChunkInFlightIsAnsweredBeforeTheReadAheadCounts) {
  // The payload shrinks while the first chunk waits for its answer: whether the second chunk
  // was read before or after, the send ends with the read's error once the peer has answered,
  // and no chunk past the new end goes out.
  auto [m, path] = file_of(3'000'000);
  on_rt([this] {
    peer_->hold = [](const ScriptedRequest& r) { return r.method == "PUT" && r.path.ends_with("=0"); };
  });
  auto pending = start_send(m, path);
  ASSERT_TRUE(wait_for([&] { return peer_->holding() == 1; }));
  std::filesystem::resize_file(path, 1'500'000);
  on_rt([this] { peer_->release(); });
  auto shrunk = wait_result(pending);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().text(), kTextFileEndedEarly);
  const auto sent = chunks_of(*peer_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "0:1000000");
  EXPECT_LE(sent.size(), 2u);
  EXPECT_EQ(peer_->transfer(m.transfer_id)->offset, static_cast<std::int64_t>(sent.size()) * 1'000'000);
  on_rt([this] { peer_->hold = nullptr; });

  // The chunk's own refusal wins over the chunk read ahead of it, which never goes out.
  auto [refused, refused_path] = file_of(2'000'000);
  script([](const ScriptedRequest& r) -> std::optional<Result<json>> {
    if (r.method == "PUT") return Result<json>(Error::code("CONFLICT"));
    return std::nullopt;
  });
  auto conflict = send(refused, refused_path);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is("CONFLICT"));
  EXPECT_EQ(peer_->count("PUT", "/transfers/" + refused.transfer_id), 1u);
  script(nullptr);
}

TEST_F(PeerSendTest, RoutesMustNameOneDevice) {
  auto [m, path] = file_of(10);
  auto none = run(send_on(pool_, {}, m, path, CancellationToken::never()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no LAN endpoint");
  auto mixed = send(m, path, {route_, loopback_route(device(2), 7002)});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "different LAN devices");
  EXPECT_TRUE(dialer_->dials().empty());
  EXPECT_FALSE(problem());
}

TEST_F(PeerSendTest, ACancellationDuringAChunkDropsTheConnection) {
  struct Case {
    const char* name;
    bool pool;  // else the caller's token
  };
  for (const Case c : {Case{"caller cancelled", false}, Case{"pool shut down", true}}) {
    SCOPED_TRACE(c.name);
    auto [m, path] = file_of(3'000'000);
    on_rt([this] { peer_->hold = [](const ScriptedRequest& r) { return r.method == "PUT"; }; });
    const CancellationToken token;
    const auto chunks_before = chunks_of(*peer_).size();
    auto pending = start_send(m, path, token);
    ASSERT_TRUE(wait_for([&] { return peer_->holding() == 1; }));
    if (c.pool) {
      std::shared_ptr<lan::ConnectionPool> pool = pool_;
      run(shut_down(pool));
    } else {
      on_rt([token] { token.cancel(); });
    }
    auto r = wait_result(pending);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("CANCELLED"));
    EXPECT_FALSE(kept());
    EXPECT_EQ(problem(), "cancelled");
    EXPECT_EQ(chunks_of(*peer_).size(), chunks_before + 1);
    on_rt([this] { peer_->hold = nullptr; });
  }
}

TEST_F(PeerSendTest, ATextGoesAheadOfAFileOnTheWire) {
  auto [m, path] = file_of(2'000'000);
  on_rt([this] { peer_->hold = [](const ScriptedRequest& r) { return r.method == "PUT"; }; });
  auto file = start_send(m, path);
  ASSERT_TRUE(wait_for([&] { return peer_->holding() == 1; }));

  auto text = send(text_manifest("meanwhile"), std::nullopt);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(ready(file));

  on_rt([this] {
    peer_->hold = nullptr;
    peer_->release();
  });
  auto sent = wait_result(file);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(pool_->handshakes(), 2u);  // one connection per slot
}

}  // namespace
}  // namespace vessly::test
