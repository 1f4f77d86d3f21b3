// The coordinator's LAN peer snapshot and device search working on the real pool.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/coordinator/lan_search.hpp"
#include "core/lan/routing/peer_snapshot.hpp"
#include "tests/lan/pool/pool_fixture.hpp"

namespace vessly::test {
namespace {

using Routes = std::vector<LanRoute>;

awaitable<Result<Routes>> snapshot_of(lan::LanLink link, Clock* clock) {
  co_return co_await lan::collect_lan_peers(std::move(link), *clock);
}

awaitable<Result<LanPeer>> probe_on(std::shared_ptr<lan::ConnectionPool> pool, Routes routes) {
  co_return co_await probe_lan_device(std::move(pool), std::move(routes));
}

class CoordinatorOnPoolTest : public PoolTest {
 public:
  lan::LanLink link() {
    lan::LanLink l;
    l.identity.device_id = kOwn;
    l.pool = pool_;
    l.peer_search = search_;
    return l;
  }

  std::shared_ptr<FakeSearch> search_ = std::make_shared<FakeSearch>();
};

TEST_F(CoordinatorOnPoolTest, TheSnapshotPutsThePoolsVerifiedPeersFirst) {
  peer(1, 7001);
  peer(2, 7002);
  connect_idle(loopback_route(device(1), 7001), ConnectionPlace::text);
  connect_idle(loopback_route(device(2), 7002), ConnectionPlace::file);
  on_rt([this] { pool_->register_peer(loopback_route(device(5), 7005)); });  // never connected
  search_->result = {loopback_route(device(3), 7003), loopback_route(device(1), 7001)};

  auto listed = run(snapshot_of(link(), &clock_));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (Routes{loopback_route(device(1), 7001), loopback_route(device(2), 7002),
                             loopback_route(device(3), 7003)}));
}

TEST_F(CoordinatorOnPoolTest, ADeviceProbeLeavesAVerifiedTextConnectionForLaterSends) {
  peer(1, 7001);
  const Routes routes = {loopback_route(device(1), 7001, "127.0.0.7")};
  auto found = run(probe_on(pool_, routes));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->device_id, device(1));
  EXPECT_EQ(found->address, "127.0.0.7");
  auto entry = on_rt([this] { return pool_->pool_entries().front(); });
  EXPECT_TRUE(on_rt([entry] { return entry->text->held.has_value(); }));
  EXPECT_FALSE(on_rt([entry] { return entry->file->held.has_value(); }));

  ASSERT_TRUE(run(probe_on(pool_, routes)));
  EXPECT_EQ(pool_->reused(), 1u);
  EXPECT_EQ(pool_->handshakes(), 1u);
}

}  // namespace
}  // namespace vessly::test
