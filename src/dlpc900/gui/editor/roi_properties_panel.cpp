/*
 * Shows one ROI in a form and turns the form back into an update record that the receiver of
 * apply_requested applies; the ROI itself is just read here. set_roi fills the widgets and
 * remembers what they displayed, so build_update can keep the exact stored value of a field nobody
 * changed, even where the display is rounded or clipped. Most edits pass through schedule_commit,
 * which queues a single zero-delay timer, and fire_commit then builds and emits the record. The
 * loading_ flag marks changes made by the code, so that refilling the form does not count as an
 * edit. Scaling takes another path and leaves as a relative factor through
 * polygon_scale_requested.
 */
#include "dlpc900/gui/editor/roi_properties_panel.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using support::List;
using support::Map;
using support::Value;

namespace {

const char* const EDIT_HINT = "使用标准上下箭头或键盘输入；修改后自动生效。";
const char* const DEFAULT_OPTICAL_RESULT =
    "选择已实测标定并设置一个目标值后，应用时自动反算 ROI 灰度。";
const char* const HINT_STYLE = "color: #486581; font-size: 11px;";
const char* const WARNING_STYLE = "color: #b54708; font-size: 11px;";

QString fmt2(double value) { return QString::number(value, 'f', 2); }

// A missing key and a value of another type both give the fallback.
double number_or(const Map& params, std::string_view key, double fallback) {
  const Value* v = params.find(key);
  return v && v->is_number() ? v->as_double() : fallback;
}

// Rounds for display, so a stored 10.4 shows as 10 and a missing key as 0. The stored number
// survives a commit as long as the box is untouched, see geometry_value.
int int_of(const Map& params, std::string_view key) {
  return int(support::round_half_even_int(number_or(params, key, 0.0)));
}

// A mask with no source_kind, or with one not listed here, is labelled as the result of a Boolean
// operation.
QString mask_kind_text(const Map& params) {
  const Value* kind = params.find("source_kind");
  const std::string k = kind && kind->is_text() ? kind->as_text() : "";
  if (k == "point") return QStringLiteral("单点 ROI（精确像素蒙版）");
  if (k == "line") return QStringLiteral("线段 ROI（精确像素蒙版）");
  if (k == "freehand") return QStringLiteral("自由手绘 ROI（精确像素蒙版）");
  if (k == "text") return QStringLiteral("文字 ROI（中英文二值像素蒙版）");
  return QStringLiteral("像素蒙版（布尔结果）");
}

// The mean of a vertex list (entries other than an x,y pair are skipped); ValueError when none.
pm::PointF vertex_mean(const List& vertices) {
  // This is the mean of the corners, not the centre of the area. For (0,0), (2,0), (4,0), (4,4),
  // (0,4) it gives (2, 1.6), although the square's middle is (2, 2).
  double sx = 0, sy = 0;
  std::size_t count = 0;
  for (const Value& v : vertices) {
    if (!v.is_list() || v.as_list().size() != 2) continue;
    sx += v.as_list()[0].as_double();
    sy += v.as_list()[1].as_double();
    ++count;
  }
  if (count == 0) throw ValueError("多边形至少需要 3 个顶点");
  return pm::PointF{sx / double(count), sy / double(count)};
}

// Lets whole-number and decimal boxes be compared through one type; an int fits a double exactly.
// Any other kind of box reads as 0.
double box_value(const QAbstractSpinBox* box) {
  if (const auto* integer = qobject_cast<const QSpinBox*>(box)) return integer->value();
  if (const auto* decimal = qobject_cast<const QDoubleSpinBox*>(box)) return decimal->value();
  return 0.0;
}

double clamp_percent(double value) {
  // std::clamp would hand NaN straight back, because every comparison with it is false. NaN
  // becomes 100, plus infinity 1000 and minus infinity 1.
  if (!std::isfinite(value)) return std::isnan(value) ? 100.0 : (value > 0 ? 1000.0 : 1.0);
  return std::clamp(value, 1.0, 1000.0);
}

QLabel* hint_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setMinimumHeight(34);
  label->setStyleSheet(QString::fromUtf8(HINT_STYLE));
  return label;
}

// A row widget holding `widgets` side by side.
QWidget* row_of(QWidget* parent, std::initializer_list<QWidget*> widgets, bool stretch = false) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // Adding a widget to this layout makes the row its parent, whatever parent it was created with.
  // Hiding the row therefore hides its contents too.
  for (QWidget* w : widgets) layout->addWidget(w);
  if (stretch) layout->addStretch(1);
  return row;
}

}  // namespace

// Reads one vertex per line or per semicolon, accepts full-width separators and strips surrounding
// brackets. "(100，100)；[300,100];200,250" gives three vertices. Bad input throws ValueError with
// the line's number, and nothing is returned in part.
std::vector<pm::IntPoint> _parse_vertices(const QString& text) {
  QString normalised = text;
  normalised.replace(QStringLiteral("；"), QStringLiteral("\n"));
  normalised.replace(QLatin1Char(';'), QLatin1Char('\n'));
  const QStringList lines = normalised.split(QLatin1Char('\n'));
  // Plain digits with an optional sign pass, so "1.5" and "1e3" are refused instead of being cut
  // to an integer. A minus sign is accepted, so a vertex may lie off the DMD.
  static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
  std::vector<pm::IntPoint> vertices;
  for (int i = 0; i < lines.size(); ++i) {
    // Counted before empty lines are skipped, so the number in a message matches the text as
    // typed. A semicolon also starts a new line in this count.
    const std::string number = std::to_string(i + 1);
    QString line = lines[i].trimmed();
    static const QString brackets = QStringLiteral("()[]");
    while (!line.isEmpty() && brackets.contains(line.front())) line.remove(0, 1);
    while (!line.isEmpty() && brackets.contains(line.back())) line.chop(1);
    if (line.isEmpty()) continue;
    line.replace(QStringLiteral("，"), QStringLiteral(","));
    const QStringList parts = line.split(QLatin1Char(','));
    if (parts.size() != 2) throw ValueError("第 " + number + " 行必须使用 x,y 格式");
    const QString px = parts[0].trimmed(), py = parts[1].trimmed();
    if (!integer.match(px).hasMatch() || !integer.match(py).hasMatch())
      throw ValueError("第 " + number + " 行坐标必须是整数");
    bool x_ok = false, y_ok = false;
    const qlonglong x = px.toLongLong(&x_ok), y = py.toLongLong(&y_ok);
    // Beyond 64 bits the conversion gives 0, which would pass as a vertex on the DMD.
    if (!x_ok || !y_ok) throw ValueError("第 " + number + " 行坐标超出 DMD 有效范围");
    vertices.push_back({x, y});
  }
  // Empty text ends here as well, since blank lines add no vertices.
  if (vertices.size() < 3) throw ValueError("多边形至少需要 3 个顶点");
  return vertices;
}

