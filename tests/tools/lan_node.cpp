// One signed-in device for the network namespace tests of the LAN runtime: the program's
// runtime with its LAN side and its background tasks, on the interfaces of the namespace it
// was started in, with an in-memory credential store and a shell that prints what it is
// told. It refuses to run in the host's own network namespace.
//
//   lan_node --data DIR --host-netns INODE --allow lan0 --physical lan0
//            [--check-seconds N] [--pass-ms N]
//
// The account server's CA comes from SSL_CERT_FILE. Commands on stdin:
//   signin <server> <token> <user JSON>       -> "signed-in <device id>" or "error <text>"
//   send-route <device id> <ip> <port> <text> -> "sent-route <status>" or "error <text>"
//                                                (through the listening interface on the
//                                                peer's network)
//   send-text <text>                          -> "queued <task id>", then
//                                                "task <task id> <state> route=<route>"
//   send-file <path>                          -> the same, for the file at <path>
//   diagnostics                               -> "diagnostics <JSON>" or "error <text>"
//   search                                    -> "search <JSON>" or "error <text>"
//   quit (also the end of input)
// Lines written as things change: "lan listening=<address:port,...> ready=<0|1>",
// "peers <device id>@<address>:<port> ...", "event <name> <JSON>",
// "notification <item id> <body>".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/uuid.hpp"
#include "core/coordinator/coordinator.hpp"
#include "core/lan/discovery/discovery.hpp"
#include "core/lan/identity/identity_files.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "core/outbox/outbox.hpp"
#include "core/outbox/task_records.hpp"
#include "src/app/paths.hpp"
#include "src/app/runtime.hpp"
#include "src/commands/device_commands.hpp"
#include "src/lan/lan_runtime.hpp"
#include "src/lan/lan_services.hpp"
#include "src/platform/fake_credential_store.hpp"
#include "src/session/lan_search.hpp"
#include "src/session/live_runtime.hpp"
#include "src/session/session_runtime.hpp"
#include "src/shell/background_tasks.hpp"
#include "tests/temporary/store_fixture.hpp"
#include "tests/tools/node_support.hpp"

namespace {

using namespace vessly;
using boost::asio::awaitable;
using test::in_host_network_namespace;
using test::say;
using namespace std::chrono_literals;

class PrintingShell final : public app::ShellEvents {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    say(fmt::format("event {} {}", event, payload.dump()));
  }
  void show_notification(const app::DesktopNotification& notification) override {
    say(fmt::format("notification {} {}", notification.item_id.value_or(""), notification.body));
  }
};

// What the node reports of its LAN side, compared between looks.
struct LanView {
  std::string listening;
  bool ready = false;
  std::string peers;
  bool operator==(const LanView&) const = default;
};

awaitable<LanView> look(std::shared_ptr<app::Runtime> app) {
  LanView view;
  std::shared_ptr<session::LiveRuntime> live = co_await app->session_runtime();
  if (!live) co_return view;
  view.ready = live->lan.ready->load();
  std::shared_ptr<lan::DiscoveryTable> table;
  {
    auto held = co_await live->lan.services->mutex.lock();
    auto* services = dynamic_cast<lan::LanServices*>(live->lan.services->services.get());
    if (services != nullptr) {
      std::vector<std::string> addresses;
      for (const auto& server : services->servers) {
        const auto& at = server.local_addr();
        addresses.push_back(fmt::format("{}:{}", at.address().to_string(), at.port()));
      }
      std::sort(addresses.begin(), addresses.end());
      for (const auto& a : addresses) view.listening += (view.listening.empty() ? "" : ",") + a;
      if (services->discovery) table = services->discovery->table();
    }
  }
  if (table) {
    for (const auto& peer : co_await lan::discovered_peers_snapshot(table)) {
      view.peers += fmt::format(" {}@{}:{}", peer.device_id, peer.endpoint.address.to_string(),
                                peer.endpoint.port);
    }
  }
  co_return view;
}

awaitable<void> watch(std::shared_ptr<app::Runtime> app, CancellationToken token) {
  LanView last;
  bool first = true;
  for (;;) {
    LanView now = co_await look(app);
    if (first || now.listening != last.listening || now.ready != last.ready) {
      say(fmt::format("lan listening={} ready={}", now.listening, now.ready ? 1 : 0));
    }
    if (first || now.peers != last.peers) say("peers" + now.peers);
    first = false;
    last = now;
    auto slept = co_await real_clock().sleep_for(50ms, token);
    if (!slept) co_return;
  }
}

awaitable<void> sign_in(std::shared_ptr<app::Runtime> app, std::string server, std::string token,
                        std::string user_text, std::string device_id) {
  auto user = nlohmann::json::parse(user_text, nullptr, false);
  auto started = co_await session::start_runtime(*app, server, token, user, true, true);
  if (!started) {
    say("error " + started.error().text());
    co_return;
  }
  say("signed-in " + device_id);
}

// Gives `route` the interface and source address that lie on the peer's network, among the
// interfaces the LAN services listen on, as discovery does for the routes it finds.
awaitable<void> complete_route(std::shared_ptr<session::LiveRuntime> live,
                               lan::LanPeerCandidate* route) {
  auto held = co_await live->lan.services->mutex.lock();
  auto* services = dynamic_cast<lan::LanServices*>(live->lan.services->services.get());
  if (services == nullptr) co_return;
  for (const lan::LanInterface& interface : services->interfaces) {
    if (auto source = lan::address_on_eligible_interface(interface, route->endpoint)) {
      route->interface = lan::NetworkInterface{interface.name, interface.index};
      route->source = *source;
      co_return;
    }
  }
}

