/*
 * Shows one experiment session in summary labels, record tables, a ROI plot and a performance
 * view, either the live recording or one loaded from a file. A timer calls refresh(), which
 * captures the recorder when its state has moved, picks the session to show and renders when the
 * visible content differs; grown lists then append rows instead of rebuilding their tables.
 * Exports and autosave checkpoints run on a worker queue and come back to the GUI thread through
 * the relay and a queued signal. shutdown() stops the timer, queues a last checkpoint and drains
 * the queue before the page goes.
 */
#include "dlpc900/gui/session_tab.hpp"

#include <QBrush>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColor>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaType>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSize>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>

#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/otf_performance_view.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::gui {

using domain::SessionSnapshot;
using support::Map;
using support::Value;

namespace {

using SnapshotPtr = std::shared_ptr<const SessionSnapshot>;
using ShownPtr = std::shared_ptr<const ShownSession>;

QString three_decimals(double v) { return utf8(support::format_value(v, ".3f")); }
// Nine significant digits, with trailing zeros dropped: 0.12345678912 shows as 0.123456789 and
// 2.50 as 2.5.
QString general9(double v) { return utf8(support::format_value(v, ".9g")); }

// A frame index (or any optional value) as a cell: empty when absent.
QString optional_text(const Value& v) { return v.is_null() ? QString() : utf8(support::py_str(v)); }

// A whole number under `key` in a camera sample's details, for the badge's largest count (0 when
// absent, negative or not a finite number; a count beyond 64 bits shows as the largest one).
std::int64_t camera_count(const domain::IntegrationStateSample& sample, std::string_view key) {
  const Value* v = sample.details.find(key);
  if (!v || !v->is_number()) return 0;
  const double d = v->as_double();
  // Infinity counts as not finite and gives 0, not the largest count. NaN has to go here too,
  // because it would pass both range comparisons and reach the cast.
  if (!std::isfinite(d) || d <= 0) return 0;
  // 2^63 is the first double that no int64 holds.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The cast drops a fraction, so 12.9 counts as 12. The range checks above have to come first:
  // converting a double outside the int64 range is undefined behaviour.
  return static_cast<std::int64_t>(d);
}

// Maps and lists become JSON with sorted keys, so equal contents give the same text whatever their
// insertion order, and non-ASCII text stays readable. Other values use their plain text form.
QString metadata_value_text(const Value& v) {
  if (v.is_map() || v.is_list())
    return utf8(support::dump_json(v, {.sort_keys = true, .ensure_ascii = false}));
  return utf8(support::py_str(v));
}

// Shows one record list of the shown session in one table: a full render binds the table to the
// list (the cells are computed from the session the page shows, whose list only grows until the
// next full render); otherwise the list grew at its end and the table only inserts the new rows.
template <class List, class CellFn>
void show_records(RecordTableModel* model, bool full, const std::shared_ptr<const ShownPtr>& shown,
                  List ShownSession::*list, CellFn cell_text) {
  // `shown` points at a box that holds the session pointer: the first dereference opens the box,
  // the second reaches the session, and `list` then selects the member.
  const List& records = (**shown).*list;
  if (!full) {
    // grow() takes the new total, not the number of added rows: with 100 rows shown and 103
    // records it is given 103.
    model->grow(static_cast<int>(records.size()));
    return;
  }
  // The cell function keeps the box, not the session in it. When render() puts a newer capture
  // into the box, rows bound earlier read from that capture without a reset; this holds as long as
  // record `row` stays at the same index, which is why a list that is not a continuation needs a
  // full render.
  model->reset(static_cast<int>(records.size()),
               [shown, list, cell_text](int row, int column, int role) -> QVariant {
                 if (role != Qt::DisplayRole) return {};
                 return cell_text(((**shown).*list)[static_cast<std::size_t>(row)], column);
               });
}

// Holds a label whose text changes with every record. A label asks for a new layout at every new
// text, and that request climbs to the window, whose relayout repaints every page widget; here
// it stops at the host, which passes it on only when the label needs another size.
class LabelHost : public QWidget {
 public:
  // The host takes the label as its child and copies its size policy once. A later change of the
  // label's policy, such as turning on word wrap, would not reach the host, so build_ui()
  // configures a label before wrapping it.
  LabelHost(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label_->setParent(this);
    setSizePolicy(label_->sizePolicy());
    remember_hints();
  }
  QSize sizeHint() const override { return label_->sizeHint(); }
  QSize minimumSizeHint() const override { return label_->minimumSizeHint(); }
  bool hasHeightForWidth() const override { return label_->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return label_->heightForWidth(width); }

 protected:
  // A child's updateGeometry() arrives at its parent as a LayoutRequest. The host has no layout
  // object to serve, so it consumes the event, and calls its own updateGeometry() only when the
  // remembered hints differ. A count going from 41 to 42 at the same text size therefore goes no
  // further than here.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) {
      if (remember_hints()) updateGeometry();
      return true;
    }
    return QWidget::event(event);
  }
  void resizeEvent(QResizeEvent* event) override {
    // With no layout in the host, the label has to be sized by hand. The hints are remembered
    // again because the wrapped height depends on the new width; otherwise the next text change
    // would be compared with the height for the old one.
    label_->setGeometry(rect());
    remember_hints();
    QWidget::resizeEvent(event);
  }

 private:
  // True when the label's size hints changed since they were last remembered.
  bool remember_hints() {
    const std::array<QSize, 2> hints{label_->sizeHint(), label_->minimumSizeHint()};
    // -1 marks a label whose height does not depend on its width. For a wrapping label the height
    // at the current width is part of the comparison, since a text can need another line while
    // both size hints stay equal.
    const int height = label_->hasHeightForWidth() ? label_->heightForWidth(width()) : -1;
    const bool changed = hints != hints_ || height != height_for_width_;
    hints_ = hints;
    height_for_width_ = height;
    return changed;
  }

  QLabel* label_;
  std::array<QSize, 2> hints_;
  int height_for_width_ = -1;
};