// The rows are built before the signals are connected, so the starting values trigger no edit
// handlers. set_roi(nullptr) sets the gray with the coupling switched off, which skips the hint,
// so the hint is filled in separately at the end.
ROIPropertiesPanel::ROIPropertiesPanel(QWidget* parent) : QGroupBox(parent) {
  setObjectName(QStringLiteral("ROIPropertiesPanel"));
  setMinimumHeight(MINIMUM_CONTENT_HEIGHT);
  build_rows();
  wire_edits();
  set_roi(nullptr);
  update_intensity_hint();
}

// Builds the rows for all shapes once. Later loads change labels and row visibility but create no
// widgets, so the pointers held by the signal handlers stay valid.
void ROIPropertiesPanel::build_rows() {
  form_ = new QFormLayout(this);
  form_->setContentsMargins(10, 10, 10, 8);
  form_->setHorizontalSpacing(8);
  form_->setVerticalSpacing(8);
  form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
  form_->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form_->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);

  name_edit = new QLineEdit(this);
  limit_characters(name_edit, 128);
  name_edit->setPlaceholderText(QStringLiteral("例如：细胞体 1"));
  form_->addRow(QStringLiteral("名称"), name_edit);

  enabled_check = new QCheckBox(QStringLiteral("参与图案输出"), this);
  locked_check = new QCheckBox(QStringLiteral("锁定鼠标编辑"), this);
  form_->addRow(QStringLiteral("状态"), row_of(this, {enabled_check, locked_check}, true));

  // The item data is the ROI's on flag: set_roi looks the entry up by it and build_update reads it
  // back.
  polarity_combo = new ClickArmedWheelComboBox(this);
  polarity_combo->addItem(QStringLiteral("点亮（写入白色）"), true);
  polarity_combo->addItem(QStringLiteral("清除（镂空/写入黑色）"), false);
  form_->addRow(QStringLiteral("ROI 作用"), polarity_combo);

  gray_spin = new ClickArmedWheelSpinBox(this);
  gray_spin->setRange(0, 255);
  gray_spin->setValue(255);
  gray_spin->setAccessibleDescription(QString::fromUtf8(EDIT_HINT));
  auto* gray_row = row_of(this, {gray_spin});
  gray_row->setMaximumWidth(300);
  form_->addRow(QStringLiteral("ROI 灰度"), gray_row);

  intensity_percent_spin = new ClickArmedWheelDoubleSpinBox(this);
  intensity_percent_spin->setRange(0.0, 100.0);
  intensity_percent_spin->setDecimals(2);
  intensity_percent_spin->setSingleStep(1.0);
  intensity_percent_spin->setValue(100.0);
  intensity_percent_spin->setSuffix(QStringLiteral(" %"));
  intensity_percent_spin->setAccessibleDescription(QString::fromUtf8(EDIT_HINT));
  auto* percent_row = row_of(this, {intensity_percent_spin});
  percent_row->setMaximumWidth(300);
  form_->addRow(QStringLiteral("相对强度"), percent_row);

  linearize_intensity_check = new QCheckBox(QStringLiteral("使用已实测光学校准修正相对强度"), this);
  linearize_intensity_check->setToolTip(QStringLiteral(
      "把输入百分比解释为标定最小/最大辐照度之间的目标比例，再按实测曲线反算灰度。必须选择“已实测”"
      "的光学校准；不会把未经测量的数据标记为绝对光强。"));
  form_->addRow(QStringLiteral("线性校正"), linearize_intensity_check);

  intensity_hint_label = hint_label(QString(), this);
  form_->addRow(QStringLiteral("输出说明"), intensity_hint_label);

  calibration_combo = new ClickArmedWheelComboBox(this);
  calibration_combo->setEditable(true);
  // A typed id is the ROI's text, not a new choice.
  calibration_combo->setInsertPolicy(QComboBox::NoInsert);
  // The line edit belongs to the combo box. It is fetched before set_calibration_ids runs, because
  // that function reads its text.
  calibration_edit = calibration_combo->lineEdit();
  limit_characters(calibration_edit, 128);
  calibration_edit->setPlaceholderText(QStringLiteral("可选：光学校准 ID"));
  calibration_combo->setToolTip(
      QStringLiteral("关联本实验的光学校准记录；不填写时仅保存灰度，不会声称具有绝对光强。"));
  // With no ids this still adds the entry for "not selected", which has to sit at index 0 for the
  // handler in wire_edits.
  set_calibration_ids({});
  form_->addRow(QStringLiteral("光学校准"), calibration_combo);

  // A target box starts disabled and is enabled by its check box. While disabled, its changes are
  // ignored by on_box_value_changed.
  auto make_target_box = [this](const QString& suffix) {
    auto* box = new ClickArmedWheelDoubleSpinBox(this);
    box->setRange(0.0, 1'000'000'000.0);
    box->setDecimals(6);
    box->setSingleStep(0.001);
    box->setSuffix(suffix);
    box->setEnabled(false);
    return box;
  };
  irradiance_check = new QCheckBox(QStringLiteral("设置"), this);
  irradiance_spin = make_target_box(QStringLiteral(" mW/mm²"));
  form_->addRow(QStringLiteral("目标辐照度"), row_of(this, {irradiance_check, irradiance_spin}));
  power_check = new QCheckBox(QStringLiteral("设置"), this);
  power_spin = make_target_box(QStringLiteral(" mW"));
  form_->addRow(QStringLiteral("目标功率"), row_of(this, {power_check, power_spin}));

  optical_result_label = hint_label(QString::fromUtf8(DEFAULT_OPTICAL_RESULT), this);
  form_->addRow(QStringLiteral("标定换算"), optical_result_label);

  notes_edit = new QLineEdit(this);
  limit_characters(notes_edit, 1000);
  notes_edit->setPlaceholderText(QStringLiteral("样品、刺激目的或测量条件"));
  form_->addRow(QStringLiteral("备注"), notes_edit);

  shape_value = new QLabel(QStringLiteral("—"), this);
  form_->addRow(QStringLiteral("类型"), shape_value);

  auto make_int_box = [this](int low, int high) {
    auto* box = new ClickArmedWheelSpinBox(this);
    box->setRange(low, high);
    return box;
  };
  // These ranges cover a 1920 by 1080 grid. A stored value outside them is clipped in the display,
  // so x = -5 shows as 0, yet geometry_value still returns -5 until the box is changed.
  x_spin = make_int_box(0, 1919);
  y_spin = make_int_box(0, 1079);
  size_a_spin = make_int_box(1, 1920);
  size_b_spin = make_int_box(1, 1080);
  // The form finds a row by its field widget, so these pointers serve both to hide a row and to
  // reach its label.
  x_row_ = x_spin;
  y_row_ = y_spin;
  size_a_row_ = size_a_spin;
  size_b_row_ = size_b_spin;
  form_->addRow(QStringLiteral("X"), x_spin);
  form_->addRow(QStringLiteral("Y"), y_spin);
  form_->addRow(QStringLiteral("宽度"), size_a_spin);
  form_->addRow(QStringLiteral("高度"), size_b_spin);

  vertices_edit = new QPlainTextEdit(this);
  vertices_edit->setMinimumHeight(86);
  vertices_edit->setMaximumHeight(105);
  vertices_edit->setPlaceholderText(
      QStringLiteral("每行一个顶点，格式：x,y\n例如：\n100,100\n300,100\n200,250"));
  vertices_row_ = vertices_edit;
  form_->addRow(QStringLiteral("顶点"), vertices_edit);

  polygon_scale_spin = new ClickArmedWheelDoubleSpinBox(this);
  polygon_scale_spin->setRange(1.0, 1000.0);
  polygon_scale_spin->setDecimals(1);
  polygon_scale_spin->setSingleStep(1.0);
  polygon_scale_spin->setSuffix(QStringLiteral("%"));
  polygon_scale_spin->setValue(100.0);
  polygon_scale_spin->setKeyboardTracking(false);
  polygon_scale_spin->setAccessibleDescription(
      QStringLiteral("上下箭头每次调整 1%；右侧缩小/放大按钮每次调整 10%；修改后自动应用。"));
  polygon_scale_down_btn = new QPushButton(QStringLiteral("缩小 10%"), this);
  polygon_scale_down_btn->setToolTip(QStringLiteral("以选择中心将当前对象或 ROI 组缩小到 90%。"));
  polygon_scale_up_btn = new QPushButton(QStringLiteral("放大 10%"), this);
  polygon_scale_up_btn->setToolTip(QStringLiteral("以选择中心将当前对象或 ROI 组放大到 110%。"));
  // The spin box and both buttons share one wrapper, so the whole block can be shown or hidden as
  // a single form row.
  scale_row_ = new QWidget(this);
  {
    auto* column = new QVBoxLayout(scale_row_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(polygon_scale_spin);
    column->addWidget(row_of(scale_row_, {polygon_scale_down_btn, polygon_scale_up_btn}));
  }
  form_->addRow(QStringLiteral("对象等比缩放"), scale_row_);

  rotation_spin = new ClickArmedWheelDoubleSpinBox(this);
  rotation_spin->setRange(0.0, 359.9);
  rotation_spin->setDecimals(1);
  rotation_spin->setSingleStep(1.0);
  rotation_spin->setSuffix(QStringLiteral("°"));
  rotate_left_btn = new QPushButton(QStringLiteral("↶ 90°"), this);
  rotate_right_btn = new QPushButton(QStringLiteral("↷ 90°"), this);
  rotate_180_btn = new QPushButton(QStringLiteral("180°"), this);
  rotate_reset_btn = new QPushButton(QStringLiteral("恢复 0°"), this);
  for (QPushButton* b : {rotate_left_btn, rotate_right_btn, rotate_180_btn, rotate_reset_btn})
    b->setMinimumWidth(62);
  auto make_center_box = [this](double high) {
    auto* box = new ClickArmedWheelDoubleSpinBox(this);
    box->setRange(0.0, high);
    box->setDecimals(1);
    box->setSingleStep(1.0);
    return box;
  };
  // The centre boxes cannot show a negative centre, which a ROI reaching past the left or top edge
  // can have. build_update allows for that.
  rotation_center_x_spin = make_center_box(1919.0);
  rotation_center_y_spin = make_center_box(1079.0);
  rotation_center_reset_btn = new QPushButton(QStringLiteral("对象中心"), this);
  rotation_row_ = new QWidget(this);
  {
    auto* column = new QVBoxLayout(rotation_row_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(rotation_spin);
    column->addWidget(row_of(rotation_row_, {rotate_left_btn, rotate_right_btn}));
    column->addWidget(row_of(rotation_row_, {rotate_180_btn, rotate_reset_btn}));
    column->addWidget(row_of(rotation_row_, {new QLabel(QStringLiteral("中心 X"), rotation_row_),
                                             rotation_center_x_spin}));
    column->addWidget(row_of(rotation_row_, {new QLabel(QStringLiteral("中心 Y"), rotation_row_),
                                             rotation_center_y_spin}));
    auto* reset_row = new QHBoxLayout;
    reset_row->addStretch(1);
    reset_row->addWidget(rotation_center_reset_btn);
    column->addLayout(reset_row);
  }
  form_->addRow(QStringLiteral("对象旋转"), rotation_row_);

  bbox_value = new QLabel(QStringLiteral("—"), this);
  bbox_value->setWordWrap(true);
  form_->addRow(QStringLiteral("边界框"), bbox_value);

  // With keyboard tracking off, typing 120 reports one change instead of 1, 12 and 120. The loop
  // has to come after the last box is created, since it works on the children that exist now.
  for (QAbstractSpinBox* box : findChildren<QAbstractSpinBox*>()) box->setKeyboardTracking(false);
  harden_spin_arrows(this);
}

// Check boxes, combos and line edits are connected through clicked, activated and editingFinished,
// which setChecked, setCurrentIndex and setText do not emit. Spin boxes send valueChanged for
// changes from code as well, so their handlers test loading_ and the focus.
void ROIPropertiesPanel::wire_edits() {
  // The coupling runs before the edit handlers of the same change.
  connect(gray_spin, &QSpinBox::valueChanged, this, &ROIPropertiesPanel::on_gray_changed);
  connect(intensity_percent_spin, &QDoubleSpinBox::valueChanged, this,
          &ROIPropertiesPanel::on_percent_changed);

  // A typed value may be reported just after the box has lost the focus. The event filter marks
  // the box at that moment and editingFinished, which follows the value change, removes the mark.
  auto watch = [this](QAbstractSpinBox* box) {
    box->installEventFilter(this);
    connect(box, &QAbstractSpinBox::editingFinished, this, [this, box] {
      if (confirming_box_ == box) confirming_box_ = nullptr;
    });
  };
  // The axis tells which rotation centre has to follow a geometry change; gray has none.
  const std::pair<QSpinBox*, std::optional<Axis>> int_boxes[] = {{gray_spin, std::nullopt},
                                                                 {x_spin, Axis::X},
                                                                 {y_spin, Axis::Y},
                                                                 {size_a_spin, Axis::SIZE_A},
                                                                 {size_b_spin, Axis::SIZE_B}};
  // Structured bindings cannot be captured by plain name before C++20, hence the init captures.
  for (auto [box, axis] : int_boxes) {
    watch(box);
    connect(box, &QSpinBox::valueChanged, this,
            [this, box = box, axis = axis] { on_box_value_changed(box, axis); });
  }
  for (QDoubleSpinBox* box : {intensity_percent_spin, irradiance_spin, power_spin, rotation_spin}) {
    watch(box);
    connect(box, &QDoubleSpinBox::valueChanged, this,
            [this, box] { on_box_value_changed(box, std::nullopt); });
  }
  watch(rotation_center_x_spin);
  watch(rotation_center_y_spin);
  connect(rotation_center_x_spin, &QDoubleSpinBox::valueChanged, this,
          [this] { on_center_box_changed(rotation_center_x_spin, true); });
  connect(rotation_center_y_spin, &QDoubleSpinBox::valueChanged, this,
          [this] { on_center_box_changed(rotation_center_y_spin, false); });
  watch(polygon_scale_spin);
  // This box asks for a scale change instead of queueing a commit, because the scale is not part
  // of the update record.
  connect(polygon_scale_spin, &QDoubleSpinBox::valueChanged, this, [this](double value) {
    if (loading_) return;
    if (polygon_scale_spin->hasFocus() || confirming_box_ == polygon_scale_spin)
      request_scale_target(value);
  });
  vertices_edit->installEventFilter(this);

  for (QLineEdit* edit : {name_edit, calibration_edit, notes_edit})
    connect(edit, &QLineEdit::editingFinished, this, &ROIPropertiesPanel::schedule_commit);
  for (QCheckBox* check :
       {enabled_check, locked_check, linearize_intensity_check, irradiance_check, power_check})
    connect(check, &QCheckBox::clicked, this, &ROIPropertiesPanel::schedule_commit);
  // toggled is used here, not clicked, so the box also follows the setChecked calls in set_roi.
  connect(irradiance_check, &QCheckBox::toggled, irradiance_spin, &QWidget::setEnabled);
  connect(power_check, &QCheckBox::toggled, power_spin, &QWidget::setEnabled);
  connect(polarity_combo, &QComboBox::activated, this, &ROIPropertiesPanel::schedule_commit);
  connect(calibration_combo, &QComboBox::activated, this, [this](int index) {
    // "未选择" carries no id: the field goes empty so the placeholder shows.
    if (index == 0) calibration_edit->clear();
    schedule_commit();
  });
  connect(rotation_center_reset_btn, &QPushButton::clicked, this,
          &ROIPropertiesPanel::reset_rotation_center);
  connect(rotate_left_btn, &QPushButton::clicked, this, [this] { rotate_by(-90.0); });
  connect(rotate_right_btn, &QPushButton::clicked, this, [this] { rotate_by(90.0); });
  connect(rotate_180_btn, &QPushButton::clicked, this, [this] { rotate_by(180.0); });
  // No delta means "back to 0", whatever angle is shown.
  connect(rotate_reset_btn, &QPushButton::clicked, this, [this] { rotate_by(std::nullopt); });
  connect(polygon_scale_down_btn, &QPushButton::clicked, this,
          [this] { adjust_scale_points(-10.0); });
  connect(polygon_scale_up_btn, &QPushButton::clicked, this, [this] { adjust_scale_points(10.0); });
}

// The filter only takes note of the focus change and passes the event on, so the widgets still
// handle it themselves.
bool ROIPropertiesPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    // A plain text edit has no editingFinished signal, so losing the focus stands in for it.
    // Malformed text leaves the centres alone here, and the warning comes when the queued commit
    // builds the record.
    if (watched == vertices_edit) {
      if (!loading_) {
        rewrite_default_centers(Axis::VERTICES);
        schedule_commit();
      }
    } else if (qobject_cast<QAbstractSpinBox*>(watched)) {
      // The box reports a typed value only after the focus has left it.
      confirming_box_ = watched;
    }
  }
  return QGroupBox::eventFilter(watched, event);
}

