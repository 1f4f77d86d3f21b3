/*
 * Shows the program's embedded interface in WebKitGTK views, serves the two URL schemes that
 * interface loads from, and carries commands and events between page and program. A command
 * arrives as a script message, its reply is parked in a book under a number, and the command
 * handler's answer is posted to the UI thread, where the number finds the reply again. Events
 * travel the other way, as script evaluated in the open views. App requests are answered from
 * compressed assets in memory, preview requests from byte ranges of files on disk. The views share
 * one context, settings object and content manager, which create() builds before any view and the
 * destructor releases last.
 */
#include "src/platform/linux/web_view_host.hpp"

#include "src/platform/preview_files.hpp"
#include "src/platform/web_content.hpp"

#include "core/base/json_record.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

// A stream over one byte range of an open file, read with pread so that reads on the
// stream's worker threads need no shared file position. It owns the descriptor.
struct VesslyRangeStream {
  // Must stay the first member: GObject casts rely on the parent instance sitting at the start of
  // the struct.
  GInputStream parent_instance;
  // -1 stands for no descriptor, either not yet set or already closed.
  int fd;
  // Absolute file position of the next read.
  guint64 offset;
  // Bytes of the range still to hand out; 0 reads as end of stream.
  guint64 remaining;
};

struct VesslyRangeStreamClass {
  GInputStreamClass parent_class;
};

// The macro declares the class_init and init functions as statics at global scope, so their
// definitions below have to stay outside the anonymous namespace and keep these names.
G_DEFINE_TYPE(VesslyRangeStream, vessly_range_stream, G_TYPE_INPUT_STREAM)

namespace {

// Hands out the next piece of the range and returns its size, 0 at the end or -1 with `error` set.
// With offset 100, remaining 10 and count 4096, it asks for 10 bytes; if it gets them, offset
// becomes 110, remaining 0, and the next call returns 0.
gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                         GError** error) {
  auto* self = reinterpret_cast<VesslyRangeStream*>(stream);
  if (self->fd < 0 || self->remaining == 0) return 0;
  // Clamped to the range, since the file itself may go on after it.
  const auto wanted = static_cast<std::size_t>(std::min<guint64>(count, self->remaining));
  ssize_t got = 0;
  // A signal can interrupt pread before it has read a byte; that is no failure, so the read is
  // repeated.
  do {
    got = ::pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // errno is saved first because the GLib calls after it may change it.
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  // A file cut short while it is served ends the stream early.
  if (got == 0) self->remaining = 0;
  // A short read is normal: both counters move by what was got, and the next call continues from
  // there.
  self->offset += static_cast<guint64>(got);
  self->remaining -= std::min<guint64>(self->remaining, static_cast<guint64>(got));
  return got;
}

// May be called more than once: the descriptor is set to -1 after closing, so a second call cannot
// close a number the process has since reused for another file.
gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<VesslyRangeStream*>(stream);
  if (self->fd >= 0) {
    ::close(self->fd);
    self->fd = -1;
  }
  return TRUE;
}

// Closes the descriptor if nothing did so earlier, then chains to the parent class, which must
// still release its own part of the object.
void range_stream_finalize(GObject* object) {
  range_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
  G_OBJECT_CLASS(vessly_range_stream_parent_class)->finalize(object);
}

