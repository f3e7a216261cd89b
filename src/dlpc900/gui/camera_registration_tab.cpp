/*
 * Turns a photographed dot target into a camera-to-DMD mapping, keeps such mappings as named
 * profiles, and sends a region dragged on the camera image to the pattern page as a DMD polygon.
 * Data runs from the grid boxes and the imported image through detection into the point table,
 * from there through the solver into matrix_, and with the form fields into registrations_, whose
 * indexes match the rows of the profile list. matrix_ has to exist before the form can become a
 * profile, and loading an image or detecting its dots empties it, so a new solve must follow. The
 * canvas keeps its points and ROI in camera pixels and converts them only to draw or to read the
 * mouse. Handlers catch Error from the domain and image calls and turn it into a message, while
 * requests to the window leave as signals.
 */
#include "dlpc900/gui/camera_registration_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/image_limits.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/random.hpp"

namespace dlpc900::gui {

namespace {

using domain::CameraDmdRegistration;
using domain::DetectedPoint;
using domain::Point;

// Both status texts are used when the groups are built and again in clear_camera_image, so
// clearing the image brings back the wording the page started with. They are UTF-8 bytes and need
// QString::fromUtf8.
const char NO_IMAGE_STATUS[] = "尚未导入相机标定图像";
const char ROI_HINT_STATUS[] = "在相机图像上按住左键拖框，可生成对应 DMD 多边形 ROI。";

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The last pixel of the largest camera sensor a profile describes: the farthest corner the
// operator can type.
constexpr int MAX_CAMERA_ROI_CORNER = 131071;

// The row text carries the verified state, so a changed name or check mark appears in the list
// only after rebuild_profile_list has run.
QString profile_entry(const CameraDmdRegistration& profile) {
  return qtext(profile.name) +
         (profile.verified ? QStringLiteral(" · 已验收") : QStringLiteral(" · 待验收"));
}

// Both errors are shown to three decimals, so 0.12345 and 0.5 read as 0.123 and 0.500. An absent
// value is shown as 0.000.
QString error_summary(std::optional<double> rms, std::optional<double> max) {
  return QStringLiteral("RMS %1 DMD px；最大 %2 px")
      .arg(rms.value_or(0.0), 0, 'f', 3)
      .arg(max.value_or(0.0), 0, 'f', 3);
}

// The range has to be set before the value, because a spin box clamps a new value to the range it
// has at that moment. With the default range of 0 to 99, the X margin's starting value of 120
// would be cut to 99. The box has no parent until a layout adopts it.
ClickArmedWheelSpinBox* spin(int minimum, int maximum, int value) {
  auto* box = new ClickArmedWheelSpinBox;
  box->setRange(minimum, maximum);
  box->setValue(value);
  return box;
}

QLabel* wrapped(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// ---- Canvas ----

namespace {
// Longest side of the canvas's display copy of an image.
constexpr int MAX_DISPLAY_SIDE = 4096;
}  // namespace

CameraCalibrationCanvas::CameraCalibrationCanvas(QWidget* parent) : QWidget(parent) {
  setMinimumSize(420, 250);
}

// Points, ROI and an unfinished drag are coordinates in the previous image, so they are dropped
// whenever the image changes, also when it is removed. The recorded width and height are those of
// the full image even if the pixmap is smaller, which keeps every coordinate in true camera
// pixels.
void CameraCalibrationCanvas::set_image(const std::optional<support::Image>& image) {
  if (image) {
    image_width_ = image->width();
    image_height_ = image->height();
    // The view never needs more pixels than a screen shows: large sensor frames are reduced
    // before the RGB copy, which would otherwise cost seconds and hundreds of megabytes.
    QImage shown = support::to_qimage(*image);
    // An 8192×6144 frame is drawn from a 4096×3072 pixmap, while image_width_ stays 8192. Only the
    // drawing uses the reduced copy; detection works on the page's own full-size image.
    if (std::max(image_width_, image_height_) > MAX_DISPLAY_SIDE)
      shown = shown.scaled(MAX_DISPLAY_SIDE, MAX_DISPLAY_SIDE, Qt::KeepAspectRatio,
                           Qt::FastTransformation);
    pixmap_ = QPixmap::fromImage(shown.convertToFormat(QImage::Format_RGB888));
  } else {
    image_width_ = image_height_ = 0;
    pixmap_ = QPixmap();
  }
  points_.clear();
  roi_.reset();
  drag_start_.reset();
  update();
}

void CameraCalibrationCanvas::set_detected_points(const std::vector<DetectedPoint>& points) {
  points_ = points;
  update();
}

// A rectangle under one camera pixel in either direction counts as no ROI. A plain click leaves a
// 0×0 rectangle and a drag from (10, 10) to (10.5, 40) is 0.5 wide, so both give nullopt.
std::optional<QRectF> CameraCalibrationCanvas::camera_roi() const {
  if (!roi_ || roi_->width() < 1.0 || roi_->height() < 1.0) return std::nullopt;
  return roi_;
}

// The largest rectangle with the image's proportions that fits the widget, centred in it. A
// 1000×500 image in a 420×250 widget has scales 0.42 and 0.5; the smaller one wins and gives
// 420×210 at (0, 20). Without an image the result is empty, which the two conversions below test
// before they divide.
QRectF CameraCalibrationCanvas::display_rect() const {
  if (image_width_ <= 0 || image_height_ <= 0) return {};
  const double scale = std::min(static_cast<double>(width()) / image_width_,
                                static_cast<double>(height()) / image_height_);
  const double w = image_width_ * scale;
  const double h = image_height_ * scale;
  return {(width() - w) / 2.0, (height() - h) / 2.0, w, h};
}

// Scales by the displayed size and adds the margin. In the 1000×500 example the camera point (500,
// 250) lands at (210, 125), which is 20 of top margin plus 105.
QPointF CameraCalibrationCanvas::camera_to_widget(QPointF camera) const {
  const QRectF rect = display_rect();
  if (rect.isEmpty()) return {};
  return {rect.left() + camera.x() * rect.width() / image_width_,
          rect.top() + camera.y() * rect.height() / image_height_};
}

// The inverse of camera_to_widget, clamped to the last pixel so that a drag leaving the image
// still ends on it. In the same example the widget point (430, 125) gives x = 1023.8, cut to 999,
// and y = 250.
QPointF CameraCalibrationCanvas::widget_to_camera(QPointF widget) const {
  const QRectF rect = display_rect();
  if (rect.isEmpty()) return {};
  const double x = (widget.x() - rect.left()) * image_width_ / rect.width();
  const double y = (widget.y() - rect.top()) * image_height_ / rect.height();
  return {std::clamp(x, 0.0, image_width_ - 1.0), std::clamp(y, 0.0, image_height_ - 1.0)};
}

// Overlay positions are converted afresh at each paint, so dots and ROI stay on their image
// features when the widget is resized. The circles' radius of 5 is in widget pixels and does not
// grow with the image.
void CameraCalibrationCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(QStringLiteral("#111827")));
  if (pixmap_.isNull()) {
    painter.setPen(QColor(QStringLiteral("#94a3b8")));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("导入相机标定图像后，可自动识别标定点并拖框创建相机 ROI"));
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(display_rect(), pixmap_, QRectF(pixmap_.rect()));
  painter.setPen(QPen(QColor(QStringLiteral("#22d3ee")), 2));
  painter.setBrush(Qt::NoBrush);
  for (const DetectedPoint& point : points_)
    painter.drawEllipse(camera_to_widget({point.x, point.y}), 5.0, 5.0);
  if (roi_) {
    painter.setPen(QPen(QColor(QStringLiteral("#f59e0b")), 2, Qt::DashLine));
    painter.drawRect(
        QRectF(camera_to_widget(roi_->topLeft()), camera_to_widget(roi_->bottomRight())));
  }
}

// A drag can begin only inside the displayed image, not in the margins around it. The press
// replaces the former ROI with an empty one at once, so a click without movement also discards the
// earlier selection.
void CameraCalibrationCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || pixmap_.isNull() ||
      !display_rect().contains(event->position()))
    return;
  drag_start_ = widget_to_camera(event->position());
  roi_ = QRectF(*drag_start_, *drag_start_);
  update();
}