// ---- Loading ----

void ROIPropertiesPanel::set_roi(const pm::ROIPtr& roi, std::optional<int> index) {
  if (apply_pending_ && shown_roi_) {
    // A commit for the ROI on show is still queued: build it now, before the form is refilled.
    try {
      // The record is stored together with its ROI, because shown_roi_ will point to another one
      // by the time the timer fires.
      kept_updates_.emplace_back(shown_roi_, build_update());
    } catch (const ValueError& error) {
      // Happens for instance when the vertex text cannot be parsed. That edit is dropped, and the
      // new ROI is loaded all the same.
      warning(this, QStringLiteral("ROI 属性无效"), QString::fromUtf8(error.what()));
    }
    // The queued timer now delivers the kept record instead of the refilled form.
    apply_pending_ = false;
  }
  // From here until the flag is cleared on the last line, widget changes count as loading and
  // queue no commit. The pending confirmation is forgotten too, as it belonged to the previous
  // ROI.
  loading_ = true;
  confirming_box_ = nullptr;
  const bool empty = roi == nullptr;
  if (empty) {
    current_shape_.reset();
    current_params_ = Map{};
    setTitle(QStringLiteral("ROI 属性（未选择）"));
    setEnabled(false);
    loaded_texts_.show(name_edit, {});
    shape_value->setText(QStringLiteral("—"));
    bbox_value->setText(QStringLiteral("—"));
    syncing_relative_intensity_ = true;
    gray_spin->setValue(255);
    intensity_percent_spin->setValue(100.0);
    syncing_relative_intensity_ = false;
    linearize_intensity_check->setChecked(false);
    loaded_texts_.show(calibration_edit, {});
    irradiance_check->setChecked(false);
    power_check->setChecked(false);
    set_optical_result(QString());
    loaded_texts_.show(notes_edit, {});
    // The rows stay in the form and are merely hidden; the next load shows those that its shape
    // needs.
    for (QWidget* row :
         {x_row_, y_row_, size_a_row_, size_b_row_, vertices_row_, rotation_row_, scale_row_})
      form_->setRowVisible(row, false);
  } else {
    setEnabled(true);
    current_shape_ = roi->shape;
    current_params_ = roi->param_map();
    setTitle(index ? QStringLiteral("ROI 属性 #%1").arg(*index + 1) : QStringLiteral("ROI 属性"));
    // An unnamed ROI shows, and on a commit takes, the name it is listed under.
    QString name = QString::fromStdString(roi->name);
    if (name.isEmpty())
      name = index ? QStringLiteral("ROI %1").arg(*index + 1) : QStringLiteral("ROI");
    loaded_texts_.show(name_edit, name.toStdString(), name);
    enabled_check->setChecked(roi->enabled);
    locked_check->setChecked(roi->locked);
    const int polarity = polarity_combo->findData(roi->on);
    polarity_combo->setCurrentIndex(polarity < 0 ? 0 : polarity);
    // Both boxes are filled from stored data, so the coupling must be off. Otherwise a stored
    // request of 50% with gray 128 would be replaced by 50.20%, the percentage worked out from the
    // gray.
    syncing_relative_intensity_ = true;
    gray_spin->setValue(int(roi->gray_value));
    // Without a stored request the percentage is derived from the gray: 128 gives 50.196, shown as
    // 50.20.
    intensity_percent_spin->setValue(roi->requested_intensity_percent
                                         ? *roi->requested_intensity_percent
                                         : double(roi->gray_value) * 100.0 / 255.0);
    syncing_relative_intensity_ = false;
    update_intensity_hint();
    linearize_intensity_check->setChecked(roi->linearize_relative_intensity);
    loaded_texts_.show(calibration_edit, roi->calibration_id);
    irradiance_check->setChecked(roi->target_irradiance_mw_mm2.has_value());
    irradiance_spin->setValue(roi->target_irradiance_mw_mm2.value_or(0.0));
    power_check->setChecked(roi->target_power_mw.has_value());
    power_spin->setValue(roi->target_power_mw.value_or(0.0));
    loaded_texts_.show(notes_edit, roi->notes);
    const pm::Bounds b = roi->bbox();
    bbox_value->setText(
        QStringLiteral("(%1, %2) → (%3, %4)").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]));
    // The reload that follows a commit must not wipe how its target became this gray.
    if (roi != optical_result_roi_ || int(roi->gray_value) != optical_result_gray_)
      set_optical_result(QString());
    set_geometry_rows(roi->shape, current_params_);
    // A circle gets no rotation row, and build_update leaves its rotation fields unset in the same
    // way.
    const bool rotatable = roi->shape == "rect" || roi->shape == "polygon" || roi->shape == "mask";
    form_->setRowVisible(rotation_row_, rotatable);
    if (rotatable) {
      rotation_spin->setValue(roi->rotation_deg);
      const pm::PointF centre = roi->rotation_center();
      rotation_center_x_spin->setValue(centre.x);
      rotation_center_y_spin->setValue(centre.y);
    }
    form_->setRowVisible(scale_row_, true);
  }
  // An axis without a stored centre is in default mode: its box follows the geometry until the
  // operator enters a centre of their own.
  center_x_is_default_ = empty || !roi->rotation_center_x.has_value();
  center_y_is_default_ = empty || !roi->rotation_center_y.has_value();
  loaded_rotation_deg_ = empty ? 0.0 : roi->rotation_deg;
  loaded_center_x_ = empty ? std::nullopt : roi->rotation_center_x;
  loaded_center_y_ = empty ? std::nullopt : roi->rotation_center_y;
  loaded_percent_ = empty ? std::nullopt : roi->requested_intensity_percent;
  loaded_irradiance_ = empty ? std::nullopt : roi->target_irradiance_mw_mm2;
  loaded_power_ = empty ? std::nullopt : roi->target_power_mw;
  // Has to come after the last box in its list is filled, because it records what the boxes
  // display rather than what was stored.
  remember_loaded_values();
  active_roi_ = roi;
  shown_roi_ = roi;
  set_panel_scale(empty ? 100.0 : roi->ui_scale_percent());
  loading_ = false;
}

