/*
 * Runs the protocol core on one thread of its own and connects it to UDP sockets, timers and
 * browse channels. Public calls that touch the core are carried to that thread by `run`, which
 * waits for the result. Datagrams go from `drain` into the core, a timer calls its `advance`, and
 * interface changes reach it through `refresh_links`. After each of these `flush` sends the core's
 * packets, passes its events to the channels and sets the timer again. The core has no lock, so it
 * must be touched on the engine thread only.
 */
#include "core/lan/discovery/mdns_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vessly::lan {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using mdns::Instant;

constexpr char kGroupV4[] = "224.0.0.251";
constexpr char kGroupV6[] = "ff02::fb";
constexpr int kHopLimit = 255;

std::string os_text(const char* what, std::uint16_t port, int err) {
  return fmt::format("multicast DNS: {} on UDP port {}: {}", what, port, os_error_text(err));
}

bool set_int(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// A socket bound to the port on every address of its family, ready for multicast.
Result<int> open_socket(IpFamily family, std::uint16_t port) {
  const bool v4 = family == IpFamily::v4;
  const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::msg(os_text("cannot open a socket", port, errno));
  // Both options let the socket share the port with another multicast DNS program on the host that
  // sets them too.
  bool ok = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) && set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  int bound = -1;
  if (v4) {
    // IP_PKTINFO makes the kernel attach the arrival interface to each datagram, which `drain`
    // relies on; IP_MULTICAST_ALL at 0 stops groups that only other sockets joined from being
    // delivered here.
    ok = ok && set_int(fd, IPPROTO_IP, IP_PKTINFO, 1) &&
         set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, kHopLimit) &&
         set_int(fd, IPPROTO_IP, IP_TTL, kHopLimit) &&
         set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) &&
         set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ok) bound = bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  } else {
    ok = ok && set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) &&
         set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) &&
         set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, kHopLimit) &&
         set_int(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, kHopLimit) &&
         set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    // Older kernels lack it; the interface check below filters anyway.
    (void)set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    sin6.sin6_addr = in6addr_any;
    if (ok) bound = bind(fd, reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
  }
  if (!ok || bound != 0) {
    const int err = errno;
    ::close(fd);
    return Error::msg(os_text(ok ? "cannot bind" : "cannot set up the socket", port, err));
  }
  return fd;
}

}  // namespace

struct MdnsEngine::Impl {
  Impl(std::uint16_t p, asio::any_io_executor r, std::shared_ptr<const InterfaceProvider> prov)
      : port(p),
        reader(std::move(r)),
        provider(std::move(prov)),
        work(asio::make_work_guard(io)),
        timer(io),
        check_timer(io),
        core(std::random_device{}()) {}

  std::uint16_t port;
  asio::any_io_executor reader;
  std::shared_ptr<const InterfaceProvider> provider;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;

  // Engine thread only, from here on.
  std::optional<ip::udp::socket> v4;
  // Set or left empty before the thread starts and never reset after, which is why
  // `enable_interface` may test it from the caller's thread.
  std::optional<ip::udp::socket> v6;
  asio::steady_timer timer;
  asio::steady_timer check_timer;
  std::chrono::milliseconds check_interval{3000};
  mdns::MdnsCore core;
  // `enabled` is what the callers asked for; `joined` is where the group membership is held now.
  // An interface that goes down leaves `joined` at the next check but stays in `enabled`, so it
  // comes back without a new call.
  std::set<std::pair<std::uint32_t, IpFamily>> enabled;
  std::set<std::pair<std::uint32_t, IpFamily>> joined;
  // Weak, so the reader's pointer alone keeps a browse alive; `flush` ends the browses whose
  // channel is gone.
  std::map<std::uint64_t, std::weak_ptr<BrowseChannel>> channels;
  // Atomic because `stats` reads these three from the caller's thread.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> not_enabled{0};
  bool stopping = false;

  bool on_engine_thread() const { return std::this_thread::get_id() == thread.get_id(); }

