/*
 * Tests the multicast DNS message format and the protocol core without sockets or real waiting.
 * The message tests pass records through write_message and read_message and compare both sides.
 * The core tests place MdnsCore objects on a simulated Network, which carries queued packets
 * between them and jumps its clock to the next due time. Cores act only when given a time, so
 * calls made directly on a core must pass net.now() to stay in step with the others.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lan/discovery/mdns_core.hpp"
#include "core/lan/discovery/mdns_message.hpp"

namespace vessly::test {
namespace {

namespace ip = boost::asio::ip;
using lan::BrowseEvent;
using lan::IpFamily;
using namespace lan::mdns;
using std::chrono::milliseconds;

constexpr char kType[] = "_vessly._tcp.local.";

// Tests rebuild these names by hand: id "alpha" gives the instance "alpha." + kType and the host
// "vy-alpha.local.".
lan::ServiceDescription service(const std::string& id, const char* address,
                                std::uint16_t port = 48000) {
  lan::ServiceDescription d;
  d.service_type = kType;
  d.instance_name = id;
  d.host_name = "vy-" + id + ".local.";
  d.addresses = {ip::make_address(address)};
  d.port = port;
  d.txt = {{"v", "1"}};
  return d;
}

Link link_with(const char* address) {
  return Link{7, IpFamily::v4, {{ip::make_address(address), 24}}};
}

// Cores on one IPv4 link (index 7), each with its own address, and a clock that moves only
// from one due time to the next. Multicast reaches every other core; unicast its target.
class Network {
 public:
  // Both lists grow for the whole test unless the test clears them. A packet counts as sent even
  // when no node has its target address.
  struct Node {
    std::unique_ptr<MdnsCore> core;
    ip::address address;
    std::vector<CoreEvent> events;
    std::vector<OutgoingPacket> sent;
  };

  Node& add(const char* address, std::uint64_t seed) {
    auto node = std::make_unique<Node>();
    node->core = std::make_unique<MdnsCore>(seed);
    node->address = ip::make_address(address);
    node->core->set_links({link_with(address)}, now_);
    nodes_.push_back(std::move(node));
    // The reference stays valid when more nodes are added, since the vector holds pointers and the
    // nodes themselves do not move.
    return *nodes_.back();
  }

  Instant now() const { return now_; }

  // Delivers what is queued, then steps through due times until `done` holds or `limit`
  // passes; whether `done` held.
  bool run_until(const std::function<bool()>& done, milliseconds limit) {
    const Instant end = now_ + limit;
    for (;;) {
      // Delivery comes before the check, so even a limit of 0 lets packets and events already
      // queued satisfy the condition.
      deliver();
      if (done()) return true;
      std::optional<Instant> next;
      for (auto& n : nodes_) {
        auto t = n->core->next_wakeup();
        if (t && (!next || *t < *next)) next = t;
      }
      // With nothing due in time, the clock still lands exactly on the end. A condition that is
      // always false therefore serves as a plain "let this much time pass". A wakeup due exactly
      // at the end is still run.
      if (!next || *next > end) {
        now_ = end;
        return done();
      }
      // A core may report a time that has already passed; the maximum keeps the clock from going
      // backwards.
      now_ = std::max(now_, *next);
      for (auto& n : nodes_) n->core->advance(now_);
    }
  }

  // Hands one packet from outside to `to`.
  void inject(Node& to, const Message& m, const Endpoint& from) {
    auto bytes = write_message(m);
    ASSERT_TRUE(bytes);
    // Replies that the core queues without delay are already in `sent` when this returns. A failed
    // ASSERT above leaves only this method, not the calling test.
    to.core->receive(*bytes, 7, IpFamily::v4, from, now_);
    deliver();
  }

 private:
  // Receiving a packet can queue replies and events, so rounds repeat until one finds no packets.
  // That last round also collects the events raised by the round before it.
  void deliver() {
    bool more = true;
    while (more) {
      more = false;
      for (auto& from : nodes_) {
        for (auto& e : from->core->take_events()) from->events.push_back(std::move(e));
        for (auto& p : from->core->take_packets()) {
          more = true;
          from->sent.push_back(p);
          for (auto& to : nodes_) {
            if (to == from) continue;
            if (p.unicast_to && p.unicast_to->address != to->address) continue;
            // Source port 5353 marks the sender as a full multicast DNS peer; another port would
            // make it a legacy resolver.
            to->core->receive(p.bytes, p.index, p.family, Endpoint{from->address, 5353}, now_);
          }
        }
      }
    }
  }

  // Starts an hour past the epoch, so a default-constructed time point lies in the past.
  Instant now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::vector<std::unique_ptr<Node>> nodes_;
};

// The pointer refers into n.events, so it must not be used after that list grows or is cleared.
const BrowseEvent* last_of(const Network::Node& n, BrowseEvent::Kind kind) {
  for (auto it = n.events.rbegin(); it != n.events.rend(); ++it) {
    if (it->event.kind == kind) return &it->event;
  }
  return nullptr;
}

TEST(MdnsMessages, RecordsKeepTheirClassBitsThroughTheWireFormat) {
  Message m;
  m.response = true;
  m.authoritative = true;
  m.questions.push_back({dns_name(kType), kTypePtr, kClassIn, true});
  m.answers.push_back(ptr_record(dns_name(kType), dns_name(std::string("a.") + kType), 4500));
  m.answers.push_back(
      srv_record(dns_name(std::string("a.") + kType), 48000, dns_name("vy-a.local."), 120, true));
  m.answers.push_back(txt_record(dns_name(std::string("a.") + kType), {"v=1", "flag"}, 4500, true));
  m.additionals.push_back(
      address_record(dns_name("vy-a.local."), ip::make_address("192.168.1.10"), 120, true));
  m.additionals.push_back(
      address_record(dns_name("vy-a.local."), ip::make_address("fe80::1"), 120, false));

  auto bytes = write_message(m);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto back = read_message(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicast_response);
  EXPECT_EQ(back->questions[0].klass, kClassIn);
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_FALSE(back->answers[0].cache_flush);
  // On the wire the flush flag is the top bit of the class field. Reading must split it off, or
  // the class below would not equal kClassIn.
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[1].klass, kClassIn);
  EXPECT_EQ(back->answers[1].port, 48000);
  // Names match regardless of letter case and of a final dot.
  EXPECT_TRUE(same_name(back->answers[1].target, dns_name("VY-A.local")));
  EXPECT_EQ(back->answers[2].strings, (std::vector<std::string>{"v=1", "flag"}));
  ASSERT_EQ(back->additionals.size(), 2u);
  EXPECT_EQ(back->additionals[0].address, ip::make_address("192.168.1.10"));
  EXPECT_FALSE(back->additionals[1].cache_flush);
  for (std::size_t i = 0; i < m.answers.size(); ++i) {
    EXPECT_TRUE(back->answers[i].same_data(m.answers[i])) << i;
  }
  // Names repeat, so compression must have made the message smaller than their sum.
  EXPECT_LT(bytes->size(), 200u);
}

TEST(MdnsMessages, HostilePacketsAreRefusedWithoutHarm) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0, 0, 0x84, 0},
      // One question whose name points at itself.
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},
      // Claims 200 answers, has none.
      {0, 0, 0x84, 0, 0, 0, 0, 200, 0, 0, 0, 0},
  };
  // The first two cases are shorter than the 12-byte header. In the third, the name starts at
  // offset 12 and points to offset 12, so a reader without a loop check would never finish.
  for (const auto& bytes : cases) EXPECT_FALSE(read_message(bytes));
  std::vector<std::uint8_t> huge(kMaxMessageBytes + 1, 0);
  EXPECT_FALSE(read_message(huge));
}

TEST(MdnsMessages, WhatReadsWritesBackAsTheSameRecords) {
  // A TXT record without strings, and a PTR target that compression may give back in the case
  // of the owner's labels.
  const std::vector<std::uint8_t> packet = {
      0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0,
      // "_x._TCP.local" PTR "a._x._tcp.local"
      2, '_', 'x', 4, '_', 'T', 'C', 'P', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1, 0, 0, 0, 60,
      0, 17, 1, 'a', 2, '_', 'x', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
      // "a" + pointer to the PTR's target, TXT with no data
      1, 'b', 0xC0, 12, 0, 16, 0x80, 1, 0, 0, 0, 60, 0, 0};
  // Offset 12 is where the first owner name starts, so the compressed owner of the second record
  // reads as "b._x._TCP.local".
  auto read = read_message(packet);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->answers.size(), 2u);
  // A TXT record with zero data bytes reads as one empty string, not as an empty list.
  EXPECT_EQ(read->answers[1].strings, std::vector<std::string>{""});
  auto written = write_message(*read);
  ASSERT_TRUE(written);
  auto again = read_message(*written);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->answers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(again->answers[i].same_data(read->answers[i]));
}

TEST(MdnsMessages, TxtStringsBecomeProperties) {
  // Empty strings and strings without a key are dropped. Keys compare without regard to case and
  // the first wins, so "V=2" loses to "v=1". A key without "=" has no value, and only the first
  // "=" splits, which leaves "/a=b" whole.
  EXPECT_EQ(txt_properties({"v=1", "", "=x", "V=2", "flag", "path=/a=b"}),
            (std::vector<lan::TxtProperty>{{"v", "1"}, {"flag", std::nullopt}, {"path", "/a=b"}}));
}

TEST(MdnsCore, AServiceIsProbedThenAnnouncedAndResolvedByABrowser) {
  Network net;
  auto& a = net.add("192.168.1.10", 1);
  auto& b = net.add("192.168.1.20", 2);
  const std::uint64_t browse = b.core->browse(kType, net.now());
  const Instant start = net.now();
  ASSERT_TRUE(a.core->register_service(service("alpha", "192.168.1.10"), net.now()));

  ASSERT_TRUE(net.run_until([&] { return last_of(b, BrowseEvent::Kind::resolved) != nullptr; },
                            milliseconds(5000)));
  // Three probes 250 ms apart come first.
  EXPECT_GE(net.now() - start, milliseconds(750));
  // The extra 250 ms leaves room for the random delay of up to 250 ms that the protocol puts
  // before the first probe. Delivery itself takes no simulated time.
  EXPECT_LE(net.now() - start, milliseconds(1000));
  const auto* e = last_of(b, BrowseEvent::Kind::resolved);
  EXPECT_EQ(b.events.back().browse, browse);
  ASSERT_TRUE(e->service);
  EXPECT_EQ(e->service->fullname, std::string("alpha.") + kType);
  EXPECT_EQ(e->service->host_name, "vy-alpha.local.");
  EXPECT_EQ(e->service->port, 48000);
  EXPECT_EQ(e->service->addresses, std::vector<ip::address>{ip::make_address("192.168.1.10")});
  EXPECT_EQ(e->service->txt, (std::vector<lan::TxtProperty>{{"v", "1"}}));
  EXPECT_TRUE(a.core->is_announced(std::string("alpha.") + kType));

  // A new browse is told of the instance at once.
  b.events.clear();
  const std::uint64_t again = b.core->browse(kType, net.now());
  // A limit of 0 keeps the clock still, so the new browse cannot wait for a later query to be
  // answered.
  ASSERT_TRUE(net.run_until([&] { return !b.events.empty(); }, milliseconds(0)));
  EXPECT_EQ(b.events.front().browse, again);
  EXPECT_EQ(b.events.front().event.kind, BrowseEvent::Kind::resolved);
}

TEST(MdnsCore, KnownAnswersKeepAResponderQuietAndAGoodbyeRemovesTheInstance) {
  Network net;
  auto& a = net.add("192.168.1.10", 3);
  auto& b = net.add("192.168.1.20", 4);
  b.core->browse(kType, net.now());
  ASSERT_TRUE(a.core->register_service(service("alpha", "192.168.1.10"), net.now()));
  ASSERT_TRUE(net.run_until([&] { return last_of(b, BrowseEvent::Kind::resolved) != nullptr; },
                            milliseconds(5000)));
  // Past the announcements and the first queries, the querier knows the answer and says so.
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(10000)));
  // This counts packets of any kind, so the comparison below holds only because the announcements
  // are over by now.
  const std::size_t before = a.sent.size();
  b.core->browse(kType, net.now());
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(3000)));
  EXPECT_EQ(a.sent.size(), before) << "a query with our record as a known answer got an answer";

  // The protocol keeps a record for one more second after its goodbye, hence a limit of 2000 ms
  // and not an immediate check.
  a.core->unregister_service(std::string("alpha.") + kType, net.now());
  ASSERT_TRUE(net.run_until([&] { return last_of(b, BrowseEvent::Kind::removed) != nullptr; },
                            milliseconds(2000)));
  EXPECT_EQ(last_of(b, BrowseEvent::Kind::removed)->fullname, std::string("alpha.") + kType);
}

TEST(MdnsCore, TwoProbersOfOneNameLeaveOneOwner) {
  Network net;
  auto& a = net.add("192.168.1.10", 5);
  auto& b = net.add("192.168.1.20", 6);
  ASSERT_TRUE(a.core->register_service(service("same", "192.168.1.10"), net.now()));
  ASSERT_TRUE(b.core->register_service(service("same", "192.168.1.20"), net.now()));
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(4000)));
  const std::string name = std::string("same.") + kType;
  // Exactly one core may hold the name: this fails both when neither announces it and when both
  // do.
  EXPECT_NE(a.core->is_announced(name), b.core->is_announced(name));
  // The higher address record wins the comparison.
  EXPECT_TRUE(b.core->is_announced(name));
}

TEST(MdnsCore, QueriesFromOffTheLinkOrNotOfTheProtocolGetNoAnswer) {
  Network net;
  auto& a = net.add("192.168.1.10", 7);
  ASSERT_TRUE(a.core->register_service(service("alpha", "192.168.1.10"), net.now()));
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(5000)));
  const std::size_t before = a.sent.size();

  Message query;
  query.questions.push_back({dns_name(kType), kTypePtr, kClassIn, false});
  net.inject(a, query, Endpoint{ip::make_address("10.9.9.9"), 5353});
  auto bytes = write_message(query);
  // Calls receive directly because inject() always passes index 7.
  a.core->receive(*bytes, 8, IpFamily::v4, Endpoint{ip::make_address("192.168.1.20"), 5353},
                  net.now());  // a link the core does not use
  Message update = query;
  // Multicast DNS uses only opcode 0, so a message with another opcode is dropped even from an
  // address on the link.
  update.opcode = 5;
  net.inject(a, update, Endpoint{ip::make_address("192.168.1.20"), 5353});
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(1000)));
  EXPECT_EQ(a.sent.size(), before);
  // Three packets were refused, but these two counters stand at one each, so one refusal shows up
  // in neither.
  EXPECT_EQ(a.core->counters().dropped_off_link, 1u);
  EXPECT_EQ(a.core->counters().dropped_unreadable, 1u);

  // An on-link query is answered by multicast after the delay for shared records.
  net.inject(a, query, Endpoint{ip::make_address("192.168.1.20"), 5353});
  // The protocol delays answers with shared records by 20 to 120 ms, which fits within 200 ms.
  ASSERT_TRUE(net.run_until([&] { return a.sent.size() > before; }, milliseconds(200)));
  EXPECT_FALSE(a.sent.back().unicast_to);
}

TEST(MdnsCore, ALegacyResolverGetsAUnicastAnswerWithItsIdAndShortTtls) {
  Network net;
  auto& a = net.add("192.168.1.10", 8);
  ASSERT_TRUE(a.core->register_service(service("alpha", "192.168.1.10"), net.now()));
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(5000)));
  Message query;
  query.id = 0x1234;
  query.questions.push_back({dns_name("vy-alpha.local."), kTypeA, kClassIn, false});
  const std::size_t before = a.sent.size();
  // The source port is not 5353, which is what makes this a legacy query.
  net.inject(a, query, Endpoint{ip::make_address("192.168.1.30"), 40000});
  // The clock has not moved since the query, so the answer must be queued at once, without the
  // delay used for shared records.
  ASSERT_EQ(a.sent.size(), before + 1);
  const auto& p = a.sent.back();
  ASSERT_TRUE(p.unicast_to);
  EXPECT_EQ(*p.unicast_to, (Endpoint{ip::make_address("192.168.1.30"), 40000}));
  auto reply = read_message(p.bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x1234);
  // An ordinary DNS client expects its question repeated in the reply, which multicast answers
  // leave out.
  ASSERT_EQ(reply->questions.size(), 1u);
  ASSERT_EQ(reply->answers.size(), 1u);
  // A legacy resolver does not hear later changes or goodbyes, so it may keep the record for 10
  // seconds at most. It would not understand the flush bit either, which must stay clear.
  EXPECT_EQ(reply->answers[0].ttl, 10u);
  EXPECT_FALSE(reply->answers[0].cache_flush);
  EXPECT_EQ(reply->answers[0].address, ip::make_address("192.168.1.10"));
}

TEST(MdnsCore, AResponderSendsNothingOnALinkItDoesNotHave) {
  Network net;
  auto& a = net.add("192.168.1.10", 9);
  // Replaces the link that add() set up. Registering and browsing must still be accepted, but
  // neither may queue a packet in the 5 seconds that follow.
  a.core->set_links({}, net.now());
  ASSERT_TRUE(a.core->register_service(service("alpha", "192.168.1.10"), net.now()));
  a.core->browse(kType, net.now());
  ASSERT_FALSE(net.run_until([] { return false; }, milliseconds(5000)));
  EXPECT_TRUE(a.sent.empty());
}

}  // namespace
}  // namespace vessly::test