// A null `variant` leaves the property unset, as for the export and review buttons.
QPushButton* make_button(const QString& text, const char* name, const char* variant,
                         QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  if (variant) button->setProperty("variant", QLatin1String(variant));
  return button;
}

QCheckBox* make_policy_check(const QString& text, const QString& tip, const char* name,
                             QWidget* parent) {
  auto* check = new QCheckBox(text, parent);
  check->setObjectName(QLatin1String(name));
  check->setToolTip(tip);
  return check;
}

}  // namespace

// A null performance log is replaced by a private one, so later code can use the pointer
// unchecked. `shown_` starts as an empty session for the same reason. `shown_box_` is built from
// `shown_`, and members are initialised in declaration order, so `shown_` has to stay declared
// before it in the class.
SessionTab::SessionTab(std::shared_ptr<domain::SessionRecorder> recorder,
                       std::filesystem::path autosave_root,
                       std::shared_ptr<OTFPerformanceLog> performance_log,
                       SessionRecordingPolicy recording_policy, QWidget* parent,
                       MonotonicClock monotonic_clock)
    : Page(parent),
      recorder_(std::move(recorder)),
      autosave_root_(std::move(autosave_root)),
      performance_log_(performance_log ? std::move(performance_log)
                                       : std::make_shared<OTFPerformanceLog>()),
      recording_policy_(recording_policy),
      monotonic_clock_(std::move(monotonic_clock)),
      shown_(std::make_shared<const ShownSession>()),
      shown_box_(std::make_shared<ShownPtr>(shown_)),
      io_queue_(std::make_unique<hardware::SerialCommandQueue>("session-io-queue")) {
  // A queued connection stores copies of its arguments until the event loop delivers them, and Qt
  // needs the argument types as meta-types for that.
  qRegisterMetaType<SessionIOResultPtr>();
  qRegisterMetaType<std::exception_ptr>();
  // The fallback clock returns seconds as a double, the unit that autosave_check() compares with
  // its interval. Being steady, it does not jump when the system time is changed. A caller can
  // pass its own clock to control autosave timing.
  if (!monotonic_clock_) {
    monotonic_clock_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }

  signals_ = new _SessionSignals(this);
  relay_ = GuiRelay::create(this);
  // Queued even when the completion runs on this thread (a job that finished before its callback
  // was added), so a completion never re-enters the page inside its own submission.
  connect(signals_, &_SessionSignals::io_finished, this, &SessionTab::_on_io_finished,
          Qt::QueuedConnection);

  // The policy is applied after build_ui() because it writes to the check boxes made there.
  build_ui();
  set_recording_policy(recording_policy_);

  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_INTERVAL_MS);
  connect(timer_, &QTimer::timeout, this, &SessionTab::refresh);
  timer_->start();
  // Fills the page at once instead of leaving it blank until the first timer tick.
  refresh();
}

// shutdown() waits for the queue while the relay is still attached, and only then is the relay
// detached. After a close it finds the queue gone and returns early, so the final checkpoint is
// not submitted twice.
SessionTab::~SessionTab() {
  shutdown();
  relay_->detach();
}