// Takes the reference that box_changed compares against. A rotation of 30.04 shows as 30.0, so
// 30.0 is remembered, and an untouched box leads build_update back to 30.04.
void ROIPropertiesPanel::remember_loaded_values() {
  loaded_box_values_.clear();
  for (const QAbstractSpinBox* box : std::initializer_list<const QAbstractSpinBox*>{
           x_spin, y_spin, size_a_spin, size_b_spin, intensity_percent_spin, irradiance_spin,
           power_spin, rotation_spin, rotation_center_x_spin, rotation_center_y_spin})
    loaded_box_values_.emplace_back(box, box_value(box));
  loaded_vertices_text_ = vertices_edit->toPlainText();
  // Marks left by the buttons concern the values before this load; keeping them would make
  // untouched boxes look edited.
  button_set_boxes_.clear();
}

// Compares one displayed value with another, so typing a value and then restoring it counts as no
// change. A box set by a button counts as changed even if its number is the same, and so does a
// box that was not recorded.
bool ROIPropertiesPanel::box_changed(const QAbstractSpinBox* box) const {
  if (std::find(button_set_boxes_.begin(), button_set_boxes_.end(), box) != button_set_boxes_.end())
    return true;
  for (const auto& [loaded, value] : loaded_box_values_)
    if (loaded == box) return box_value(box) != value;
  return true;
}