// A set drag_start_ is the sign that a drag is running. A drag up or to the left would give a
// negative width or height, hence normalized(): from (300, 200) to (100, 50) the ROI becomes (100,
// 50) with a size of 200×150.
void CameraCalibrationCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (!drag_start_) return;
  roi_ = QRectF(*drag_start_, widget_to_camera(event->position())).normalized();
  update();
}

void CameraCalibrationCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !drag_start_) return;
  roi_ = QRectF(*drag_start_, widget_to_camera(event->position())).normalized();
  // The drag ends before the signal goes out, so a receiver sees a finished state. The signal
  // carries nullopt when the rectangle is too small, and receivers have to expect that.
  drag_start_.reset();
  update();
  emit roi_changed(camera_roi());
}

// ---- Page ----

CameraDmdCalibrationTab::CameraDmdCalibrationTab(QWidget* parent) : Page(parent) {
  auto* root = new QVBoxLayout(this);
  root->addWidget(wrapped(QStringLiteral(
      "相机—DMD 几何标定：生成 DMD 点阵 → 导入相机采集的标定图 → 自动识别 → 计算仿射/透视映射。"
      "当前支持离线图像；实时采集需安装相机厂商适配器。")));
  auto* splitter = new QSplitter(Qt::Horizontal);
  splitter->addWidget(build_profile_column());
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* groups = new QWidget;
  auto* groups_layout = new QVBoxLayout(groups);
  groups_layout->addWidget(build_grid_group());
  groups_layout->addWidget(build_image_group());
  groups_layout->addWidget(build_pairs_group());
  groups_layout->addWidget(build_profile_group());
  groups_layout->addStretch(1);
  scroll->setWidget(groups);
  splitter->addWidget(scroll);
  splitter->setStretchFactor(1, 1);
  root->addWidget(splitter, 1);

  // These connections come last because profile_list and canvas exist only after
  // build_profile_column and build_image_group have run.
  connect(profile_list, &QListWidget::currentRowChanged, this,
          &CameraDmdCalibrationTab::_on_profile_row_changed);
  connect(canvas, &CameraCalibrationCanvas::roi_changed, this,
          &CameraDmdCalibrationTab::_on_canvas_roi_changed);
}

QWidget* CameraDmdCalibrationTab::build_profile_column() {
  auto* column = new QWidget;
  column->setMinimumWidth(220);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(wrapped(QStringLiteral("标定配置（物镜 / 相机 ROI / 光路）")));
  profile_list = new QListWidget;
  profile_list->setObjectName(QStringLiteral("registrationList"));
  layout->addWidget(profile_list, 1);
  auto* buttons = new QHBoxLayout;
  new_btn = new QPushButton(QStringLiteral("+ 新建"));
  delete_btn = new QPushButton(QStringLiteral("− 删除"));
  delete_btn->setProperty("variant", QStringLiteral("danger"));
  buttons->addWidget(new_btn);
  buttons->addWidget(delete_btn);
  layout->addLayout(buttons);
  connect(new_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_new_clicked);
  connect(delete_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_delete_clicked);
  return column;
}

