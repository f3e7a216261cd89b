#include "dlpc900/gui/editor/pattern_editor.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dlpc900/gui/editor/pattern_canvas.hpp"

namespace dlpc900::gui {

PatternEditor::PatternEditor(QWidget* parent) : Page(parent) {
  patterns_.push_back(std::make_shared<pattern_model::Pattern>("Pattern 1"));
  auto* layout = new QVBoxLayout(this);
  canvas = new PatternCanvas(this);
  canvas->set_active_pattern(patterns_.front());
  layout->addWidget(canvas, 1);
  upload_btn = new QPushButton(QStringLiteral("上传到 DMD"), this);
  upload_btn->setObjectName(QStringLiteral("upload_btn"));
  layout->addWidget(upload_btn);
  connect(canvas, &PatternCanvas::history_changed, this, &PatternEditor::content_changed);
  connect(upload_btn, &QPushButton::clicked, this, &PatternEditor::_on_upload_clicked);
}

void PatternEditor::replace_patterns(const std::vector<pattern_model::PatternPtr>& patterns) {
  patterns_ = patterns;
  if (patterns_.empty()) patterns_.push_back(std::make_shared<pattern_model::Pattern>("Pattern 1"));
  canvas->set_active_pattern(patterns_.front());
  emit patterns_changed(get_pattern_names());
  emit content_changed();
}

void PatternEditor::_on_upload_clicked() {
  const std::vector<std::uint8_t> raster =
      canvas->get_active_pattern()->to_raster(output_orientation_.toStdString());
  emit upload_requested(QByteArray(reinterpret_cast<const char*>(raster.data()),
                                   static_cast<qsizetype>(raster.size())));
}

std::vector<pattern_model::PatternPtr> PatternEditor::get_patterns() const { return patterns_; }

QStringList PatternEditor::get_pattern_names() const {
  QStringList names;
  for (const auto& pattern : patterns_) names << QString::fromStdString(pattern->name);
  return names;
}

QString PatternEditor::get_output_orientation() const { return output_orientation_; }

int PatternEditor::add_pattern(pattern_model::PatternPtr pattern, bool make_active) {
  patterns_.push_back(std::move(pattern));
  if (make_active) canvas->set_active_pattern(patterns_.back());
  emit patterns_changed(get_pattern_names());
  return static_cast<int>(patterns_.size()) - 1;
}

void PatternEditor::_on_tool_clicked(const QString& tool) {
  canvas->set_tool(tool);
  freehand_session_active_ = tool == QLatin1String("freehand");
}

bool PatternEditor::finish_freehand_session(const QString& next_tool) {
  if (!freehand_session_active_) return false;
  freehand_session_active_ = false;
  canvas->set_tool(next_tool);
  return true;
}

void PatternEditor::set_recent_projects(const QStringList&) {}

void PatternEditor::set_project_file_status(const std::optional<QString>&, bool) {}

}  // namespace dlpc900::gui
