/*
 * Three modal dialogs turn a few numeric fields and a name prefix into a list of ROIs, and preview
 * the outcome while the operator types. A shared base owns the form, the summary line and the OK
 * button, and each derived constructor adds its own boxes and then calls finish_layout as its last
 * step. After that, an edit of a wired field runs _refresh_summary, which asks the derived
 * summary_text for a sentence and takes a ValueError as the reason to disable OK. Nothing is
 * cached: generated_rois builds its list from the boxes as they stand when it is called.
 */
#include "dlpc900/gui/editor/scan_dialogs.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/editor_fields.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

// Puts two labelled fields side by side in one form row. The fields arrive as children of the
// dialog, and adding them to this layout makes box their parent, so they live and die with the
// row. Both get stretch 1 and share the width that the labels leave.
QWidget* pair_row(QWidget* parent, QWidget* a, const QString& a_label, QWidget* b,
                  const QString& b_label) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(a_label, box));
  row->addWidget(a, 1);
  row->addWidget(new QLabel(b_label, box));
  row->addWidget(b, 1);
  return box;
}

// Reads one integer parameter of an ROI. The path summary uses it for "cx" and "cy", so the ROIs
// passed here must carry that key.
std::int64_t map_int(const pm::ROI& roi, const char* key) {
  return roi.param_map().at(key).as_int();
}

// The generators take any prefix, but the canvas refuses a name it cannot store: the summary
// refuses it first, so OK is never offered for ROIs that could not be added.
void check_names(const std::vector<pm::ROI>& rois) {
  for (const pm::ROI& roi : rois) pm::validate_roi_name(roi.name);
}

}  // namespace

// ---- Shared frame ----

ScanDialogBase::ScanDialogBase(const QString& title, int min_width, const QString& description,
                               const QString& ok_text, const QString& prefix, QWidget* parent)
    : QDialog(parent) {
  // This constructor must not refresh the summary: summary_text belongs to the derived class,
  // whose part of the object and whose boxes do not exist yet. The label and buttons are created
  // here but stay out of the layout until finish_layout.
  setWindowTitle(title);
  setModal(true);
  setMinimumWidth(min_width);
  layout_ = new QVBoxLayout(this);
  auto* intro = new QLabel(description, this);
  intro->setWordWrap(true);
  layout_->addWidget(intro);
  form_ = new QFormLayout();
  form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  layout_->addLayout(form_);
  prefix_edit = new QLineEdit(prefix, this);
  form_->addRow(QStringLiteral("名称前缀"), prefix_edit);
  summary_label = new QLabel(this);
  summary_label->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_btn = buttons->button(QDialogButtonBox::Ok);
  ok_btn->setText(ok_text);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(prefix_edit, &QLineEdit::textChanged, this, &ScanDialogBase::_refresh_summary);
  // The name is how finish_layout finds this box again, since no member keeps it. Both places must
  // use the same string.
  buttons->setObjectName(QStringLiteral("scan_buttons"));
}

// Call once, at the end of a derived constructor. Widgets that constructor added to layout_ itself
// stay above the summary and buttons, and the first refresh needs each box that summary_text reads
// to exist.
void ScanDialogBase::finish_layout() {
  layout_->addWidget(summary_label);
  layout_->addWidget(findChild<QDialogButtonBox*>(QStringLiteral("scan_buttons")));
  _refresh_summary();
}

QSpinBox* ScanDialogBase::int_field(int low, int high, int value, const QString& suffix) {
  auto* box = new NoWheelEditorSpinBox(this);
  // The range has to come before the value: a new QSpinBox only accepts 0 to 99, so a start value
  // of 200 would be cut to 99.
  box->setRange(low, high);
  box->setValue(value);
  box->setSuffix(suffix);
  // Connected after setValue on purpose. Otherwise the start value would trigger a refresh during
  // construction, while boxes that summary_text reads are still unset pointers.
  connect(box, &QSpinBox::valueChanged, this, &ScanDialogBase::_refresh_summary);
  return box;
}