QWidget* CameraDmdCalibrationTab::build_grid_group() {
  auto* group = new QGroupBox(QStringLiteral("1. DMD 标定点阵"));
  auto* layout = new QHBoxLayout(group);
  // These boxes are read twice: when the target pattern is generated and again after detection,
  // for the DMD side of each pair. They must therefore still describe the projected target when
  // its photograph is evaluated. The starting values of 5 columns and 4 rows mean 20 expected
  // dots.
  columns_spin = spin(2, 32, 5);
  rows_spin = spin(2, 32, 4);
  margin_x_spin = spin(0, 900, 120);
  margin_y_spin = spin(0, 500, 90);
  radius_spin = spin(1, 64, 8);
  for (const auto& [label, box] : {std::pair<const char*, QWidget*>{"列", columns_spin},
                                   {"行", rows_spin},
                                   {"X 边距", margin_x_spin},
                                   {"Y 边距", margin_y_spin},
                                   {"点半径", radius_spin}}) {
    layout->addWidget(new QLabel(QString::fromUtf8(label)));
    layout->addWidget(box);
  }
  generate_btn = new QPushButton(QStringLiteral("生成标定图案到“图案设计”"));
  generate_btn->setObjectName(QStringLiteral("generateCalibrationPatternButton"));
  generate_btn->setProperty("variant", QStringLiteral("primary"));
  layout->addWidget(generate_btn);
  layout->addStretch(1);
  connect(generate_btn, &QPushButton::clicked, this,
          &CameraDmdCalibrationTab::_on_generate_clicked);
  return group;
}

QWidget* CameraDmdCalibrationTab::build_image_group() {
  auto* group = new QGroupBox(QStringLiteral("2. 相机标定图像与自动识别"));
  auto* layout = new QVBoxLayout(group);
  auto* controls = new QHBoxLayout;
  import_btn = new QPushButton(QStringLiteral("导入相机标定图…"));
  // The threshold spans 0 to 255 because load_camera_image hands detection an 8-bit grey image.
  threshold_spin = spin(0, 255, 200);
  min_area_spin = spin(1, 100000, 12);
  detect_btn = new QPushButton(QStringLiteral("自动识别标定点"));
  detect_btn->setObjectName(QStringLiteral("detectCalibrationPointsButton"));
  controls->addWidget(import_btn);
  controls->addWidget(new QLabel(QStringLiteral("阈值")));
  controls->addWidget(threshold_spin);
  controls->addWidget(new QLabel(QStringLiteral("最小面积")));
  controls->addWidget(min_area_spin);
  controls->addWidget(detect_btn);
  controls->addStretch(1);
  layout->addLayout(controls);
  image_status_label = wrapped(QString::fromUtf8(NO_IMAGE_STATUS));
  image_status_label->setObjectName(QStringLiteral("registrationImageStatusLabel"));
  layout->addWidget(image_status_label);
  canvas = new CameraCalibrationCanvas;
  canvas->setObjectName(QStringLiteral("cameraCalibrationCanvas"));
  layout->addWidget(canvas, 1);
  connect(import_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_import_clicked);
  connect(detect_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_detect_clicked);
  return group;
}

QWidget* CameraDmdCalibrationTab::build_pairs_group() {
  auto* group = new QGroupBox(QStringLiteral("3. 对应点、映射模型与误差"));
  auto* layout = new QVBoxLayout(group);
  auto* controls = new QHBoxLayout;
  model_combo = new QComboBox;
  // The item data, not the visible label, is what goes to the fit and into the stored profile, and
  // load_profile finds the entry by it. Labels can be reworded freely, but changed data would no
  // longer match stored profiles. Index 0 is also the fallback and the reset value.
  model_combo->addItem(QStringLiteral("透视 Homography（推荐）"), QStringLiteral("homography"));
  model_combo->addItem(QStringLiteral("仿射 Affine"), QStringLiteral("affine"));
  solve_btn = new QPushButton(QStringLiteral("计算映射与误差"));
  solve_btn->setObjectName(QStringLiteral("solveRegistrationButton"));
  solve_status_label = new QLabel(QStringLiteral("尚未计算"));
  solve_status_label->setObjectName(QStringLiteral("registrationSolveStatusLabel"));
  controls->addWidget(model_combo);
  controls->addWidget(solve_btn);
  controls->addWidget(solve_status_label, 1);
  layout->addLayout(controls);
  points_table = new QTableWidget(0, 5);
  points_table->setObjectName(QStringLiteral("registrationPointsTable"));
  points_table->setHorizontalHeaderLabels({QStringLiteral("#"), QStringLiteral("相机 X"),
                                           QStringLiteral("相机 Y"), QStringLiteral("DMD X"),
                                           QStringLiteral("DMD Y")});
  points_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  points_table->verticalHeader()->setVisible(false);
  points_table->setMinimumHeight(200);
  layout->addWidget(points_table);
  connect(solve_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_solve_clicked);
  return group;
}