// An untouched box yields the stored value, including a fraction or a position that the box cannot
// show. If the key is missing, the box value is used.
Value ROIPropertiesPanel::geometry_value(const QSpinBox* box, std::string_view key) const {
  if (!box_changed(box))
    if (const Value* stored = current_params_.find(key)) return *stored;
  return Value(std::int64_t{box->value()});
}

// Used where whole pixels are needed, for the mask resize and the centre; a stored 10.4 becomes 10
// here.
std::int64_t ROIPropertiesPanel::geometry_int(const QSpinBox* box, std::string_view key) const {
  const Value value = geometry_value(box, key);
  return value.is_number() ? support::round_half_even_int(value.as_double()) : box->value();
}

List ROIPropertiesPanel::polygon_vertices_value() const {
  // Unchanged text returns the stored list, so fractional vertices survive an edit of, say, the
  // name. Once the text differs, all vertices come from it as integers, and a parse error passes
  // to the caller as ValueError.
  if (vertices_edit->toPlainText() == loaded_vertices_text_)
    if (const Value* stored = current_params_.find("vertices"); stored && stored->is_list())
      return stored->as_list();
  List vertices;
  for (const auto& v : _parse_vertices(vertices_edit->toPlainText()))
    vertices.push_back(List{v.x, v.y});
  return vertices;
}