awaitable<void> send_route(std::shared_ptr<app::Runtime> app, lan::LanPeerCandidate route,
                           std::string text) {
  std::shared_ptr<session::LiveRuntime> live = co_await app->session_runtime();
  if (!live) {
    say("error not signed in");
    co_return;
  }
  co_await complete_route(live, &route);
  auto link = co_await live->coordinator->lan_link();
  if (!link || !link->pool) {
    say("error no LAN link");
    co_return;
  }
  std::vector<lan::LanPeerCandidate> routes;
  routes.push_back(std::move(route));
  TransferManifest manifest = test::text_manifest(text);
  auto sent = co_await link->pool->send_transfer_to_peer(std::move(routes), std::move(manifest),
                                                         link->token, std::nullopt);
  if (!sent) {
    say("error " + sent.error().text());
    co_return;
  }
  say("sent-route " + sent->status);
}

awaitable<void> send_content(std::shared_ptr<app::Runtime> app, outbox::TaskContent content) {
  std::shared_ptr<session::LiveRuntime> live = co_await app->session_runtime();
  if (!live) {
    say("error not signed in");
    co_return;
  }
  auto id = co_await outbox::new_outbox_task(live->outbox, std::move(content));
  if (!id) {
    say("error " + id.error().text());
    co_return;
  }
  say("queued " + *id);
  for (;;) {
    auto task = co_await outbox::get_task(live->outbox, *id);
    if (task && *task && (*task)->state != "pending" && (*task)->state != "uploading") {
      auto route = co_await live->coordinator->delivery_route(*id);
      std::string via = route && *route ? (**route).route : std::string("none");
      {
        say(fmt::format("task {} {} route={}", *id, (*task)->state, via));
        co_return;
      }
    }
    auto slept = co_await real_clock().sleep_for(50ms, CancellationToken::never());
    (void)slept;
  }
}

// What the devices page is told: the LAN diagnostics, or the LAN device search.
awaitable<void> page_command(std::shared_ptr<app::Runtime> app, std::string command) {
  if (command == "diagnostics") {
    auto answer = co_await commands::lan_diagnostics(*app, app->interfaces());
    say(answer ? "diagnostics " + answer->dump() : "error " + answer.error().text());
    co_return;
  }
  auto found = co_await session::search_lan_devices(*app);
  say(found ? "search " + found->dump() : "error " + found.error().text());
}

awaitable<void> stop_all(std::shared_ptr<app::Runtime> app) {
  co_await session::stop_session_runtime(*app);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  std::string host_netns;
  const char* allow = nullptr;
  const char* physical = nullptr;
  int check_seconds = 60;
  int pass_ms = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    if (flag == "--host-netns") host_netns = argv[i + 1];
    if (flag == "--allow") allow = argv[i + 1];
    if (flag == "--physical") physical = argv[i + 1];
    if (flag == "--check-seconds") check_seconds = std::stoi(argv[i + 1]);
    if (flag == "--pass-ms") pass_ms = std::stoi(argv[i + 1]);
  }
  if (in_host_network_namespace(host_netns)) {
    say("error refusing to run in the host's network namespace");
    return 2;
  }

  auto blocking = std::make_shared<BlockingPool>();
  RuntimeThread runtime;
  lan::LanRuntimeSettings settings;
  settings.check_interval = std::chrono::seconds(check_seconds);
  settings.enrollment_check_interval =
      std::min(settings.enrollment_check_interval, std::chrono::seconds(check_seconds));
  settings.pass_interval = std::chrono::milliseconds(pass_ms);

  app::RuntimeEnvironment environment;
  environment.paths = app::AppPaths::under(data);
  environment.credentials = std::make_shared<platform::FakeCredentialStore>();
  environment.shell = std::make_shared<PrintingShell>();
  environment.blocking = blocking;
  environment.interfaces = lan::interface_provider_from_settings(allow, physical);
  environment.lan_tasks =
      std::make_shared<const lan::LanTaskSeams>(lan::lan_runtime_tasks(std::move(settings)));
  std::shared_ptr<app::Runtime> app = app::Runtime::create(std::move(environment));
  shell::start_background_tasks(app, runtime.executor(), real_clock());

  Result<std::filesystem::path> data_dir = app->paths().data_dir();
  Result<std::string> device_id =
      data_dir ? lan::load_installation_id(*data_dir) : Result<std::string>(data_dir.error());
  if (!device_id) {
    say("error " + device_id.error().text());
    return 1;
  }

  CancellationToken stop;
  spawn(runtime.executor(), watch(app, stop));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "signin") {
      std::string server, token, user;
      in >> server >> token;
      std::getline(in >> std::ws, user);
      spawn(runtime.executor(), sign_in(app, server, token, user, *device_id));
    } else if (command == "send-route") {
      lan::LanPeerCandidate route;
      std::string ip;
      unsigned port = 0;
      std::string text;
      in >> route.device_id >> ip >> port;
      std::getline(in >> std::ws, text);
      route.endpoint.address = boost::asio::ip::make_address(ip);
      route.endpoint.port = static_cast<std::uint16_t>(port);
      spawn(runtime.executor(), send_route(app, std::move(route), std::move(text)));
    } else if (command == "send-text") {
      std::string text;
      std::getline(in >> std::ws, text);
      spawn(runtime.executor(), send_content(app, outbox::TaskContent::text(std::move(text))));
    } else if (command == "send-file") {
      std::string path;
      std::getline(in >> std::ws, path);
      spawn(runtime.executor(),
            send_content(app, outbox::TaskContent::file(path, "application/octet-stream")));
    } else if (command == "diagnostics" || command == "search") {
      spawn(runtime.executor(), page_command(app, command));
    }
  }
  stop.cancel();
  runtime.block_on(stop_all(app));
  runtime.stop_and_join();
  app.reset();
  blocking->join();
  say("bye");
  return 0;
}
