#pragma once

// The LAN peer search: the routes to the account's other devices that discovery knows,
// followed by the presence hints the account server vouched for; when neither knows any peer
// yet, it waits up to 1.5 seconds for discovery to resolve one. It connects to nobody.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/lan/routing/lan_link.hpp"

namespace vessly::lan {

// The longest wait, from the first empty look, for discovery to find a peer.
inline constexpr std::chrono::milliseconds kPeerSearchWait{1500};

// The presence side's current hints, each a route with a deadline that has not passed.
class PresenceHints {
 public:
  virtual ~PresenceHints() = default;
  virtual boost::asio::awaitable<std::vector<LanPeerCandidate>> presence_hints_snapshot() = 0;
};

// Hints while the presence exchange does not run: none.
class NoPresenceHints final : public PresenceHints {
 public:
  boost::asio::awaitable<std::vector<LanPeerCandidate>> presence_hints_snapshot() override;
};

// Discovered routes first, then the hints, each in its own order; several routes of one
// device may come. With nothing known it registers for the table's changes before each look,
// and leaves the wait on the first look that finds a route, at the deadline (with an empty
// list), or with "CANCELLED" when `token` is cancelled (looked at first); the hints of that
// moment are appended to the list it leaves with. `table` may be null (no discovery running).
boost::asio::awaitable<Result<std::vector<LanPeerCandidate>>> search_lan_peers(
    std::shared_ptr<DiscoveryTable> table, std::shared_ptr<PresenceHints> hints,
    CancellationToken token);

// The search object that the LAN runtime hands to the coordinator's LAN link: every call is
// a new, independent `search_lan_peers` over the running discovery and presence. Holding it
// keeps the table readable, not discovery running.
class DiscoveryPeerSearch final : public LanPeerSearch {
 public:
  DiscoveryPeerSearch(std::shared_ptr<DiscoveryTable> table, std::shared_ptr<PresenceHints> hints);
  boost::asio::awaitable<Result<std::vector<LanPeerCandidate>>> search(
      CancellationToken token) override;

 private:
  std::shared_ptr<DiscoveryTable> table_;
  std::shared_ptr<PresenceHints> hints_;
};

}  // namespace vessly::lan