void SessionTab::build_ui() {
  auto* layout = new QVBoxLayout(this);

  auto* controls = new QHBoxLayout();
  state_badge = new QLabel(this);
  state_badge->setObjectName(QStringLiteral("session_state_badge"));
  state_badge->setProperty("role", QStringLiteral("badge"));
  controls->addWidget(state_badge);
  session_label = new QLabel(QStringLiteral("Session —"), this);
  session_label->setObjectName(QStringLiteral("session_label"));
  controls->addWidget(session_label, 1);
  start_btn = make_button(QStringLiteral("开始 Session"), "session_start_btn", "primary", this);
  stop_btn = make_button(QStringLiteral("停止 Session"), "session_stop_btn", "danger", this);
  export_btn = make_button(QStringLiteral("导出 CSV / JSON…"), "session_export_btn", nullptr, this);
  review_btn =
      make_button(QStringLiteral("打开 Session 回顾…"), "session_review_btn", nullptr, this);
  for (QPushButton* b : {start_btn, stop_btn, export_btn, review_btn}) controls->addWidget(b);
  layout->addLayout(controls);

  auto* policy_box = new QGroupBox(QStringLiteral("记录策略"), this);
  policy_box->setObjectName(QStringLiteral("session_policy_group"));
  auto* grid = new QGridLayout(policy_box);
  auto_record_check = make_policy_check(
      QStringLiteral("自动记录 OTF 性能（推荐）"),
      QStringLiteral(
          "每次成功 OTF 上传自动记录 T_encode、T_usb、T_validate、T_start；不要求启动实验 "
          "Session。"),
      "auto_record_otf_check", policy_box);
  auto_start_check = make_policy_check(
      QStringLiteral("上传/运行时自动开始 Session"),
      QStringLiteral("默认关闭。开启后，单帧上传、序列运行等动作会自动开始正式实验 Session。"),
      "auto_start_session_check", policy_box);
  prompt_check = make_policy_check(
      QStringLiteral("未启动 Session 时运行前提醒"),
      QStringLiteral("运行前询问是否开始 Session；选择继续时也允许不记录正式实验数据。"),
      "prompt_without_session_check", policy_box);
  auto_manage_check = make_policy_check(
      QStringLiteral("序列开始/结束自动管理 Session（无人值守）"),
      QStringLiteral("序列开始时自动创建 Session，并在 Stop、自然结束、失败或取消时自动停止；不会"
                     "停止用户手动创建的 Session。"),
      "auto_manage_sequence_session_check", policy_box);
  grid->addWidget(auto_record_check, 0, 0);
  grid->addWidget(auto_start_check, 0, 1);
  grid->addWidget(prompt_check, 1, 0);
  grid->addWidget(auto_manage_check, 1, 1);
  layout->addWidget(policy_box);

  summary_label = new QLabel(this);
  summary_label->setObjectName(QStringLiteral("session_summary"));
  summary_label->setWordWrap(true);
  layout->addWidget(new LabelHost(summary_label, this));
  monitor_badge = new QLabel(this);
  monitor_badge->setObjectName(QStringLiteral("session_monitor_badge"));
  monitor_badge->setProperty("role", QStringLiteral("badge"));
  monitor_badge->setWordWrap(true);
  layout->addWidget(new LabelHost(monitor_badge, this));

  views = new QTabWidget(this);
  views->setObjectName(QStringLiteral("session_views"));
  layout->addWidget(views, 1);

  const QString time_utc = QStringLiteral("时间 (UTC)");
  const QString ms = QStringLiteral("ms");
  // `model` is a reference to the member pointer, so the helper sets the member as well as
  // building the tab. The model belongs to the page, while the table is created under the tab
  // widget.
  auto add_table = [this](const QStringList& headers, const char* name, const QString& title,
                          RecordTableModel*& model) {
    model = new RecordTableModel(headers, this);
    QTableView* table = make_record_table(model, QLatin1String(name), views);
    views->addTab(table, title);
    return table;
  };

  events_table = add_table({time_utc, ms, QStringLiteral("类别"), QStringLiteral("动作"),
                            QStringLiteral("结果"), QStringLiteral("说明")},
                           "session_events_table", QStringLiteral("运行时间线"), events_model_);
  device_table =
      add_table({time_utc, ms, QStringLiteral("状态"), QStringLiteral("显示模式"),
                 QStringLiteral("固件"), QStringLiteral("错误码"), QStringLiteral("错误说明")},
                "session_device_table", QStringLiteral("设备状态"), device_model_);

  auto* roi_page = new QWidget(views);
  auto* roi_layout = new QVBoxLayout(roi_page);
  roi_layout->setContentsMargins(0, 0, 0, 0);
  roi_plot = new ROITracePlot(roi_page);
  roi_plot->setObjectName(QStringLiteral("session_roi_plot"));
  roi_layout->addWidget(roi_plot);
  roi_model_ = new RecordTableModel(
      {QStringLiteral("时间线 ms"), QStringLiteral("图案"), QStringLiteral("ROI"),
       QStringLiteral("通道"), QStringLiteral("数值"), QStringLiteral("原始值"),
       QStringLiteral("单位"), QStringLiteral("来源"), QStringLiteral("帧"),
       QStringLiteral("硬件时间戳 ns")},
      this);
  roi_table = make_record_table(roi_model_, QStringLiteral("session_roi_table"), roi_page);
  roi_layout->addWidget(roi_table, 1);
  views->addTab(roi_page, QStringLiteral("ROI 曲线"));

  images_table = add_table(
      {time_utc, ms, QStringLiteral("相机"), QStringLiteral("帧"), QStringLiteral("图像路径")},
      "session_images_table", QStringLiteral("图像索引"), images_model_);
  trigger_table = add_table({time_utc, ms, QStringLiteral("源"), QStringLiteral("目标"),
                             QStringLiteral("边沿"), QStringLiteral("类型"), QStringLiteral("计数"),
                             QStringLiteral("帧"), QStringLiteral("证据")},
                            "session_trigger_table", QStringLiteral("TTL / 同步"), trigger_model_);
  integration_table =
      add_table({time_utc, ms, QStringLiteral("类型"), QStringLiteral("适配器"),
                 QStringLiteral("状态"), QStringLiteral("模式"), QStringLiteral("说明")},
                "session_integration_table", QStringLiteral("外设状态"), integration_model_);
  metadata_table =
      add_table({QStringLiteral("字段"), QStringLiteral("值")}, "session_metadata_table",
                QStringLiteral("实验元数据"), metadata_model_);

  // The view gets a callback for asking the page to draw again. It has to clear the remembered
  // state first: refresh() alone would find an unchanged key and signature and skip the render.
  performance_view = new OTFPerformanceView(
      recorder_, performance_log_,
      [this] {
        force_render();
        refresh();
      },
      views);
  performance_view->setObjectName(QStringLiteral("otf_performance_view"));
  views->addTab(performance_view, QStringLiteral("OTF 性能"));

  connect(start_btn, &QPushButton::clicked, this, &SessionTab::start_requested);
  connect(stop_btn, &QPushButton::clicked, this, &SessionTab::stop_requested);
  connect(export_btn, &QPushButton::clicked, this, &SessionTab::_on_export_clicked);
  connect(review_btn, &QPushButton::clicked, this, &SessionTab::_on_review_clicked);
  for (QCheckBox* c : {auto_record_check, auto_start_check, prompt_check, auto_manage_check})
    connect(c, &QCheckBox::toggled, this, &SessionTab::_on_policy_toggled);
}