QWidget* CameraDmdCalibrationTab::build_profile_group() {
  auto* group = new QGroupBox(QStringLiteral("4. 配置、畸变参数与相机 ROI 映射"));
  auto* layout = new QVBoxLayout(group);
  auto* rows = new QFormLayout;
  // The form layout is kept as a member because show_camera_roi hides or shows the whole note row
  // through it, which a hidden label alone would not do.
  profile_rows_ = rows;
  name_edit = new QLineEdit;
  name_edit->setPlaceholderText(QStringLiteral("例如：20× / Camera full frame"));
  rows->addRow(QStringLiteral("名称"), name_edit);
  objective_edit = new QLineEdit;
  rows->addRow(QStringLiteral("物镜"), objective_edit);
  microscope_edit = new QLineEdit;
  rows->addRow(QStringLiteral("显微镜"), microscope_edit);
  camera_edit = new QLineEdit;
  rows->addRow(QStringLiteral("相机"), camera_edit);

  auto* roi_row = new QHBoxLayout;
  roi_x_spin = spin(0, MAX_CAMERA_ROI_CORNER, 0);
  roi_y_spin = spin(0, MAX_CAMERA_ROI_CORNER, 0);
  size_label = new QLabel(QStringLiteral("尚未导入图像"));
  size_label->setObjectName(QStringLiteral("cameraSizeLabel"));
  roi_row->addWidget(new QLabel(QStringLiteral("起点 X")));
  roi_row->addWidget(roi_x_spin);
  roi_row->addWidget(new QLabel(QStringLiteral("Y")));
  roi_row->addWidget(roi_y_spin);
  roi_row->addWidget(new QLabel(QStringLiteral("尺寸")));
  roi_row->addWidget(size_label, 1);
  rows->addRow(QStringLiteral("相机采集 ROI"), roi_row);
  roi_note_label = new QLabel;
  roi_note_label->setObjectName(QStringLiteral("cameraRoiNoteLabel"));
  roi_note_label->setWordWrap(true);
  rows->addRow(QString(), roi_note_label);
  rows->setRowVisible(roi_note_label, false);

  optical_path_edit = new QLineEdit;
  rows->addRow(QStringLiteral("光路"), optical_path_edit);

  auto* distortion = new QHBoxLayout;
  // Each call appends a label and its box to the shared row and returns the box for its member
  // pointer. The lambda copies the layout pointer, and the layout itself is handed to the form
  // further down.
  const auto coefficient = [distortion](const QString& label) {
    auto* box = new ClickArmedWheelDoubleSpinBox;
    box->setRange(-10.0, 10.0);
    // A double spin box rounds to its decimals, and with the default of two a coefficient such as
    // 0.0001 would become zero.
    box->setDecimals(8);
    box->setSingleStep(0.0001);
    // A half-typed coefficient must not count: it takes effect on Enter or leaving the box.
    box->setKeyboardTracking(false);
    distortion->addWidget(new QLabel(label));
    distortion->addWidget(box, 1);
    return box;
  };
  k1_spin = coefficient(QStringLiteral("k1"));
  k2_spin = coefficient(QStringLiteral("k2"));
  p1_spin = coefficient(QStringLiteral("p1"));
  p2_spin = coefficient(QStringLiteral("p2"));
  rows->addRow(QStringLiteral("镜头畸变"), distortion);

  verified_check = new QCheckBox(QStringLiteral("已用独立标定点/样品实测验收"));
  rows->addRow(QStringLiteral("验收状态"), verified_check);
  layout->addLayout(rows);

  auto* buttons = new QHBoxLayout;
  save_btn = new QPushButton(QStringLiteral("保存当前标定配置"));
  save_btn->setObjectName(QStringLiteral("saveRegistrationButton"));
  save_btn->setProperty("variant", QStringLiteral("primary"));
  map_btn = new QPushButton(QStringLiteral("把相机框选 ROI 映射到当前 DMD 图案"));
  map_btn->setObjectName(QStringLiteral("mapCameraRoiButton"));
  buttons->addWidget(save_btn);
  buttons->addWidget(map_btn);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  roi_status_label = wrapped(QString::fromUtf8(ROI_HINT_STATUS));
  roi_status_label->setObjectName(QStringLiteral("cameraRoiStatusLabel"));
  layout->addWidget(roi_status_label);
  connect(save_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_save_clicked);
  connect(map_btn, &QPushButton::clicked, this, &CameraDmdCalibrationTab::_on_map_clicked);
  return group;
}

// ---- State from and to the window ----

CameraDmdRegistrationList CameraDmdCalibrationTab::get_registrations() const {
  return registrations_;
}

QString CameraDmdCalibrationTab::get_active_id() const {
  const int row = current_row();
  return row < 0 ? QString() : qtext(registrations_[static_cast<std::size_t>(row)].registration_id);
}

// Gives -1 both for no selection and for a row that has no matching registration, so callers may
// index registrations_ with any result that is not negative. It relies on the list and the vector
// keeping the same order.
int CameraDmdCalibrationTab::current_row() const {
  const int row = profile_list->currentRow();
  return row >= 0 && row < static_cast<int>(registrations_.size()) ? row : -1;
}

void CameraDmdCalibrationTab::set_registrations(const CameraDmdRegistrationList& registrations,
                                                const QString& active_id) {
  const ApplyingState applying(*this);
  registrations_ = registrations;
  int row = -1;
  // An empty id selects nothing, even if a profile's own id were empty. If two profiles share the
  // id, the later one is selected.
  for (std::size_t i = 0; i < registrations_.size(); ++i)
    if (!active_id.isEmpty() && qtext(registrations_[i].registration_id) == active_id)
      row = static_cast<int>(i);
  rebuild_profile_list(row);
  // No active registration stays none: no profile selected and the form empty, as in a window
  // that opened no project, rather than the first profile or the form of the project before.
  if (row < 0) {
    clear_form();
    // clear_form does not touch the model, so the New button keeps the operator's choice and only
    // this path puts the combo back to its first entry.
    model_combo->setCurrentIndex(0);
  }
}

// Clearing and refilling the list would fire currentRowChanged for rows in between, so loading_
// silences the handler and the chosen profile is loaded once at the end. With a row of -1 nothing
// is loaded and the form keeps its contents, which is why set_registrations clears it separately.
void CameraDmdCalibrationTab::rebuild_profile_list(int row) {
  loading_ = true;
  profile_list->clear();
  for (const auto& profile : registrations_) profile_list->addItem(profile_entry(profile));
  if (row >= 0 && row < profile_list->count()) profile_list->setCurrentRow(row);
  loading_ = false;
  if (current_row() >= 0) load_profile(current_row());
}

// Negative rows come from a cleared selection and have no profile to load; a caller that wants an
// empty form calls clear_form itself.
void CameraDmdCalibrationTab::_on_profile_row_changed(int row) {
  if (loading_ || row < 0) return;
  load_profile(row);
}

