#include "core/coordinator/lan_search.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/async/deadline.hpp"
#include "core/base/async/fan_out.hpp"
#include "core/base/async/race.hpp"
#include "core/lan/routing/lan_link.hpp"
#include "core/lan/routing/peer_snapshot.hpp"

namespace vessly {
namespace {

using Candidates = std::vector<lan::LanPeerCandidate>;
using Peers = std::vector<LanPeer>;

// A lease that the pool handed out empty.
constexpr char kTextLeasedConnection[] = "leased connection";

// The candidates of each device other than this one, by device id in byte order, each list in
// the snapshot's order. Only the first 512 candidates count, this device's own among them.
std::map<std::string, Candidates> group_by_device(Candidates snapshot, const std::string& own_id) {
  std::map<std::string, Candidates> devices;
  const std::size_t looked_at = std::min(snapshot.size(), kMaxLanSearchCandidates);
  for (std::size_t i = 0; i < looked_at; ++i) {
    auto& candidate = snapshot[i];
    if (candidate.device_id == own_id) continue;
    std::string device_id = candidate.device_id;
    devices[std::move(device_id)].push_back(std::move(candidate));
  }
  return devices;
}

// The snapshot, the grouping, the probes and the sort, all ending at `deadline_at`. `token` is
// a child of the link's token that the caller cancels when it no longer waits; everything the
// search starts (the snapshot's own search, the probes) stops with it or at the deadline.
boost::asio::awaitable<Result<Peers>> run_search(lan::LanLink link, CancellationToken token,
                                                 Clock* clock, Clock::Instant deadline_at) {
  auto ex = co_await boost::asio::this_coro::executor;
  Deadline deadline(ex, *clock, deadline_at - clock->now(), token);
  const CancellationToken limit = deadline.token();

  // The snapshot's search gets the deadline too, so that a late one is not left running.
  lan::LanLink scoped = link;
  scoped.token = limit;
  auto snapshot = co_await race_biased(limit, lan::collect_lan_peers(std::move(scoped), *clock));
  if (!snapshot) {
    if (deadline.expired()) co_return Error(kTextDeadlineElapsed);
    co_return snapshot.error();
  }

  if (token.is_cancelled()) co_return cancelled_error();
  auto devices = group_by_device(std::move(*snapshot), link.identity.device_id);

  if (token.is_cancelled()) co_return cancelled_error();
  // Started in ascending device-id order, four at a time, each as soon as a place is free.
  FanOut<Result<LanPeer>> probes(ex, kMaxLanProbes, limit);
  for (auto& [device_id, candidates] : devices) {
    probes.add([pool = link.pool, list = std::move(candidates)](CancellationToken t) {
      return probe_lan_device(pool, list, std::move(t));
    });
  }

  // Results as they come until the last probe or the deadline; a failed probe leaves its
  // device out, and the probes still running at the deadline are dropped with the fan-out.
  Peers found;
  for (;;) {
    auto next = co_await probes.next();
    if (!next) {
      if (deadline.expired()) break;
      co_return next.error();
    }
    if (!*next) break;
    if ((*next)->value) found.push_back(std::move(*(*next)->value));
  }

  std::sort(found.begin(), found.end(),
            [](const LanPeer& a, const LanPeer& b) { return a.device_id < b.device_id; });
  co_return found;
}

}  // namespace

std::string lan_address_text(const lan::SocketAddress& endpoint) {
  const auto& address = endpoint.address;
  if (address.is_v4()) return address.to_v4().to_string();
  // Rebuilt without the scope id, which the text would otherwise carry after a "%".
  return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
}

nlohmann::ordered_json lan_peers_json(const std::vector<LanPeer>& peers) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& peer : peers) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["device_id"] = peer.device_id;
    entry["address"] = peer.address;
    array.push_back(std::move(entry));
  }
  return array;
}

boost::asio::awaitable<Result<LanPeer>> probe_lan_device(
    std::shared_ptr<lan::LanPool> pool, std::vector<lan::LanPeerCandidate> candidates,
    CancellationToken token) {
  if (candidates.empty()) co_return Error(lan::kTextNoLanEndpoint);
  const std::string& device_id = candidates.front().device_id;
  for (const auto& candidate : candidates) {
    if (candidate.device_id != device_id) co_return Error(lan::kTextDifferentLanDevices);
  }
  if (!pool) co_return cancelled_error();

  auto entry = pool->register_pool_peer(candidates);
  if (!entry) co_return entry.error();

  auto lease = co_await pool->lease_connection(*entry, candidates, lan::ConnectionPlace::text,
                                               std::move(token));
  if (!lease) co_return lease.error();
  if (!*lease) co_return Error(kTextLeasedConnection);

  // Whether the connection may go back to the pool, decided before the lease ends.
  pool->check_leased_connection(**lease);
  const lan::PoolPeerFields fields = pool->pool_peer_fields(**entry);
  lease->reset();

  LanPeer peer;
  peer.device_id = fields.device_id;
  peer.address = lan_address_text(fields.endpoint);
  co_return peer;
}

boost::asio::awaitable<Result<std::vector<LanPeer>>> find_lan_devices(
    std::shared_ptr<Coordinator> coordinator, Clock& clock) {
  if (coordinator->token().is_cancelled()) co_return Error(kTextAccountSignedOut);

  std::optional<lan::LanLink> link = co_await coordinator->lan_link();
  if (!link) co_return Peers();

  const Clock::Instant deadline_at = clock.now() + kLanSearchDeadline;
  const CancellationToken link_token = link->token;
  // The link's token is looked at first: once it fires the search is dropped, whatever it had
  // found by then.
  auto search = race_biased(link_token, [&link, &clock, deadline_at](CancellationToken t) {
    return run_search(*link, std::move(t), &clock, deadline_at);
  });
  Result<Peers> outcome = co_await std::move(search);

  if (link_token.is_cancelled()) co_return Error(kTextLanSearchReconfigured);
  if (coordinator->token().is_cancelled()) co_return Error(kTextSearchAgain);
  co_return outcome;
}

}  // namespace vessly
