#pragma once
// Hands work from worker threads to the GUI thread for as long as the window (or page) that owns
// the relay lives, and drops it afterwards.
//
// Workers hold the relay (a shared_ptr that outlives its owner), never the owner itself. The
// owner calls `detach()` once its results no longer matter (when its close becomes certain, and
// in its destructor); from then on nothing more reaches it, and what was already queued is
// discarded by Qt together with the owner. That is what makes late completions after a close
// harmless.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace dlpc900::gui {

class GuiRelay : public std::enable_shared_from_this<GuiRelay> {
 public:
  // `owner` must live on the GUI thread; its objects are what `emit_guarded` may touch.
  static std::shared_ptr<GuiRelay> create(QObject* owner);

  // Queues `fn` to run on the owner's thread; false (and `fn` dropped) once detached. A queued
  // `fn` whose turn comes after the detach is dropped too.
  bool post(std::function<void()> fn);
  // Runs `fn` at once, on the calling thread, while the owner is guaranteed alive: for emitting a
  // signal of a bridge object the owner holds. Its connections must be queued (or the call must
  // come from the GUI thread). False (nothing run) once detached.
  bool emit_guarded(const std::function<void()>& fn);
  // Stops all later deliveries; waits for an `emit_guarded` running on another thread.
  void detach();
  bool attached() const;

 private:
  explicit GuiRelay(QObject* owner) : owner_(owner) {}

  // Guards owner_. Recursive: a directly delivered emission may close the owner, which detaches.
  mutable std::recursive_mutex mutex_;
  QObject* owner_;
};

}  // namespace dlpc900::gui