// Overwrites the form, the camera size, the matrix and the point table with the stored profile, so
// unsaved edits are lost. The row must be a valid index into registrations_. The image on the
// canvas is left alone.
void CameraDmdCalibrationTab::load_profile(int row) {
  const CameraDmdRegistration& profile = registrations_[static_cast<std::size_t>(row)];
  profile_shown_.show(name_edit, profile.name);
  profile_shown_.show(objective_edit, profile.objective);
  profile_shown_.show(microscope_edit, profile.microscope);
  profile_shown_.show(camera_edit, profile.camera_name);
  profile_shown_.show(optical_path_edit, profile.optical_path);
  // findData returns -1 for a model the combo does not offer, and the first entry is then
  // selected.
  const int model = model_combo->findData(qtext(profile.model));
  model_combo->setCurrentIndex(std::max(model, 0));
  profile_shown_.show(k1_spin, profile.distortion_k1, 0.0);
  profile_shown_.show(k2_spin, profile.distortion_k2, 0.0);
  profile_shown_.show(p1_spin, profile.distortion_p1, 0.0);
  profile_shown_.show(p2_spin, profile.distortion_p2, 0.0);
  verified_check->setChecked(profile.verified);
  camera_width_ = profile.camera_width;
  camera_height_ = profile.camera_height;
  show_camera_roi(profile);
  update_size_label();
  matrix_ = profile.matrix;
  fill_point_table(profile.camera_points, profile.dmd_points);
  // The table now holds stored points rather than detected ones. The flag decides whether
  // clear_camera_image may empty the table and where a saved profile's notes come from.
  points_from_image_ = false;
  solve_status_label->setText(error_summary(profile.rms_error_px, profile.max_error_px));
}

void CameraDmdCalibrationTab::show_camera_roi(const CameraDmdRegistration& profile) {
  // A corner off the sensor (as earlier releases stored them) widens its box to show the number
  // the profile holds, and the note says why it cannot be one; it is only recorded, no mapping
  // reads it, so the profile stays usable and a save keeps it.
  for (auto [box, stored] :
       {std::pair{roi_x_spin, profile.camera_roi_x}, std::pair{roi_y_spin, profile.camera_roi_y}}) {
    // The box holds an int, so a stored number beyond that range is shown at the nearest limit.
    // The range is computed anew for each profile: a stored 200000 gives 0 to 200000, a stored -5
    // gives -5 to 131071, and a profile with a corner inside the usual range brings back 0 to
    // 131071. It has to be set before the value, which would otherwise be clamped.
    const int shown = static_cast<int>(std::clamp<std::int64_t>(stored, INT_MIN, INT_MAX));
    box->setRange(std::min(shown, 0), std::max(shown, MAX_CAMERA_ROI_CORNER));
    profile_shown_.show(box, stored);
  }
  const std::optional<std::string> problem = profile.camera_roi_problem();
  roi_note_label->setText(
      problem
          ? QStringLiteral(
                "相机 ROI 起点 (%1, %2) 不在传感器上：%3；仅作记录，不影响映射，保存时保持原值。")
                .arg(profile.camera_roi_x)
                .arg(profile.camera_roi_y)
                .arg(qtext(*problem))
          : QString());
  profile_rows_->setRowVisible(roi_note_label, problem.has_value());
}

void CameraDmdCalibrationTab::update_size_label() {
  size_label->setText(QString::number(camera_width_) + QStringLiteral("×") +
                      QString::number(camera_height_));
}

// Pairs the two lists by index and drops the surplus of the longer one, so 20 camera points and 18
// DMD points make 18 rows. Column 0 is a read-only number counted from 1; the coordinates take
// columns 1 to 4 in the order read_point_pairs expects.
void CameraDmdCalibrationTab::fill_point_table(const std::vector<Point>& camera,
                                               const std::vector<Point>& dmd) {
  const std::size_t count = std::min(camera.size(), dmd.size());
  points_table->setRowCount(static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const int r = static_cast<int>(i);
    auto* number = new QTableWidgetItem(QString::number(r + 1));
    number->setFlags(number->flags() & ~Qt::ItemIsEditable);
    points_table->setItem(r, 0, number);
    const double values[4] = {camera[i].x, camera[i].y, dmd[i].x, dmd[i].y};
    // Four decimals shown; an untouched cell gives back the point as found or stored.
    for (int c = 0; c < 4; ++c)
      points_table->setItem(
          r, c + 1, RecordTexts::number_cell(values[c], QString::number(values[c], 'f', 4)));
  }
}

// Reads the table back, so hand-edited cells count. The first empty or unreadable cell ends the
// whole read with a ValueError naming its row counted from 1, which means callers get either
// complete pairs or none. An empty table gives two empty lists.
std::pair<std::vector<Point>, std::vector<Point>> CameraDmdCalibrationTab::read_point_pairs()
    const {
  std::vector<Point> camera;
  std::vector<Point> dmd;
  for (int r = 0; r < points_table->rowCount(); ++r) {
    double values[4];
    for (int c = 0; c < 4; ++c) {
      const QTableWidgetItem* item = points_table->item(r, c + 1);
      if (const std::optional<double> shown = RecordTexts::number(item)) {
        values[c] = *shown;
        continue;
      }
      const QString text = item ? item->text().trimmed() : QString();
      if (text.isEmpty()) throw ValueError("第 " + std::to_string(r + 1) + " 行对应点不完整");
      bool ok = false;
      values[c] = text.toDouble(&ok);
      if (!ok || !std::isfinite(values[c]))
        throw ValueError("第 " + std::to_string(r + 1) + " 行对应点必须是数值：" +
                         text.toStdString());
    }
    camera.push_back({values[0], values[1]});
    dmd.push_back({values[2], values[3]});
  }
  return {std::move(camera), std::move(dmd)};
}