QDoubleSpinBox* ScanDialogBase::decimal_field(double low, double high, double value,
                                              const QString& suffix, double step) {
  auto* box = new NoWheelEditorDoubleSpinBox(this);
  // One decimal is set first because range and value are rounded to it. Entries therefore move on
  // a 0.1 grid, which is also the smallest line spacing offered.
  box->setDecimals(1);
  box->setRange(low, high);
  box->setSingleStep(step);
  box->setValue(value);
  box->setSuffix(suffix);
  connect(box, &QDoubleSpinBox::valueChanged, this, &ScanDialogBase::_refresh_summary);
  return box;
}

void ScanDialogBase::_refresh_summary() {
  try {
    // The text is computed before any widget changes, so a ValueError leaves nothing half updated
    // and the handler sets label, colour and button together. Other exception types are not caught
    // here.
    summary_label->setText(summary_text());
    summary_label->setStyleSheet(QStringLiteral("color: #067647;"));
    ok_btn->setEnabled(true);
  } catch (const ValueError& e) {
    summary_label->setText(QStringLiteral("⚠ ") + QString::fromUtf8(e.what()));
    summary_label->setStyleSheet(QStringLiteral("color: #b54708;"));
    ok_btn->setEnabled(false);
  }
}

// ---- Parallel lines ----

ParallelLineArrayDialog::ParallelLineArrayDialog(int stroke_width, QWidget* parent)
    : ScanDialogBase(QStringLiteral("生成均匀平行线阵列"), 520,
                     QStringLiteral("一次生成多条精确平行线。所有参数均使用 DMD "
                                    "原生像素；间距是相邻线中心之间的距离，0° 为水平线，90° "
                                    "为垂直线。"),
                     QStringLiteral("生成到当前图案"), QStringLiteral("Line"), parent) {
  center_x_spin = decimal_field(0.0, 1919.0, 960.0);
  center_y_spin = decimal_field(0.0, 1079.0, 540.0);
  form_->addRow(QStringLiteral("阵列中心"), pair_row(this, center_x_spin, QStringLiteral("X"),
                                                     center_y_spin, QStringLiteral("Y")));
  length_spin = decimal_field(1.0, 4000.0, 1600.0, QStringLiteral(" px"));
  form_->addRow(QStringLiteral("每条线长度"), length_spin);
  count_spin = int_field(1, pm::MAX_PARALLEL_LINE_ROIS, 20);
  spacing_spin = decimal_field(0.1, 2000.0, 25.0, QStringLiteral(" px"));
  form_->addRow(QStringLiteral("线阵列"), pair_row(this, count_spin, QStringLiteral("数量"),
                                                   spacing_spin, QStringLiteral("中心间距")));
  angle_spin = decimal_field(0.0, 359.9, 0.0, QStringLiteral("°"), 15.0);
  // The caller's stroke width is forced into the box's range for the start value: 0 becomes 1 and
  // 600 becomes 511.
  width_spin = int_field(1, 511, std::clamp(stroke_width, 1, 511), QStringLiteral(" px"));
  form_->addRow(QStringLiteral("线段几何"), pair_row(this, angle_spin, QStringLiteral("方向角"),
                                                     width_spin, QStringLiteral("线宽")));
  auto* note = new QLabel(
      QStringLiteral("提示：若线宽大于中心间距，相邻线会在最终输出中连接成连续白色区域。"), this);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #486581; font-size: 11px;"));
  // Added to layout_ rather than form_, so the note spans the full width between the form and the
  // summary.
  layout_->addWidget(note);
  finish_layout();
}

// The one place where the boxes are read, so the summary and the generated ROIs work from the same
// values. The prefix is passed on as UTF-8.
pm::ParallelLineArgs ParallelLineArrayDialog::arguments() const {
  pm::ParallelLineArgs a;
  a.center_x = center_x_spin->value();
  a.center_y = center_y_spin->value();
  a.line_length = length_spin->value();
  a.line_count = count_spin->value();
  a.spacing_px = spacing_spin->value();
  a.angle_deg = angle_spin->value();
  a.stroke_width = width_spin->value();
  a.name_prefix = prefix_edit->text().toStdString();
  return a;
}

std::vector<pm::ROI> ParallelLineArrayDialog::generated_rois() const {
  return pm::generate_parallel_line_rois(arguments());
}

