#pragma once

// What the web view that hosts the interface offers the program: commands that the page calls
// (each one answered exactly once, from any thread) and events that the program sends to every
// page.
//
// The page sees a neutral global, `window.__nativeBridge`, with
//   invoke(command, args = {}) -> Promise of the command's result; rejects with its error text
//   listen(event, callback)   -> Promise of an unsubscribe function; the callback receives
//                                {event, payload}
//   assetUrl(path)            -> the URL under which the page may load a file of the preview
//                                directory
// It never defines `window.Vessly`, which the interface reads as running inside another host.

#include "core/base/error.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vessly::platform {

// The error of a command whose handler let its reply go without answering.
inline constexpr std::string_view kTextCommandUnanswered = "命令没有返回结果";

// A command's value. Its objects keep their keys in the order they were put in: a record with
// an order of its own is built in that order; a value made as nlohmann::json comes over with
// that type's ascending byte order.
using CommandValue = nlohmann::ordered_json;

// Where a command's answer goes: the view's reply to the page, a test's record. `send` is
// called exactly once, from any thread; an implementation that must answer on the UI thread
// hands the answer over.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(Result<CommandValue> answer) = 0;

 protected:
  ReplySink() = default;
  ReplySink(const ReplySink&) = delete;
  ReplySink& operator=(const ReplySink&) = delete;
};

// The one answer to one command. Move-only; may be moved to and answered from any thread.
// Answering twice is ignored; a reply dropped unanswered fails the command with
// kTextCommandUnanswered, so the page's promise never hangs on a lost reply.
class CommandReply {
 public:
  CommandReply() = default;
  explicit CommandReply(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  CommandReply(CommandReply&&) noexcept = default;
  CommandReply& operator=(CommandReply&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply() { drop(); }

  // Answers with a result (null for a command with nothing to return) or an error text.
  void send(Result<CommandValue> answer) {
    if (auto sink = std::move(sink_)) sink->send(std::move(answer));
  }
  void resolve(CommandValue value) { send(std::move(value)); }
  void reject(Error error) { send(std::move(error)); }

  bool answered() const noexcept { return sink_ == nullptr; }

 private:
  void drop() noexcept {
    if (auto sink = std::move(sink_)) {
      try {
        sink->send(Error::msg(std::string(kTextCommandUnanswered)));
      } catch (...) {
        // Nothing more can be told to the page.
      }
    }
  }

  std::unique_ptr<ReplySink> sink_;
};

// The program's side of the page's commands. Called on the UI thread; must not wait for
// asynchronous work: a command that needs it starts a task and answers from there.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // `arguments` is the JSON object the page passed (an empty object when it passed none).
  virtual void handle_command(std::string command, nlohmann::json arguments,
                              CommandReply reply) = 0;

 protected:
  CommandHandler() = default;
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;
};

// Events to the page. UI thread only (the program's event sink for other threads posts here).
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Sends `event` with its JSON payload to every page that is open; a page that is not open
  // misses it.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

 protected:
  PageEvents() = default;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
};

}  // namespace vessly::platform