// Computed from the boxes on each call rather than remembered from the last generated target. Both
// callers run it inside a try block, because settings that give no grid raise an Error.
std::vector<Point> CameraDmdCalibrationTab::grid_points() const {
  return domain::generate_calibration_points(columns_spin->value(), rows_spin->value(), 1920, 1080,
                                             margin_x_spin->value(), margin_y_spin->value());
}

// A number held by profile_shown_ for the box goes before the box's own value, which serves only
// when there is none. Solving and saving both read the coefficients here, so they work with the
// same numbers.
domain::DistortionCoefficients CameraDmdCalibrationTab::coefficients() const {
  const auto shown = [this](const ClickArmedWheelDoubleSpinBox* box) {
    return profile_shown_.value(box).value_or(box->value());
  };
  return {shown(k1_spin), shown(k2_spin), shown(p1_spin), shown(p2_spin)};
}

// ---- Target, image and detection ----

void CameraDmdCalibrationTab::_on_generate_clicked() {
  std::vector<Point> points;
  try {
    points = grid_points();
  } catch (const Error& error) {
    warning(this, QStringLiteral("标定点阵无效"), QString::fromUtf8(error.what()));
    return;
  }
  // The request carries plain [x, y] lists and a radius; this page draws no pattern itself. With
  // the starting values the title reads "Camera-DMD Calibration 5x4".
  support::List list;
  for (const Point& point : points) list.push_back(support::List{point.x, point.y});
  emit calibration_pattern_requested(
      support::Map{{"points", std::move(list)},
                   {"radius", static_cast<std::int64_t>(radius_spin->value())}},
      QStringLiteral("Camera-DMD Calibration %1x%2")
          .arg(columns_spin->value())
          .arg(rows_spin->value()));
}

void CameraDmdCalibrationTab::_on_import_clicked() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("导入相机拍摄的 DMD 标定图像"), QString(),
                         QStringLiteral("Image (*.png *.bmp *.jpg *.jpeg *.tif *.tiff)"));
  if (choice.chosen()) load_camera_image(choice.path);
}

void CameraDmdCalibrationTab::load_camera_image(const QString& path) {
  QString expanded = path;
  // Only the tilde is cut off, so "~/a.png" becomes the home path followed by "/a.png". A form
  // such as "~name/a.png" is not expanded and counts as a relative path.
  if (expanded == QStringLiteral("~") || expanded.startsWith(QStringLiteral("~/")))
    expanded = QDir::homePath() + expanded.mid(1);
  const QString absolute = QFileInfo(expanded).absoluteFilePath();
  // Decoding goes into a local image, and no member changes until it has succeeded. A file that
  // cannot be read therefore leaves the earlier image, points and matrix as they were.
  support::Image gray;
  try {
    support::allow_camera_sized_images();
    const support::Image decoded = support::read_image(absolute.toStdString(), false);
    gray =
        decoded.mode() == support::ImageMode::L ? decoded : decoded.convert(support::ImageMode::L);
  } catch (const Error& error) {
    warning(this, QStringLiteral("相机标定图像无效"), QString::fromUtf8(error.what()));
    return;
  }
  camera_width_ = gray.width();
  camera_height_ = gray.height();
  image_path_ = absolute;
  update_size_label();
  // The old solution belongs to the old points, so it goes with them, and a profile cannot be
  // built from the form until the new image has been solved.
  matrix_.reset();
  canvas->set_image(gray);
  // Moved last, because the size and the canvas copy are taken from gray above.
  image_ = std::move(gray);
  points_table->setRowCount(0);
  points_from_image_ = false;
  image_status_label->setText(QFileInfo(absolute).fileName() + QStringLiteral(" · ") +
                              QString::number(camera_width_) + QStringLiteral("×") +
                              QString::number(camera_height_) + QStringLiteral("；等待自动识别。"));
}

void CameraDmdCalibrationTab::_on_detect_clicked() {
  if (!image_) {
    information(this, QStringLiteral("尚无相机图像"), QStringLiteral("请先导入相机标定图像。"));
    return;
  }
  const int expected = columns_spin->value() * rows_spin->value();
  std::vector<DetectedPoint> ordered;
  std::vector<Point> grid;
  try {
    // The limit is four times the expected count but at least 256: a 5×4 grid expects 20 dots,
    // four times that is 80, so 256 applies, while a 32×32 grid allows 4096.
    const std::vector<DetectedPoint> found = domain::detect_bright_points(
        *image_, {.threshold = threshold_spin->value(),
                  .min_area = min_area_spin->value(),
                  .max_points = std::max<std::int64_t>(256, 4 * expected)});
    std::vector<Point> centres;
    for (const DetectedPoint& dot : found) centres.push_back(dot.point());
    const std::vector<Point> order =
        domain::order_grid_points(centres, columns_spin->value(), rows_spin->value());
    // The ordering permutes the centres; each keeps its dot's area and peak.
    for (const Point& centre : order) {
      // The comparison is exact, which works because the centres are reordered and not recomputed.
      // A centre without a match would still get an entry, with area and peak 0, so no position in
      // the order is lost.
      const auto dot = std::find_if(found.begin(), found.end(),
                                    [&](const DetectedPoint& d) { return d.point() == centre; });
      ordered.push_back(dot != found.end() ? *dot : DetectedPoint{centre.x, centre.y, 0, 0});
    }
    // Computed inside the try block, before anything is shown, so that a failure in any step
    // clears the canvas marks but leaves the table and the matrix unchanged.
    grid = grid_points();
  } catch (const Error& error) {
    image_status_label->setText(QStringLiteral("识别失败：") + QString::fromUtf8(error.what()));
    canvas->set_detected_points({});
    return;
  }
  canvas->set_detected_points(ordered);
  std::vector<Point> camera;
  for (const DetectedPoint& dot : ordered) camera.push_back(dot.point());
  // The pairing rests on position alone: both lists must run from top to bottom and left to right.
  // With 5 columns, table row 6 has to be the leftmost dot of the second line on both sides, or
  // the fit would join the wrong points.
  fill_point_table(camera, grid);
  points_from_image_ = true;
  matrix_.reset();
  image_status_label->setText(
      QStringLiteral(
          "已识别 %1/%2 个标定点；已按从上到下、从左到右与 DMD 点阵配对，请检查后再计算。")
          .arg(ordered.size())
          .arg(expected));
}