  // On the engine thread `fn` runs directly, because waiting there for a posted task would block
  // the thread that has to run it. Elsewhere the caller waits for the result, so `fn` may capture
  // the caller's arguments by reference; an exception from it is rethrown there.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_engine_thread()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto future = task.get_future();
    asio::post(io, [&task] { task(); });
    return future.get();
  }

  static Instant now() { return std::chrono::steady_clock::now(); }

  ip::udp::socket* socket_of(IpFamily family) {
    auto& s = family == IpFamily::v4 ? v4 : v6;
    return s ? &*s : nullptr;
  }

  // Joins the family's group on one interface, or leaves it when `leave` is set. EADDRINUSE on
  // joining counts as success: the socket is a member there already.
  bool join(std::uint32_t index, IpFamily family, bool leave) {
    ip::udp::socket* s = socket_of(family);
    if (s == nullptr) return false;
    const int fd = s->native_handle();
    int r = 0;
    if (family == IpFamily::v4) {
      ip_mreqn mreq{};
      inet_pton(AF_INET, kGroupV4, &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(index);
      r = setsockopt(fd, IPPROTO_IP, leave ? IP_DROP_MEMBERSHIP : IP_ADD_MEMBERSHIP, &mreq,
                     sizeof mreq);
    } else {
      ipv6_mreq mreq{};
      inet_pton(AF_INET6, kGroupV6, &mreq.ipv6mr_multiaddr);
      mreq.ipv6mr_interface = index;
      r = setsockopt(fd, IPPROTO_IPV6, leave ? IPV6_DROP_MEMBERSHIP : IPV6_ADD_MEMBERSHIP, &mreq,
                     sizeof mreq);
    }
    return r == 0 || (!leave && errno == EADDRINUSE);
  }

  // The enabled interfaces that the provider still lists as usable with an address of the
  // family become the core's links; the groups are joined there and left elsewhere.
  void refresh_links() {
    const auto interfaces = list_eligible_interfaces(*provider);
    std::vector<mdns::Link> links;
    for (const auto& [index, family] : enabled) {
      mdns::Link link{index, family, {}};
      bool listed = false;
      for (const auto& i : interfaces) {
        if (i.index != index || !is_usable_interface(i)) continue;
        listed = true;
        link.addresses.insert(link.addresses.end(), i.addresses.begin(), i.addresses.end());
      }
      // The link carries the addresses of both families, so its own family needs a separate test:
      // an interface with IPv4 addresses alone yields a v4 link but no v6 one.
      const bool has_family = std::any_of(link.addresses.begin(), link.addresses.end(),
                                          [family = family](const InterfaceAddress& a) {
                                            return a.address.is_v4() == (family == IpFamily::v4);
                                          });
      if (!listed || !has_family) continue;
      if (!joined.contains({index, family})) {
        // A failed join leaves the interface out of this round only; it is not in `joined`, so the
        // next check tries again.
        if (!join(index, family, false)) continue;
        joined.insert({index, family});
      }
      links.push_back(std::move(link));
    }
    for (auto it = joined.begin(); it != joined.end();) {
      const bool kept = std::any_of(links.begin(), links.end(), [&it](const mdns::Link& l) {
        return l.index == it->first && l.family == it->second;
      });
      if (kept) {
        ++it;
        continue;
      }
      (void)join(it->first, it->second, true);
      it = joined.erase(it);
    }
    // An unchanged list is not passed on, as this runs at every check. `enabled` is ordered, so
    // the links keep their order, but addresses listed in another order count as a change.
    if (links != core.links()) core.set_links(std::move(links), now());
  }

  void send(const mdns::OutgoingPacket& packet) {
    ip::udp::socket* s = socket_of(packet.family);
    if (s == nullptr) return;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(packet.bytes.data()), packet.bytes.size()};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    if (packet.family == IpFamily::v4) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(packet.unicast_to ? packet.unicast_to->port : port);
      if (packet.unicast_to) {
        if (!packet.unicast_to->address.is_v4()) return;
        const auto b = packet.unicast_to->address.to_v4().to_bytes();
        std::memcpy(&sin.sin_addr, b.data(), b.size());
      } else {
        inet_pton(AF_INET, kGroupV4, &sin.sin_addr);
      }
      std::memcpy(&to, &sin, sizeof sin);
      to_len = sizeof sin;
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // Fixes the outgoing interface; without it the routing table would choose one, and the
      // records of one link could go out on another.
      info.ipi_ifindex = static_cast<int>(packet.index);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(packet.unicast_to ? packet.unicast_to->port : port);
      if (packet.unicast_to) {
        if (!packet.unicast_to->address.is_v6()) return;
        const auto v6 = packet.unicast_to->address.to_v6();
        const auto b = v6.to_bytes();
        std::memcpy(&sin6.sin6_addr, b.data(), b.size());
        sin6.sin6_scope_id = v6.scope_id();
      } else {
        inet_pton(AF_INET6, kGroupV6, &sin6.sin6_addr);
        sin6.sin6_scope_id = packet.index;
      }
      std::memcpy(&to, &sin6, sizeof sin6);
      to_len = sizeof sin6;
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_ifindex = packet.index;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
    // A datagram that cannot go now is lost like any other on the network.
    if (sendmsg(s->native_handle(), &msg, MSG_DONTWAIT) >= 0) ++sent;
  }

  // Sends what the core produced, hands out its events, drops ended browses and sets the timer.
  void flush() {
    for (const auto& packet : core.take_packets()) send(packet);
    for (auto& e : core.take_events()) {
      auto it = channels.find(e.browse);
      if (it == channels.end()) continue;
      if (auto channel = it->second.lock()) channel->push(std::move(e.event));
    }
    // Nothing reports a dropped channel, so ended browses are found here. The interface check
    // calls `flush` even on a silent network, which bounds the delay to about `check_interval`, 3
    // s by default.
    for (auto it = channels.begin(); it != channels.end();) {
      if (it->second.expired()) {
        core.stop_browse(it->first);
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
    schedule();
  }

  // Keeps at most one pending wait. Setting a new expiry cancels the old wait, whose handler gets
  // an error and returns: with a deadline 250 ms away, a packet that brings it forward to 20 ms
  // replaces the wait. A deadline already past fires at once, through the event loop.
  void schedule() {
    if (stopping) return;
    auto next = core.next_wakeup();
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_at(*next);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping) return;
      core.advance(now());
      flush();
    });
  }

  void start_check() {
    check_timer.expires_after(check_interval);
    check_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping) return;
      refresh_links();
      flush();
      start_check();
    });
  }

  // Waits for readability alone and leaves the reading to `drain`, because the interface index
  // comes as `recvmsg` control data, which asio's own receive calls do not hand out. A family
  // without a socket is skipped.
  void receive_from(IpFamily family) {
    ip::udp::socket* s = socket_of(family);
    if (s == nullptr || stopping) return;
    s->async_wait(ip::udp::socket::wait_read, [this, family](const boost::system::error_code& ec) {
      if (ec || stopping) return;
      drain(family);
      flush();
      receive_from(family);
    });
  }

  void drain(IpFamily family) {
    ip::udp::socket* s = socket_of(family);
    // The limit plus one byte: a message of exactly `kMaxMessageBytes` fits, and one longer than
    // the buffer comes with MSG_TRUNC and is skipped.
    std::vector<std::uint8_t> buffer(mdns::kMaxMessageBytes + 1);
    // The bound gives timers and posted calls their turn under heavy traffic. Of 100 waiting
    // datagrams 64 are read now; the socket is still readable, so the next wait completes at once
    // for the other 36.
    for (int round = 0; round < 64; ++round) {
      sockaddr_storage from{};
      alignas(cmsghdr) unsigned char control[256];
      iovec iov{buffer.data(), buffer.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(s->native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) return;
      ++received;
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
      // No interface has index 0, so a datagram without packet info fails the `joined` test.
      std::uint32_t index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<std::uint32_t>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = info.ipi6_ifindex;
        }
      }
      // The socket is bound to every address, so unicast datagrams can arrive from interfaces that
      // were never enabled; they must not reach the core.
      if (!joined.contains({index, family})) {
        ++not_enabled;
        continue;
      }
      mdns::Endpoint source;
      if (from.ss_family == AF_INET && family == IpFamily::v4) {
        sockaddr_in sin{};
        std::memcpy(&sin, &from, sizeof sin);
        ip::address_v4::bytes_type b{};
        std::memcpy(b.data(), &sin.sin_addr, b.size());
        source = {ip::address_v4(b), ntohs(sin.sin_port)};
      } else if (from.ss_family == AF_INET6 && family == IpFamily::v6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, &from, sizeof sin6);
        ip::address_v6::bytes_type b{};
        std::memcpy(b.data(), &sin6.sin6_addr, b.size());
        source = {ip::address_v6(b, sin6.sin6_scope_id), ntohs(sin6.sin6_port)};
      } else {
        continue;
      }
      core.receive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), index,
                   family, source, now());
    }
  }

  // Goodbyes must go out while the sockets are open, so they are sent first, and without `flush`,
  // which would set the timer again. With `stopping` set, handlers already queued return without
  // touching the closed sockets. Readers still get their queued events, then the end.
  void shut_down() {
    core.unregister_all(now());
    for (const auto& packet : core.take_packets()) send(packet);
    stopping = true;
    timer.cancel();
    check_timer.cancel();
    for (auto& [id, weak] : channels) {
      if (auto channel = weak.lock()) channel->close();
    }
    channels.clear();
    if (v4) v4->close();
    if (v6) v6->close();
  }
};

