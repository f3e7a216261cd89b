/*
 * Shows timing rows of On-The-Fly uploads in a table, with a badge for the latest one and
 * statistics, and lets the operator add a first-light reading, export a CSV or clear the log.
 * rebuild() drives it all: it picks the log or the session as event source, extends or re-extracts
 * rows_, then refreshes models, badge and buttons. The table model's cell callback shares rows_,
 * so cells are formatted on demand from the same vector. The button handlers work on input_ and
 * rows_ as the last rebuild left them; recording and clearing change no row themselves but call
 * on_recorded_ so that the page can rebuild.
 */
#include "dlpc900/gui/otf_performance_view.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <array>
#include <cmath>

#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/gui/scroll_areas.hpp"
#include "dlpc900/gui/text_fit.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/upload_benchmark.hpp"

namespace dlpc900::gui {

using support::Map;
using support::Value;

namespace {

// A missing key (null pointer) and a stored null both give an empty string, so callers can pass
// the result of find() unchecked.
QString text_of(const Value* v) {
  if (!v || v->is_null()) return {};
  return utf8(support::py_str(*v));
}

QString three_decimals(double v) { return utf8(support::format_value(v, ".3f")); }

// Groups digits for integers only, 1234567 becoming "1,234,567"; a value of another type keeps its
// own text and a missing one stays empty.
QString thousands(const Value* v) {
  if (!v || !v->is_int()) return text_of(v);
  return utf8(support::format_value(v->as_int(), ","));
}

// Returns a reference in either case: to the row's own value, or to one static null shared by
// every miss. The result is therefore valid only as long as the row is unchanged, and callers need
// no pointer check.
const Value& field(const Map& row, std::string_view key) {
  static const Value null;
  const Value* v = row.find(key);
  return v ? *v : null;
}

// Performance table: header and the row key of each optional-number column from "MiB/s" on.
const QStringList PERFORMANCE_HEADERS = {QStringLiteral("时间"),
                                         QStringLiteral("作业"),
                                         QStringLiteral("复用模式"),
                                         QStringLiteral("帧/复合图"),
                                         QStringLiteral("压缩"),
                                         QStringLiteral("USB 字节"),
                                         QStringLiteral("MiB/s"),
                                         QStringLiteral("T_encode ms"),
                                         QStringLiteral("T_usb ms"),
                                         QStringLiteral("T_validate ms"),
                                         QStringLiteral("T_start ms"),
                                         QStringLiteral("软件总计 ms"),
                                         QStringLiteral("T_first_light ms"),
                                         QStringLiteral("Start→Light ms"),
                                         QStringLiteral("首光来源")};
// Columns 0 to 5 and column 14 have their own cases in performance_cell(); the columns from here
// to 13 are looked up by offset.
constexpr int FIRST_NUMBER_COLUMN = 6;
// Samples an operator can read at once, however little height the window leaves the view.
constexpr int PERFORMANCE_ROWS_IN_VIEW = 5;
// Must keep the header order, since performance_cell() indexes it with column -
// FIRST_NUMBER_COLUMN: column 9, "T_validate ms", reads entry 3, "t_validate_ms". A number column
// added to the headers needs its key here and moves the case for column 14.
constexpr std::array<const char*, 8> NUMBER_KEYS = {
    "average_mib_s", "t_encode_ms",       "t_usb_ms",         "t_validate_ms",
    "t_start_ms",    "software_total_ms", "t_first_light_ms", "start_to_light_ms"};

const QStringList STATISTICS_HEADERS = {
    QStringLiteral("指标"), QStringLiteral("N"),      QStringLiteral("最小"),
    QStringLiteral("均值"), QStringLiteral("中位数"), QStringLiteral("P95"),
    QStringLiteral("最大"), QStringLiteral("标准差"), QStringLiteral("CV %")};
// Parallel to OTF_PERFORMANCE_METRICS: entry m here names metric m there, so both lists have to
// change together, in length and in order.
constexpr std::array<const char*, 7> METRIC_LABELS = {
    "T_encode", "T_usb", "T_validate", "T_start", "软件总计", "T_first_light", "Start→Light"};
// Columns 2.. in header order: min, mean, median, p95, max, stddev, cv_percent.
constexpr std::array<const char*, 7> STATISTIC_COLUMNS = {"min", "mean",   "median",    "p95",
                                                          "max", "stddev", "cv_percent"};

// Formats one cell from the raw row each time the view asks for it. Nothing is cached, so a row
// annotated later shows its new values as soon as the model reports the row as changed.
QString performance_cell(const Map& row, int column) {
  switch (column) {
    case 0:
      return text_of(row.find("timestamp_utc"));
    case 1:
      return text_of(row.find("job_kind"));
    case 2:
      return reuse_mode_label(support::py_str(field(row, "reuse_mode")));
    case 3:
      return text_of(row.find("pattern_count")) + QStringLiteral(" / ") +
             text_of(row.find("image_count"));
    case 4:
      return text_of(row.find("compression_names"));
    case 5:
      return thousands(row.find("transferred_bytes"));
    case 14:
      return text_of(row.find("first_light_source"));
    default:
      // Reached for columns 6 to 13, which map to entries 0 to 7. Any other column would index
      // outside the array, so the model's column count must stay that of PERFORMANCE_HEADERS.
      return format_optional_number(field(row, NUMBER_KEYS[column - FIRST_NUMBER_COLUMN]));
  }
}

// Builds one of the two measurement boxes. The range runs from 0 to 3,600,000 ms, one hour, and
// with three decimals the smallest value that counts as entered is 0.001 ms. The start value 0
// doubles as "not measured" for _on_record_first_light().
QDoubleSpinBox* time_box(const QString& object_name, QWidget* parent) {
  auto* box = new ClickArmedWheelDoubleSpinBox(parent);
  box->setObjectName(object_name);
  box->setRange(0.0, 3'600'000.0);
  box->setDecimals(3);
  box->setSingleStep(0.1);
  box->setSuffix(QStringLiteral(" ms"));
  box->setMinimumWidth(145);
  box->setValue(0.0);
  return box;
}

}  // namespace

// A measured zero is a number and shows as "0.000", which keeps it apart from a value that was not
// measured; 12.3456 shows as "12.346".
QString format_optional_number(const Value& value) {
  if (value.is_null() || (value.is_text() && value.as_text().empty()))
    return QStringLiteral("未测量");
  if (value.is_number()) return three_decimals(value.as_double());
  return utf8(support::py_str(value));
}

QString reuse_mode_label(const std::string& mode) {
  if (mode == "full_upload") return QStringLiteral("冷启动/完整上传");
  if (mode == "lut_only") return QStringLiteral("驻留图像/LUT 更新");
  if (mode == "lut_reorder") return QStringLiteral("驻留图像/LUT 重排");
  if (mode.empty()) return QStringLiteral("未知");
  return utf8(mode);
}

// Builds the widgets once; later updates only change texts, models and button states. The log must
// not be null, because the rebuild() at the end already asks for its revision. rows_ gets an empty
// vector up front so that rows() can be called at any time.
OTFPerformanceView::OTFPerformanceView(std::shared_ptr<domain::SessionRecorder> recorder,
                                       std::shared_ptr<OTFPerformanceLog> log,
                                       std::function<void()> on_recorded, QWidget* parent)
    : QWidget(parent),
      recorder_(std::move(recorder)),
      log_(std::move(log)),
      on_recorded_(std::move(on_recorded)),
      rows_(std::make_shared<std::vector<Map>>()) {
  // At the window's opening size the tables, the first-light row and the export row need more
  // height than the view has: the view scrolls rather than squeeze the samples to their header.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new FittedColumnScrollArea(this);
  scroll->setObjectName(QStringLiteral("otf_performance_scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget(scroll);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);

  latest_badge = new QLabel(this);
  latest_badge->setObjectName(QStringLiteral("otf_latest_badge"));
  latest_badge->setProperty("role", QStringLiteral("badge"));
  latest_badge->setWordWrap(true);
  layout->addWidget(latest_badge);

  note_label = new QLabel(
      QStringLiteral(
          "自动测量：T_encode、应用层 T_usb（0x1A2A 至最后一个 0x1A2B 响应）、T_validate、T_start "
          "与软件总耗时。T_first_light/Start→Light 不会由 RUNNING 状态推断；未连接光电传感器时明确"
          "显示“未测量”。方案一标准 CSV 中的 usb_ms 专用于 USBPcap/Wireshark 总线证据，GUI "
          "不会用应用层 T_usb 冒充该字段。"),
      this);
  note_label->setObjectName(QStringLiteral("otf_note"));
  note_label->setWordWrap(true);
  layout->addWidget(note_label);

  // The models belong to the view and start without a cell callback of their own; rebuild() and
  // show_latest_and_statistics() supply it through reset().
  performance_model_ = new RecordTableModel(PERFORMANCE_HEADERS, this);
  performance_table =
      make_record_table(performance_model_, QStringLiteral("otf_performance_table"), this);
  // Fifteen stretched columns: no column narrower than the longest header, scrolling sideways
  // in a narrow window.
  keep_header_texts_whole(performance_table->horizontalHeader());
  keep_rows_in_view(performance_table, PERFORMANCE_ROWS_IN_VIEW);
  // Stretch 1 gives this table the height left over, while the statistics table below is capped at
  // 220 pixels and keeps at least the room for two rows.
  layout->addWidget(performance_table, 1);

  statistics_model_ = new RecordTableModel(STATISTICS_HEADERS, this);
  statistics_table =
      make_record_table(statistics_model_, QStringLiteral("otf_statistics_table"), this);
  statistics_table->setMaximumHeight(220);
  keep_rows_in_view(statistics_table, 2);
  layout->addWidget(statistics_table);

  // The widgets are created with the view as parent, but Qt hands them to the content widget once
  // this row joins its layout, so they scroll with the tables.
  auto* light_row = new QHBoxLayout();
  light_row->setSpacing(8);
  light_row->addWidget(new QLabel(QStringLiteral("光学首光证据"), this));
  first_light_source_combo = new ClickArmedWheelComboBox(this);
  first_light_source_combo->setObjectName(QStringLiteral("first_light_source_combo"));
  first_light_source_combo->addItems({QStringLiteral("光电二极管 + DAQ"), QStringLiteral("示波器"),
                                      QStringLiteral("其他外部测量")});
  light_row->addWidget(first_light_source_combo);
  light_row->addWidget(new QLabel(QStringLiteral("T_first_light (ms)"), this));
  first_light_spin = time_box(QStringLiteral("first_light_spin"), this);
  light_row->addWidget(first_light_spin);
  light_row->addWidget(new QLabel(QStringLiteral("Start→Light (ms)"), this));
  start_to_light_spin = time_box(QStringLiteral("start_to_light_spin"), this);
  light_row->addWidget(start_to_light_spin);
  record_first_light_btn = new QPushButton(QStringLiteral("记录到最近一次 OTF 样本"), this);
  record_first_light_btn->setObjectName(QStringLiteral("record_first_light_btn"));
  light_row->addWidget(record_first_light_btn);
  light_row->addStretch(1);
  layout->addLayout(light_row);

  auto* export_row = new QHBoxLayout();
  export_row->setSpacing(8);
  export_scheme1_btn = new QPushButton(QStringLiteral("导出方案一标准 CSV…"), this);
  export_scheme1_btn->setObjectName(QStringLiteral("export_scheme1_btn"));
  export_scheme1_btn->setToolTip(
      QStringLiteral("导出固定字段顺序的 UTF-8 CSV。host_upload_ms 来自应用计时；usb_ms "
                     "保持空白，等待按 run_id 合并 USBPcap/Wireshark 结果。"));
  export_row->addWidget(export_scheme1_btn);
  clear_log_btn = new QPushButton(QStringLiteral("清空 OTF 性能日志"), this);
  clear_log_btn->setObjectName(QStringLiteral("clear_otf_log_btn"));
  export_row->addWidget(clear_log_btn);
  export_hint = new QLabel(
      QStringLiteral("正式的 24 / 48 / 96 帧矩阵测试请先关闭本窗口，再用独立的上传速度基准工具"
                     "（execute 模式）运行；本页只记录 GUI 实际运行的样本。"),
      this);
  export_hint->setObjectName(QStringLiteral("otf_export_hint"));
  export_hint->setWordWrap(true);
  export_row->addWidget(export_hint, 1);
  layout->addLayout(export_row);
  // Comes after the content's layout is in place, as QScrollArea requires for the content to show;
  // the scroll area then owns the content widget.
  scroll->setWidget(content);

  connect(record_first_light_btn, &QPushButton::clicked, this,
          &OTFPerformanceView::_on_record_first_light);
  connect(export_scheme1_btn, &QPushButton::clicked, this, &OTFPerformanceView::_on_export_scheme1);
  connect(clear_log_btn, &QPushButton::clicked, this, &OTFPerformanceView::_on_clear_log);

  // Brings badge, tables and buttons into their empty state through the normal path. source_ is
  // still NONE, so this goes through full extraction and gives the performance model its first
  // callback.
  rebuild(Input{std::make_shared<const ShownSession>(), false, {}});
}

// Takes in new input in three steps: choose the event source, bring rows_ up to date as cheaply as
// that source allows, then refresh what depends on the rows. The cheap paths apply only if the
// source is the same as last time; a switch between log and session always extracts afresh.
void OTFPerformanceView::rebuild(const Input& input) {
  // Not fresh: the page shows the session of the last rebuild, grown at its end (a newer capture
  // of the same records).
  const bool same_shown = !input.fresh && input.shown && input_.shown;
  // Must follow the same_shown test, which compares the incoming session with the stored one that
  // this line overwrites.
  input_ = input;
  if (!input_.shown) input_.shown = std::make_shared<const ShownSession>();

  // The event source: the reviewed session; live, the independent log while auto-recording is on
  // and the log holds events; otherwise the live (or last) session. The log is read only when its
  // revision moved.
  std::vector<OTFPerformanceEvent> log_events;
  // Tells whether log_events was filled during this call. An empty vector alone could not, since
  // the log may really be empty.
  bool log_read = false;
  if (!input_.review) {
    const std::int64_t revision = log_->revision();
    // log_revision_ starts at -1. During a review the log is not looked at and the stored revision
    // stays behind, so changes made meanwhile are picked up by the next live rebuild.
    if (revision != log_revision_) {
      log_events = log_->events();
      log_read = true;
      log_has_events_ = !log_events.empty();
      log_revision_ = revision;
    }
  }
  const Source source =
      !input_.review && input_.policy.auto_record_otf_performance && log_has_events_
          ? Source::LOG
          : Source::SESSION;
  const auto& events = input_.shown->events;

  bool rows_changed = true;
  // Fewer events than were already taken in means the list did not simply grow, so that case falls
  // through to full extraction. With 40 events taken and 43 present, only the last three are
  // examined.
  if (source == Source::SESSION && source_ == Source::SESSION && same_shown &&
      events.size() >= events_taken_) {
    // The same session grown at its end: only the new events can add or annotate rows.
    const std::size_t before = rows_->size();
    source_ = Source::NONE;  // an error half-way extracts everything again next time
    // Changes the vector in place, so the callback already held by the performance model sees the
    // new rows without a reset. The result says whether a row was added or annotated; if not, the
    // badge and statistics are left alone.
    rows_changed = extend_otf_performance_rows(*rows_, events, events_taken_);
    source_ = Source::SESSION;
    events_taken_ = events.size();
    if (rows_changed) {
      // Announces the new row count before the refresh. With 3 rows before and 4 now, the model
      // grows to 4 and row index 2 is repainted, as a new event may have filled in its first-light
      // values. With no rows before, there is no older row to repaint.
      performance_model_->grow(static_cast<int>(rows_->size()));
      // A first-light event annotates the row that was latest before it.
      if (before > 0)
        performance_model_->refresh_rows(static_cast<int>(before) - 1,
                                         static_cast<int>(before) - 1);
    }
  } else if (source == Source::LOG && source_ == Source::LOG && !log_read) {
    // The log's revision has not moved since rows_ was extracted from it, so rows, badge and
    // statistics still hold. The buttons below are updated all the same, as review or policy may
    // have changed.
    rows_changed = false;
  } else {
    // NONE stays in place while extraction may throw; the new source is stored only once rows_
    // matches it.
    source_ = Source::NONE;
    if (source == Source::LOG) {
      // The log can become the source without a new revision, for example when auto-recording is
      // switched on or a review ends. Its events were then not fetched above and are needed now.
      if (!log_read) log_events = log_->events();
      // A new vector rather than a refilled one: the model's old callback keeps the previous rows
      // alive and unchanged until reset() replaces it.
      rows_ = std::make_shared<std::vector<Map>>(extract_otf_performance_rows(log_events));
    } else {
      rows_ = std::make_shared<std::vector<Map>>(extract_otf_performance_rows(events));
      // Marks where the next incremental pass starts. It has no meaning while the log is the
      // source, and returning to the session sets it again here.
      events_taken_ = events.size();
    }
    source_ = source;
    // The callback holds its own shared pointer to the vector, not a pointer to the view, so it
    // stays valid even when rows_ is pointed at another vector. Later growth in place reaches it
    // through the same pointer.
    performance_model_->reset(static_cast<int>(rows_->size()),
                              [rows = rows_](int row, int column, int role) -> QVariant {
                                if (role != Qt::DisplayRole) return {};
                                return performance_cell((*rows)[row], column);
                              });
  }
  if (rows_changed) show_latest_and_statistics(*rows_);

  const bool live = !input_.review;
  const bool has_rows = !rows_->empty();
  // A measurement can be attached only on the live page and only if there is a row to attach it
  // to. Export needs rows alone, so it also works during a review.
  record_first_light_btn->setEnabled(live && has_rows);
  record_first_light_btn->setToolTip(
      live && has_rows ? QString()
                       : QStringLiteral("请先完成至少一次 OTF 运行；性能记录不要求启动 Session。"));
  export_scheme1_btn->setEnabled(has_rows);
  clear_log_btn->setEnabled(live && log_has_events_);
}

// Expects rows in event order, so that the last one is the latest sample. Called only when the
// rows changed, which spares the summary on other rebuilds.
void OTFPerformanceView::show_latest_and_statistics(const std::vector<Map>& rows) {
  if (rows.empty()) {
    latest_badge->setText(
        QStringLiteral("尚无带分段计时的 OTF 成功样本。运行单帧或多帧 OTF 后自动记录。"));
  } else {
    const Map& latest = rows.back();
    const Value& first_light = field(latest, "t_first_light_ms");
    const QString optical =
        first_light.is_null() || (first_light.is_text() && first_light.as_text().empty())
            ? QStringLiteral("未连接光电传感器/未录入")
            : format_optional_number(first_light) + QStringLiteral(" ms · ") +
                  text_of(latest.find("first_light_source"));
    latest_badge->setText(
        QStringLiteral("最近样本：") + text_of(latest.find("job_kind")) + QStringLiteral(" · ") +
        reuse_mode_label(support::py_str(field(latest, "reuse_mode"))) + QStringLiteral(" · USB ") +
        thousands(latest.find("transferred_bytes")) + QStringLiteral(" 字节 / ") +
        format_optional_number(field(latest, "average_mib_s")) +
        QStringLiteral(" MiB/s · 软件总计 ") +
        format_optional_number(field(latest, "software_total_ms")) +
        QStringLiteral(" ms · T_first_light：") + optical);
  }

  // Statistics, one line per metric that has values, in metric order.
  const Map summary = summarize_otf_performance(rows);
  // Held by shared pointer because the model's callback outlives this method. The statistics are
  // copied out of the summary, which is gone when the method returns.
  auto lines = std::make_shared<std::vector<std::pair<QString, Map>>>();
  // A metric missing from the summary gets no line, so a table row number is not a metric number:
  // with no T_usb values, row 1 is T_validate. Label and statistics are stored together for that
  // reason.
  for (std::size_t m = 0; m < OTF_PERFORMANCE_METRICS.size(); ++m)
    if (const Value* stats = summary.find(OTF_PERFORMANCE_METRICS[m]))
      lines->emplace_back(QString::fromUtf8(METRIC_LABELS[m]), stats->as_map());
  statistics_model_->reset(
      static_cast<int>(lines->size()), [lines](int row, int column, int role) -> QVariant {
        if (role != Qt::DisplayRole) return {};
        const auto& [label, stats] = (*lines)[row];
        if (column == 0) return label;
        if (column == 1)
          return QString::number(static_cast<long long>(stats.at("count").as_double()));
        // Column 2 reads entry 0, "min", and column 8 entry 6, "cv_percent". Every summarized
        // metric must carry all of these keys.
        return three_decimals(stats.at(STATISTIC_COLUMNS[column - 2]).as_double());
      });
}

// Records an outside measurement as an event; the row itself changes when a later rebuild extracts
// that event. Review, missing rows and missing values are each turned down with a message before
// anything is written.
void OTFPerformanceView::_on_record_first_light() {
  if (input_.review) {
    information(this, QStringLiteral("不能写入首光测量"),
                QStringLiteral("请切换到实时页面后再记录外部首光测量。"));
    return;
  }
  if (rows_->empty()) {
    information(this, QStringLiteral("尚无 OTF 样本"),
                QStringLiteral("请先成功运行一次单帧或多帧 OTF。"));
    return;
  }
  const double first_light = first_light_spin->value();
  const double start_to_light = start_to_light_spin->value();
  // One value is enough. Entering 0 and 4.2 passes and records only the Start→Light time; 0 and 0
  // is refused.
  if (!(first_light > 0) && !(start_to_light > 0)) {
    information(this, QStringLiteral("请输入测量结果"),
                QStringLiteral("T_first_light 或 Start→Light 至少需要填写一个大于 0 的实测值。"));
    return;
  }
  // A box left at 0 means "not measured": its key stays out of the record.
  Map details{{"source", first_light_source_combo->currentText().toStdString()}};
  if (first_light > 0) details.set("t_first_light_ms", first_light);
  if (start_to_light > 0) details.set("start_to_light_ms", start_to_light);
  details.set("provenance", "manual_external_measurement");
  const std::string message = "外部光学首光证据已关联到最近一次 OTF 样本";
  // The two records depend on different conditions: the log entry on the recording policy, the
  // session entry on the recorder being active. When both hold, both receive the same message and
  // details.
  if (input_.policy.auto_record_otf_performance)
    log_->record_event("otf_first_light_measured", true, message, details);
  if (recorder_->active())
    recorder_->record_event("otf", "otf_first_light_measured",
                            {.success = true, .message = message, .details = details});
  // Cleared before the callback so that the same measurement is not recorded again by a second
  // click.
  first_light_spin->setValue(0.0);
  start_to_light_spin->setValue(0.0);
  if (on_recorded_) on_recorded_();
}

// Converts the displayed rows to the scheme-1 layout and writes them to the chosen file.
// Cancelling the dialog ends quietly; a failed write ends with a warning.
void OTFPerformanceView::_on_export_scheme1() {
  // A copy: the page may take in new uploads while the dialog is open.
  const auto rows = std::make_shared<const std::vector<Map>>(*rows_);
  if (rows->empty()) {
    information(this, QStringLiteral("尚无 OTF 性能样本"),
                QStringLiteral("请先完成至少一次单帧或多帧 OTF 上传。"));
    return;
  }
  const FileChoice choice = get_save_file_name(this, QStringLiteral("导出方案一标准 CSV"),
                                               QStringLiteral("scheme1_otf_performance.csv"),
                                               QStringLiteral("CSV 文件 (*.csv)"));
  if (!choice.chosen()) return;

  // Bound only after the dialog has closed: a rebuild during the dialog can replace input_.shown,
  // and a reference taken earlier could then point at a released session.
  const ShownSession& shown = *input_.shown;
  Scheme1ConversionOptions options;
  // Firmware comes from the newest device sample and the DMD model from the session metadata. If
  // either is missing, the option keeps its default.
  if (!shown.device_samples.empty())
    options.firmware = shown.device_samples.back().firmware_version;
  if (const Value* dmd = shown.header.metadata.find("dmd_model"); dmd && dmd->truthy())
    options.dmd = support::py_str(*dmd);
  std::filesystem::path written;
  try {
    written = export_upload_benchmark_csv(std::filesystem::path(choice.path.toStdString()),
                                          performance_rows_to_scheme1(*rows, options));
  } catch (...) {
    // The file is replaced atomically: a refused name or folder leaves nothing behind.
    warn_write_failed(this, QStringLiteral("方案一 CSV 导出失败"), choice.path,
                      std::current_exception());
    return;
  }
  // The path is filled in last, so a percent sign followed by a digit in it is not taken for a
  // place marker.
  information(this, QStringLiteral("方案一 CSV 已导出"),
              QStringLiteral("已导出 %1 条样本：\n%2\n\n注意：host_upload_ms 是应用层计时；usb_ms "
                             "为空，只有导入 USBPcap/Wireshark 总线测量后才能填写。")
                  .arg(rows->size())
                  .arg(QString::fromStdString(written.string())));
}

// Asks the log itself whether it holds events, not the flag from the last rebuild. No is the
// default button, so an unattended prompt leaves the log as it is.
void OTFPerformanceView::_on_clear_log() {
  if (input_.review || log_->events().empty()) return;
  const auto answer =
      question(this, QStringLiteral("清空 OTF 性能日志"),
               QStringLiteral("确认清空独立 OTF 性能日志？实验 Session 数据不会被删除。"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  log_->clear();
  // Skipped if the view was built without a callback, as calling an empty std::function would
  // throw.
  if (on_recorded_) on_recorded_();
}

}  // namespace dlpc900::gui
