#pragma once

// The UI thread of a GLib main loop: jobs are queued under a lock and run, in order, from an
// idle source of the default main context. Made and closed on the thread that runs the loop.

#include "src/platform/ui_thread.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vessly::platform::gtk {

class GtkUiThread final : public UiThread {
 public:
  // The calling thread becomes the UI thread.
  GtkUiThread();
  // Closes (see close()).
  ~GtkUiThread() override;

  bool post(std::unique_ptr<UiJob> job) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == owner_; }

  // Takes no more jobs and destroys the queued ones unrun. Called on the UI thread once the
  // loop has quit; later calls do nothing.
  void close();

 private:
  static int run_queued(void* self);

  const std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<UiJob>> queue_;
  unsigned source_ = 0;
  bool closed_ = false;
};

}  // namespace vessly::platform::gtk
