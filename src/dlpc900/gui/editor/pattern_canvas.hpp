#pragma once
// The 1920 x 1080 design canvas of the pattern editor.
// Stand-in: the history signals the main window listens to and the operations its menus call
// (history, selection, tool and drafts), on the active pattern with a real command stack; a left
// press adds a polygon vertex or a stroke point for the drawing tools. The canvas comes with its
// own work.

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "dlpc900/pattern_model/commands.hpp"
#include "dlpc900/pattern_model/pattern.hpp"

namespace dlpc900::gui {

class PatternCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit PatternCanvas(QWidget* parent = nullptr);

  void set_pattern(pattern_model::PatternPtr pattern);
  const pattern_model::PatternPtr& pattern() const { return pattern_; }

  // Tools and drafts. ValueError "unknown editor tool: <tool>" for a name outside the nine.
  void set_tool(const QString& tool);
  const QString& current_tool() const { return tool_; }
  int polygon_draft_vertex_count() const { return polygon_draft_; }
  bool can_undo_polygon_vertex() const;
  bool undo_polygon_vertex();
  bool cancel_polygon_drawing();
  bool cancel_stroke_drawing();

  // Selection: an index outside the ROI list is ignored.
  void set_selected_index(std::optional<int> index);
  std::optional<int> get_selected_index() const { return selected_; }

  // History.
  std::optional<int> add_rois(const std::vector<pattern_model::ROIPtr>& rois);
  bool undo();
  bool redo();
  bool can_undo() const { return history_.can_undo(); }
  bool can_redo() const { return history_.can_redo(); }

 signals:
  // The undo history changed (an edit, undo, redo, or another pattern became active).
  void history_changed();
  // The number of vertices of the polygon being drawn changed.
  void polygon_draft_changed(int count);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  pattern_model::PatternPtr pattern_;
  pattern_model::CommandStack history_;
  QString tool_ = QStringLiteral("select");
  int polygon_draft_ = 0;
  int stroke_points_ = 0;
  std::optional<int> selected_;
};

}  // namespace dlpc900::gui