// The same boxes serve several shapes: the first size box is a circle's radius and the width of a
// rectangle or mask. The flags collect which rows the shape needs, and the visibility is set in
// one place at the end.
void ROIPropertiesPanel::set_geometry_rows(const std::string& shape, const Map& params) {
  auto label_of = [this](QWidget* field, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(form_->labelForField(field))) label->setText(text);
  };
  bool xy = false, a = false, b = false, vertices = false;
  if (shape == "circle") {
    shape_value->setText(QStringLiteral("圆形"));
    label_of(x_row_, QStringLiteral("中心 X"));
    label_of(y_row_, QStringLiteral("中心 Y"));
    label_of(size_a_row_, QStringLiteral("半径"));
    size_a_spin->setMaximum(1080);
    x_spin->setValue(int_of(params, "cx"));
    y_spin->setValue(int_of(params, "cy"));
    size_a_spin->setValue(int_of(params, "radius"));
    xy = a = true;
  } else if (shape == "rect" || shape == "mask") {
    shape_value->setText(shape == "rect" ? QStringLiteral("矩形") : mask_kind_text(params));
    label_of(x_row_, QStringLiteral("左上 X"));
    label_of(y_row_, QStringLiteral("左上 Y"));
    label_of(size_a_row_, QStringLiteral("宽度"));
    // The maximum goes first: after a circle it is still 1080, and a width of 1500 would be cut to
    // that.
    size_a_spin->setMaximum(1920);
    x_spin->setValue(int_of(params, "x"));
    y_spin->setValue(int_of(params, "y"));
    size_a_spin->setValue(int_of(params, "w"));
    size_b_spin->setValue(int_of(params, "h"));
    xy = a = b = true;
  } else if (shape == "polygon") {
    shape_value->setText(QStringLiteral("多边形"));
    QStringList lines;
    if (const Value* list = params.find("vertices"); list && list->is_list()) {
      for (const Value& v : list->as_list()) {
        // An entry that is not a pair gets no text line, but it stays in the stored list while the
        // text is not edited.
        if (!v.is_list() || v.as_list().size() != 2) continue;
        lines << QStringLiteral("%1,%2")
                     .arg(support::round_half_even_int(v.as_list()[0].as_double()))
                     .arg(support::round_half_even_int(v.as_list()[1].as_double()));
      }
    }
    vertices_edit->setPlainText(lines.join(QLatin1Char('\n')));
    vertices = true;
  } else {
    // An unknown shape shows its raw name with no geometry rows, and build_update refuses to make
    // a record for it.
    shape_value->setText(QString::fromStdString(shape));
  }
  form_->setRowVisible(x_row_, xy);
  form_->setRowVisible(y_row_, xy);
  form_->setRowVisible(size_a_row_, a);
  form_->setRowVisible(size_b_row_, b);
  form_->setRowVisible(vertices_row_, vertices);
}

// ---- Edits ----

void ROIPropertiesPanel::on_box_value_changed(QWidget* box, std::optional<Axis> axis) {
  // The enabled test drops changes to a target box whose check box is off.
  if (loading_ || !box->isEnabled()) return;
  // When a percentage edit sets the gray, or the reverse, the partner box has neither the focus
  // nor a confirmation mark. One edit therefore reaches the code below from the box the operator
  // used.
  if (!box->hasFocus() && confirming_box_ != box) return;
  // Comes before the commit so that the record sees the moved centre.
  if (axis) rewrite_default_centers(*axis);
  schedule_commit();
}

void ROIPropertiesPanel::on_center_box_changed(QWidget* box, bool x_axis) {
  if (loading_ || !box->isEnabled()) return;
  if (!box->hasFocus() && confirming_box_ != box) return;
  // A value less than 0.05 from the geometric centre, half the box's step, puts the axis back in
  // default mode. With the centre at 149.5, typing 149.5 means default and 149.6 is the operator's
  // own centre. If no centre can be computed, the flag keeps its state.
  if (const auto centre = form_center()) {
    const double value = static_cast<QDoubleSpinBox*>(box)->value();
    const double geometric = x_axis ? centre->x : centre->y;
    (x_axis ? center_x_is_default_ : center_y_is_default_) = std::abs(value - geometric) < 0.05;
  }
  schedule_commit();
}

// Several signals from one edit collapse into a single commit, since a second call finds
// apply_pending_ already set.
void ROIPropertiesPanel::schedule_commit() {
  if (loading_ || !shown_roi_ || apply_pending_) return;
  apply_pending_ = true;
  // A zero-delay timer fires after the current event has been handled, so the record is built once
  // all linked boxes have their final values.
  QTimer::singleShot(0, this, &ROIPropertiesPanel::fire_commit);
}

void ROIPropertiesPanel::fire_commit() {
  // Records kept from before a reload go first, each to its own ROI.
  auto kept = std::move(kept_updates_);
  // A moved-from vector has no guaranteed content, hence the clear. Looping over the local copy
  // lets a receiver reload the panel, and so add to kept_updates_, without disturbing the loop.
  kept_updates_.clear();
  for (const auto& [roi, update] : kept) emit apply_requested(update, roi);
  // False when set_roi has already turned the queued edit into a kept record; building another
  // from the refilled form would send values nobody entered.
  if (!apply_pending_) return;
  // Reset before emitting, so an edit made while the receiver runs can queue its own commit.
  apply_pending_ = false;
  if (loading_ || !shown_roi_ || !isEnabled()) return;
  emit_update(shown_roi_);
}

// If the form cannot be read, the operator gets a warning and no signal goes out, so the ROI keeps
// its old values.
void ROIPropertiesPanel::emit_update(const pm::ROIPtr& roi) {
  ROIUpdate update;
  try {
    update = build_update();
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("ROI 属性无效"), QString::fromUtf8(error.what()));
    return;
  }
  emit apply_requested(update, roi);
}

// Turns relative to the angle shown and brings the result into 0 to below 360: from 30, a step of
// -90 gives -60 and then 300; from 270, a step of +90 gives 0. The commit is sent at once, not
// queued.
void ROIPropertiesPanel::rotate_by(std::optional<double> delta) {
  double angle = delta ? rotation_spin->value() + *delta : 0.0;
  angle = std::fmod(angle, 360.0);
  if (angle < 0) angle += 360.0;
  // A tiny negative remainder plus 360 can round to 360 itself, which the box would clip to 359.9
  // instead of showing 0.
  if (std::abs(angle - 360.0) < 1e-9) angle = 0.0;
  // The flag keeps setValue from queueing a second commit through on_box_value_changed. The
  // earlier state is restored rather than false, in case a load is in progress.
  const bool was_loading = loading_;
  loading_ = true;
  rotation_spin->setValue(angle);
  loading_ = was_loading;
  // Set by the operator even when the box already showed it (0.04° reads 0.0 before "恢复 0°").
  button_set_boxes_.push_back(rotation_spin);
  if (!shown_roi_ || !isEnabled()) return;
  emit_update(shown_roi_);
}

void ROIPropertiesPanel::reset_rotation_center() {
  if (const auto centre = form_center()) {
    loading_ = true;
    rotation_center_x_spin->setValue(centre->x);
    rotation_center_y_spin->setValue(centre->y);
    loading_ = false;
  }
  // Set before rewrite_default_centers, which moves just the axes that are in default mode.
  center_x_is_default_ = center_y_is_default_ = true;
  // The box may already show the geometric centre, rounded. Without these marks box_changed would
  // report no change, and build_update would send the stored custom centre back instead of
  // dropping it.
  button_set_boxes_.push_back(rotation_center_x_spin);
  button_set_boxes_.push_back(rotation_center_y_spin);
  rewrite_default_centers(Axis::ALL);
  schedule_commit();
}

// A gray of 128 becomes 50.196%, which the box shows as 50.20. The flag stops the percentage box
// from answering with a gray of its own.
void ROIPropertiesPanel::on_gray_changed(int gray) {
  if (syncing_relative_intensity_) return;
  syncing_relative_intensity_ = true;
  intensity_percent_spin->setValue(double(gray) * 100.0 / 255.0);
  syncing_relative_intensity_ = false;
  update_intensity_hint();
}