// Takes over `fd`, which the caller must not close afterwards, and returns a stream whose single
// reference the caller has to drop.
GInputStream* new_range_stream(int fd, guint64 offset, guint64 length) {
  auto* stream =
      reinterpret_cast<VesslyRangeStream*>(g_object_new(vessly_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace

// Fills in the virtual functions. Only the blocking read is supplied; GInputStream's default
// asynchronous read runs it on a worker thread.
static void vessly_range_stream_class_init(VesslyRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

// GObject zeroes new instances, but 0 is a valid descriptor, so without the -1 a stream that never
// got a file would close standard input.
static void vessly_range_stream_init(VesslyRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace vessly::platform::gtk {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The page's side of the bridge, injected into the top frame before any of its scripts run.
// Commands travel as JSON text and come back as {"ok": value} or {"error": text}, so the
// page sees exactly the program's error texts.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__nativeBridge')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.nativeBridge;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();

  const invoke = (command, args) => {
    if (post === null) return Promise.reject('native bridge unavailable');
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((raw) => {
      if (typeof raw !== 'string') throw 'invalid reply';
      const answer = JSON.parse(raw);
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    }, (error) => {
      throw error && error.message !== undefined ? error.message : String(error);
    });
  };

  const listen = (event, callback) => {
    const name = String(event);
    let set = listeners.get(name);
    if (set === undefined) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (message) => callback(message);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  };

  const assetUrl = (path) =>
    'preview://localhost' + String(path).split('/').map(encodeURIComponent).join('/');

  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (set === undefined) return;
    for (const callback of Array.from(set)) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__nativeBridge', {
    value: Object.freeze({ invoke, listen, assetUrl }),
    enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, '__nativeBridgeDeliver', {
    value: deliver, enumerable: false, writable: false, configurable: false,
  });
})();
)JS";

// Sent both for an unknown asset and for a missing preview file.
constexpr std::string_view kTextAssetNotFound = "not found";
constexpr std::string_view kTextPreviewMethod = "method not allowed";
constexpr std::string_view kTextAssetDamaged = "embedded file is damaged";

// Text that may travel as JSON whatever bytes it holds.
template <class Value>
std::string json_text(const Value& value) {
  // Compact output with non-ASCII text kept as it is; the last argument turns invalid UTF-8 into
  // replacement characters, where the default handler would throw.
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The answer's value goes out with its keys in the order it holds them.
std::string reply_envelope(const Result<CommandValue>& answer) {
  // Holds exactly one of the two keys. The bridge script tests for "error" and otherwise resolves
  // with "ok", so an answer of null still counts as a success.
  CommandValue envelope = CommandValue::object();
  if (answer) {
    envelope["ok"] = *answer;
  } else {
    envelope["error"] = answer.error().text();
  }
  return json_text(envelope);
}

// The headers are owned by the caller until set_content_type hands them to the response, which
// takes them over. That is why they are not freed here and why each request needs its own set.
SoupMessageHeaders* response_headers() {
  return soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
}

// The type goes into the headers as well: headers given to a response replace the type set
// on it before.
void set_content_type(WebKitURISchemeResponse* response, SoupMessageHeaders* headers,
                      std::string_view content_type) {
  // A string_view need not end in a zero byte, which the C calls below require.
  const std::string type(content_type);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
}

// Answers a request with a body held in memory and uses up `headers`. The stream and the response
// keep their own references, so the local ones are dropped here, while `body` remains the caller's
// to release.
void finish(WebKitURISchemeRequest* request, guint status, const char* reason, GBytes* body,
            std::string_view content_type, SoupMessageHeaders* headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  set_content_type(response, headers, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, guint status, const char* reason,
                 std::string_view text, SoupMessageHeaders* headers) {
  // Copies the text, so the view need not outlive this call although WebKit reads the body later.
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish(request, status, reason, body, "text/plain", headers);
  g_bytes_unref(body);
}

// Unpacks an asset into a buffer of exactly its recorded size. For a recorded size of 100, data
// that unpacks to 90 bytes fails the size comparison and data that needs 110 fails in the decoder;
// both are reported as damage.
Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string bytes(static_cast<std::size_t>(asset.size), '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t size = bytes.size();
  const auto outcome = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()), &size,
      reinterpret_cast<uint8_t*>(bytes.data()));
  if (outcome != BROTLI_DECODER_RESULT_SUCCESS || size != bytes.size()) {
    return Error::msg(std::string(kTextAssetDamaged));
  }
  return bytes;
}

// Creates missing parents too, open to the owner alone. A directory that already exists counts as
// success and keeps its mode.
Result<void> make_directory(const fs::path& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return last_os_error();
  return {};
}

// The page's origin differs from the preview scheme's, so its scripts can read these responses,
// and the range headers among them, only with this permission. It is added before the outcome is
// known, so refusals are readable as well.
void add_cors_headers(SoupMessageHeaders* headers) {
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Accept-Ranges, Content-Length, Content-Range");
  soup_message_headers_append(headers, "Vary", "Origin");
}

}  // namespace

// The command replies that wait for an answer, by number. UI thread only: the replies are
// GObjects. A reply still waiting when the host goes is answered with kTextUiClosed.
class ReplyBook {
 public:
  ReplyBook() = default;
  // Not copyable, because the entries hold raw references that a copy would release a second time.
  ReplyBook(const ReplyBook&) = delete;
  ReplyBook& operator=(const ReplyBook&) = delete;
  ~ReplyBook() {
    // Without an answer the page's promises would stay pending for good. send() also drops the
    // references, so the map can simply be destroyed afterwards.
    for (auto& [id, pending] : pending_) {
      send(pending, reply_envelope(Error::msg(std::string(kTextUiClosed))));
    }
  }

  // Takes its own references, because the signal's arguments are only lent for the length of the
  // handler while the answer may come much later.
  std::uint64_t add(WebKitScriptMessageReply* reply, JSCContext* context) {
    const auto id = next_++;
    pending_.emplace(
        id, Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
    return id;
  }

  // Answers and forgets the reply. An unknown number is ignored, so a repeated answer does
  // nothing.
  void finish(std::uint64_t id, const std::string& envelope) {
    const auto it = pending_.find(id);
    if (it == pending_.end()) return;
    // Copied out before the erase, which destroys the map's entry; the copy then carries the two
    // references to send().
    const Pending pending = it->second;
    pending_.erase(it);
    send(pending, envelope);
  }

 private:
  // Both pointers are owned references, released by send() and by nothing else, so each entry must
  // reach it exactly once.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  // Consumes the entry. The string has to be created in the context the message came from, which
  // is why that context was kept alive with the reply.
  static void send(const Pending& pending, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }

  // Ordered by number, so the destructor answers the leftovers in the order they arrived.
  std::map<std::uint64_t, Pending> pending_;
  // Only counts up, so a late answer cannot land on another command's reply.
  std::uint64_t next_ = 1;
};

namespace {

// Carries one command's answer to its reply on the UI thread. When the UI thread has quit,
// the answer is dropped and the reply book, going with the host, answers the page.
class ViewReplySink final : public ReplySink {
 public:
  ViewReplySink(std::shared_ptr<UiThread> ui, std::weak_ptr<ReplyBook> book, std::uint64_t id)
      : ui_(std::move(ui)), book_(std::move(book)), id_(id) {}

  void send(Result<CommandValue> answer) override {
    // The envelope is built on the calling thread and only text is posted, which leaves the
    // GObjects to the UI thread.
    ui_->post_fn([book = book_, id = id_, envelope = reply_envelope(answer)] {
      if (auto replies = book.lock()) replies->finish(id, envelope);
    });
  }

 private:
  std::shared_ptr<UiThread> ui_;
  // Weak, so that an answer still on its way does not keep the book alive after the host has let
  // it go.
  std::weak_ptr<ReplyBook> book_;
  std::uint64_t id_;
};

// TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The page lives in its own origin; links out are opened by the program, not here.
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Also reached when the request has no URI.
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // Links that ask for a new window or tab, whatever their address.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Camera, microphone, location, notifications from the page and the like: never.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Denied outright, and TRUE keeps any later handler from deciding otherwise.
  webkit_permission_request_deny(request);
  return TRUE;
}

// A page that would open a window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

// Sets up plain members only. The WebKit objects are made in create(), which can return an error
// where a constructor cannot. The policy text is built once and reused for each app response.
WebViewHost::WebViewHost(WebViewOptions options, std::shared_ptr<UiThread> ui,
                         CommandHandler& commands)
    : options_(std::move(options)),
      ui_(std::move(ui)),
      commands_(commands),
      policy_(content_security_policy()),
      replies_(std::make_shared<ReplyBook>()) {}

// Builds everything the views share, in the order WebKit needs it. An error after the host exists
// simply returns: the unique_ptr runs the destructor, which copes with members that are still
// null.
Result<std::unique_ptr<WebViewHost>> WebViewHost::create(WebViewOptions options,
                                                         std::shared_ptr<UiThread> ui,
                                                         CommandHandler& commands) {
  if (auto made = make_directory(options.data_dir); !made) return made.error();
  if (auto made = make_directory(options.cache_dir); !made) return made.error();

  // From here on the object must keep its address, because the scheme handlers and signals below
  // are given the raw pointer.
  std::unique_ptr<WebViewHost> host(new WebViewHost(std::move(options), std::move(ui), commands));
  // The index points at the entries of options_.assets, so it is filled after the options have
  // moved into the host, and that list must not change later.
  for (const auto& asset : host->options_.assets) host->assets_.emplace(asset.path, &asset);

  // The preview directory is compared by its real path. When it cannot be made, the scheme
  // refuses every file rather than the program failing to start.
  if (make_directory(host->options_.preview_dir)) {
    std::error_code ec;
    // Resolves symbolic links. On failure preview_dir_ stays empty, which is the mark
    // answer_preview tests.
    auto real = fs::canonical(host->options_.preview_dir, ec);
    if (!ec) host->preview_dir_ = std::move(real);
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", host->options_.data_dir.c_str(), "base-cache-directory",
      host->options_.cache_dir.c_str(), nullptr);
  host->context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Turns WebKit's caches down to the minimum; the content comes from memory and local files, so
  // they would mostly hold second copies.
  webkit_web_context_set_cache_model(host->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // Both schemes count as secure and may take part in CORS before any view exists: module
  // scripts, workers and fetches of preview files depend on it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(host->context_);
  for (const auto scheme : {kAppScheme, kPreviewScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(host->context_, std::string(kAppScheme).c_str(),
                                         &WebViewHost::serve_app, host.get(), nullptr);
  webkit_web_context_register_uri_scheme(host->context_, std::string(kPreviewScheme).c_str(),
                                         &WebViewHost::serve_preview, host.get(), nullptr);

  host->content_ = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference to the script, so the local one is dropped.
  webkit_user_content_manager_add_script(host->content_, script);
  webkit_user_script_unref(script);
  const std::string handler(kBridgeMessageHandler);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The signal's detail has to be the registered name.
  g_signal_connect(host->content_,
                   fmt::format("script-message-with-reply-received::{}", handler).c_str(),
                   G_CALLBACK(&WebViewHost::on_script_message), host.get());
  // The null world is the default one, where the page's own scripts run and look for the handler.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          host->content_, handler.c_str(), nullptr)) {
    return Error("web view bridge unavailable");
  }

  // Script-opened windows are switched off here in addition to the refusals in on_decide_policy
  // and on_create.
  host->settings_ = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "allow-top-navigation-to-data-urls", FALSE, "enable-write-console-messages-to-stdout",
      host->options_.console_to_stdout ? TRUE : FALSE, nullptr);
  // The interface is a few cards and lists: painted without the GPU compositor it looks the
  // same, and the web process keeps well over a hundred megabytes less.
  webkit_settings_set_hardware_acceleration_policy(host->settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return host;
}

// Cuts the callbacks into this object first, then answers waiting commands, then releases the
// shared WebKit objects.
WebViewHost::~WebViewHost() {
  // The widgets may outlive the host. Without this, a view destroyed later would call
  // on_view_destroyed with a dangling pointer. The other signals were connected without the host
  // as data and need no such care.
  for (auto* view : views_) {
    g_signal_handlers_disconnect_by_data(view, this);
  }
  views_.clear();
  // Replies still waiting are answered while the views may still take them.
  replies_.reset();
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(
        content_, std::string(kBridgeMessageHandler).c_str());
    g_object_unref(content_);
  }
  if (settings_ != nullptr) g_object_unref(settings_);
  if (context_ != nullptr) g_object_unref(context_);
}

// Makes a view and starts loading the interface. The host keeps only a bare pointer to it, valid
// until the "destroy" signal; the widget itself is for the caller to place and own.
GtkWidget* WebViewHost::create_view() {
  // The context and content manager can be given only at construction, so they cannot be set on a
  // finished view.
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                              content_, "settings", settings_, nullptr));
  auto* view = WEBKIT_WEB_VIEW(widget);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(&WebViewHost::on_view_destroyed), this);
  views_.push_back(view);
  // Runs before the load, so the caller can still adjust the view ahead of its first page.
  if (options_.view_created) options_.view_created(view);
  webkit_web_view_load_uri(view, std::string(kAppStartUrl).c_str());
  return widget;
}

