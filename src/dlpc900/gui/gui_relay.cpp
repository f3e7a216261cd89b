/*
 * A mutex-guarded owner pointer decides each delivery: post and emit_guarded refuse once detach
 * has cleared it.
 */
#include "dlpc900/gui/gui_relay.hpp"

#include <QMetaObject>

namespace dlpc900::gui {

std::shared_ptr<GuiRelay> GuiRelay::create(QObject* owner) {
  return std::shared_ptr<GuiRelay>(new GuiRelay(owner));
}

bool GuiRelay::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!owner_) return false;
  QMetaObject::invokeMethod(
      owner_,
      [self = shared_from_this(), fn = std::move(fn)] {
        // The owner may detach between queueing and this turn, so the pointer is checked again;
        // the captured self keeps the relay alive until then.
        if (self->attached()) fn();
      },
      Qt::QueuedConnection);
  return true;
}

bool GuiRelay::emit_guarded(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  if (!owner_) return false;
  fn();
  return true;
}

void GuiRelay::detach() {
  std::lock_guard lock(mutex_);
  owner_ = nullptr;
}

bool GuiRelay::attached() const {
  std::lock_guard lock(mutex_);
  return owner_ != nullptr;
}

}  // namespace dlpc900::gui
