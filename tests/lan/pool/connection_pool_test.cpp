/*
 * Exercises a pool of peer connections against a scripted dialer and a hand-moved clock. A route
 * is registered as an entry with a text slot and a file slot; a lease takes the slot's holder,
 * reuses the stored connection or dials a new one under one of sixteen permits, and on release
 * leaves the connection there or drops it. The tests read pool state on the runtime thread, and
 * wait for an expected number of sleepers before they advance the clock, so that the timers
 * concerned are already running. Counters for dials, handshakes and reuse tell which path a lease
 * took.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/async/mutex.hpp"
#include "tests/lan/pool/pool_fixture.hpp"

namespace vessly::test {
namespace {

using namespace std::chrono_literals;
using Guards = std::vector<AsyncMutex::Guard>;

// The exact error texts are compared, so a change of wording in the pool shows up here.
constexpr char kLimitReached[] = "LAN connection limit reached";
constexpr char kPeerLimitReached[] = "LAN peer limit reached";
constexpr char kIdentityMismatch[] = "peer protocol or identity mismatch";

// One port per device number, so a dial can be traced back to its device: device 7 is at port
// 7007.
std::uint16_t port_of(int n) { return static_cast<std::uint16_t>(7000 + n); }
LanRoute route_of(int n) { return loopback_route(device(n), port_of(n)); }

std::vector<std::uint16_t> ports(const std::vector<LanRoute>& routes) {
  std::vector<std::uint16_t> out;
  for (const auto& r : routes) out.push_back(r.endpoint.port);
  return out;
}

class ConnectionPoolTest : public PoolTest {
 public:
  // Registering a known device gives back its existing entry, so this also serves as a lookup. For
  // an unknown device it has the side effect of adding one. On failure the test is marked failed
  // and null is returned.
  std::shared_ptr<lan::PeerEntry> entry_of(const LanRoute& route) {
    return on_rt([this, route] {
      auto entry = pool_->register_peer(route);
      EXPECT_TRUE(entry) << entry.error().text();
      return entry ? *entry : nullptr;
    });
  }
  std::size_t free_slots() {
    return on_rt([this] { return pool_->free_connection_slots(); });
  }
  // Tells whether the slot contains a connection at all, not whether that connection could still
  // be used.
  bool holds(const std::shared_ptr<lan::PeerEntry>& entry, ConnectionPlace place) {
    return on_rt([entry, place] { return entry->slot(place)->held.has_value(); });
  }
  std::vector<LanRoute> summaries() {
    return on_rt([this] { return pool_->usable_candidates(); });
  }
  // Holds the holders of these slots, as a lease or a probe would, until `let_go`.
  std::shared_ptr<Guards> hold(std::vector<std::shared_ptr<lan::ConnectionSlot>> slots) {
    // try_lock does not wait, so a slot that is already taken fails the test at once instead of
    // hanging it. The guards are returned through a shared pointer so that let_go can destroy them
    // on the runtime thread as well.
    return on_rt([slots] {
      auto guards = std::make_shared<Guards>();
      for (const auto& slot : slots) {
        auto guard = slot->holder.try_lock();
        EXPECT_TRUE(guard.has_value());
        if (guard) guards->push_back(std::move(*guard));
      }
      return guards;
    });
  }
  void let_go(std::shared_ptr<Guards> guards) {
    on_rt([guards] { guards->clear(); });
  }
};

// The device id alone identifies an entry. A second route with another port and address finds the
// same entry and does not replace the route stored there.
TEST_F(ConnectionPoolTest, AKnownDeviceKeepsItsEntryAndItsFirstRoute) {
  const LanRoute first = loopback_route(device(1), 7101);
  const LanRoute other = loopback_route(device(1), 7102, "127.0.0.9");
  auto a = entry_of(first);
  auto b = entry_of(other);
  EXPECT_EQ(a, b);
  EXPECT_EQ(on_rt([a] { return a->route; }), first);
}

TEST_F(ConnectionPoolTest, ACancelledPoolRegistersNoDeviceKnownOrNew) {
  // Device 1 is registered while the pool is still running; device 2 stays unknown. The cancel
  // must refuse both.
  entry_of(route_of(1));
  on_rt([this] {
    // The copy shares its state with the pool's token, so cancelling it cancels the pool.
    CancellationToken pool_token = pool_->token();
    pool_token.cancel();
  });
  for (const LanRoute& route : {route_of(1), route_of(2)}) {
    auto r = on_rt([this, route] { return pool_->register_peer(route); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("CANCELLED")) << r.error().text();
  }
}

// 256 entries whose text slots are held, and one entry (7) left as the case says.
TEST_F(ConnectionPoolTest, AFullPeerMapMakesRoomOnlyFromCancelledOrIdleUnusableEntries) {
  enum class Seventh { held, cancelled, free_and_empty, idle_and_usable };
  struct Case {
    const char* name;
    Seventh seventh;
    bool room;
  };
  const Case cases[] = {
      {"every entry in use", Seventh::held, false},
      {"one entry cancelled", Seventh::cancelled, true},
      {"one entry free without a connection", Seventh::free_and_empty, true},
      {"one entry with a usable idle connection", Seventh::idle_and_usable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty pool, since the 256 entries of the previous one would fill
    // the map.
    run(shut_down(std::move(pool_)));
    pool_ = start_pool(kOwn);
    // Device 7 is the one peer that can be dialled here, as the last case needs a connection to
    // it. The other entries are registered and not connected.
    peer(7, port_of(7));

    std::vector<std::shared_ptr<lan::ConnectionSlot>> to_hold;
    std::shared_ptr<lan::PeerEntry> seventh;
    for (int n = 1; n <= 256; ++n) {
      auto entry = entry_of(route_of(n));
      if (n == 7) {
        seventh = entry;
        // Entry 7 stays out of the held slots except in the first case, so it is the one candidate
        // for removal.
        if (c.seventh != Seventh::held) continue;
      }
      to_hold.push_back(entry->text);
    }
    if (c.seventh == Seventh::idle_and_usable) connect_idle(route_of(7));
    if (c.seventh == Seventh::cancelled) on_rt([seventh] { seventh->token.cancel(); });
    auto guards = hold(to_hold);

    // Device 300 is new and needs room; device 5 is already in the map and must be found even when
    // the map is full.
    auto fresh = on_rt([this] { return pool_->register_peer(route_of(300)); });
    auto known = on_rt([this] { return pool_->register_peer(route_of(5)); });
    EXPECT_TRUE(known) << known.error().text();
    if (c.room) {
      EXPECT_TRUE(fresh) << fresh.error().text();
      auto entries = on_rt([this] { return pool_->pool_entries(); });
      // The size is still 256: the new entry took the place of the seventh instead of being added
      // on top.
      EXPECT_EQ(entries.size(), 256u);
      EXPECT_EQ(std::count(entries.begin(), entries.end(), seventh), 0);
    } else {
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.error().text(), kPeerLimitReached);
      // Refusing a peer for lack of room is reported to the caller but not recorded as a problem
      // of the pool.
      EXPECT_FALSE(problem()) << *problem();
    }
    // The guards have to go before the next case, whose first step is a shutdown, and that waits
    // for slots that are in use.
    let_go(guards);
  }
}

// Sixteen leased connections use up the permits, and none of them is idle, so nothing can be
// evicted for a seventeenth.
TEST_F(ConnectionPoolTest, WithEveryConnectionLeasedNoSlotCanBeHad) {
  std::vector<Lease> leases;
  for (int n = 1; n <= 16; ++n) {
    peer(n, port_of(n));
    leases.push_back(leased(route_of(n)));
  }
  peer(17, port_of(17));
  auto seventeenth = entry_of(route_of(17));
  // Only the error text leaves the lambda. A permit obtained by mistake would be given back there,
  // on the runtime thread.
  auto direct = on_rt([this, seventeenth] {
    auto permit = pool_->acquire_connection_slot(*seventeenth);
    return permit ? std::string() : permit.error().text();
  });
  EXPECT_EQ(direct, kLimitReached);
  EXPECT_EQ(problem(), "pool_capacity");

  // A lease of the seventeenth fails the same way, recorded as a failed connection.
  auto r = lease({route_of(17)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kLimitReached);
  EXPECT_EQ(problem(), "connect_or_authentication");
  // Still sixteen dials: the permit is asked for before dialling, so the refused lease did not
  // touch the network.
  EXPECT_EQ(dialer_->dials().size(), 16u);
  for (auto& l : leases) release(std::move(l));
}

TEST_F(ConnectionPoolTest, TheLeastRecentlyLeasedIdleConnectionOfAnotherPeerGoesFirst) {
  // Leases 1 to 16 in order stamp the slots 1 to 16; all but three are then held.
  std::vector<std::shared_ptr<lan::ConnectionSlot>> busy;
  for (int n = 1; n <= 16; ++n) {
    peer(n, port_of(n));
    connect_idle(route_of(n));
    // Peers 3, 5 and 9 stay free. The held slots cannot be evicted, so the choice is among stamps
    // 3, 5 and 9.
    if (n != 3 && n != 5 && n != 9) busy.push_back(entry_of(route_of(n))->file);
  }
  auto guards = hold(busy);
  // Connections are listed in the order they were made, so peer n is at index n - 1: made[2]
  // belongs to peer 3, made[4] to 5 and made[8] to 9.
  const auto made = dialer_->made();
  ASSERT_EQ(made.size(), 16u);

  // The pool is full, so peer 17 needs a victim: 3 has the lowest stamp of the three and is
  // closed, and its slot is emptied.
  peer(17, port_of(17));
  auto l17 = leased(route_of(17));
  EXPECT_TRUE(made[2]->closed());
  EXPECT_FALSE(made[4]->closed());
  EXPECT_FALSE(made[8]->closed());
  EXPECT_FALSE(holds(entry_of(route_of(3)), ConnectionPlace::file));
  EXPECT_TRUE(holds(entry_of(route_of(5)), ConnectionPlace::file));

  // With 3 gone the lowest remaining stamp is 5, while 9 still survives.
  peer(18, port_of(18));
  auto l18 = leased(route_of(18));
  EXPECT_TRUE(made[4]->closed());
  EXPECT_FALSE(made[8]->closed());
  // Each eviction freed one permit and the new connection took it, so the total stays at sixteen.
  EXPECT_EQ(free_slots(), 0u);

  release(std::move(l17));
  release(std::move(l18));
  let_go(guards);
}

// One idle file connection of peer 1 and fifteen leases of others make sixteen. The idle
// connection is the one thing that could be evicted, but it belongs to the peer that is asking, so
// the text lease is refused.
TEST_F(ConnectionPoolTest, APeerNeverEvictsItsOwnIdleConnection) {
  peer(1, port_of(1));
  connect_idle(route_of(1), ConnectionPlace::file);
  std::vector<Lease> others;
  for (int n = 2; n <= 16; ++n) {
    peer(n, port_of(n));
    others.push_back(leased(route_of(n)));
  }
  auto r = lease({route_of(1)}, ConnectionPlace::text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kLimitReached);
  EXPECT_FALSE(dialer_->made()[0]->closed());
  EXPECT_TRUE(holds(entry_of(route_of(1)), ConnectionPlace::file));
  for (auto& l : others) release(std::move(l));
}

// Follows one idle connection across the end of its session. It counts against the permits while
// it is stored, and when its time is up both the slot and the permit are free.
TEST_F(ConnectionPoolTest, AnIdleConnectionPastItsDeadlineIsEmptiedAndFreesItsPermit) {
  DialPlan plan;
  plan.peer = std::make_shared<ScriptedPeer>(device(1));
  plan.lifetime = 60s;
  dialer_->plan(port_of(1), plan);
  connect_idle(route_of(1));
  auto entry = entry_of(route_of(1));
  // An idle connection keeps its permit: 16 - 1 = 15.
  EXPECT_EQ(free_slots(), 15u);
  EXPECT_EQ(summaries().size(), 1u);

  advance(59s);
  EXPECT_TRUE(on_rt([entry] { return lan::connection_usable(*entry->file); }));
  // 59 + 1 = 60 s, exactly the lifetime. The connection is usable before that moment and no longer
  // at it.
  advance(1s);
  EXPECT_FALSE(on_rt([entry] { return lan::connection_usable(*entry->file); }));
  EXPECT_FALSE(holds(entry, ConnectionPlace::file));
  EXPECT_EQ(free_slots(), 16u);
  EXPECT_TRUE(summaries().empty());
}

// A lease that is released without its check leaves the connection's state unknown, so the
// connection is dropped rather than stored.
TEST_F(ConnectionPoolTest, OnlyACheckedLeaseLeavesItsConnectionForTheNext) {
  peer(1, port_of(1));
  release(leased(route_of(1)), /*check=*/false);
  ASSERT_EQ(dialer_->made().size(), 1u);
  EXPECT_EQ(dialer_->made()[0], nullptr);  // dropped, which closes it
  EXPECT_EQ(free_slots(), 16u);

  release(leased(route_of(1)), /*check=*/true);
  auto again = leased(route_of(1));
  // Three leases and two dials: the first connection was dropped, the second was kept and served
  // the third lease. That makes 2 handshakes, 1 reuse and a lease sequence of 3.
  EXPECT_EQ(dialer_->dials().size(), 2u);
  EXPECT_EQ(pool_->handshakes(), 2u);
  EXPECT_EQ(pool_->reused(), 1u);
  EXPECT_EQ(pool_->lease_sequence(), 3u);
  release(std::move(again));
}