void SessionTab::set_recording_policy(const SessionRecordingPolicy& policy) {
  recording_policy_ = policy;
  // The wanted states are copied here before a box is touched, so the loop does not depend on
  // `policy` afterwards; the constructor passes `recording_policy_` itself.
  const std::pair<QCheckBox*, bool> boxes[] = {
      {auto_record_check, policy.auto_record_otf_performance},
      {auto_start_check, policy.auto_start_session_on_run},
      {prompt_check, policy.prompt_without_session},
      {auto_manage_check, policy.auto_manage_sequence_session}};
  for (const auto& [box, on] : boxes) {
    // Without the blocker, the first box to change would run _on_policy_toggled(), which reads all
    // four boxes while the remaining ones still hold old states. That mixture would be stored and
    // announced as a new policy.
    const QSignalBlocker block(box);
    box->setChecked(on);
  }
  force_render();
}

// Clearing the key makes the next refresh() capture again, and clearing the signature makes it
// render. Nothing is drawn here. `rendered_` is kept, so render() can still append rows if the
// same session continues.
void SessionTab::force_render() {
  last_key_.reset();
  last_signature_.reset();
}

// Leaves a review for the live session. Serial 0 stands for the live view, so coming from a review
// render() sees another serial and rebuilds everything. The tooltip held the path of the reviewed
// file and is dropped with it.
void SessionTab::show_live() {
  review_shown_.reset();
  review_serial_ = 0;
  session_label->setToolTip({});
  force_render();
  refresh();
}

void SessionTab::refresh() {
  // This key is the cheap first test, run at each tick: while it is unchanged no capture is taken.
  // The signature further down is the second test and decides whether there is anything to draw.
  RefreshKey key{.review_serial = review_serial_,
                 .generation = recorder_->generation(),
                 .revision = recorder_->revision(),
                 .active = recorder_->active(),
                 .log_revision = performance_log_->revision(),
                 .policy = recording_policy_};
  if (!last_key_ || !(*last_key_ == key)) {
    // The key is read before the capture, so a record that lands in between only makes the next
    // tick look again. A capture shares the recorder's records: nothing is copied.
    live_ = std::make_shared<const ShownSession>(recorder_->capture());
    // The live capture is updated during a review too, but the review stays on screen.
    shown_ = review_shown_ ? review_shown_ : live_;
    last_key_ = std::move(key);
  }
  // `last_key_` holds a value here, since the block above fills it when it was empty. The controls
  // are updated on every refresh, drawn or not, because the export button also depends on the I/O
  // flags, which are not part of the key.
  recorder_active_ = last_key_->active;
  update_controls();

  const ShownSession& s = *shown_;
  // The lists are compared by size alone, which is enough to notice appended records: 120 events
  // becoming 121 changes the signature. A review uses generation 0 and log revision -1, so a
  // recording that continues in the background does not redraw it.
  RenderSignature signature{.review_serial = review_serial_,
                            .generation = review_shown_ ? 0 : live_->generation,
                            .session_id = s.header.session_id,
                            .ended_at_utc = s.header.ended_at_utc,
                            .events = s.events.size(),
                            .device_samples = s.device_samples.size(),
                            .roi_samples = s.roi_samples.size(),
                            .images = s.images.size(),
                            .trigger_events = s.trigger_events.size(),
                            .integration_samples = s.integration_samples.size(),
                            .log_revision = review_shown_ ? -1 : last_key_->log_revision,
                            .policy = recording_policy_};
  if (!last_signature_ || !(*last_signature_ == signature)) {
    last_signature_ = std::move(signature);
    render();
  }
  // Runs even when nothing was drawn: a checkpoint that was too early at the last tick may be due
  // now, although no record has arrived since.
  autosave_check();
}

void SessionTab::update_controls() {
  // A review takes precedence over the recorder: the badge names the review even while a recording
  // runs. Without a review, an active recorder means recording, a session id without one means
  // stopped, and an empty id means nothing was recorded.
  const bool live_recording = !review_shown_ && recorder_active_;
  const bool has_session = !shown_->header.session_id.empty();
  if (review_shown_)
    state_badge->setText(QStringLiteral("回顾"));
  else if (live_recording)
    state_badge->setText(QStringLiteral("记录中"));
  else if (has_session)
    state_badge->setText(QStringLiteral("已停止"));
  else
    state_badge->setText(QStringLiteral("未记录"));
  session_label->setText(QStringLiteral("Session ") +
                         (has_session ? utf8(shown_->header.session_id) : QStringLiteral("—")));
  start_btn->setEnabled(!live_recording);
  stop_btn->setEnabled(live_recording);
  // A manual export keeps the button off until it completes; a checkpoint does not, so that an
  // export asked for meanwhile gets its explanation.
  export_btn->setEnabled(has_session && !(io_busy_ && manual_in_flight_));
}

