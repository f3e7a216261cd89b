#include "dlpc900/gui/fluorescence_tab.hpp"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

using domain::AnalyzedFluorescenceFrame;
using domain::CameraDmdRegistration;
using domain::FluorescenceAnalyzer;
using domain::FluorescenceProcessingConfig;
using domain::FluorescenceTracePoint;
using support::Value;

namespace {

const QString IMAGE_FILTER =
    QStringLiteral("相机图像 (*.png *.bmp *.tif *.tiff *.jpg *.jpeg);;所有文件 (*)");
const QString NO_REGISTRATION = QStringLiteral("无（相机图像已是 1920×1080 DMD 坐标）");
// Marks a stored pattern or registration that names nothing in the project.
const char NOT_FOUND_SUFFIX[] = " [未找到]";
const QString PREVIEW_PLACEHOLDER = QStringLiteral("处理后图像预览");

// One run of a natural sort key: an integer (its digits without leading zeros) or a text.
struct KeyRun {
  bool digits = false;
  std::u32string text;
};

std::vector<KeyRun> natural_key(const QString& path) {
  const QList<uint> chars = QFileInfo(path).fileName().toCaseFolded().toUcs4();
  std::vector<KeyRun> key;
  for (const uint c : chars) {
    const bool digit = QChar::isDigit(c);
    if (key.empty() || key.back().digits != digit) key.push_back({digit, {}});
    if (digit) {
      const char32_t value = U'0' + static_cast<char32_t>(QChar::digitValue(c));
      // Leading zeros do not change an integer.
      if (key.back().text.empty() && value == U'0') continue;
      key.back().text.push_back(value);
    } else {
      key.back().text.push_back(static_cast<char32_t>(c));
    }
  }
  return key;
}

bool key_less(const std::vector<KeyRun>& a, const std::vector<KeyRun>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const KeyRun& x = a[i];
    const KeyRun& y = b[i];
    if (x.digits != y.digits) return x.digits;
    if (x.digits && x.text.size() != y.text.size()) return x.text.size() < y.text.size();
    if (x.text != y.text) return x.text < y.text;
  }
  return a.size() < b.size();
}

bool mask_has_pixels(const support::Image& mask) {
  return std::any_of(mask.data(), mask.data() + mask.size_bytes(),
                     [](std::uint8_t v) { return v != 0; });
}

// Everything of an ROI that can change its mask or its meaning. Shared parameter storage is the
// same parameters: an unchanged mask ROI never has its encoded pixels read again.
bool same_roi_state(const pattern_model::ROI& a, const pattern_model::ROI& b) {
  return a.shape == b.shape && a.on == b.on && a.name == b.name && a.enabled == b.enabled &&
         a.locked == b.locked && a.gray_value == b.gray_value &&
         a.requested_intensity_percent == b.requested_intensity_percent &&
         a.linearize_relative_intensity == b.linearize_relative_intensity &&
         a.calibration_id == b.calibration_id &&
         a.target_irradiance_mw_mm2 == b.target_irradiance_mw_mm2 &&
         a.target_power_mw == b.target_power_mw && a.notes == b.notes &&
         a.rotation_deg == b.rotation_deg && a.rotation_center_x == b.rotation_center_x &&
         a.rotation_center_y == b.rotation_center_y && a.group_id == b.group_id &&
         a.group_name == b.group_name && a.ui_scale_percent() == b.ui_scale_percent() &&
         (&a.param_map() == &b.param_map() || a.params == b.params);
}

// Python's "{:.<digits>g}".
QString format_g(double value, int digits) {
  return utf8(support::format_value(value, "." + std::to_string(digits) + "g"));
}

}  // namespace

QStringList natural_file_order(const QStringList& paths) {
  std::vector<std::pair<std::vector<KeyRun>, QString>> keyed;
  keyed.reserve(static_cast<std::size_t>(paths.size()));
  for (const QString& path : paths) keyed.emplace_back(natural_key(path), path);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  QStringList out;
  out.reserve(paths.size());
  for (auto& [key, path] : keyed) out << std::move(path);
  return out;
}

std::vector<std::string> parse_channel_names(const QString& text) {
  QString unified = text;
  for (const char* separator : domain::FLUORESCENCE_CHANNEL_SEPARATORS)
    unified.replace(QString::fromUtf8(separator), QStringLiteral(","));
  std::vector<std::string> names;
  for (const QString& part : unified.split(QLatin1Char(','))) {
    const QString name = part.trimmed();
    if (!name.isEmpty()) names.push_back(name.toStdString());
  }
  return names;
}

// ---- The result table ----

// The accumulated points as table rows. Rows are only ever appended (or all dropped), so the model
// announces appended rows instead of resetting.
class FluorescenceResultModel : public QAbstractTableModel {
 public:
  FluorescenceResultModel(const std::vector<FluorescenceTracePoint>& points, QObject* parent)
      : QAbstractTableModel(parent), points_(points) {}

  void show_rows(int rows) {
    if (rows == rows_) return;
    if (rows < rows_) {
      beginResetModel();
      rows_ = rows;
      endResetModel();
      return;
    }
    beginInsertRows({}, rows_, rows - 1);
    rows_ = rows;
    endInsertRows();
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : rows_;
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : 8;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rows_) return {};
    const FluorescenceTracePoint& p = points_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
      case 0:
        return QString::number(p.frame_index);
      case 1:
        return format_g(p.timeline_ms, 6);
      case 2:
        return utf8(p.channel);
      case 3:
        return utf8(p.roi_name);
      case 4:
        return format_g(p.value, 9);
      case 5:
        return format_g(p.raw_value, 9);
      case 6:
        return utf8(p.unit);
      case 7:
        return QString::number(p.pixel_count);
      default:
        return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    static const QStringList headers{QStringLiteral("帧"),   QStringLiteral("ms"),
                                     QStringLiteral("通道"), QStringLiteral("ROI"),
                                     QStringLiteral("数值"), QStringLiteral("原始值"),
                                     QStringLiteral("单位"), QStringLiteral("像素")};
    if (role == Qt::DisplayRole && orientation == Qt::Horizontal && section >= 0 &&
        section < headers.size())
      return headers[section];
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

