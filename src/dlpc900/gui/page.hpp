#pragma once
// The base of every page in the main window's tab widget.
//
// A page is a view: it shows state through setters, announces user intent through `*_requested`
// signals and edits through `content_changed`, and never touches the device. While the window
// pours a project into a page the page must not report that as an edit: setters run inside an
// `ApplyingState` scope, and `mark_changed()` stays silent there.

#include <QWidget>

namespace dlpc900::gui {

class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(QWidget* parent = nullptr);

  // True while an `ApplyingState` scope of this page is open.
  bool applying_state() const { return applying_depth_ > 0; }

  // Suppresses `content_changed` for its lifetime; scopes nest.
  class ApplyingState {
   public:
    explicit ApplyingState(Page& page) : page_(page) { ++page_.applying_depth_; }
    ~ApplyingState() { --page_.applying_depth_; }
    ApplyingState(const ApplyingState&) = delete;
    ApplyingState& operator=(const ApplyingState&) = delete;

   private:
    Page& page_;
  };

 signals:
  // The page's content was edited by the operator (the window marks the project dirty).
  void content_changed();

 protected:
  // Emits `content_changed` unless state is being applied.
  void mark_changed();

 private:
  int applying_depth_ = 0;
};

}  // namespace dlpc900::gui