TEST_F(ConnectionPoolTest, AStoredConnectionThatIsNoLongerUsableIsReplacedAtTheNextLease) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // connection and the test passed in instead.
    void (*spoil)(ScriptedConnection&, ConnectionPoolTest&);
  };
  const Case cases[] = {
      {"session deadline just passed",
       [](ScriptedConnection&, ConnectionPoolTest& t) { t.advance(std::chrono::hours(1)); }},
      {"peer closed it", [](ScriptedConnection& c, ConnectionPoolTest&) { c.end_reader(); }},
      {"certificate revoked", [](ScriptedConnection& c, ConnectionPoolTest&) { c.revoke(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case, so that a connection left by one case cannot be picked up in the next.
    ++n;
    peer(n, port_of(n));
    connect_idle(route_of(n));
    // The counters run on over the cases, so their values before the lease are kept and the
    // differences are compared.
    const auto handshakes = pool_->handshakes();
    const auto reused = pool_->reused();
    c.spoil(*dialer_->made().back(), *this);
    release(leased(route_of(n)));
    EXPECT_EQ(pool_->handshakes(), handshakes + 1);
    EXPECT_EQ(pool_->reused(), reused);
  }
}

// Six routes to one device are offered. Four are dialled together, the first to connect wins, and
// the attempts that lose are stopped and give their permits back.
TEST_F(ConnectionPoolTest, ALeaseTriesTheFirstFourRoutesAtOnceAndTheFirstToConnectWins) {
  std::vector<LanRoute> routes;
  for (std::uint16_t p = 9001; p <= 9006; ++p) routes.push_back(loopback_route(device(1), p));
  auto after = [](Clock::Duration delay) {
    DialPlan plan;
    plan.peer = std::make_shared<ScriptedPeer>(device(1));
    plan.delay = delay;
    return plan;
  };
  DialPlan hang;
  hang.hang = true;
  dialer_->plan(9001, hang);
  dialer_->plan(9002, after(1s));
  dialer_->plan(9003, after(2s));
  dialer_->plan(9004, hang);
  // These two would answer at once and win easily. That 9002 wins shows that routes beyond the
  // fourth were not tried.
  dialer_->peer_at(9005, device(1));
  dialer_->peer_at(9006, device(1));

  // Before the lease the heartbeat is the one sleeper; the later count builds on this.
  expect_sleepers(1);
  auto pending = start(lease_on(pool_, routes, ConnectionPlace::file, CancellationToken::never()));
  // The heartbeat, four set-up limits and two dials on their way.
  expect_sleepers(7);
  EXPECT_EQ(ports(dialer_->dials()), (std::vector<std::uint16_t>{9001, 9002, 9003, 9004}));
  EXPECT_EQ(dialer_->running(), 4);
  // At 1 s the dial to 9002 completes. 9003 needs another second and the other two hang.
  advance(1s);
  auto l = wait_result(pending);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(dialer_->dials().size(), 4u);
  // The losing dials are ended without waiting for them to finish, and their three permits return:
  // 16 less the winner's one is 15.
  EXPECT_TRUE(wait_for([&] { return dialer_->running() == 0; }));
  EXPECT_TRUE(wait_for([&] { return free_slots() == 15u; })) << free_slots();
  // The entry takes over the route that worked, although 9001 stood first in the list. The
  // summaries show the same route.
  EXPECT_EQ(on_rt([this] { return pool_->pool_entries().front()->route.endpoint.port; }), 9002);
  EXPECT_EQ(ports(summaries()), std::vector<std::uint16_t>{9002});
  release(std::move(*l));
}

// One route fails at once and the other after a second. The lease waits for both, and the error
// that came last is the one returned.
TEST_F(ConnectionPoolTest, WhenEveryRouteFailsTheLastFailureIsReturnedAndRecorded) {
  DialPlan late;
  late.error = Error("Network is unreachable (os error 101)");
  late.delay = 1s;
  dialer_->plan(9102, late);  // 9101 has no plan: refused at once
  expect_sleepers(1);
  auto pending =
      start(lease_on(pool_, {loopback_route(device(1), 9101), loopback_route(device(1), 9102)},
                     ConnectionPlace::file, CancellationToken::never()));
  expect_sleepers(3);  // the heartbeat, the late dial and the set-up limit of its attempt
  advance(1s);
  auto r = wait_result(pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Network is unreachable (os error 101)");
  EXPECT_EQ(problem(), "connect_or_authentication");
  EXPECT_EQ(free_slots(), 16u);

  // Sets another problem first, so that the next check sees a fresh record and not the one left
  // from above.
  on_rt([this] { pool_->set_pool_problem("heartbeat"); });
  auto entry = entry_of(route_of(2));
  // An empty route list fails without a dial, but it is recorded in the same way as a failed
  // connection.
  auto none = run(pool_->lease(entry, ConnectionPlace::text, {}, CancellationToken::never()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no LAN endpoint");
  EXPECT_EQ(problem(), "connect_or_authentication");
}

// Interface and source must be given together or both left out, and leaving them out is accepted
// for loopback addresses alone. The device's own id and an id with an upper-case letter are
// refused as well.
TEST_F(ConnectionPoolTest, ARouteIsCheckedBeforeAnythingIsDialled) {
  auto v4 = [](const char* a) { return boost::asio::ip::make_address(a); };
  // Builds a variant of a route with the given interface and source, where nullopt leaves the
  // field unset.
  auto with = [](LanRoute r, std::optional<lan::NetworkInterface> i,
                 std::optional<boost::asio::ip::address> s) {
    r.interface = std::move(i);
    r.source = s;
    return r;
  };
  const lan::NetworkInterface eth{"eth0", 2};
  struct Case {
    const char* name;
    LanRoute route;
    const char* error;  // none: the route is dialled
  };
  const Case cases[] = {
      {"loopback v4 without interface", loopback_route(device(1), 7201, "127.0.0.5"), nullptr},
      {"loopback v6 without interface", loopback_route(device(2), 7202, "::1"), nullptr},
      {"private address without interface", loopback_route(device(3), 7203, "192.168.1.20"),
       "LAN interface required"},
      {"source without interface",
       with(loopback_route(device(4), 7204, "192.168.1.20"), std::nullopt, v4("192.168.1.10")),
       "LAN interface required"},
      {"interface without source",
       with(loopback_route(device(5), 7205, "192.168.1.20"), eth, std::nullopt),
       "source and interface must be selected together"},
      {"loopback with a source but no interface",
       with(loopback_route(device(6), 7206, "127.0.0.5"), std::nullopt, v4("127.0.0.1")),
       "source and interface must be selected together"},
      {"interface and source",
       with(loopback_route(device(7), 7207, "192.168.1.20"), eth, v4("192.168.1.10")), nullptr},
      {"this device", loopback_route(kOwn, 7208), "cannot send to self"},
      {"upper-case device id", loopback_route("0000000A-0000-4000-8000-000000000001", 7209),
       "invalid transfer ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer is set up at the port even when the route is to be refused, so a failure cannot stem
    // from nobody answering there.
    dialer_->peer_at(c.route.endpoint.port, c.route.device_id);
    const auto dials = dialer_->dials().size();
    auto r = lease({c.route});
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(dialer_->dials().size(), dials + 1);
      // Released without the check, so the connection is dropped and its permit is back for the
      // count below.
      release(std::move(*r), /*check=*/false);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(dialer_->dials().size(), dials);
    }
    // Whatever happened, the attempt's permit is back.
    EXPECT_EQ(free_slots(), 16u);
  }
  // Three of the nine cases are accepted: the two plain loopback routes and the one with both
  // interface and source.
  EXPECT_EQ(pool_->handshakes(), 3u);
}

// After connecting, the peer's answer must be an object with the dialled device id and the integer
// 1 as protocol. Anything else ends the connection before it counts as a handshake.
TEST_F(ConnectionPoolTest, ThePeerMustNameItselfWithProtocolOne) {
  struct Case {
    const char* name;
    json (*identity)(const std::string& id);
    bool accepted;
  };
  const Case cases[] = {
      {"its own id and protocol 1",
       [](const std::string& id) {
         return json{{"device_id", id}, {"protocol", 1}};
       },
       true},
      {"another device",
       [](const std::string&) {
         return json{{"device_id", device(999)}, {"protocol", 1}};
       },
       false},
      {"protocol 2",
       [](const std::string& id) {
         return json{{"device_id", id}, {"protocol", 2}};
       },
       false},
      {"protocol as text",
       [](const std::string& id) {
         return json{{"device_id", id}, {"protocol", "1"}};
       },
       false},
      {"protocol as fraction",
       [](const std::string& id) {
         // Parsed from text to get a floating-point 1.0. The JSON library treats it as equal to
         // the integer 1, so the case fails only if the type of the number is looked at too.
         return json::parse(R"({"device_id":")" + id + R"(","protocol":1.0})");
       },
       false},
      {"no protocol",
       [](const std::string& id) {
         return json{{"device_id", id}};
       },
       false},
      {"not an object",
       [](const std::string& id) {
         return json::array({id, 1});
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto p = peer(n, port_of(n));
    p->identity = c.identity(device(n));
    const auto handshakes = pool_->handshakes();
    auto r = lease({route_of(n)});
    EXPECT_EQ(static_cast<bool>(r), c.accepted);
    // Refused identities leave the handshake count as it was, even though the dial itself
    // succeeded.
    EXPECT_EQ(pool_->handshakes(), handshakes + (c.accepted ? 1u : 0u));
    if (r) {
      release(std::move(*r));
    } else {
      EXPECT_EQ(r.error().text(), kIdentityMismatch);
      // The connection of the latest dial is gone as well, so a peer with a wrong identity is not
      // kept.
      EXPECT_TRUE(dialer_->ended(dialer_->dials().size() - 1));
    }
  }
}

// The three seconds cover the whole set-up: the dial and also the identity request after it.
TEST_F(ConnectionPoolTest, ASetUpThatOutlastsThreeSecondsFailsWithTheDeadline) {
  struct Case {
    const char* name;
    bool hang_dial;  // else the identity answer is late
  };
  int n = 0;
  for (const Case c : {Case{"silent peer", true}, Case{"slow identity answer", false}}) {
    SCOPED_TRACE(c.name);
    ++n;
    if (c.hang_dial) {
      DialPlan hang;
      hang.hang = true;
      dialer_->plan(port_of(n), hang);
    } else {
      auto p = peer(n, port_of(n));
      // Four seconds is longer than the limit, so the deadline comes before the answer does.
      p->delay = [](const ScriptedRequest&) { return Clock::Duration(4s); };
    }
    expect_sleepers(1);
    auto pending =
        start(lease_on(pool_, {route_of(n)}, ConnectionPlace::text, CancellationToken::never()));
    // The set-up limit, and for the slow answer the peer's own wait.
    expect_sleepers(c.hang_dial ? 2 : 3);
    // Nothing at 2,999 ms and the failure at 3,000 ms pin the limit to the millisecond.
    advance(2999ms);
    EXPECT_FALSE(ready(pending));
    advance(1ms);
    auto r = wait_result(pending);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "deadline has elapsed");
    EXPECT_TRUE(wait_for([&] { return dialer_->running() == 0; }));
    EXPECT_EQ(free_slots(), 16u);
  }
}

// A cancelled lease is the caller's own choice and no failure of the connection, so no problem is
// recorded. The dial, the permit and the slot's holder must all be given up.
TEST_F(ConnectionPoolTest, CancellingALeaseDropsItsAttemptsAndRecordsNothing) {
  DialPlan hang;
  hang.hang = true;
  dialer_->plan(port_of(1), hang);
  const CancellationToken token;
  auto pending = start(lease_on(pool_, {route_of(1)}, ConnectionPlace::file, token));
  // Waits until the dial is under way; otherwise the cancel could arrive before there is anything
  // to drop.
  ASSERT_TRUE(wait_for([&] { return dialer_->running() == 1; }));
  on_rt([token] { token.cancel(); });
  auto r = wait_result(pending);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
  EXPECT_TRUE(wait_for([&] { return dialer_->running() == 0; }));
  EXPECT_FALSE(problem());
  EXPECT_EQ(free_slots(), 16u);
  auto entry = entry_of(route_of(1));
  EXPECT_FALSE(on_rt([entry] { return entry->file->holder.is_locked(); }));
}

// Each entry has one holder per place. The second file lease queues behind the first, whereas the
// text lease has a slot of its own and gets through at once.
TEST_F(ConnectionPoolTest, TwoFileLeasesOfOnePeerTakeTurnsWhileATextGoesAhead) {
  peer(1, port_of(1));
  auto first = leased(route_of(1), ConnectionPlace::file);
  auto second =
      start(lease_on(pool_, {route_of(1)}, ConnectionPlace::file, CancellationToken::never()));
  auto entry = entry_of(route_of(1));
  ASSERT_TRUE(
      wait_for([&] { return on_rt([entry] { return entry->file->holder.waiting(); }) == 1; }));

  // Taken while the second file lease is still waiting, which shows that text does not stand in
  // the file queue.
  auto text = leased(route_of(1), ConnectionPlace::text);
  EXPECT_TRUE(text);
  EXPECT_FALSE(ready(second));

  release(std::move(first));
  auto r = wait_result(second);
  ASSERT_TRUE(r) << r.error().text();
  // The waiting lease got the connection that the first one left, so there are two dials in all:
  // one for file and one for text.
  EXPECT_EQ(pool_->reused(), 1u);
  EXPECT_EQ(dialer_->dials().size(), 2u);
  release(std::move(*r));
  release(std::move(text));
}

// Five entries in different states, of which three are to be listed: 1 with an idle connection, 3
// with one of its two still alive, and 4 with a connection out on lease. Entry 2 was not connected
// and entry 5 is cancelled.
TEST_F(ConnectionPoolTest, SummariesListEntriesWithAUsableConnectionOnly) {
  for (int n = 1; n <= 5; ++n) peer(n, port_of(n));
  connect_idle(route_of(1), ConnectionPlace::text);
  entry_of(route_of(2));  // registered, never connected
  connect_idle(route_of(3), ConnectionPlace::text);
  connect_idle(route_of(3), ConnectionPlace::file);
  auto held = leased(route_of(4), ConnectionPlace::file);
  connect_idle(route_of(5), ConnectionPlace::text);
  auto cancelled = entry_of(route_of(5));
  on_rt([cancelled] { cancelled->token.cancel(); });
  // Index 1, because the connections were made in the order 1 text, 3 text, 3 file, 4 file, 5
  // text.
  dialer_->made()[1]->end_reader();  // the text connection of peer 3

  const auto listed = summaries();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], route_of(1));
  EXPECT_EQ(listed[1], route_of(3));
  EXPECT_EQ(listed[2], route_of(4));
  // The ended text connection is no longer stored in its slot either, while the file connection
  // keeps peer 3 in the list.
  EXPECT_FALSE(holds(entry_of(route_of(3)), ConnectionPlace::text));
  release(std::move(held));
}

TEST_F(ConnectionPoolTest, FiguresCountUsableConnectionsOfLiveEntriesUntilTheShutdown) {
  DialPlan plan;
  plan.peer = std::make_shared<ScriptedPeer>(device(1));
  plan.lifetime = 60s;
  dialer_->plan(port_of(1), plan);
  for (int n = 2; n <= 4; ++n) peer(n, port_of(n));
  // Peer 1 has only a text connection, peer 2 both, peer 3 none, peer 4 is cancelled.
  connect_idle(route_of(1), ConnectionPlace::text);
  connect_idle(route_of(2), ConnectionPlace::text);
  connect_idle(route_of(2), ConnectionPlace::file);
  entry_of(route_of(3));
  connect_idle(route_of(4), ConnectionPlace::file);
  auto cancelled = entry_of(route_of(4));
  on_rt([cancelled] { cancelled->token.cancel(); });
  on_rt([this] { pool_->set_pool_problem(lan::pool_problem::kHeartbeat); });
  const auto figures = [this] { return on_rt([this] { return pool_->pool_figures(); }); };

  // Peers 1 and 2 count, with a text connection each and one file connection between them.
  // Cancelled peer 4 is left out of the current figures, but its handshake stays in the running
  // total: 1 + 2 + 1 = 4.
  lan::PoolFigures two_peers = figures();
  EXPECT_EQ(two_peers.connected_peers, 2u);
  EXPECT_EQ(two_peers.text_connections, 2u);
  EXPECT_EQ(two_peers.file_connections, 1u);
  EXPECT_EQ(two_peers.handshakes, 4u);
  EXPECT_EQ(two_peers.reused, 0u);
  EXPECT_EQ(two_peers.last_problem, "heartbeat");

  // Past its session deadline peer 1's connection no longer counts.
  advance(60s);
  lan::PoolFigures one_peer = figures();
  EXPECT_EQ(one_peer.connected_peers, 1u);
  EXPECT_EQ(one_peer.text_connections, 1u);
  EXPECT_EQ(one_peer.file_connections, 1u);

  // Cancelling the pool's token brings the current figures to zero, while the totals and the last
  // problem remain readable.
  on_rt([this] {
    CancellationToken pool_token = pool_->token();
    pool_token.cancel();
  });
  lan::PoolFigures shut = figures();
  // The figures are unsigned counts, so a sum of zero means that all three are zero.
  EXPECT_EQ(shut.connected_peers + shut.text_connections + shut.file_connections, 0u);
  EXPECT_EQ(shut.handshakes, 4u);
  EXPECT_EQ(shut.last_problem, "heartbeat");
}

// Starts a shutdown with one idle connection, one held lease and one lease waiting behind it. The
// waiter is cancelled at once, new registrations are refused, and the shutdown itself ends after
// the held lease has been released.
TEST_F(ConnectionPoolTest, ShutdownWaitsForAHeldLeaseThenClosesEverything) {
  peer(1, port_of(1));
  peer(2, port_of(2));
  connect_idle(route_of(1));
  auto held = leased(route_of(2));
  auto waiting =
      start(lease_on(pool_, {route_of(2)}, ConnectionPlace::file, CancellationToken::never()));
  auto entry = entry_of(route_of(2));
  // The second lease has to be in the queue before the shutdown starts, so that it is a waiter
  // that gets cancelled.
  ASSERT_TRUE(
      wait_for([&] { return on_rt([entry] { return entry->file->holder.waiting(); }) == 1; }));

  std::shared_ptr<lan::ConnectionPool> pool = pool_;
  auto shutdown = start(shut_down(pool));
  auto r = wait_result(waiting);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CANCELLED"));
  EXPECT_FALSE(ready(shutdown));
  auto refused = on_rt([this] { return pool_->register_peer(route_of(3)); });
  EXPECT_FALSE(refused);

  // Releasing the last lease lets the shutdown finish. After that the connections have ended, the
  // entries are gone and all sixteen permits are back.
  release(std::move(held));
  wait_result(shutdown);
  for (std::size_t i = 0; i < dialer_->made().size(); ++i) EXPECT_TRUE(dialer_->ended(i)) << i;
  EXPECT_TRUE(on_rt([this] { return pool_->pool_entries().empty(); }));
  EXPECT_EQ(free_slots(), 16u);
}

}  // namespace
}  // namespace vessly::test