// Works from the segments and names without building the ROIs. It checks the names itself, so one
// that is refused disables OK just as bad geometry does.
QString ParallelLineArrayDialog::summary_text() const {
  const pm::ParallelLineArgs a = arguments();
  const auto segments = pm::_parallel_line_segments(a);
  for (const std::string& name : pm::parallel_line_roi_names(a)) pm::validate_roi_name(name);
  const double r = double(a.stroke_width) / 2.0;
  // The start values lie beyond any coordinate, so the first endpoint replaces all four.
  double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
  for (const auto& [p, q] : segments)
    for (const pm::IntPoint& e : {p, q}) {
      min_x = std::min(min_x, double(e.x));
      min_y = std::min(min_y, double(e.y));
      max_x = std::max(max_x, double(e.x));
      max_y = std::max(max_y, double(e.y));
    }
  // The endpoints lie on the centre line, so half the stroke is added on each side, rounded
  // outward and clipped to the DMD. With stroke 3 and endpoints from y 302 to 778, r is 1.5 and
  // the range runs from floor(300.5) = 300 to ceil(779.5) = 780.
  const auto x0 = std::max<std::int64_t>(0, std::int64_t(std::floor(min_x - r)));
  const auto y0 = std::max<std::int64_t>(0, std::int64_t(std::floor(min_y - r)));
  const auto x1 = std::min<std::int64_t>(1920, std::int64_t(std::ceil(max_x + r)));
  const auto y1 = std::min<std::int64_t>(1080, std::int64_t(std::ceil(max_y + r)));
  // Measured across the lines, from the outer edge of the first to that of the last, and not
  // clipped. 20 lines at spacing 25 with stroke 3 give 19 * 25 + 3 = 478; a single line gives just
  // its stroke.
  const double span = double(a.line_count - 1) * a.spacing_px + double(a.stroke_width);
  return QString::fromStdString(
      support::format("将生成 %d 条独立线段 ROI；阵列总跨度约 %g px；输出范围 (%d, %d, %d, %d)。",
                      std::int64_t(segments.size()), span, x0, y0, x1, y1));
}

// ---- Grid ----

GridScanDialog::GridScanDialog(QWidget* parent)
    : ScanDialogBase(QStringLiteral("生成 Grid Scan"), 470,
                     QStringLiteral("按 DMD 原生像素生成规则网格。可把所有 ROI "
                                    "叠加到当前图案，也可为每个位置建立独立图案并自动加入序列。"),
                     QStringLiteral("生成"), QStringLiteral("Grid"), parent) {
  // The choice travels as item data, so the labels can be reworded freely. The first item is the
  // default. This box is not wired to the summary, whose text is the same for both modes.
  mode_combo = new NoWheelEditorComboBox(this);
  mode_combo->addItem(QStringLiteral("每个位置建立独立图案（扫描序列）"),
                      QStringLiteral("separate_patterns"));
  mode_combo->addItem(QStringLiteral("叠加到当前图案（同时点亮阵列）"),
                      QStringLiteral("single_pattern"));
  form_->addRow(QStringLiteral("生成方式"), mode_combo);
  origin_x_spin = int_field(0, 1919, 100);
  origin_y_spin = int_field(0, 1079, 100);
  form_->addRow(QStringLiteral("起点"), pair_row(this, origin_x_spin, QStringLiteral("X"),
                                                 origin_y_spin, QStringLiteral("Y")));
  columns_spin = int_field(1, 100, 4);
  rows_spin = int_field(1, 100, 3);
  form_->addRow(QStringLiteral("网格数量"), pair_row(this, columns_spin, QStringLiteral("列"),
                                                     rows_spin, QStringLiteral("行")));
  width_spin = int_field(1, 1920, 200);
  height_spin = int_field(1, 1080, 150);
  form_->addRow(QStringLiteral("单个 ROI"), pair_row(this, width_spin, QStringLiteral("宽"),
                                                     height_spin, QStringLiteral("高")));
  gap_x_spin = int_field(0, 1920, 50);
  gap_y_spin = int_field(0, 1080, 50);
  form_->addRow(QStringLiteral("间距"), pair_row(this, gap_x_spin, QStringLiteral("水平"),
                                                 gap_y_spin, QStringLiteral("垂直")));
  serpentine_check = new QCheckBox(QStringLiteral("蛇形扫描顺序（奇数行反向）"), this);
  serpentine_check->setChecked(true);
  form_->addRow(QStringLiteral("顺序"), serpentine_check);
  connect(serpentine_check, &QCheckBox::toggled, this, &ScanDialogBase::_refresh_summary);
  finish_layout();
}