MdnsEngine::MdnsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The sockets are in place before the thread starts, so it needs no lock to see them. Without an
// IPv4 socket the start fails. No interface is enabled yet, so arriving datagrams are dropped
// until `enable_interface` is called.
Result<std::shared_ptr<MdnsEngine>> MdnsEngine::start(
    std::uint16_t port, asio::any_io_executor reader,
    std::shared_ptr<const InterfaceProvider> provider) {
  auto impl = std::make_unique<Impl>(port, std::move(reader), std::move(provider));
  auto v4 = open_socket(IpFamily::v4, port);
  if (!v4) return v4.error();
  impl->v4.emplace(impl->io, ip::udp::v4(), *v4);
  // Without IPv6 on the host, IPv4 alone.
  if (auto v6 = open_socket(IpFamily::v6, port)) impl->v6.emplace(impl->io, ip::udp::v6(), *v6);

  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  raw->run([raw] {
    raw->receive_from(IpFamily::v4);
    raw->receive_from(IpFamily::v6);
    raw->start_check();
  });
  return std::shared_ptr<MdnsEngine>(new MdnsEngine(std::move(impl)));
}

// The shutdown runs on the engine thread while its loop still works; only then is the loop stopped
// and the thread joined, before `impl_` is destroyed. The last pointer must be dropped on another
// thread, as a thread cannot join itself.
MdnsEngine::~MdnsEngine() {
  Impl* raw = impl_.get();
  raw->run([raw] { raw->shut_down(); });
  raw->work.reset();
  raw->io.stop();
  raw->thread.join();
}

