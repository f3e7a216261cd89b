#pragma once
// The pattern editor page (page key "pattern").
// Stand-in: one empty pattern on the canvas, the upload button, the tool choice and freehand
// session the window's shortcuts use, and the signals and getters the main window and the
// services use; the editor comes with its own work.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/pattern_model/pattern.hpp"

class QPushButton;

namespace dlpc900::gui {

class PatternCanvas;

class PatternEditor : public Page {
  Q_OBJECT

 public:
  explicit PatternEditor(QWidget* parent = nullptr);

  // A new list of the project's live patterns in index order (the objects themselves: a caller
  // that hands them to a worker copies them first).
  std::vector<pattern_model::PatternPtr> get_patterns() const;
  QStringList get_pattern_names() const;
  // The project's output orientation value ("rotate_180" by default), applied to device output.
  QString get_output_orientation() const;
  // Replaces the project's patterns (an empty list: one new "Pattern 1") and shows the first.
  void replace_patterns(const std::vector<pattern_model::PatternPtr>& patterns);
  // Renders the active pattern with the output orientation and emits `upload_requested`.
  void _on_upload_clicked();
  // Appends a pattern (made active when asked) and returns its index.
  int add_pattern(pattern_model::PatternPtr pattern, bool make_active = true);

  // Chooses a drawing tool (the canvas's names); "freehand" starts a continuous freehand session.
  void _on_tool_clicked(const QString& tool);
  // Ends a continuous freehand session and chooses `next_tool`; false when none was on.
  bool finish_freehand_session(const QString& next_tool = QStringLiteral("select"));

  void set_recent_projects(const QStringList& paths);
  void set_project_file_status(const std::optional<QString>& path, bool dirty);

  PatternCanvas* canvas = nullptr;
  QPushButton* upload_btn = nullptr;

 signals:
  void project_open_requested();
  void project_save_requested();
  void project_save_as_requested();
  void project_recent_requested(const QString& path);
  // The 259,200-byte DMD raster of the active pattern, output orientation applied.
  void upload_requested(const QByteArray& raster);
  void patterns_changed(const QStringList& names);
  void grid_scan_patterns_created(const QList<int>& indexes);
  void path_scan_patterns_created(const QList<int>& indexes);

 private:
  std::vector<pattern_model::PatternPtr> patterns_;
  QString output_orientation_ = QStringLiteral("rotate_180");
  bool freehand_session_active_ = false;
};

}  // namespace dlpc900::gui