// Drops the pointer while the widget is being destroyed, so that emit() and the destructor do not
// touch a dead view.
void WebViewHost::on_view_destroyed(GtkWidget* view, void* self_pointer) {
  auto* self = static_cast<WebViewHost*>(self_pointer);
  std::erase(self->views_, WEBKIT_WEB_VIEW(view));
}

// Delivers an event to each open view, and drops it when there is none. Event "sync" with payload
// {"n":1} runs __nativeBridgeDeliver("sync", {"n":1}). views_ has no lock, so calls belong on the
// UI thread.
void WebViewHost::emit(std::string_view event, const nlohmann::json& payload) {
  if (views_.empty()) return;
  // Both arguments are JSON literals, so quotes and line breaks in the data cannot end the script
  // early. The && test skips a document that does not have the bridge yet.
  const std::string script =
      fmt::format("window.__nativeBridgeDeliver && window.__nativeBridgeDeliver({}, {});",
                  json_text(Json(std::string(event))), json_text(payload));
  for (auto* view : views_) {
    // No callback is given, so a script that fails in one view goes unreported and does not stop
    // the others.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// TRUE tells WebKit that the reply is taken care of, though it may be sent long after this
// returns.
int WebViewHost::on_script_message(WebKitUserContentManager*, void* value, void* reply,
                                   void* self) {
  static_cast<WebViewHost*>(self)->receive_command(value, reply);
  return TRUE;
}

// Checks the message's shape and hands it to the command handler. Each malformed case is rejected
// through the same reply path as a real answer, so the page's promise settles either way.
void WebViewHost::receive_command(void* value_pointer, void* reply_pointer) {
  auto* value = static_cast<JSCValue*>(value_pointer);
  auto* reply = static_cast<WebKitScriptMessageReply*>(reply_pointer);
  // Parked before any check, because even a rejection needs the number to reach the page.
  const auto id = replies_->add(reply, jsc_value_get_context(value));
  CommandReply answer(std::make_unique<ViewReplySink>(ui_, replies_, id));

  // The bridge script sends JSON text only, but page code can post other values to the channel
  // directly.
  if (!jsc_value_is_string(value)) {
    answer.reject(Error::msg(std::string(kTextCommandMalformed)));
    return;
  }
  char* text = jsc_value_to_string(value);
  // A null string is parsed as empty text, which is not JSON and so is rejected below.
  auto message = vessly::json::parse_json(text != nullptr ? text : "");
  g_free(text);
  if (!message || !message->is_object()) {
    answer.reject(Error::msg(std::string(kTextCommandMalformed)));
    return;
  }
  const auto command = message->find("command");
  const auto args = message->find("args");
  if (command == message->end() || !command->is_string()) {
    answer.reject(Error::msg(std::string(kTextCommandMalformed)));
    return;
  }
  // Missing and null arguments both become an empty object: {"command":"list"} and
  // {"command":"list","args":null} reach the handler alike.
  Json arguments = Json::object();
  if (args != message->end() && !args->is_null()) {
    // Arguments are named: anything but an object is a malformed call.
    if (!args->is_object()) {
      answer.reject(Error::msg(std::string(kTextCommandMalformed)));
      return;
    }
    // Empties only the "args" value; the iterator to "command" remains valid for the call below.
    arguments = std::move(*args);
  }
  // Ownership of the reply moves to the handler, which may answer at once or later from another
  // thread.
  commands_.handle_command(command->get<std::string>(), std::move(arguments), std::move(answer));
}

// WebKit takes a plain function with a data pointer; this and serve_preview turn that pointer back
// into the host.
void WebViewHost::serve_app(WebKitURISchemeRequest* request, void* self) {
  static_cast<WebViewHost*>(self)->answer_app(request);
}

void WebViewHost::serve_preview(WebKitURISchemeRequest* request, void* self) {
  static_cast<WebViewHost*>(self)->answer_preview(request);
}

// Serves one embedded asset. The security headers are set before the lookup, so error responses
// carry them too.
void WebViewHost::answer_app(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = response_headers();
  soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A URL that does not parse, a path with no asset name and a name not in the index all end in
  // the same 404.
  const auto url_path = local_url_path(uri != nullptr ? uri : "", kAppScheme);
  const auto name = url_path ? asset_path_for(*url_path) : std::nullopt;
  const auto found = name ? assets_.find(*name) : assets_.end();
  if (found == assets_.end()) {
    finish_text(request, 404, "Not Found", kTextAssetNotFound, headers);
    return;
  }
  // Unpacked anew for each request, so only the compressed form stays in memory.
  auto bytes = decompress(*found->second);
  if (!bytes) {
    finish_text(request, 500, "Internal Server Error", bytes.error().text(), headers);
    return;
  }
  // Lets WebKit read the string's own buffer without a copy. The string lives on the heap until
  // the last reference to the bytes goes, when the free function deletes the string object itself,
  // not its data pointer.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
  // The type follows the asset's name in the index rather than the requested URL.
  finish(request, 200, "OK", body, mime_type_for(found->first), headers);
  g_bytes_unref(body);
}

// Serves a file from the preview directory, whole or one range of it. The method is checked first,
// then the path, then the range, and each refusal answers the request and returns.
void WebViewHost::answer_preview(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = response_headers();
  add_cors_headers(headers);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");

  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_text != nullptr ? method_text : "GET";
  // The browser's preflight question, answered without looking at the path. The page may reuse the
  // answer for 600 seconds.
  if (method == "OPTIONS") {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
    soup_message_headers_append(headers, "Access-Control-Max-Age", "600");
    finish_text(request, 204, "No Content", "", headers);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    finish_text(request, 405, "Method Not Allowed", kTextPreviewMethod, headers);
    return;
  }

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto url_path = local_url_path(uri != nullptr ? uri : "", kPreviewScheme);
  // Starts as a refusal, so a bad URL or an unusable preview directory falls through to the 403
  // without a branch of its own.
  Result<PreviewFile> file =
      Error::code(std::string(kCodePreviewRefused), std::string(kTextPreviewRefused));
  if (url_path && !preview_dir_.empty()) {
    auto path = preview_file_path(*url_path, preview_dir_);
    if (path) {
      file = open_preview_file(*path, preview_dir_);
    } else {
      file = path.error();
    }
  }
  // Only a missing file is told apart; other failures share one text, so the page does not learn
  // the reason.
  if (!file) {
    if (file.error().is(kCodePreviewMissing)) {
      finish_text(request, 404, "Not Found", kTextAssetNotFound, headers);
    } else {
      finish_text(request, 403, "Forbidden", kTextPreviewRefused, headers);
    }
    return;
  }

  // Taken from the opened file, so the range is worked out against the same file that is then
  // streamed.
  const auto size = file->size();
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text =
      request_headers != nullptr ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  const auto range = parse_range_header(
      range_text != nullptr ? std::optional<std::string_view>(range_text) : std::nullopt, size);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");

  if (range.kind == ByteRange::Kind::unsatisfiable) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    finish_text(request, 416, "Range Not Satisfiable", "", headers);
    return;
  }
  guint status = 200;
  const char* reason = "OK";
  std::uint64_t first = 0;
  std::uint64_t length = size;
  // `last` is inclusive. For a file of 1000 bytes, "bytes=200-299" gives first 200, length 100,
  // status 206 and the header "bytes 200-299/1000".
  if (range.kind == ByteRange::Kind::partial) {
    status = 206;
    reason = "Partial Content";
    first = range.first;
    length = range.length();
    soup_message_headers_append(
        headers, "Content-Range",
        fmt::format("bytes {}-{}/{}", range.first, range.last, size).c_str());
  }
  // Done after the range is settled, so a HEAD request gets the same status and Content-Range as
  // the matching GET, with an empty stream.
  if (method == "HEAD") length = 0;

  const std::string mime(mime_type_for(*url_path));
  // release() gives the descriptor to the stream, which closes it when WebKit is done, possibly
  // long after this method has returned.
  GInputStream* stream = new_range_stream(file->release(), first, length);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, status, reason);
  set_content_type(response, headers, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

namespace {

// Whether a child process of this program is one of WebKit's helpers (network, web, GPU).
bool has_web_process_child() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      // Compares only the start, because the kernel cuts these names to 15 characters. A process
      // that ended in the meantime has no name to read and is passed over.
      if (std::getline(comm, name) && name.rfind("WebKit", 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

// Returns when no helper process is left or the limit has passed, without saying which. It uses
// the monotonic clock, so a change of the system time neither shortens nor stretches the wait.
void WebViewHost::wait_for_web_processes(std::chrono::milliseconds limit) {
  constexpr gulong kPollMicroseconds = 5'000;
  const gint64 until = g_get_monotonic_time() +
                       std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  while (has_web_process_child() && g_get_monotonic_time() < until) {
    // Runs whatever is ready on the main loop without blocking, since WebKit may need its own
    // events handled before the helpers can end.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(kPollMicroseconds);
  }
}

}  // namespace vessly::platform::gtk