// Anything other than "single_pattern" counts as separate patterns, including a box with no
// current item.
QString GridScanDialog::generation_mode() const {
  return mode_combo->currentData().toString() == QLatin1String("single_pattern")
             ? QStringLiteral("single_pattern")
             : QStringLiteral("separate_patterns");
}

pm::GridScanArgs GridScanDialog::arguments() const {
  pm::GridScanArgs a;
  a.origin_x = origin_x_spin->value();
  a.origin_y = origin_y_spin->value();
  a.columns = columns_spin->value();
  a.rows = rows_spin->value();
  a.roi_width = width_spin->value();
  a.roi_height = height_spin->value();
  a.gap_x = gap_x_spin->value();
  a.gap_y = gap_y_spin->value();
  a.name_prefix = prefix_edit->text().toStdString();
  a.serpentine = serpentine_check->isChecked();
  return a;
}

// The mode plays no part here: the list is the same either way, and the caller reads
// generation_mode to decide how to place it.
std::vector<pm::ROI> GridScanDialog::generated_rois() const {
  return pm::generate_grid_scan_rois(arguments());
}

QString GridScanDialog::summary_text() const {
  // The preview builds the full grid on each refresh, which at 100 by 100 means asking for 10,000
  // ROIs per edit.
  const auto rois = generated_rois();
  check_names(rois);
  // Starts inverted so the first box sets all four limits, then grows to the union of the bounding
  // boxes. Unlike the parallel line summary, the result is not clipped to the DMD here.
  std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& roi : rois) {
    const pm::Bounds b = roi.bbox();
    x0 = std::min(x0, b[0]);
    y0 = std::min(y0, b[1]);
    x1 = std::max(x1, b[2]);
    y1 = std::max(y1, b[3]);
  }
  return QStringLiteral("将生成 %1 个位置；DMD 输出范围约为 (%2, %3) → (%4, %5)。")
      .arg(rois.size())
      .arg(x0)
      .arg(y0)
      .arg(x1)
      .arg(y1);
}

// ---- Path ----

PathScanDialog::PathScanDialog(const pm::ROI& source_roi, QWidget* parent)
    : ScanDialogBase(QStringLiteral("沿路径生成扫描序列"), 500,
                     QStringLiteral("按轨迹弧长等距采样；每个采样位置建立一个独立 Pattern，并按路径"
                                    "方向自动加入 OTF "
                                    "序列。刺激点继承轨迹 ROI 的灰度、相对强度和光学校准设置。"),
                     QStringLiteral("生成并加入序列"), QStringLiteral("Path"), parent),
      source_(source_roi) {
  spacing_spin = decimal_field(1.0, 5000.0, 50.0, QStringLiteral(" px"));
  form_->addRow(QStringLiteral("中心间距"), spacing_spin);
  radius_spin = int_field(1, 500, 10, QStringLiteral(" px"));
  form_->addRow(QStringLiteral("刺激点半径"), radius_spin);
  // This already samples the path, so source_ has to be set by the initializer list. A path that
  // raises ValueError still opens the dialog, with the reason shown and OK disabled.
  finish_layout();
}

std::vector<pm::ROI> PathScanDialog::generated_rois() const {
  return pm::generate_path_scan_rois(source_, spacing_spin->value(), radius_spin->value(),
                                     prefix_edit->text().toStdString());
}

QString PathScanDialog::summary_text() const {
  const auto spots = generated_rois();
  // Must stay ahead of front() and back(), which are undefined on an empty list. Throwing
  // ValueError turns the empty case into a warning with OK disabled.
  if (spots.empty()) throw ValueError("路径没有可用的采样点");
  check_names(spots);
  // The list is taken to be in path order. With a single spot, first and last are the same ROI and
  // the text shows one point twice.
  const pm::ROI& first = spots.front();
  const pm::ROI& last = spots.back();
  return QStringLiteral("将生成 %1 个独立图案；路径从 (%2, %3) 到 (%4, %5)。")
      .arg(spots.size())
      .arg(map_int(first, "cx"))
      .arg(map_int(first, "cy"))
      .arg(map_int(last, "cx"))
      .arg(map_int(last, "cy"));
}

}  // namespace dlpc900::gui
