#pragma once
// The 1920 x 1080 design canvas of the pattern editor.
// Stand-in: the history signals the main window listens to; the canvas comes with its own work.

#include <QWidget>

namespace dlpc900::gui {

class PatternCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit PatternCanvas(QWidget* parent = nullptr);

 signals:
  // The undo history changed (an edit, undo, redo, or another pattern became active).
  void history_changed();
  // The number of vertices of the polygon being drawn changed.
  void polygon_draft_changed(int count);
};

}  // namespace dlpc900::gui