void ROIPropertiesPanel::on_percent_changed(double percent) {
  if (syncing_relative_intensity_) return;
  // Rounds halves up and stays within 0 to 255: 50% is 127.5 and gives gray 128, which reads back
  // as 50.20% when linear correction is off.
  const int gray = std::clamp(int(std::floor(percent * 255.0 / 100.0 + 0.5)), 0, 255);
  syncing_relative_intensity_ = true;
  gray_spin->setValue(gray);
  // Under linear correction the percentage is the request that the measured curve turns into a
  // gray when the edit commits: it stays as typed. Otherwise it snaps to what the gray achieves.
  if (!linearize_intensity_check->isChecked())
    intensity_percent_spin->setValue(double(gray) * 100.0 / 255.0);
  syncing_relative_intensity_ = false;
  update_intensity_hint();
}

// Works from the gray box, so callers set that first. The percentage shown is what the gray
// achieves, which can differ from the requested one.
void ROIPropertiesPanel::update_intensity_hint() {
  const int gray = gray_spin->value();
  const QString achieved = fmt2(double(gray) * 100.0 / 255.0);
  QString text;
  switch (intensity_output_config_.mode) {
    case IntensityOutputMode::SPATIAL_HALFTONE: {
      QString algorithm = QStringLiteral("Floyd–Steinberg");
      if (intensity_output_config_.halftone_algorithm == HalftoneAlgorithm::BAYER_4X4)
        algorithm = QStringLiteral("Bayer 4×4");
      else if (intensity_output_config_.halftone_algorithm == HalftoneAlgorithm::BAYER_8X8)
        algorithm = QStringLiteral("Bayer 8×8");
      text = QStringLiteral(
                 "空间半色调：灰度 %1 → 目标镜面密度 %2%（%3，真实 1-bit 点阵）。小 ROI "
                 "会有空间量化误差。")
                 .arg(gray)
                 .arg(achieved, algorithm);
      break;
    }
    case IntensityOutputMode::TEMPORAL_PWM: {
      const int pwm_slots = intensity_output_config_.pwm_slots;
      // Integer division with 127 added rounds to the nearest slot. With 8 slots, gray 128 gives
      // 1151 / 255 = 4 lit slots and 50%, gray 1 gives none, and gray 255 gives all 8.
      const int on_slots = (gray * pwm_slots + 127) / 255;
      text = QStringLiteral(
                 "时间 PWM：灰度 %1 → %2/%3 个子帧点亮，实际数字占空比 %4%（真实 1-bit "
                 "子帧序列）。")
                 .arg(gray)
                 .arg(on_slots)
                 .arg(pwm_slots)
                 .arg(fmt2(double(on_slots) * 100.0 / double(pwm_slots)));
      break;
    }
    default:
      text = QStringLiteral(
                 "原生多位深：灰度 %1（%2%）。若序列表位深为 1，1-bit 序列仍只能输出关/开。")
                 .arg(gray)
                 .arg(achieved);
  }
  intensity_hint_label->setText(
      text + QStringLiteral("绝对 mW/mm² 或 mW 必须使用匹配策略的实测光学校准。"));
}

