#pragma once

// Signed-in device processes (tests/tools/lan_node.cpp) in network namespaces made by a test,
// and the account server they share, run in a namespace of the test's choosing over https with
// a test CA. The fixture makes no namespace itself: each test lays out its own network with
// `lab_` first, then starts the server and the devices on it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/api/test_http_server.hpp"
#include "tests/discovery/netns_lab.hpp"
#include "tests/support/sandbox.hpp"

namespace vessly::test {

inline constexpr char kListeningLine[] = "account server listening on ";

inline std::function<bool(const std::string&)> starts_with(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

// The "address:port" entries of a node's "lan listening=" line.
inline std::set<std::string> listening(const std::string& line) {
  std::set<std::string> entries;
  const auto at = line.find("listening=");
  if (at == std::string::npos) return entries;
  std::string list = line.substr(at + 10, line.find(' ', at) - at - 10);
  std::stringstream in(list);
  for (std::string entry; std::getline(in, entry, ',');) {
    if (!entry.empty()) entries.insert(entry);
  }
  return entries;
}

// The port of the entry of `address` in a node's listening line, or 0.
inline unsigned port_of(const std::string& line, const std::string& address) {
  for (const auto& entry : listening(line)) {
    if (entry.starts_with(address + ":")) return std::stoul(entry.substr(address.size() + 1));
  }
  return 0;
}

// Waits until a line written after the first `from` ones satisfies `pred`; that line.
inline std::optional<std::string> wait_after(ChildProcess& node, std::size_t from,
                                             const std::function<bool(const std::string&)>& pred,
                                             std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto lines = node.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (pred(lines[i])) return lines[i];
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    node.wait_line([](const std::string&) { return false; }, std::chrono::milliseconds(20));
  }
}

class NetnsDevicesTest : public ::testing::Test {
 protected:
  // Starts the account server in `ns` on `address` (which its certificate names), with one
  // user "alice"; false when it did not come up.
  bool start_server(const std::string& ns, const std::string& address) {
    server_ns_ = ns;
    std::filesystem::create_directories(sandbox_ / "pki");
    certs_ = std::make_unique<TestCertificates>(sandbox_ / "pki", std::vector<std::string>{},
                                                std::vector<std::string>{address});
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns, VESSLY_PYTHON,
        std::string(VESSLY_SOURCE_DIR) + "/tools/account-server/server.py", "--port", "0",
        "--listen-address", address, "--test-control", "--tls", certs_->cert_file().string(),
        certs_->key_file().string(), "--log-level", "warning"});
    auto line = server_->wait_line(starts_with(kListeningLine), std::chrono::seconds(20));
    if (!line) {
      ADD_FAILURE() << testing::PrintToString(server_->lines());
      return false;
    }
    base_ = line->substr(std::string(kListeningLine).size());
    control("POST", "/users", {{"username", "alice"}, {"password", "a password of alice"}});
    return true;
  }

  // A call to the server's control interface, made from inside its namespace with curl.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    const std::filesystem::path body_file = sandbox_ / fmt::format("body{}.json", calls_++);
    write_file(body_file, body.dump());
    std::string out;
    const bool ok =
        run_command(fmt::format("ip netns exec {} curl -sSf --cacert {} -X {} -H 'Content-Type: "
                                "application/json' --data-binary @{} {}/_test{}",
                                server_ns_, certs_->ca_file().string(), method, body_file.string(),
                                base_, path),
                    &out);
    EXPECT_TRUE(ok) << method << " " << path << ": " << out;
    return nlohmann::json::parse(out, nullptr, false);
  }

  // A device process in `ns` whose LAN side uses its "lan0" only, counted as a physical
  // adapter; its data under the sandbox's `name`.
  std::unique_ptr<ChildProcess> start_node(const std::string& ns, const std::string& name) {
    std::filesystem::create_directories(sandbox_ / name);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns, VESSLY_LAN_NODE, "--data",
                                 (sandbox_ / name).string(), "--host-netns", host_netns_inode(),
                                 "--allow", "lan0", "--physical", "lan0", "--check-seconds", "2",
                                 "--pass-ms", "500"},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", certs_->ca_file().string()}});
  }

  // Signs a new session of alice in on `node`; the node's device id, empty on failure.
  std::string sign_in(ChildProcess& node) {
    const nlohmann::json session = control("POST", "/sessions", {{"username", "alice"}});
    node.write_line(fmt::format("signin {} {} {}", base_, session.value("token", ""),
                                session.value("user", nlohmann::json::object()).dump()));
    auto line = node.wait_line(
        [](const std::string& l) { return l.starts_with("signed-in ") || l.starts_with("error "); },
        std::chrono::seconds(20));
    if (!line || !line->starts_with("signed-in ")) {
      ADD_FAILURE() << testing::PrintToString(node.lines());
      return {};
    }
    return line->substr(10);
  }

  // Starts device A in `ns_a` and device B in `ns_b`, signs both in and waits until each
  // serves on its address (they enroll at once and serve from their next pass); false when
  // one did not.
  bool start_devices(const std::string& ns_a, const std::string& address_a,
                     const std::string& ns_b, const std::string& address_b) {
    node_a_ = start_node(ns_a, "a");
    node_b_ = start_node(ns_b, "b");
    id_a_ = sign_in(*node_a_);
    id_b_ = sign_in(*node_b_);
    if (id_a_.empty() || id_b_.empty()) return false;
    const auto serving = [](ChildProcess& node, const std::string& address) {
      auto line = node.wait_line([&](const std::string& l) { return port_of(l, address) != 0; },
                                 std::chrono::seconds(20));
      if (!line) ADD_FAILURE() << testing::PrintToString(node.lines());
      return line ? port_of(*line, address) : 0u;
    };
    if (serving(*node_a_, address_a) == 0) return false;
    port_b_ = serving(*node_b_, address_b);
    return port_b_ != 0;
  }

  // Waits for the node's next answer that starts with `word` (or an error) to a command
  // written now.
  std::optional<std::string> ask(ChildProcess& node, const std::string& command,
                                 const std::string& word) {
    const std::size_t before = node.lines().size();
    node.write_line(command);
    return wait_after(
        node, before,
        [&](const std::string& l) { return l.starts_with(word + " ") || l.starts_with("error "); },
        std::chrono::seconds(20));
  }

  NetnsLab lab_;
  Sandbox sandbox_;
  std::string server_ns_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<ChildProcess> server_;
  std::string base_;
  int calls_ = 0;
  std::unique_ptr<ChildProcess> node_a_, node_b_;
  std::string id_a_, id_b_;
  unsigned port_b_ = 0;
};

}  // namespace vessly::test