void SessionTab::render() {
  const ShownSession& s = *shown_;
  // The same rule as in the signature: a review has generation 0, so a new live generation does
  // not turn its next render into a full one.
  const std::uint64_t generation = review_shown_ ? 0 : live_->generation;
  // Everything again when the shown records are not the ones rendered last, grown at their end.
  const bool full = !rendered_ || rendered_->review_serial != review_serial_ ||
                    rendered_->generation != generation ||
                    s.events.size() < rendered_->counts.events ||
                    s.device_samples.size() < rendered_->counts.device_samples ||
                    s.roi_samples.size() < rendered_->counts.roi_samples ||
                    s.images.size() < rendered_->counts.images ||
                    s.trigger_events.size() < rendered_->counts.trigger_events ||
                    s.integration_samples.size() < rendered_->counts.integration_samples;
  // Starting from a fresh record sets the counts and the badge totals back, so the loops below run
  // over the whole session. The reference `r` is taken after this, when `rendered_` is sure to
  // hold a value.
  if (full) rendered_ = Rendered{.review_serial = review_serial_, .generation = generation};
  Rendered& r = *rendered_;
  // The tables' cells read the session shown now (the same records, grown at their end, unless
  // this is a full render, which binds them anew).
  *shown_box_ = shown_;

  QString summary =
      QStringLiteral("事件 %1 · 设备采样 %2 · ROI 数据 %3 · 图像 %4 · TTL %5 · 外设状态 %6")
          .arg(s.events.size())
          .arg(s.device_samples.size())
          .arg(s.roi_samples.size())
          .arg(s.images.size())
          .arg(s.trigger_events.size())
          .arg(s.integration_samples.size());
  if (review_shown_) summary += QStringLiteral(" · 当前显示历史回顾");
  summary_label->setText(summary);

  // The badge's counts run over the new records only.
  for (std::size_t i = r.counts.trigger_events; i < s.trigger_events.size(); ++i)
    r.measured_triggers += s.trigger_events[i].measured ? 1 : 0;
  // The totals are the largest values seen, not sums: samples with frame counts 10, none and 12
  // show 12. A sample without the key counts as 0 and cannot lower the badge. Samples of other
  // kinds are passed over.
  for (std::size_t i = r.counts.integration_samples; i < s.integration_samples.size(); ++i) {
    const auto& sample = s.integration_samples[i];
    if (sample.kind != "camera") continue;
    r.camera_frames = std::max(r.camera_frames, camera_count(sample, "frame_count"));
    r.camera_dropped = std::max(r.camera_dropped, camera_count(sample, "dropped_frame_count"));
  }
  const QString dash = QStringLiteral("—");
  // Every trigger that was not measured counts as planned: of 10 triggers with 4 measured, the
  // badge shows 4 measured and 6 planned. The two states are those of the latest samples, or a
  // dash when there are none.
  monitor_badge->setText(
      QStringLiteral("DMD %1 · 外设 %2 · 相机帧 %3 · 丢帧 %4 · TTL 实测 %5 / 计划 %6")
          .arg(s.device_samples.empty() ? dash : utf8(s.device_samples.back().state))
          .arg(s.integration_samples.empty() ? dash : utf8(s.integration_samples.back().state))
          .arg(r.camera_frames)
          .arg(r.camera_dropped)
          .arg(r.measured_triggers)
          .arg(s.trigger_events.size() - r.measured_triggers));

  render_rows(full);
  render_metadata(full);
  performance_view->rebuild({.shown = shown_,
                             .review = review_shown_ != nullptr,
                             .policy = recording_policy_,
                             .fresh = full});
  // The counts are stored last. The badge loops start from the old ones, and render_rows()
  // compares the old ROI count with the new size to see whether the plot has samples to append;
  // stored earlier, the new records would be skipped.
  r.counts = domain::SessionCursor{.events = s.events.size(),
                                   .device_samples = s.device_samples.size(),
                                   .roi_samples = s.roi_samples.size(),
                                   .images = s.images.size(),
                                   .trigger_events = s.trigger_events.size(),
                                   .integration_samples = s.integration_samples.size()};
}

