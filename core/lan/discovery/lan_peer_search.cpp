/*
 * Answers at once with whatever discovery and the presence hints already know, and otherwise waits
 * on the table's change signal until a route appears, the deadline passes or the caller cancels.
 * Only table changes end the wait early; hints are read again once it is over.
 */
#include "core/lan/discovery/lan_peer_search.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/deadline.hpp"

namespace vessly::lan {
namespace {

using Routes = std::vector<LanPeerCandidate>;

void append(Routes& to, Routes more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

boost::asio::awaitable<Routes> NoPresenceHints::presence_hints_snapshot() { co_return Routes(); }

boost::asio::awaitable<Result<Routes>> search_lan_peers(std::shared_ptr<DiscoveryTable> table,
                                                        std::shared_ptr<PresenceHints> hints,
                                                        CancellationToken token) {
  Routes routes;
  if (table) routes = co_await discovered_peers_snapshot(table);
  if (hints) append(routes, co_await hints->presence_hints_snapshot());
  // Hints alone are enough to skip the wait, and without a table there is nothing to wait on.
  if (!routes.empty() || !table) co_return routes;

  auto ex = co_await boost::asio::this_coro::executor;
  // Created once outside the loop, so all rounds share the 1.5 seconds.
  Deadline deadline(ex, *table->clock, kPeerSearchWait, token);
  for (;;) {
    if (token.is_cancelled()) co_return cancelled_error();
    // Counted before the look, so that a change made while the snapshot waits for the lock
    // still ends the wait below.
    const std::uint64_t seen = table->changes.notified_count();
    routes = co_await discovered_peers_snapshot(table);
    if (!routes.empty()) break;
    auto changed = co_await table->changes.wait_since(seen, deadline.token());
    if (token.is_cancelled()) co_return cancelled_error();
    if (deadline.expired()) break;
    (void)changed;
  }
  if (hints) append(routes, co_await hints->presence_hints_snapshot());
  co_return routes;
}

DiscoveryPeerSearch::DiscoveryPeerSearch(std::shared_ptr<DiscoveryTable> table,
                                         std::shared_ptr<PresenceHints> hints)
    : table_(std::move(table)), hints_(std::move(hints)) {}

boost::asio::awaitable<Result<Routes>> DiscoveryPeerSearch::search(CancellationToken token) {
  // The coroutine receives its own copies of both pointers, so a search under way does not need
  // this object to stay alive.
  return search_lan_peers(table_, hints_, std::move(token));
}

}  // namespace vessly::lan