Result<void> MdnsEngine::disable_all_interfaces() {
  Impl* raw = impl_.get();
  raw->run([raw] {
    raw->enabled.clear();
    raw->refresh_links();
    raw->flush();
  });
  return Result<void>();
}

// Success means the wish is recorded. If the interface is down or the join fails, there is no link
// yet, and the periodic check makes one once it can.
Result<void> MdnsEngine::enable_interface(std::uint32_t index, IpFamily family) {
  Impl* raw = impl_.get();
  if (family == IpFamily::v6 && !raw->v6) {
    return Error::msg(fmt::format("multicast DNS: IPv6 is not available for interface {}", index));
  }
  raw->run([raw, index, family] {
    raw->enabled.insert({index, family});
    raw->refresh_links();
    raw->flush();
  });
  return Result<void>();
}

Result<void> MdnsEngine::set_interface_check_interval(std::chrono::milliseconds interval) {
  Impl* raw = impl_.get();
  raw->run([raw, interval] {
    // Zero, negative and tiny intervals become 100 ms, so the check cannot spin.
    raw->check_interval = std::max(interval, std::chrono::milliseconds(100));
    raw->check_timer.cancel();
    raw->start_check();
  });
  return Result<void>();
}

Result<void> MdnsEngine::register_service(const ServiceDescription& service) {
  Impl* raw = impl_.get();
  return raw->run([raw, &service]() -> Result<void> {
    auto r = raw->core.register_service(service, Impl::now());
    raw->flush();
    return r;
  });
}

Result<void> MdnsEngine::unregister_service(const std::string& fullname) {
  Impl* raw = impl_.get();
  raw->run([raw, &fullname] {
    raw->core.unregister_service(fullname, Impl::now());
    raw->flush();
  });
  return Result<void>();
}

Result<std::shared_ptr<BrowseChannel>> MdnsEngine::browse(const std::string& service_type) {
  Impl* raw = impl_.get();
  auto channel = std::make_shared<BrowseChannel>(raw->reader);
  raw->run([raw, &service_type, &channel] {
    const std::uint64_t id = raw->core.browse(service_type, Impl::now());
    // Entered before `flush`, which drops events of unknown browses: the known instances that the
    // core tells at once would be lost otherwise.
    raw->channels[id] = channel;
    raw->flush();
  });
  return channel;
}

MdnsEngineStats MdnsEngine::stats() const {
  Impl* raw = impl_.get();
  MdnsEngineStats s;
  s.packets_sent = raw->sent.load();
  s.packets_received = raw->received.load();
  s.dropped_not_enabled = raw->not_enabled.load();
  // The core's counters are plain integers, so they are copied on the engine thread; the atomics
  // were read a moment earlier, so the two groups may differ by packets handled in between.
  s.core = raw->run([raw] { return raw->core.counters(); });
  return s;
}

bool MdnsEngine::is_announced(const std::string& fullname) const {
  Impl* raw = impl_.get();
  return raw->run([raw, &fullname] { return raw->core.is_announced(fullname); });
}

// The returned function shares ownership of `provider`, so it can outlive this call and start
// several engines that use the same one.
MdnsDaemonStarter mdns_engine_starter(std::shared_ptr<const InterfaceProvider> provider) {
  return [provider](std::uint16_t port,
                    asio::any_io_executor reader) -> Result<std::shared_ptr<MdnsDaemon>> {
    auto engine = MdnsEngine::start(port, std::move(reader), provider);
    if (!engine) return engine.error();
    return std::shared_ptr<MdnsDaemon>(std::move(*engine));
  };
}

}  // namespace vessly::lan
