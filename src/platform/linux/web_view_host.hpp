#pragma once

// The WebKitGTK host of the interface: one web context whose views load the embedded pages
// from `app://localhost` and the preview directory's files from `preview://localhost`, a
// persistent website data directory (local storage survives restarts), and the page's bridge
// to the program (commands with replies through a script message handler, events by
// evaluating the page's listener). UI thread only; made before the first view.

#include "src/platform/embedded_assets.hpp"
#include "src/platform/ui_thread.hpp"
#include "src/platform/web_host.hpp"

#include "core/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vessly::platform::gtk {

// The global through which the page reaches the program, and the script message handler
// behind it.
inline constexpr std::string_view kBridgeGlobal = "__nativeBridge";
inline constexpr std::string_view kBridgeMessageHandler = "nativeBridge";

inline constexpr std::string_view kTextCommandMalformed = "命令格式无效";

struct WebViewOptions {
  // The website data (local storage, IndexedDB) and the web cache; made when missing.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The only folder whose files the preview scheme serves; made when missing.
  std::filesystem::path preview_dir;
  std::span<const EmbeddedAsset> assets;
  // Copies the page's console messages to standard output (for tests).
  bool console_to_stdout = false;
  // Told of every new view before its page starts loading (for tests).
  std::function<void(WebKitWebView* view)> view_created;
};

class ReplyBook;

class WebViewHost final : public PageEvents {
 public:
  // Builds the web context with both schemes and the bridge. `commands` must outlive the
  // host; `ui` is the thread the host lives on.
  static Result<std::unique_ptr<WebViewHost>> create(WebViewOptions options,
                                                     std::shared_ptr<UiThread> ui,
                                                     CommandHandler& commands);
  ~WebViewHost() override;
  WebViewHost(const WebViewHost&) = delete;

  // After the last host is gone: runs the main context until WebKit's helper processes of this
  // program have exited, at most `limit`. The network process writes the pages' local storage
  // (drafts, card order, the server address) only as it ends; a program that exits first loses
  // what the page stored last.
  static void wait_for_web_processes(std::chrono::milliseconds limit);
  WebViewHost& operator=(const WebViewHost&) = delete;

  // A new view (a floating widget) that loads the start page.
  GtkWidget* create_view();
  // The views that exist now.
  const std::vector<WebKitWebView*>& views() const noexcept { return views_; }

  void emit(std::string_view event, const nlohmann::json& payload) override;

  const std::filesystem::path& preview_dir() const noexcept { return preview_dir_; }

 private:
  WebViewHost(WebViewOptions options, std::shared_ptr<UiThread> ui, CommandHandler& commands);

  static void serve_app(WebKitURISchemeRequest* request, void* self);
  static void serve_preview(WebKitURISchemeRequest* request, void* self);
  static int on_script_message(WebKitUserContentManager* manager, void* value, void* reply,
                               void* self);
  static void on_view_destroyed(GtkWidget* view, void* self);

  void answer_app(WebKitURISchemeRequest* request);
  void answer_preview(WebKitURISchemeRequest* request);
  void receive_command(void* value, void* reply);

  WebViewOptions options_;
  std::shared_ptr<UiThread> ui_;
  CommandHandler& commands_;
  std::filesystem::path preview_dir_;
  std::map<std::string, const EmbeddedAsset*, std::less<>> assets_;
  std::string policy_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  std::shared_ptr<ReplyBook> replies_;
  std::vector<WebKitWebView*> views_;
};

}  // namespace vessly::platform::gtk