// ---- Solving and profiles ----

void CameraDmdCalibrationTab::_on_solve_clicked() {
  try {
    const auto [camera, dmd] = read_point_pairs();
    std::vector<Point> corrected;
    // The fit works on undistorted camera points, while the table and the profile keep the
    // measured ones. Changing a coefficient therefore does not alter matrix_ until the mapping is
    // solved again.
    for (const Point& point : camera)
      corrected.push_back(domain::undistort_camera_point(point, static_cast<double>(camera_width_),
                                                         static_cast<double>(camera_height_),
                                                         coefficients()));
    const domain::RegistrationFit fit = domain::fit_registration(
        corrected, dmd, model_combo->currentData().toString().toStdString());
    // Assigned only after the fit has succeeded; when reading or fitting throws, the previous
    // matrix and its error text stay.
    matrix_ = fit.matrix;
    solve_status_label->setText(error_summary(fit.rms_error_px, fit.max_error_px));
  } catch (const Error& error) {
    warning(this, QStringLiteral("无法计算相机-DMD 映射"), QString::fromUtf8(error.what()));
  }
}

// Builds a complete profile from the form without changing the page, and throws an Error for the
// first thing that is missing or invalid. Saving and mapping without a selected profile both use
// it; the caller supplies the id and decides whether the result is stored.
CameraDmdRegistration CameraDmdCalibrationTab::build_profile_from_form(
    const std::string& registration_id) const {
  if (!matrix_) throw ValueError("请先自动识别对应点并计算映射");
  auto [camera, dmd] = read_point_pairs();
  CameraDmdRegistration profile;
  profile.registration_id = registration_id;
  const std::string name = profile_shown_.text(name_edit);
  profile.name = name.empty() ? std::string("Camera-DMD 标定") : name;
  profile.model = model_combo->currentData().toString().toStdString();
  profile.camera_width = camera_width_;
  profile.camera_height = camera_height_;
  profile.camera_roi_x = profile_shown_.value(roi_x_spin);
  profile.camera_roi_y = profile_shown_.value(roi_y_spin);
  // A corner typed anew lies on the sensor; one as the profile stored it stays as it is.
  for (auto [box, coordinate] :
       {std::pair{roi_x_spin, profile.camera_roi_x}, std::pair{roi_y_spin, profile.camera_roi_y}}) {
    // The probe carries one coordinate, in its X field for either box, so each corner value is
    // judged by itself. A stored off-sensor X that nobody touched does not stop the operator from
    // typing a valid Y.
    CameraDmdRegistration typed;
    typed.camera_roi_x = coordinate;
    if (profile_shown_.typed(box))
      if (const auto problem = typed.camera_roi_problem()) throw ValueError(*problem);
  }
  profile.objective = profile_shown_.text(objective_edit);
  profile.microscope = profile_shown_.text(microscope_edit);
  profile.camera_name = profile_shown_.text(camera_edit);
  profile.optical_path = profile_shown_.text(optical_path_edit);
  profile.camera_points = std::move(camera);
  profile.dmd_points = std::move(dmd);
  profile.matrix = *matrix_;
  const domain::DistortionCoefficients k = coefficients();
  profile.distortion_k1 = k.k1;
  profile.distortion_k2 = k.k2;
  profile.distortion_p1 = k.p1;
  profile.distortion_p2 = k.p2;
  profile.verified = verified_check->isChecked();
  // The notes say where the profile's points were measured: an image they were detected in here,
  // else what the stored profile said (nothing for a new one).
  if (points_from_image_ && !image_path_.isEmpty()) {
    profile.notes = "offline_source=" + image_path_.toStdString();
  } else {
    for (const CameraDmdRegistration& stored : registrations_)
      if (stored.registration_id == registration_id) profile.notes = stored.notes;
  }
  // Validation precedes the residual loop, which maps each point through the matrix just assigned.
  profile.validate(true);

  // The errors are measured again from the present table and matrix_, not copied from the solve,
  // so a cell edited since then counts. With two pairs, one mapped to (103, 204) instead of (100,
  // 200) and one exact, the residuals are 5 and 0: the RMS is sqrt(25 / 2) = 3.536 and the maximum
  // 5.
  double sum = 0.0;
  double largest = 0.0;
  for (std::size_t i = 0; i < profile.camera_points.size(); ++i) {
    const Point mapped = profile.map_camera_point(profile.camera_points[i]);
    const double residual =
        std::hypot(mapped.x - profile.dmd_points[i].x, mapped.y - profile.dmd_points[i].y);
    sum += residual * residual;
    largest = std::max(largest, residual);
  }
  // An empty point list would divide by zero, so it gives 0.
  profile.rms_error_px =
      profile.camera_points.empty() ? 0.0 : std::sqrt(sum / profile.camera_points.size());
  profile.max_error_px = largest;
  return profile;
}