 private:
  const std::vector<FluorescenceTracePoint>& points_;
  int rows_ = 0;
};

// ---- The analyser signature ----

struct FluorescenceAnalysisTab::Signature {
  Value settings;
  int width = 0;
  int height = 0;
  std::vector<pattern_model::ROI> rois;  // copies: parameters stay shared with the pattern
  std::optional<Value> registration;

  bool operator==(const Signature& other) const {
    return width == other.width && height == other.height && rois.size() == other.rois.size() &&
           std::equal(rois.begin(), rois.end(), other.rois.begin(), same_roi_state) &&
           settings == other.settings && registration == other.registration;
  }
};

namespace {

struct ResolvedContext {
  pattern_model::PatternPtr pattern;
  std::optional<CameraDmdRegistration> registration;
};

ResolvedContext resolve_context(const FluorescenceProcessingConfig& config,
                                const FluorescenceContext& context) {
  ResolvedContext out;
  for (const auto& pattern : context.patterns) {
    if (pattern && pattern->name == config.pattern_name) {
      out.pattern = pattern;
      break;
    }
  }
  if (!out.pattern) throw ValueError("请选择包含测量 ROI 的图案");
  // An id that no longer exists counts as no registration.
  for (const auto& registration : context.registrations) {
    if (!config.registration_id.empty() && registration.registration_id == config.registration_id) {
      out.registration = registration;
      break;
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const FluorescenceAnalysisTab::Signature> FluorescenceAnalysisTab::make_signature(
    const FluorescenceProcessingConfig& config, const FluorescenceContext& context, int width,
    int height) const {
  const ResolvedContext resolved = resolve_context(config, context);
  auto signature = std::make_shared<Signature>();
  signature->settings = config.to_dict();
  signature->width = width;
  signature->height = height;
  signature->rois.reserve(resolved.pattern->rois.size());
  for (const auto& roi : resolved.pattern->rois) signature->rois.push_back(*roi);
  if (resolved.registration)
    signature->registration = domain::registration_to_dict(*resolved.registration);
  return signature;
}

FluorescenceAnalysisTab::PreparedAnalyzer FluorescenceAnalysisTab::build_analyzer(
    const FluorescenceProcessingConfig& config, const FluorescenceContext& context, int width,
    int height) const {
  const ResolvedContext resolved = resolve_context(config, context);
  const auto& registration = resolved.registration;
  if (!registration) {
    if (width != 1920 || height != 1080)
      throw ValueError("相机图像并非 1920×1080；请选择相机—DMD 几何标定后再测量 ROI");
  } else if (registration->camera_width != width || registration->camera_height != height) {
    throw ValueError(support::format("标定适用于 %d×%d，当前相机帧为 %d×%d",
                                     registration->camera_width, registration->camera_height, width,
                                     height));
  }

  std::vector<domain::FluorescenceRegion> regions;
  std::set<std::string> used;
  std::int64_t position = 0;
  for (const auto& roi : resolved.pattern->rois) {
    ++position;
    if (!roi->enabled || !roi->on) continue;
    std::string base = support::py_strip(roi->name);
    if (base.empty()) base = "ROI " + std::to_string(position);
    std::string name = base;
    for (int n = 2; used.count(name) != 0; ++n) name = base + " (" + std::to_string(n) + ")";
    used.insert(name);
    support::Image mask = roi->geometry_mask();
    if (registration)
      mask = domain::warp_dmd_mask_to_camera(mask, *registration, std::pair{width, height});
    if (!mask_has_pixels(mask)) continue;
    regions.emplace_back(std::move(name), std::move(mask));
  }
  if (regions.empty()) throw ValueError("所选图案没有可用于荧光测量的已启用点亮 ROI");

  std::optional<support::Image> reference;
  if (config.background_mode == "reference") {
    if (config.reference_background_path.empty()) throw ValueError("请选择参考背景图");
    reference = support::read_image(config.reference_background_path, false);
  }

  PreparedAnalyzer out;
  out.analyzer = std::make_shared<FluorescenceAnalyzer>(config, std::move(regions),
                                                        reference ? &*reference : nullptr);
  out.signature = make_signature(config, context, width, height);
  return out;
}

// ---- Construction ----

FluorescenceAnalysisTab::FluorescenceAnalysisTab(std::shared_ptr<domain::SessionRecorder> recorder,
                                                 FluorescenceContextProvider context_provider,
                                                 QWidget* parent)
    : Page(parent),
      recorder_(std::move(recorder)),
      context_provider_(std::move(context_provider)),
      queue_(std::make_unique<hardware::SerialCommandQueue>("fluorescence-analysis-queue")) {
  qRegisterMetaType<FluorescenceJobOutcomePtr>();
  bridge_ = new _FluorescenceSignals(this);
  relay_ = GuiRelay::create(this);
  // Queued even when a job finished before its callback was added (the callback then runs on this
  // thread), so a completion never re-enters the page inside its own submission.
  connect(bridge_, &_FluorescenceSignals::finished, this, &FluorescenceAnalysisTab::on_job_finished,
          Qt::QueuedConnection);
  build_ui();
  refresh_context();
  connect_settings();
  refresh_file_table();
  refresh_buttons();
}

FluorescenceAnalysisTab::~FluorescenceAnalysisTab() {
  shutdown();
  relay_->detach();
}

void FluorescenceAnalysisTab::build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("FluorescenceScrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(14, 12, 14, 14);
  layout->setSpacing(10);
  scroll->setWidget(content);

  auto* intro = new QLabel(
      QStringLiteral("多 ROI 荧光分析：相机帧 → 几何标定映射 → 背景扣除 → Fiber depixelation / Box "
                     "filter → 多波长去交织 → Session 曲线。"),
      content);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* notice = new QLabel(
      QStringLiteral(
          "真实相机模式只处理厂商适配器报告的实际图像路径与硬件时间戳；本软件不会把模拟器计"
          "数冒充真实采集。显示对比度只影响预览，不改变定量值。"),
      content);
  notice->setObjectName(QStringLiteral("FluorescenceNotice"));
  notice->setWordWrap(true);
  notice->setStyleSheet(QStringLiteral(
      "QLabel#FluorescenceNotice { background: #FFFAEB; color: #B54708; border: 1px solid #FEC84B; "
      "border-radius: 6px; padding: 8px; }"));
  layout->addWidget(notice);

  auto* group = new QGroupBox(QStringLiteral("分析配置"), content);
  auto* grid = new QGridLayout(group);
  grid->setHorizontalSpacing(10);
  int row = 0;
  auto add_row = [&](const QString& label, QWidget* field, int column = 0) {
    grid->addWidget(new QLabel(label, group), row, column);
    grid->addWidget(field, row, column + 1);
  };

  enabled_check = new QCheckBox(QStringLiteral("自动分析真实相机新帧"), group);
  enabled_check->setObjectName(QStringLiteral("FluorescenceEnabledCheck"));
  simulated_check = new QCheckBox(QStringLiteral("允许模拟帧（仅 Dry Run）"), group);
  simulated_check->setObjectName(QStringLiteral("FluorescenceSimulatedCheck"));
  grid->addWidget(enabled_check, row, 0, 1, 2);
  grid->addWidget(simulated_check, row, 2, 1, 2);
  ++row;

  pattern_combo = new ClickArmedWheelComboBox(group);
  pattern_combo->setObjectName(QStringLiteral("FluorescencePatternCombo"));
  registration_combo = new ClickArmedWheelComboBox(group);
  registration_combo->setObjectName(QStringLiteral("FluorescenceRegistrationCombo"));
  add_row(QStringLiteral("测量图案"), pattern_combo);
  add_row(QStringLiteral("相机—DMD 标定"), registration_combo, 2);
  ++row;

  metric_combo = new ClickArmedWheelComboBox(group);
  metric_combo->setObjectName(QStringLiteral("FluorescenceMetricCombo"));
  metric_combo->addItem(QStringLiteral("平均荧光"), QStringLiteral("mean"));
  metric_combo->addItem(QStringLiteral("积分荧光"), QStringLiteral("integrated"));
  metric_combo->addItem(QStringLiteral("最大值"), QStringLiteral("maximum"));
  metric_combo->addItem(QStringLiteral("ΔF/F0"), QStringLiteral("delta_f_over_f"));
  add_row(QStringLiteral("测量指标"), metric_combo);

  background_combo = new ClickArmedWheelComboBox(group);
  background_combo->setObjectName(QStringLiteral("FluorescenceBackgroundCombo"));
  background_combo->addItem(QStringLiteral("不扣背景"), QStringLiteral("none"));
  background_combo->addItem(QStringLiteral("固定常数"), QStringLiteral("constant"));
  background_combo->addItem(QStringLiteral("首帧背景"), QStringLiteral("first_frame"));
  background_combo->addItem(QStringLiteral("参考背景图"), QStringLiteral("reference"));
  background_constant_spin = new ClickArmedWheelDoubleSpinBox(group);
  background_constant_spin->setObjectName(QStringLiteral("FluorescenceBackgroundConstantSpin"));
  auto* background_row = new QHBoxLayout;
  background_row->addWidget(background_combo, 1);
  background_row->addWidget(background_constant_spin, 1);
  grid->addWidget(new QLabel(QStringLiteral("背景扣除"), group), row, 2);
  grid->addLayout(background_row, row, 3);
  ++row;

  depixelation_spin = new ClickArmedWheelSpinBox(group);
  depixelation_spin->setObjectName(QStringLiteral("FluorescenceDepixelationSpin"));
  depixelation_spin->setRange(0, 64);
  depixelation_spin->setSuffix(QStringLiteral(" px"));
  box_filter_spin = new ClickArmedWheelSpinBox(group);
  box_filter_spin->setObjectName(QStringLiteral("FluorescenceBoxFilterSpin"));
  box_filter_spin->setRange(0, 64);
  box_filter_spin->setSuffix(QStringLiteral(" px"));
  baseline_spin = new ClickArmedWheelSpinBox(group);
  baseline_spin->setObjectName(QStringLiteral("FluorescenceBaselineSpin"));
  baseline_spin->setRange(1, 10000);
  baseline_spin->setValue(5);
  baseline_spin->setPrefix(QStringLiteral("ΔF/F0 基线 "));
  baseline_spin->setSuffix(QStringLiteral(" 帧"));
  add_row(QStringLiteral("Fiber depixelation 半径"), depixelation_spin);
  auto* filter_row = new QHBoxLayout;
  filter_row->addWidget(box_filter_spin, 1);
  filter_row->addWidget(baseline_spin, 1);
  grid->addWidget(new QLabel(QStringLiteral("Box filter 半径"), group), row, 2);
  grid->addLayout(filter_row, row, 3);
  ++row;

  channels_edit = new QLineEdit(QStringLiteral("未分通道"), group);
  channels_edit->setObjectName(QStringLiteral("FluorescenceChannelsEdit"));
  channels_edit->setPlaceholderText(QStringLiteral("例如 470 nm, 560 nm"));
  offset_spin = new ClickArmedWheelSpinBox(group);
  offset_spin->setObjectName(QStringLiteral("FluorescenceOffsetSpin"));
  offset_spin->setRange(0, 31);
  add_row(QStringLiteral("帧交织通道"), channels_edit);
  add_row(QStringLiteral("起始偏移"), offset_spin, 2);
  ++row;

  interval_spin = new ClickArmedWheelDoubleSpinBox(group);
  interval_spin->setObjectName(QStringLiteral("FluorescenceIntervalSpin"));
  interval_spin->setSuffix(QStringLiteral(" ms"));
  contrast_low_spin = new ClickArmedWheelDoubleSpinBox(group);
  contrast_low_spin->setObjectName(QStringLiteral("FluorescenceContrastLowSpin"));
  contrast_low_spin->setSuffix(QStringLiteral(" %"));
  contrast_high_spin = new ClickArmedWheelDoubleSpinBox(group);
  contrast_high_spin->setObjectName(QStringLiteral("FluorescenceContrastHighSpin"));
  contrast_high_spin->setSuffix(QStringLiteral(" %"));
  // The boxes take the ranges and decimals the project reader holds files to.
  const std::map<std::string_view, QDoubleSpinBox*> real_boxes = {
      {"background_constant", background_constant_spin},
      {"contrast_low_percentile", contrast_low_spin},
      {"contrast_high_percentile", contrast_high_spin},
      {"frame_interval_ms", interval_spin}};
  for (const domain::FluorescenceRealBox& box : domain::FLUORESCENCE_REAL_BOXES) {
    QDoubleSpinBox* spin = real_boxes.at(box.key);
    spin->setDecimals(box.decimals);
    spin->setRange(box.minimum, box.maximum);
  }
  contrast_high_spin->setValue(100.0);
  add_row(QStringLiteral("离线帧间隔"), interval_spin);
  auto* contrast_row = new QHBoxLayout;
  contrast_row->addWidget(contrast_low_spin, 1);
  contrast_row->addWidget(new QLabel(QStringLiteral("high"), group));
  contrast_row->addWidget(contrast_high_spin, 1);
  grid->addWidget(new QLabel(QStringLiteral("预览对比度 low"), group), row, 2);
  grid->addLayout(contrast_row, row, 3);
  ++row;

  refresh_btn = new QPushButton(QStringLiteral("刷新图案 / 标定"), group);
  refresh_btn->setObjectName(QStringLiteral("FluorescenceRefreshButton"));
  grid->addWidget(refresh_btn, row, 0, 1, 2, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  layout->addWidget(group);

  auto* buttons = new QHBoxLayout;
  import_btn = new QPushButton(QStringLiteral("导入图像序列…"), content);
  import_btn->setObjectName(QStringLiteral("FluorescenceImportButton"));
  background_btn = new QPushButton(QStringLiteral("选择参考背景…"), content);
  background_btn->setObjectName(QStringLiteral("FluorescenceBackgroundButton"));
  clear_btn = new QPushButton(QStringLiteral("清空离线队列"), content);
  clear_btn->setObjectName(QStringLiteral("FluorescenceClearButton"));
  analyze_btn = new QPushButton(QStringLiteral("分析离线序列"), content);
  analyze_btn->setObjectName(QStringLiteral("FluorescenceAnalyzeButton"));
  analyze_btn->setProperty("variant", QStringLiteral("primary"));
  export_btn = new QPushButton(QStringLiteral("导出荧光 CSV…"), content);
  export_btn->setObjectName(QStringLiteral("FluorescenceExportButton"));
  for (QPushButton* b : {import_btn, background_btn, clear_btn}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(analyze_btn);
  buttons->addWidget(export_btn);
  layout->addLayout(buttons);

  status_label = new QLabel(QStringLiteral("尚未分析；支持 PNG、BMP、TIFF、JPEG。"), content);
  status_label->setObjectName(QStringLiteral("FluorescenceStatusLabel"));
  status_label->setWordWrap(true);
  layout->addWidget(status_label);

  auto* splitter = new QSplitter(Qt::Horizontal, content);
  splitter->setObjectName(QStringLiteral("FluorescenceSplitter"));
  auto* left = new QWidget(splitter);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  file_model_ = new RecordTableModel(
      {QStringLiteral("帧"), QStringLiteral("通道"), QStringLiteral("图像路径")}, this);
  file_table = make_record_table(file_model_, QStringLiteral("FluorescenceFileTable"), left);
  file_table->verticalHeader()->setVisible(false);
  file_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  file_table->horizontalHeader()->setStretchLastSection(true);
  preview_label = new QLabel(PREVIEW_PLACEHOLDER, left);
  preview_label->setObjectName(QStringLiteral("FluorescencePreviewLabel"));
  preview_label->setAlignment(Qt::AlignCenter);
  preview_label->setMinimumSize(240, 200);
  preview_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  preview_label->setStyleSheet(
      QStringLiteral("QLabel#FluorescencePreviewLabel { background: #0f172a; color: #cbd5e1; }"));
  left_layout->addWidget(file_table, 1);
  left_layout->addWidget(preview_label, 1);

  auto* right = new QWidget(splitter);
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  trace_plot = new ROITracePlot(right);
  trace_plot->setObjectName(QStringLiteral("FluorescenceTracePlot"));
  result_model_ = new FluorescenceResultModel(results_, this);
  result_table = new QTableView(right);
  result_table->setObjectName(QStringLiteral("FluorescenceResultTable"));
  result_table->setModel(result_model_);
  result_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  result_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  result_table->verticalHeader()->setVisible(false);
  result_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  right_layout->addWidget(trace_plot, 1);
  right_layout->addWidget(result_table, 1);
  splitter->addWidget(left);
  splitter->addWidget(right);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  splitter->setMinimumHeight(560);
  layout->addWidget(splitter, 1);

  connect(refresh_btn, &QPushButton::clicked, this, &FluorescenceAnalysisTab::refresh_context);
  connect(import_btn, &QPushButton::clicked, this, &FluorescenceAnalysisTab::on_import);
  connect(background_btn, &QPushButton::clicked, this,
          &FluorescenceAnalysisTab::on_choose_background);
  connect(clear_btn, &QPushButton::clicked, this, &FluorescenceAnalysisTab::on_clear);
  connect(analyze_btn, &QPushButton::clicked, this, &FluorescenceAnalysisTab::on_analyze_offline);
  connect(export_btn, &QPushButton::clicked, this, &FluorescenceAnalysisTab::on_export);
}

void FluorescenceAnalysisTab::connect_settings() {
  auto changed = [this] { on_settings_changed(); };
  for (QCheckBox* box : {enabled_check, simulated_check})
    connect(box, &QCheckBox::toggled, this, changed);
  for (QComboBox* combo : std::initializer_list<QComboBox*>{pattern_combo, registration_combo,
                                                            metric_combo, background_combo})
    connect(combo, &QComboBox::currentIndexChanged, this, changed);
  for (QSpinBox* spin : std::initializer_list<QSpinBox*>{depixelation_spin, box_filter_spin,
                                                         baseline_spin, offset_spin})
    connect(spin, &QSpinBox::valueChanged, this, changed);
  for (QDoubleSpinBox* spin : std::initializer_list<QDoubleSpinBox*>{
           background_constant_spin, interval_spin, contrast_low_spin, contrast_high_spin})
    connect(spin, &QDoubleSpinBox::valueChanged, this, changed);
  connect(channels_edit, &QLineEdit::textChanged, this, changed);
}

// ---- Settings ----

FluorescenceProcessingConfig FluorescenceAnalysisTab::read_settings() const {
  FluorescenceProcessingConfig config;
  config.enabled = enabled_check->isChecked();
  config.allow_simulated_frames = simulated_check->isChecked();
  config.pattern_name = pattern_combo->currentData().toString().toStdString();
  config.registration_id = registration_combo->currentData().toString().toStdString();
  config.metric = metric_combo->currentData().toString().toStdString();
  config.background_mode = background_combo->currentData().toString().toStdString();
  config.background_constant = background_constant_spin->value();
  config.reference_background_path = reference_path_.toStdString();
  config.fiber_depixelation_radius = depixelation_spin->value();
  config.box_filter_radius = box_filter_spin->value();
  config.baseline_frames = baseline_spin->value();
  config.wavelengths = parse_channel_names(channels_edit->text());
  config.interleave_offset = offset_spin->value();
  config.frame_interval_ms = interval_spin->value();
  config.contrast_low_percentile = contrast_low_spin->value();
  config.contrast_high_percentile = contrast_high_spin->value();
  config.validate();
  return config;
}

support::Map FluorescenceAnalysisTab::get_project_state() const {
  return read_settings().to_dict().as_map();
}

void FluorescenceAnalysisTab::set_project_state(const support::Map& state) {
  const FluorescenceProcessingConfig config = FluorescenceProcessingConfig::from_dict(Value(state));
  const ApplyingState loading(*this);
  auto select_data = [](QComboBox* combo, const std::string& data) {
    const int index = combo->findData(utf8(data));
    if (index >= 0) combo->setCurrentIndex(index);
  };
  enabled_check->setChecked(config.enabled);
  simulated_check->setChecked(config.allow_simulated_frames);
  select_data(metric_combo, config.metric);
  select_data(background_combo, config.background_mode);
  background_constant_spin->setValue(config.background_constant);
  reference_path_ = utf8(config.reference_background_path);
  background_btn->setToolTip(reference_path_);
  depixelation_spin->setValue(static_cast<int>(config.fiber_depixelation_radius));
  box_filter_spin->setValue(static_cast<int>(config.box_filter_radius));
  baseline_spin->setValue(static_cast<int>(config.baseline_frames));
  interval_spin->setValue(config.frame_interval_ms);
  contrast_low_spin->setValue(config.contrast_low_percentile);
  contrast_high_spin->setValue(config.contrast_high_percentile);
  refresh_context();
  // The stored references alone decide, never the item selected before or the first one: an empty
  // one selects none (no pattern, the none entry), and one that names nothing in the project is
  // shown, marked, and kept until the operator chooses another.
  const QString pattern = utf8(config.pattern_name);
  if (pattern.isEmpty() || pattern_combo->findData(pattern) >= 0)
    pattern_combo->setCurrentIndex(pattern_combo->findData(pattern));
  else
    show_stored_choice(pattern_combo, listed_patterns_, pattern,
                       pattern + QString::fromUtf8(NOT_FOUND_SUFFIX));
  const QString registration = utf8(config.registration_id);
  if (registration.isEmpty())
    registration_combo->setCurrentIndex(0);
  else
    show_stored_choice(registration_combo, listed_registrations_, registration,
                       registration + QString::fromUtf8(NOT_FOUND_SUFFIX));
  QStringList names;
  for (const auto& name : config.wavelengths) names << utf8(name);
  channels_edit->setText(names.join(QStringLiteral(", ")));
  offset_spin->setMaximum(std::max(0, static_cast<int>(config.wavelengths.size()) - 1));
  offset_spin->setValue(static_cast<int>(config.interleave_offset));
  drop_live_analyzer();
  refresh_file_table();
}

void FluorescenceAnalysisTab::refresh_context() {
  const FluorescenceContext context =
      context_provider_ ? context_provider_() : FluorescenceContext{};
  const QSignalBlocker block_patterns(pattern_combo);
  const QSignalBlocker block_registrations(registration_combo);

  const QVariant previous_pattern = pattern_combo->currentData();
  const QString previous_pattern_text = pattern_combo->currentText();
  // A stored reference that named nothing (an entry after the list) stays until chosen over.
  const bool kept_pattern = pattern_combo->currentIndex() >= listed_patterns_;
  pattern_combo->clear();
  for (const auto& pattern : context.patterns)
    if (pattern) pattern_combo->addItem(utf8(pattern->name), utf8(pattern->name));
  listed_patterns_ = pattern_combo->count();
  const int pattern_index =
      previous_pattern.isValid() ? pattern_combo->findData(previous_pattern) : -1;
  if (kept_pattern && pattern_index < 0)
    show_stored_choice(pattern_combo, listed_patterns_, previous_pattern, previous_pattern_text);
  else if (pattern_combo->count() > 0)
    pattern_combo->setCurrentIndex(std::max(0, pattern_index));

  const QString previous_id = registration_combo->currentData().toString();
  const QString previous_id_text = registration_combo->currentText();
  const bool kept_registration = registration_combo->currentIndex() >= listed_registrations_;
  registration_combo->clear();
  registration_combo->addItem(NO_REGISTRATION, QString());
  for (const auto& profile : context.registrations) {
    registration_combo->addItem(
        utf8(profile.name) +
            (profile.verified ? QStringLiteral(" [已验收]") : QStringLiteral(" [未验收]")),
        utf8(profile.registration_id));
  }
  listed_registrations_ = registration_combo->count();
  int registration_index = -1;
  if (!previous_id.isEmpty()) registration_index = registration_combo->findData(previous_id);
  if (kept_registration && registration_index < 0 && !previous_id.isEmpty()) {
    show_stored_choice(registration_combo, listed_registrations_, previous_id, previous_id_text);
    return;
  }
  if (registration_index < 0 && !context.active_registration_id.empty())
    registration_index = registration_combo->findData(utf8(context.active_registration_id));
  registration_combo->setCurrentIndex(std::max(0, registration_index));
}

void FluorescenceAnalysisTab::choose_references_afresh() {
  const ApplyingState loading(*this);
  {
    const QSignalBlocker block_patterns(pattern_combo);
    const QSignalBlocker block_registrations(registration_combo);
    pattern_combo->clear();
    registration_combo->clear();
  }
  refresh_context();
  drop_live_analyzer();
  refresh_file_table();
}

void FluorescenceAnalysisTab::on_settings_changed() {
  if (applying_state()) return;
  {
    // Narrowing the range may clamp the offset, which is part of this same change.
    const QSignalBlocker block(offset_spin);
    const int names = static_cast<int>(parse_channel_names(channels_edit->text()).size());
    offset_spin->setMaximum(std::max(0, names - 1));
  }
  drop_live_analyzer();
  refresh_file_table();
  mark_changed();
}

void FluorescenceAnalysisTab::on_choose_background() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("选择参考背景图"), QString(), IMAGE_FILTER);
  if (choice.path.isEmpty()) return;
  reference_path_ = choice.path;
  background_btn->setToolTip(reference_path_);
  {
    const QSignalBlocker block(background_combo);
    background_combo->setCurrentIndex(background_combo->findData(QStringLiteral("reference")));
  }
  on_settings_changed();
}

void FluorescenceAnalysisTab::drop_live_analyzer() {
  live_analyzer_.reset();
  live_signature_.reset();
  last_live_index_.reset();
}

void FluorescenceAnalysisTab::reset_live_analysis() {
  drop_live_analyzer();
  set_status(QStringLiteral("实时荧光基线已重置；下一帧将建立新的分析状态。"));
}

// ---- Offline list ----

void FluorescenceAnalysisTab::set_offline_paths(const QStringList& paths) {
  offline_paths_ = natural_file_order(paths);
  refresh_file_table();
  refresh_buttons();
}

void FluorescenceAnalysisTab::on_import() {
  const FilesChoice choice =
      get_open_file_names(this, QStringLiteral("导入相机图像序列"), QString(), IMAGE_FILTER);
  if (choice.paths.isEmpty()) return;
  set_offline_paths(choice.paths);
}

void FluorescenceAnalysisTab::refresh_file_table() {
  FluorescenceProcessingConfig channels;
  try {
    channels = read_settings();
  } catch (const Error&) {
    channels = FluorescenceProcessingConfig{};
  }
  const QStringList paths = offline_paths_;
  file_model_->reset(static_cast<int>(paths.size()),
                     [paths, channels](int row, int column, int role) -> QVariant {
                       if (role != Qt::DisplayRole) return {};
                       if (column == 0) return row;
                       if (column == 1) return utf8(channels.channel_for_frame(row));
                       return paths[row];
                     });
}

void FluorescenceAnalysisTab::on_clear() {
  offline_paths_.clear();
  refresh_file_table();
  clear_results();
  set_status(QStringLiteral("已清空离线图像与分析结果。"));
  refresh_buttons();
}

void FluorescenceAnalysisTab::clear_results() {
  results_.clear();
  result_model_->show_rows(0);
  plot_samples_ = {};
  trace_plot->set_samples(ROISamples(plot_samples_.view()));
  pending_preview_ = QImage();
  preview_label->setPixmap(QPixmap());
  preview_label->setText(PREVIEW_PLACEHOLDER);
}

// ---- Jobs ----

bool FluorescenceAnalysisTab::submit_job(
    const QString& name, std::function<std::vector<AnalyzedFluorescenceFrame>()> job) {
  if (!queue_) return false;
  const QSize target = preview_label->size().expandedTo(QSize(1, 1));
  const std::uint64_t id = next_job_id_;
  auto future = queue_->submit_as(
      "fluorescence_" + name.toStdString(),
      [job = std::move(job), target, id, name]() -> FluorescenceJobOutcomePtr {
        auto outcome = std::make_shared<FluorescenceJobOutcome>();
        outcome->job_id = id;
        outcome->name = name;
        outcome->frames = job();
        // Scaling here keeps the full-size preview off the GUI thread; letting go of the previews
        // hands their buffers back to the analyser.
        if (!outcome->frames.empty() && outcome->frames.back().preview) {
          const support::Image& preview = *outcome->frames.back().preview;
          const QImage view(preview.data(), preview.width(), preview.height(),
                            static_cast<qsizetype>(preview.stride()), QImage::Format_Grayscale8);
          outcome->preview = view.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        for (AnalyzedFluorescenceFrame& frame : outcome->frames) frame.preview.reset();
        return outcome;
      });
  ++next_job_id_;
  in_flight_.push_back(id);
  // The callback holds the relay and the bridge, never the page: after the page is gone (its
  // destructor detaches the relay) a completion is dropped.
  future.add_done_callback([relay = relay_, bridge = bridge_, id, name](const auto& done) {
    FluorescenceJobOutcomePtr outcome;
    try {
      outcome = done.result();
    } catch (...) {
      auto failed = std::make_shared<FluorescenceJobOutcome>();
      failed->job_id = id;
      failed->name = name;
      failed->error = std::current_exception();
      outcome = std::move(failed);
    }
    relay->emit_guarded([&] { emit bridge->finished(outcome); });
  });
  return true;
}

bool FluorescenceAnalysisTab::ingest_camera_frame(const QString& path, const QString& camera_id,
                                                  std::optional<std::int64_t> frame_index,
                                                  std::optional<std::int64_t> hardware_timestamp_ns,
                                                  bool simulated) {
  if (!queue_) return false;
  FluorescenceProcessingConfig config;
  try {
    config = read_settings();
  } catch (const Error& e) {
    set_status(QStringLiteral("荧光分析配置无效：") + utf8(e.what()));
    return false;
  }
  if (!config.enabled) return false;
  if (simulated && !config.allow_simulated_frames) {
    set_status(QStringLiteral("已忽略模拟相机帧；只有勾选“允许模拟帧”才用于 Dry Run。"));
    return false;
  }
  if (!QFileInfo(path).isFile()) {
    set_status(QStringLiteral("相机帧路径不存在：") + path);
    return false;
  }
  if (in_flight_.size() >= static_cast<std::size_t>(MAX_JOBS_IN_FLIGHT)) {
    set_status(QStringLiteral("荧光分析队列已满，已拒绝新帧以避免无界内存增长。"));
    return false;
  }

  std::shared_ptr<FluorescenceAnalyzer> analyzer;
  try {
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid())
      throw OSError("cannot identify image file " + support::repr_text(path.toStdString()));
    const FluorescenceContext context =
        context_provider_ ? context_provider_() : FluorescenceContext{};
    auto signature = make_signature(config, context, size.width(), size.height());
    if (live_analyzer_ && live_signature_ && *live_signature_ == *signature) {
      analyzer = live_analyzer_;
    } else {
      PreparedAnalyzer prepared = build_analyzer(config, context, size.width(), size.height());
      live_analyzer_ = prepared.analyzer;
      live_signature_ = std::move(signature);
      last_live_index_.reset();
      analyzer = live_analyzer_;
    }
  } catch (...) {
    set_status(QStringLiteral("相机帧分析准备失败：") +
               utf8(support::error_text(std::current_exception())));
    return false;
  }

  // A frame without an index continues the live analyser's own count.
  const std::int64_t index =
      frame_index ? *frame_index : (last_live_index_ ? *last_live_index_ + 1 : 0);
  domain::FrameInfo info;
  info.frame_index = index;
  info.source_path = path.toStdString();
  info.hardware_timestamp_ns = hardware_timestamp_ns;
  const QString name =
      simulated ? QStringLiteral("live_simulated") : QStringLiteral("live_measured");
  const bool queued = submit_job(name, [analyzer, info] {
    const support::Image image = support::read_image(info.source_path, false);
    return std::vector<AnalyzedFluorescenceFrame>{analyzer->analyze(image, info)};
  });
  if (!queued) return false;
  last_live_index_ = index;
  const QString camera = camera_id.isEmpty() ? QStringLiteral("camera") : camera_id;
  if (simulated) {
    set_status(QStringLiteral("已排队模拟相机帧 %1（%2），仅用于 Dry Run").arg(index).arg(camera));
  } else {
    set_status(QStringLiteral("已排队真实相机帧 %1（%2）").arg(index).arg(camera));
  }
  refresh_buttons();
  return true;
}

void FluorescenceAnalysisTab::on_analyze_offline() {
  if (!queue_ || offline_paths_.isEmpty() || !in_flight_.empty()) return;
  clear_results();
  PreparedAnalyzer prepared;
  try {
    const FluorescenceProcessingConfig config = read_settings();
    QImageReader reader(offline_paths_.front());
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid())
      throw OSError("cannot identify image file " +
                    support::repr_text(offline_paths_.front().toStdString()));
    const FluorescenceContext context =
        context_provider_ ? context_provider_() : FluorescenceContext{};
    prepared = build_analyzer(config, context, size.width(), size.height());
  } catch (...) {
    warning(this, QStringLiteral("荧光分析配置无效"),
            utf8(support::error_text(std::current_exception())));
    refresh_buttons();
    return;
  }
  std::vector<std::string> paths;
  for (const QString& path : offline_paths_) paths.push_back(path.toStdString());
  const std::size_t count = paths.size();
  submit_job(QStringLiteral("offline"), [analyzer = prepared.analyzer, paths = std::move(paths)] {
    std::vector<AnalyzedFluorescenceFrame> frames;
    frames.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Only the last preview is shown; letting go of the others lets the analyser reuse them.
      if (!frames.empty()) frames.back().preview.reset();
      domain::FrameInfo info;
      info.frame_index = static_cast<std::int64_t>(i);
      info.source_path = paths[i];
      frames.push_back(analyzer->analyze(support::read_image(paths[i], false), info));
    }
    return frames;
  });
  set_status(QStringLiteral("正在分析 %1 帧…").arg(count));
  refresh_buttons();
}

void FluorescenceAnalysisTab::on_job_finished(const FluorescenceJobOutcomePtr& outcome) {
  if (!outcome) return;
  const auto it = std::find(in_flight_.begin(), in_flight_.end(), outcome->job_id);
  if (it != in_flight_.end()) in_flight_.erase(it);
  if (outcome->error) {
    const QString text = utf8(support::error_text(outcome->error));
    set_status(QStringLiteral("荧光分析失败：") + text);
    if (outcome->name == QStringLiteral("offline"))
      critical(this, QStringLiteral("荧光分析失败"), text);
    refresh_buttons();
    return;
  }
  const bool simulated = outcome->name != QStringLiteral("live_measured");
  // Offline files count as simulated for the closed loop, yet they are camera measurements.
  const bool simulated_camera = outcome->name == QStringLiteral("live_simulated");
  apply_frames(*outcome, simulated, !simulated_camera);
  set_status(QStringLiteral("已分析 %1 帧；累计 %2 个 ROI 测量点。")
                 .arg(outcome->frames.size())
                 .arg(results_.size()));
  refresh_buttons();
}

void FluorescenceAnalysisTab::apply_frames(const FluorescenceJobOutcome& outcome, bool simulated,
                                           bool measured_source) {
  const std::string pattern_name = pattern_combo->currentData().toString().toStdString();
  const std::string source_prefix = measured_source ? "camera_measured:" : "camera_simulated:";
  auto optional_value = [](const std::optional<std::int64_t>& v) {
    return v ? Value(*v) : Value();
  };
  for (const AnalyzedFluorescenceFrame& frame : outcome.frames) {
    for (const FluorescenceTracePoint& point : frame.points) {
      results_.push_back(point);
      if (recorder_) {
        domain::ROISampleArgs args;
        args.pattern_name = pattern_name;
        args.roi_name = point.roi_name;
        args.value = Value(point.value);
        args.unit = point.unit;
        args.source = source_prefix + point.channel;
        args.frame_index = Value(point.frame_index);
        args.timeline_ms = Value(point.timeline_ms);
        args.channel = point.channel;
        args.raw_value = Value(point.raw_value);
        args.pixel_count = Value(point.pixel_count);
        args.hardware_timestamp_ns = optional_value(point.hardware_timestamp_ns);
        recorder_->record_roi_sample(std::move(args));
      }
      domain::ROITraceSample sample;
      sample.elapsed_ms = point.timeline_ms;
      sample.timeline_ms = point.timeline_ms;
      sample.pattern_name = "荧光测量";
      sample.roi_name = point.roi_name;
      sample.value = point.value;
      sample.unit = point.unit;
      sample.source = "camera_measured";
      sample.frame_index = Value(point.frame_index);
      sample.channel = point.channel;
      sample.raw_value = point.raw_value;
      sample.pixel_count = point.pixel_count;
      sample.hardware_timestamp_ns = point.hardware_timestamp_ns;
      plot_samples_.push_back(std::move(sample));
      emit measurement_event(FluorescenceMeasurement{point, simulated});
    }
  }
  if (!outcome.preview.isNull()) pending_preview_ = outcome.preview;
  result_model_->show_rows(static_cast<int>(results_.size()));
  schedule_view_refresh();
}

void FluorescenceAnalysisTab::schedule_view_refresh() {
  if (view_refresh_pending_) return;
  view_refresh_pending_ = true;
  // Frames that complete in one burst share one plot update and one preview scaling.
  QTimer::singleShot(0, this, [this] { refresh_views(); });
}

void FluorescenceAnalysisTab::refresh_views() {
  view_refresh_pending_ = false;
  // The plot shares the growing list and groups only what was appended since its last look.
  trace_plot->append_samples(ROISamples(plot_samples_.view()));
  if (!pending_preview_.isNull())
    preview_label->setPixmap(QPixmap::fromImage(std::exchange(pending_preview_, QImage())));
}

// ---- Export ----

void FluorescenceAnalysisTab::on_export() {
  if (results_.empty()) return;
  const FileChoice choice = get_save_file_name(this, QStringLiteral("导出荧光 ROI 曲线"),
                                               QStringLiteral("fluorescence_roi_curves.csv"),
                                               QStringLiteral("CSV (*.csv)"));
  if (choice.path.isEmpty()) return;
  try {
    const std::filesystem::path written =
        domain::export_fluorescence_csv(choice.path.toStdString(), results_);
    information(this, QStringLiteral("导出完成"),
                QFileInfo(QString::fromStdString(written.string())).absoluteFilePath());
  } catch (...) {
    critical(this, QStringLiteral("荧光 CSV 导出失败"),
             utf8(support::error_text(std::current_exception())));
  }
}

// ---- State ----

void FluorescenceAnalysisTab::refresh_buttons() {
  const bool idle = in_flight_.empty();
  analyze_btn->setEnabled(!offline_paths_.isEmpty() && idle && queue_ != nullptr);
  export_btn->setEnabled(!results_.empty());
  clear_btn->setEnabled((!offline_paths_.isEmpty() || !results_.empty()) && idle);
}

void FluorescenceAnalysisTab::set_status(const QString& text) { status_label->setText(text); }

QString FluorescenceAnalysisTab::status_text() const { return status_label->text(); }

void FluorescenceAnalysisTab::shutdown() {
  std::unique_ptr<hardware::SerialCommandQueue> queue = std::move(queue_);
  if (!queue) return;
  queue->shutdown({.wait = true, .cancel_pending = false});
  refresh_buttons();
}

void FluorescenceAnalysisTab::closeEvent(QCloseEvent* event) {
  shutdown();
  Page::closeEvent(event);
}

}  // namespace dlpc900::gui
