#include "src/platform/linux/gtk_ui_thread.hpp"

#include <glib.h>

#include <utility>

namespace vessly::platform::gtk {

GtkUiThread::GtkUiThread() : owner_(std::this_thread::get_id()) {}

GtkUiThread::~GtkUiThread() { close(); }

bool GtkUiThread::post(std::unique_ptr<UiJob> job) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    job.reset();
    return false;
  }
  queue_.push_back(std::move(job));
  if (source_ == 0) {
    // Attaching a source wakes the main context when it sleeps on another thread.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUiThread::run_queued, this, nullptr);
  }
  return true;
}

int GtkUiThread::run_queued(void* self_pointer) {
  auto* self = static_cast<GtkUiThread*>(self_pointer);
  std::deque<std::unique_ptr<UiJob>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->queue_);
    self->source_ = 0;
  }
  // Jobs posted while these run go to a new batch (a new idle source), after this one.
  for (auto& job : batch) {
    job->run();
    job.reset();
  }
  return G_SOURCE_REMOVE;
}

void GtkUiThread::close() {
  std::deque<std::unique_ptr<UiJob>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
    }
  }
  // Destroyed here, outside the lock: their destructors tell the waiting callers.
  dropped.clear();
}

}  // namespace vessly::platform::gtk