void CameraDmdCalibrationTab::_on_save_clicked() {
  const int row = current_row();
  CameraDmdRegistration profile;
  try {
    // A selected profile keeps its id, so whatever refers to it stays valid. A new one gets the
    // prefix and the first 10 hex digits of a random UUID. The profile is built completely before
    // registrations_ is touched, so a failed save changes nothing.
    profile = build_profile_from_form(
        row >= 0 ? registrations_[static_cast<std::size_t>(row)].registration_id
                 : "camera-dmd-" + support::uuid4_hex().substr(0, 10));
  } catch (const Error& error) {
    warning(this, QStringLiteral("相机-DMD 标定未完成"), QString::fromUtf8(error.what()));
    return;
  }
  int target = row;
  if (row >= 0) {
    registrations_[static_cast<std::size_t>(row)] = std::move(profile);
  } else {
    registrations_.push_back(std::move(profile));
    target = static_cast<int>(registrations_.size()) - 1;
  }
  // The rebuild also reloads the form from the profile just stored, which clears
  // points_from_image_. A second save then takes the notes from that stored profile, so the image
  // path recorded by the first save is kept.
  rebuild_profile_list(target);
  mark_changed();
}

// Nothing is stored yet: with no row selected, current_row gives -1 and the next save appends a
// profile instead of replacing one.
void CameraDmdCalibrationTab::_on_new_clicked() {
  loading_ = true;
  profile_list->setCurrentRow(-1);
  profile_list->clearSelection();
  loading_ = false;
  clear_form();
}

void CameraDmdCalibrationTab::clear_form() {
  for (QLineEdit* edit :
       {name_edit, objective_edit, microscope_edit, camera_edit, optical_path_edit})
    edit->clear();
  // A default profile resets both corner boxes along with any widened range, and updates the note
  // row in the same step.
  show_camera_roi(CameraDmdRegistration{});
  size_label->setText(QStringLiteral("尚未导入图像"));
  for (ClickArmedWheelDoubleSpinBox* box : {k1_spin, k2_spin, p1_spin, p2_spin})
    profile_shown_.show(box, 0.0, 0.0);
  verified_check->setChecked(false);
  points_table->setRowCount(0);
  points_from_image_ = false;
  matrix_.reset();
  solve_status_label->setText(QStringLiteral("尚未计算"));
}

// Removing the image from the canvas also drops the dragged ROI, so a new one must be drawn before
// mapping. Stored profiles stay as they are, because only page state is cleared.
void CameraDmdCalibrationTab::clear_camera_image() {
  image_.reset();
  image_path_.clear();
  canvas->set_image(std::nullopt);
  image_status_label->setText(QString::fromUtf8(NO_IMAGE_STATUS));
  roi_status_label->setText(QString::fromUtf8(ROI_HINT_STATUS));
  // Points detected in the image go with it; a stored profile's stay.
  if (points_from_image_) {
    points_table->setRowCount(0);
    matrix_.reset();
    solve_status_label->setText(QStringLiteral("尚未计算"));
    points_from_image_ = false;
  }
  // The size in use was the image's unless a profile gave it.
  if (current_row() < 0) {
    camera_width_ = 0;
    camera_height_ = 0;
    size_label->setText(QStringLiteral("尚未导入图像"));
  }
}

void CameraDmdCalibrationTab::_on_delete_clicked() {
  const int row = current_row();
  if (row < 0) return;
  registrations_.erase(registrations_.begin() + row);
  // The profile after the deleted one moves up and is selected; at the end of the list the one
  // before it is. Of three profiles, deleting row 1 selects row 1 again, deleting row 2 gives
  // min(2, 1) = 1, and deleting a sole profile gives -1, no selection. The cast comes before the
  // subtraction because an unsigned size of 0 would wrap around.
  rebuild_profile_list(std::min(row, static_cast<int>(registrations_.size()) - 1));
  mark_changed();
}

// ---- Camera ROI ----

void CameraDmdCalibrationTab::_on_canvas_roi_changed(const std::optional<QRectF>& roi) {
  // A rectangle too small to count leaves the text as it was. The ROI is not stored here;
  // _on_map_clicked asks the canvas for it when needed.
  if (!roi) return;
  roi_status_label->setText(QStringLiteral("相机 ROI：(%1, %2) → (%3, %4)；可映射到当前 DMD 图案。")
                                .arg(roi->left(), 0, 'f', 1)
                                .arg(roi->top(), 0, 'f', 1)
                                .arg(roi->right(), 0, 'f', 1)
                                .arg(roi->bottom(), 0, 'f', 1));
}

void CameraDmdCalibrationTab::_on_map_clicked() {
  const std::optional<QRectF> roi = canvas->camera_roi();
  if (!roi) {
    information(this, QStringLiteral("尚未框选 ROI"),
                QStringLiteral("请先在相机图像上拖动框选 ROI。"));
    return;
  }
  std::vector<Point> mapped;
  try {
    const int row = current_row();
    // A stored profile maps as stored: unsaved form edits and a newer solution do not count.
    const CameraDmdRegistration profile =
        row >= 0 ? registrations_[static_cast<std::size_t>(row)]
                 : build_profile_from_form("camera-dmd-" + support::uuid4_hex().substr(0, 10));
    profile.validate(true);
    // The corners go round the rectangle, so the polygon's edges do not cross: left 100, top 50,
    // right 300 and bottom 200 give (100, 50), (300, 50), (300, 200), (100, 200). The result is
    // passed on as points because a perspective or affine mapping seldom leaves a rectangle
    // upright.
    mapped = profile.map_camera_polygon({{roi->left(), roi->top()},
                                         {roi->right(), roi->top()},
                                         {roi->right(), roi->bottom()},
                                         {roi->left(), roi->bottom()}});
  } catch (const Error& error) {
    warning(this, QStringLiteral("无法映射相机 ROI"), QString::fromUtf8(error.what()));
    return;
  }
  support::List points;
  for (const Point& point : mapped) points.push_back(support::List{point.x, point.y});
  emit mapped_roi_requested(points, QStringLiteral("Camera ROI %1 points").arg(mapped.size()));
}

}  // namespace dlpc900::gui