void SessionTab::render_rows(bool full) {
  const ShownSession& s = *shown_;
  const std::shared_ptr<const ShownPtr> shown = shown_box_;

  // The column numbers in these cell functions follow the header lists in build_ui(), with the
  // last column in `default`. Adding or moving a column means changing both places.
  show_records(events_model_, full, shown, &ShownSession::events,
               [](const domain::SessionEvent& e, int column) {
                 switch (column) {
                   case 0:
                     return utf8(e.timestamp_utc);
                   case 1:
                     return three_decimals(e.elapsed_ms);
                   case 2:
                     return utf8(e.category);
                   case 3:
                     return utf8(e.action);
                   case 4:
                     return e.success ? QStringLiteral("成功") : QStringLiteral("失败");
                   default:
                     return utf8(e.message);
                 }
               });
  show_records(device_model_, full, shown, &ShownSession::device_samples,
               [](const domain::DeviceStateSample& d, int column) {
                 switch (column) {
                   case 0:
                     return utf8(d.timestamp_utc);
                   case 1:
                     return three_decimals(d.elapsed_ms);
                   case 2:
                     return utf8(d.state);
                   case 3:
                     return utf8(d.display_mode);
                   case 4:
                     return utf8(d.firmware_version);
                   case 5:
                     return QString::number(d.error_code);
                   default:
                     return utf8(d.error_description);
                 }
               });

  // The ROI view: the plot groups the samples (only the new ones when the list grew); the table
  // takes each row's colour and labels from the same grouping.
  if (full)
    roi_plot->set_samples(s.roi_samples);
  else if (s.roi_samples.size() > rendered_->counts.roi_samples)
    roi_plot->append_samples(s.roi_samples);
  // Compares the series count after the plot took the samples with the count from the last render,
  // so it has to be read before the next line overwrites that count.
  const bool new_series = full || roi_plot->series_count() != rendered_->series;
  rendered_->series = roi_plot->series_count();
  if (full) {
    // This table is bound directly rather than through show_records(), which answers the display
    // role only; here cells also have colours and tooltips. The plot is held by QPointer because
    // it belongs to a tab while the model belongs to the page, so the model can outlive it.
    roi_model_->reset(
        static_cast<int>(s.roi_samples.size()),
        [shown, plot = QPointer<ROITracePlot>(roi_plot)](int row, int column,
                                                         int role) -> QVariant {
          if (role != Qt::DisplayRole && role != Qt::ForegroundRole && role != Qt::ToolTipRole)
            return {};
          // Columns 1 to 3 hold the pattern, ROI and channel, the three values that make up a
          // series label. Only these cells take the curve's colour and the series tooltip.
          const bool series_cell = column >= 1 && column <= 3;
          // The series of the row, in the plot's drawing order: its colour and label.
          auto series = [&]() -> std::optional<std::size_t> {
            const auto at = static_cast<std::size_t>(row);
            // The row comes from the model but the series from the plot, so a plot that is gone or
            // holds fewer samples gives no series. The cell then falls back to the view's default
            // colour and has no series tooltip.
            if (!plot || at >= plot->samples().size()) return std::nullopt;
            return plot->series_index_of_sample(at);
          };
          if (role == Qt::ForegroundRole) {
            if (!series_cell) return {};
            const auto index = series();
            return index ? QVariant(QBrush(roi_trace_color(*index))) : QVariant();
          }
          const domain::ROITraceSample r = (**shown).roi_samples[static_cast<std::size_t>(row)];
          const QString raw_source = r.source.empty() ? QStringLiteral("未标注") : utf8(r.source);
          if (role == Qt::ToolTipRole) {
            if (series_cell) {
              const auto index = series();
              if (!index) return {};
              return roi_series_label(r.pattern_name, r.roi_name, r.channel) +
                     QStringLiteral("\n曲线颜色：") + roi_trace_color(*index).name() +
                     QStringLiteral("\n原始来源：") + raw_source;
            }
            // The source cell displays a mapped name, so its tooltip gives the stored source as
            // well.
            if (column == 7)
              return QStringLiteral("显示名称：") + roi_source_label(r.source) +
                     QStringLiteral("\n原始来源：") + raw_source;
            return {};
          }
          switch (column) {
            case 0:
              return three_decimals(r.timeline_ms);
            case 1:
              return utf8(r.pattern_name);
            case 2:
              return utf8(r.roi_name);
            case 3:
              return utf8(r.channel);
            case 4:
              return general9(r.value);
            case 5:
              // An absent raw value leaves the cell empty, which keeps it apart from a measured 0.
              // The hardware timestamp is treated the same way.
              return r.raw_value ? general9(*r.raw_value) : QString();
            case 6:
              return utf8(r.unit);
            case 7:
              return roi_source_label(r.source);
            case 8:
              return optional_text(r.frame_index);
            default:
              return r.hardware_timestamp_ns ? QString::number(*r.hardware_timestamp_ns)
                                             : QString();
          }
        });
  } else {
    // A new series moves the series index (and so the colour) of earlier rows.
    if (new_series) roi_model_->refresh();
    // Given the total again, so a render caused by another list changes nothing in the row count
    // here.
    roi_model_->grow(static_cast<int>(s.roi_samples.size()));
  }

  show_records(images_model_, full, shown, &ShownSession::images,
               [](const domain::ImageRecord& r, int column) {
                 switch (column) {
                   case 0:
                     return utf8(r.timestamp_utc);
                   case 1:
                     return three_decimals(r.elapsed_ms);
                   case 2:
                     return utf8(r.camera_id);
                   case 3:
                     return optional_text(r.frame_index);
                   default:
                     return utf8(r.path);
                 }
               });
  show_records(trigger_model_, full, shown, &ShownSession::trigger_events,
               [](const domain::TriggerEventSample& t, int column) {
                 switch (column) {
                   case 0:
                     return utf8(t.timestamp_utc);
                   case 1:
                     return three_decimals(t.elapsed_ms);
                   case 2:
                     return utf8(t.source);
                   case 3:
                     return utf8(t.target);
                   case 4:
                     return utf8(t.edge);
                   case 5:
                     return utf8(t.event_type);
                   case 6:
                     return QString::number(t.count);
                   case 7:
                     return optional_text(t.frame_index);
                   default:
                     return t.measured ? QStringLiteral("实测") : QStringLiteral("计划/配置");
                 }
               });
  show_records(integration_model_, full, shown, &ShownSession::integration_samples,
               [](const domain::IntegrationStateSample& p, int column) {
                 switch (column) {
                   case 0:
                     return utf8(p.timestamp_utc);
                   case 1:
                     return three_decimals(p.elapsed_ms);
                   case 2:
                     return utf8(p.kind);
                   case 3:
                     return utf8(p.adapter_id);
                   case 4:
                     return utf8(p.state);
                   case 5:
                     return p.simulated ? QStringLiteral("SIM") : QStringLiteral("REAL");
                   default:
                     return utf8(p.message);
                 }
               });
}