// Computes the centre of what the form describes now, not of the stored ROI. Pixels are counted
// inclusively, so x = 100 with width 100 covers 100 to 199 and has its centre at 149.5. A circle
// has no result, as it is not rotated here.
std::optional<pm::PointF> ROIPropertiesPanel::form_center() const {
  if (!current_shape_) return std::nullopt;
  if (*current_shape_ == "rect" || *current_shape_ == "mask")
    return pm::PointF{
        double(geometry_int(x_spin, "x")) + double(geometry_int(size_a_spin, "w") - 1) / 2.0,
        double(geometry_int(y_spin, "y")) + double(geometry_int(size_b_spin, "h") - 1) / 2.0};
  if (*current_shape_ == "polygon") {
    // Text that is still malformed is no error at this point: callers leave the centre boxes
    // alone, and the message appears on commit.
    try {
      return vertex_mean(polygon_vertices_value());
    } catch (const ValueError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void ROIPropertiesPanel::rewrite_default_centers(Axis source) {
  const auto centre = form_center();
  if (!centre) return;
  // X and width move the centre sideways, Y and height move it up or down, and a vertex edit can
  // do both. Keeping the axes apart means that changing the width does not rewrite the Y box.
  const bool x_axis = source == Axis::X || source == Axis::SIZE_A || source == Axis::VERTICES ||
                      source == Axis::ALL;
  const bool y_axis = source == Axis::Y || source == Axis::SIZE_B || source == Axis::VERTICES ||
                      source == Axis::ALL;
  const bool was_loading = loading_;
  loading_ = true;
  // An axis with a centre of the operator's own is skipped, so moving or resizing the object
  // leaves that centre in place.
  if (x_axis && center_x_is_default_) rotation_center_x_spin->setValue(centre->x);
  if (y_axis && center_y_is_default_) rotation_center_y_spin->setValue(centre->y);
  loading_ = was_loading;
}

// ---- The record ----

ROIUpdate ROIPropertiesPanel::build_update() const {
  // The record is built from the widgets and the values remembered at load time, so it must be
  // made before the form is filled for another ROI. Callers catch the ValueErrors thrown here and
  // show them.
  if (!current_shape_ || !shown_roi_) throw ValueError("请先选择一个 ROI");
  const std::string& shape = *current_shape_;
  Map params;
  // Stays empty for a circle, which leaves the rotation centre fields of the record unset.
  std::optional<pm::PointF> centre;
  if (shape == "circle") {
    params = Map{{"cx", geometry_value(x_spin, "cx")},
                 {"cy", geometry_value(y_spin, "cy")},
                 {"radius", geometry_value(size_a_spin, "radius")}};
  } else if (shape == "rect") {
    params = Map{{"x", geometry_value(x_spin, "x")},
                 {"y", geometry_value(y_spin, "y")},
                 {"w", geometry_value(size_a_spin, "w")},
                 {"h", geometry_value(size_b_spin, "h")}};
  } else if (shape == "polygon") {
    List vertices = polygon_vertices_value();
    // The mean is taken first because the next line moves the list away.
    centre = vertex_mean(vertices);
    params = Map{{"vertices", std::move(vertices)}};
  } else if (shape == "mask") {
    // Once a single box differs, all four values go into the resize as whole numbers, so an
    // untouched fractional one is rounded as well.
    const bool same = !box_changed(x_spin) && !box_changed(y_spin) && !box_changed(size_a_spin) &&
                      !box_changed(size_b_spin);
    // An untouched box keeps the stored payload as it is, so that editing only the name or the
    // gray of a mask records no geometry change.
    params = same ? current_params_
                  : pm::_resize_mask_params(
                        current_params_, geometry_int(x_spin, "x"), geometry_int(y_spin, "y"),
                        geometry_int(size_a_spin, "w"), geometry_int(size_b_spin, "h"));
  } else {
    throw ValueError("不支持编辑 ROI 类型: " + shape);
  }
  // Uses the resulting parameters instead of the boxes, which may be clipped. For x = -5 and width
  // 11 the centre is -5 + 10 / 2 = 0.
  if (shape == "rect" || shape == "mask")
    centre =
        pm::PointF{double(params.at("x").as_double()) + (params.at("w").as_double() - 1) / 2.0,
                   double(params.at("y").as_double()) + (params.at("h").as_double() - 1) / 2.0};

  ROIUpdate update;
  update.name = loaded_texts_.text(name_edit);
  update.enabled = enabled_check->isChecked();
  update.locked = locked_check->isChecked();
  update.on = polarity_combo->currentData().toBool();
  update.gray_value = gray_spin->value();
  // An untouched 33.333 shows as 33.33 but is sent as 33.333. A ROI without a stored request takes
  // the displayed percentage as its request on the first commit.
  update.requested_intensity_percent = box_changed(intensity_percent_spin) || !loaded_percent_
                                           ? intensity_percent_spin->value()
                                           : *loaded_percent_;
  update.linearize_relative_intensity = linearize_intensity_check->isChecked();
  update.calibration_id = loaded_texts_.text(calibration_edit);
  // An unchecked target stays absent, which is different from a target of 0.
  if (irradiance_check->isChecked())
    update.target_irradiance_mw_mm2 = box_changed(irradiance_spin) || !loaded_irradiance_
                                          ? irradiance_spin->value()
                                          : *loaded_irradiance_;
  if (power_check->isChecked())
    update.target_power_mw =
        box_changed(power_spin) || !loaded_power_ ? power_spin->value() : *loaded_power_;
  update.notes = loaded_texts_.text(notes_edit);
  if (shape != "circle")
    update.rotation_deg =
        box_changed(rotation_spin) ? rotation_spin->value() : loaded_rotation_deg_;
  if (centre) {
    // A centre box that follows the geometry (its axis is default) stays absent even where it
    // cannot show the geometric centre (left of or above the DMD).
    const auto centre_of = [this](const QDoubleSpinBox* box, const std::optional<double>& stored,
                                  bool is_default, double geometric) -> std::optional<double> {
      // An untouched box gives back the stored centre, or its absence. A changed box gives no
      // centre when it is in default mode or at most 0.05 from the geometric one, and its own
      // value otherwise.
      if (!box_changed(box)) return stored;
      if (is_default || std::abs(box->value() - geometric) <= 0.05) return std::nullopt;
      return box->value();
    };
    update.rotation_center_x =
        centre_of(rotation_center_x_spin, loaded_center_x_, center_x_is_default_, centre->x);
    update.rotation_center_y =
        centre_of(rotation_center_y_spin, loaded_center_y_, center_y_is_default_, centre->y);
  }
  update.params = std::move(params);
  return update;
}

// ---- Configuration and results ----

void ROIPropertiesPanel::set_intensity_output_config(const IntensityOutputConfig& config) {
  // Runs before the assignment, so if it throws, the previous configuration and its hint stay in
  // use.
  config.validate();
  intensity_output_config_ = config;
  update_intensity_hint();
}

// Rebuilds the choices without losing what is in the field. The current id is put back even if it
// is not in the new list, and the blocker silences the combo meanwhile.
void ROIPropertiesPanel::set_calibration_ids(const QStringList& ids) {
  const QString current = calibration_edit->text().trimmed();
  const QSignalBlocker blocker(calibration_combo);
  calibration_combo->clear();
  // Must come first, because the activated handler in wire_edits treats index 0 as "no id".
  calibration_combo->addItem(QStringLiteral("未选择（仅使用相对灰度）"), QString());
  for (const QString& id : ids)
    if (!id.isEmpty()) calibration_combo->addItem(id, id);
  // Refilling the combo changes the text of its line edit, so the saved id is restored afterwards.
  // If it was empty, the placeholder shows again.
  calibration_combo->setCurrentText(current);
  calibration_edit->setText(current);
}

void ROIPropertiesPanel::set_optical_result(const QString& text, bool warning_flag) {
  // Records which ROI and gray the text belongs to, so set_roi can keep it on a reload where both
  // still match. A warning or an empty text belongs to no ROI and is replaced by the default at
  // the next load.
  optical_result_roi_ = text.isEmpty() || warning_flag ? nullptr : shown_roi_;
  optical_result_gray_ = gray_spin->value();
  optical_result_label->setText(text.isEmpty() ? QString::fromUtf8(DEFAULT_OPTICAL_RESULT) : text);
  optical_result_label->setStyleSheet(QString::fromUtf8(warning_flag ? WARNING_STYLE : HINT_STYLE));
}

// ---- Scale requests ----

double ROIPropertiesPanel::set_panel_scale(double value) {
  const double clamped = clamp_percent(value);
  // Showing a scale must not ask for one: without the blocker, valueChanged could start another
  // scale request while the box has the focus.
  const QSignalBlocker blocker(polygon_scale_spin);
  polygon_scale_spin->setValue(clamped);
  return clamped;
}

// Turns a target percentage into a factor relative to the ROI's present scale: from 80 to a target
// of 88 the signal carries 1.1. The target is limited to 1 to 1000 and rounded to a tenth, and one
// that is not finite becomes 100.
void ROIPropertiesPanel::request_scale_target(double target) {
  const double exact = std::isfinite(target)
                           ? support::round_half_even(std::clamp(target, 1.0, 1000.0) * 10.0) / 10.0
                           : 100.0;
  const std::optional<double> outer = pending_scale_target_;
  pending_scale_target_ = exact;
  // pending_scale_target_ holds the target while receivers of the signal run. The destructor puts
  // the former value back on each way out, early returns and exceptions included, so nested
  // requests unwind in order.
  struct Restore {
    ROIPropertiesPanel* panel;
    std::optional<double> outer;
    ~Restore() { panel->pending_scale_target_ = outer; }
  } restore{this, outer};
  if (!active_roi_ || !current_shape_) return;
  // Read from the ROI, because the spin box may already show the new target.
  const double previous = clamp_percent(active_roi_->ui_scale_percent());
  const double t = std::clamp(exact, 1.0, 1000.0);
  // No signal for a scale that is already in effect; the box is just set back to the exact value.
  if (std::abs(t - previous) < 0.0001) {
    set_panel_scale(previous);
    return;
  }
  emit polygon_scale_requested(t / previous);
}

void ROIPropertiesPanel::adjust_scale_points(double delta) {
  if (!active_roi_) return;
  // The step is in percentage points, not a share of the present scale. At 80, +10 aims at 90 and
  // sends a factor of 1.125; at 5, -10 gives -5, which is raised to 1 and sends 0.2.
  request_scale_target(clamp_percent(active_roi_->ui_scale_percent()) + delta);
}

}  // namespace dlpc900::gui
