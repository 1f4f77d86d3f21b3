/*
 * Gives routes the equality and hash that hash sets need, and wraps the pool's shutdown in a free
 * function. The hash folds a candidate's fields one by one into a single seed, and must leave out
 * whatever equality ignores, or equal candidates could hash apart.
 */
#include "core/lan/pool/lan_pool.hpp"

#include <functional>
#include <string_view>

namespace vessly::lan {
namespace {

// Depends on order, since the old seed feeds each step; unsigned overflow simply wraps.
void mix(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void mix_address(std::size_t& seed, const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) {
    mix(seed, 4);
    mix(seed, address.to_v4().to_uint());
    return;
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  mix(seed, 6);
  mix(seed, std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  mix(seed, v6.scope_id());
}

}  // namespace

bool SocketAddress::operator==(const SocketAddress& other) const noexcept {
  if (address.is_v4() != other.address.is_v4()) return false;
  if (address != other.address || port != other.port) return false;
  // IPv4 endpoints differing only in flow info, say 0 and 7, are equal.
  return address.is_v4() || flow_info == other.flow_info;
}

std::size_t LanPeerCandidateHash::operator()(const LanPeerCandidate& candidate) const noexcept {
  std::size_t seed = std::hash<std::string>{}(candidate.device_id);
  if (candidate.interface) {
    mix(seed, std::hash<std::string>{}(candidate.interface->name));
    mix(seed, candidate.interface->index);
  } else {
    mix(seed, 0x51);
  }
  mix_address(seed, candidate.endpoint.address);
  mix(seed, candidate.endpoint.port);
  // Skipped for IPv4 to agree with `SocketAddress::operator==`.
  if (!candidate.endpoint.address.is_v4()) mix(seed, candidate.endpoint.flow_info);
  if (candidate.source) {
    mix_address(seed, *candidate.source);
  } else {
    // An absent source still changes the seed, through a fixed marker.
    mix(seed, 0x53);
  }
  return seed;
}

boost::asio::awaitable<void> shutdown_lan_pool(LanPool& pool) { co_await pool.shutdown(); }

}  // namespace vessly::lan