void SessionTab::render_metadata(bool full) {
  const SessionSnapshot& s = shown_->header;
  SessionSnapshot& shown_header = rendered_->header;
  // Most renders only add records, so the metadata table is rebuilt just for a full render or a
  // changed header, for example when the end time is set. The copy kept below is what the next
  // render compares with.
  if (shown_header == s && !full) return;
  shown_header = s;

  // Header fields, then the metadata in ascending key order (code-point order is the byte order
  // of UTF-8).
  auto metadata = std::make_shared<std::vector<std::pair<QString, QString>>>();
  // These six fields come first, in this fixed order, and each gets a row even when its text is
  // empty.
  for (const auto& [field, value] :
       {std::pair<const char*, const std::string*>{"session_id", &s.session_id},
        {"started_at_utc", &s.started_at_utc},
        {"ended_at_utc", &s.ended_at_utc},
        {"project_path", &s.project_path},
        {"device_id", &s.device_id},
        {"notes", &s.notes}})
    metadata->emplace_back(QLatin1String(field), utf8(*value));
  std::vector<const Map::Item*> entries;
  for (const auto& item : s.metadata.items()) entries.push_back(&item);
  // Keys are compared by their text, so "10" sorts before "9". The sort is stable: keys with the
  // same text keep the order they have in the map. Only pointers to the items are moved; the
  // header they point into is held by `shown_`.
  std::stable_sort(entries.begin(), entries.end(), [](const Map::Item* a, const Map::Item* b) {
    return support::py_str(a->first) < support::py_str(b->first);
  });
  for (const Map::Item* item : entries)
    metadata->emplace_back(utf8(support::py_str(item->first)), metadata_value_text(item->second));
  // The table is bound to its own list of finished strings, shared with the cell function, and not
  // to the shown session. A changed header therefore needs another reset to become visible.
  metadata_model_->reset(static_cast<int>(metadata->size()),
                         [metadata](int row, int column, int role) -> QVariant {
                           if (role != Qt::DisplayRole) return {};
                           const auto& [field, value] = (*metadata)[static_cast<std::size_t>(row)];
                           return column == 0 ? field : value;
                         });
}
// Submits a checkpoint of the live session when one is due. Nothing is written without an autosave
// folder, during a review, while another job is running, after shutdown() has taken the queue, or
// for a session without an id.
void SessionTab::autosave_check() {
  if (autosave_root_.empty() || review_shown_ || io_busy_ || !io_queue_) return;
  const ShownSession& shown = *shown_;
  if (shown.session_id().empty()) return;
  const double now = monotonic_clock_();
  // The interval counts from the start of the last checkpoint, whether it succeeded or not, so a
  // failing disk is not tried again at every tick. Before the first checkpoint there is nothing to
  // wait for.
  if (last_autosave_start_ && now - *last_autosave_start_ < MIN_AUTOSAVE_INTERVAL_S) return;
  // Skips a state that is already on disk. The id is compared as well as the revision because a
  // new session can reach the same record count as the one saved before it.
  if (shown.session_id() == last_checkpoint_session_id_ &&
      static_cast<std::int64_t>(shown.revision()) == last_checkpoint_revision_)
    return;
  last_autosave_start_ = now;
  submit_job(QStringLiteral("autosave"), shown, autosave_root_ / shown.session_id());
}

void SessionTab::submit_job(const QString& kind, domain::SessionCapture source,
                            const std::filesystem::path& folder) {
  // After shutdown() the request is dropped here, before the busy flags are set, since no
  // completion would come to clear them.
  if (!io_queue_) return;
  // The revision a job covers is its source's own record count: what the written files hold.
  const std::string session_id = source.session_id();
  // The id and the revision are read before `source` is moved into the job, which leaves it empty
  // of meaning here. The job owns its capture, so records that arrive during the write are not
  // part of the files.
  const auto revision = static_cast<std::int64_t>(source.revision());
  const domain::SessionExportFolder owner = kind == QLatin1String("manual")
                                                ? domain::SessionExportFolder::CHOSEN
                                                : domain::SessionExportFolder::CHECKPOINT;
  auto future = io_queue_->submit_as(
      "export_session[" + kind.toStdString() + "]", [source = std::move(source), folder, owner] {
        // A long session's files take the worker for seconds; the
        // GUI thread keeps the core.
        support::lower_current_thread_priority();
        return domain::export_session_capture(source, folder, {}, owner);
      });
  // Setting the flags after submission is still in time: the completion reaches the page through a
  // queued signal, so _on_io_finished() cannot clear them before this function has returned to the
  // event loop.
  io_busy_ = true;
  manual_in_flight_ = kind == QLatin1String("manual");
  update_controls();
  // The callback may run on the worker thread, so it does not touch the page's widgets or members.
  // It carries copies of what the result needs and uses the signal object only inside the relay's
  // guarded call.
  future.add_done_callback(
      [relay = relay_, bridge = signals_, kind, session_id, revision](const auto& done) {
        SessionIOResultPtr result;
        std::exception_ptr error;
        // A failed job throws from result(). Catching it here turns the failure into a value the
        // signal can carry, so one of `result` and `error` is set and the other is null.
        try {
          result = std::make_shared<const SessionIOResult>(
              SessionIOResult{session_id, revision, done.result()});
        } catch (...) {
          error = std::current_exception();
        }
        relay->emit_guarded([&] { emit bridge->io_finished(kind, result, error); });
      });
}

void SessionTab::_on_io_finished(const QString& kind, const SessionIOResultPtr& result,
                                 const std::exception_ptr& error) {
  // The flags are cleared before a message is shown, so the page does not count as busy while the
  // user reads it. The export button is set directly instead of waiting for the next tick.
  io_busy_ = false;
  manual_in_flight_ = false;
  export_btn->setEnabled(!shown_->session_id().empty());
  const bool manual = kind == QLatin1String("manual");
  if (error) {
    const QString text = utf8(support::error_text(error));
    // A failed manual export is reported in a message, as the user is waiting for it. A failed
    // checkpoint only changes the summary's tooltip. It also leaves the last checkpoint's id and
    // revision alone, so autosave_check() tries again once the interval has passed.
    if (manual)
      critical(this, QStringLiteral("Session 导出失败"), text);
    else
      summary_label->setToolTip(QStringLiteral("自动恢复检查点写入失败：") + text);
    return;
  }
  if (!result) return;
  if (!manual) {
    // These come from the finished job, not from the session as it is now. If the job covered
    // revision 100 and the session has reached 105 meanwhile, the next check sees the difference
    // and writes again.
    last_checkpoint_session_id_ = result->session_id;
    last_checkpoint_revision_ = result->revision;
    if (!result->paths.empty())
      summary_label->setToolTip(QStringLiteral("自动恢复检查点：") +
                                utf8(result->paths.front().parent_path().string()));
    return;
  }
  QStringList lines;
  for (const auto& path : result->paths) lines << utf8(path.string());
  information(this, QStringLiteral("Session 导出完成"), lines.join(QLatin1Char('\n')));
}

void SessionTab::_on_export_clicked() {
  if (shown_->session_id().empty()) return;
  // Taken before the dialog: the export writes the session as shown at the click.
  domain::SessionCapture source = *shown_;
  const QString folder =
      get_existing_directory(this, QStringLiteral("选择 Session 导出目录"), QString());
  // An empty folder means the dialog was cancelled.
  if (folder.isEmpty()) return;
  // Tested after the dialog and not before it, since the timer can start a checkpoint while the
  // dialog is open.
  if (io_busy_) {
    information(this, QStringLiteral("Session 正在写入"),
                QStringLiteral("请等待当前自动检查点或导出任务完成。"));
    return;
  }
  const std::filesystem::path directory(folder.toStdString());
  const std::vector<std::string> existing = domain::existing_session_export_files(directory);
  if (!existing.empty()) {
    QStringList names;
    for (const std::string& name : existing) names << utf8(name);
    // Any answer but Yes ends the export with the files untouched, and No is the default button.
    if (question(this, QStringLiteral("替换已有文件"),
                 QStringLiteral("“%1”中已有导出要写入的文件：\n%2\n要替换它们吗？")
                     .arg(folder, names.join(QLatin1Char('\n'))),
                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
      return;
  }
  submit_job(QStringLiteral("manual"), std::move(source), directory);
}

void SessionTab::_on_review_clicked() {
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("打开 Session 回顾"), QString(),
                         QStringLiteral("Experiment Session (session.json *.json)"));
  if (!choice.chosen()) return;
  // Declared outside the block so it outlives it. Past the handler it is non-null, because every
  // failure returns and leaves the current view as it was.
  SnapshotPtr loaded;
  try {
    loaded = std::make_shared<const SessionSnapshot>(
        domain::load_session(std::filesystem::path(choice.path.toStdString())));
    // The performance view renders from these rows; a file whose upload or first-light numbers
    // it cannot take (a negative or non-finite time, a count that is no number) is refused here,
    // before any view has been touched, rather than failing half-way through a render.
    (void)summarize_otf_performance(extract_otf_performance_rows(loaded->events));
  } catch (...) {
    critical(this, QStringLiteral("Session 打开失败"),
             utf8(support::error_text(std::current_exception())));
    return;
  }
  review_shown_ =
      std::make_shared<const ShownSession>(domain::SessionCapture::of(std::move(loaded)));
  // Each opening gets a serial of its own, so opening the same file twice still gives a new key
  // and a full render: serial 3 is followed by 4 even if the contents are equal.
  review_serial_ = next_review_serial_++;
  force_render();
  refresh();
  session_label->setToolTip(QFileInfo(choice.path).absoluteFilePath());
}

void SessionTab::_on_policy_toggled() {
  // All four boxes are read whichever one was toggled, so the policy matches what is on screen. It
  // is stored before the signal goes out, and the redraw is left to the next refresh().
  // set_recording_policy() blocks the boxes' signals and so does not come through here.
  const SessionRecordingPolicy policy{
      .auto_record_otf_performance = auto_record_check->isChecked(),
      .auto_start_session_on_run = auto_start_check->isChecked(),
      .prompt_without_session = prompt_check->isChecked(),
      .auto_manage_sequence_session = auto_manage_check->isChecked()};
  recording_policy_ = policy;
  force_render();
  emit recording_policy_changed(policy);
}

// May be called more than once: the close event and the destructor both do. The timer stops first
// so that no tick starts another autosave, and a second call ends at the missing queue.
void SessionTab::shutdown() {
  if (timer_) timer_->stop();
  if (!io_queue_) return;
  // Detached: nothing more is submitted, but the last checkpoint still queues behind a running job.
  std::unique_ptr<hardware::SerialCommandQueue> queue = std::move(io_queue_);
  if (!autosave_root_.empty()) {
    // Captured from the recorder and not from `shown_`, so records added since the last tick are
    // included, and the live session is saved even while a review is on screen. Neither the
    // autosave interval nor the last saved revision is consulted.
    domain::SessionCapture capture = recorder_->capture();
    if (!capture.session_id().empty()) {
      // The path is built before `capture` is moved into the job. The returned future is not used,
      // so a failure of this last write is not reported on the page.
      const std::filesystem::path folder = autosave_root_ / capture.session_id();
      queue->submit_as("export_session[shutdown]", [capture = std::move(capture), folder] {
        return domain::export_session_capture(capture, folder, {},
                                              domain::SessionExportFolder::CHECKPOINT);
      });
    }
  }
  // Pending jobs are kept and waited for, so the checkpoint just queued is carried out before this
  // returns. The calling thread is blocked until then, which for a long session can take
  // noticeable time.
  queue->shutdown({.wait = true, .cancel_pending = false});
}

void SessionTab::closeEvent(QCloseEvent* event) {
  // The final checkpoint is finished before the base class handles the close. Afterwards the page
  // no longer refreshes itself and submit_job() does nothing.
  shutdown();
  Page::closeEvent(event);
}

}  // namespace dlpc900::gui
