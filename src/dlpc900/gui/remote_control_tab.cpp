/*
 * Turns the form fields into a validated configuration, starts and stops an HTTP server with it,
 * and logs what that server reports. A command leaves a server thread through the relay as
 * command_requested, and its outcome comes back through record_dispatch_result(). Audit events
 * cross to the page's thread by the bridge's queued signal, then wait in pending_log_ until
 * flush_log() writes them to the view. The log queue, the refusal run and the widgets have no
 * lock, so they must be touched on the GUI thread alone. server_ is assigned once a start has
 * succeeded, and set_running_ui() brings buttons, fields and example in line with it.
 */
#include "dlpc900/gui/remote_control_tab.hpp"

#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

namespace {

// The firewall an operator must check before the port is opened to the network.
#ifdef Q_OS_WIN
const char* const FIREWALL = " Windows 防火墙";
#else
const char* const FIREWALL = "系统防火墙";
#endif

// Client-supplied text made safe for one log line, and cut to a length a line can show.
QString log_safe(std::string_view text) {
  // Escaping comes before the cut, so the limit applies to the text as it is shown, where one
  // control character may take several places.
  QString safe = QString::fromStdString(support::escape_control_chars(text));
  if (safe.size() > RemoteControlTab::MAX_LOG_FIELD_CHARS) {
    safe.truncate(RemoteControlTab::MAX_LOG_FIELD_CHARS);
    // The limit counts UTF-16 units, so it can split a surrogate pair. The half left at the end is
    // dropped: 199 units plus the ellipsis remain instead of 200 plus the ellipsis.
    if (safe.back().isHighSurrogate()) safe.chop(1);
    safe += QChar(0x2026);
  }
  return safe;
}

// How long audit lines wait to be shown together.
constexpr int kLogFlushMs = 50;

QString fingerprint_of(const QString& token) {
  return QString::fromStdString(remote_token_fingerprint(token.toStdString()));
}

// Stands in for the token in the curl examples, which are plain, selectable text.
const QString TOKEN_PLACEHOLDER = QStringLiteral("<TOKEN>");

}  // namespace

// token_ is filled in the initializer list because build_ui() puts it into token_edit.
RemoteControlTab::RemoteControlTab(QWidget* parent)
    : Page(parent), token_(QString::fromStdString(generate_remote_token())) {
  // A queued signal stores copies of its arguments through the meta-type system, so both pointer
  // types are registered before anything is emitted.
  qRegisterMetaType<RemoteCommandRequestPtr>();
  qRegisterMetaType<RemoteAuditEventPtr>();
  relay_ = GuiRelay::create(this);
  audit_bridge_ = new RemoteAuditBridge(this);
  // The signal is emitted on server threads. Queuing it makes on_audit_event() run in the page's
  // thread, where it may change the log queue without a lock.
  connect(audit_bridge_, &RemoteAuditBridge::audit_event, this, &RemoteControlTab::on_audit_event,
          Qt::QueuedConnection);
  log_flush_timer_ = new QTimer(this);
  // Callers start the timer just when it is idle, so the delay runs from the first waiting line.
  // Restarting it for each line would let a steady stream of requests postpone the update without
  // end.
  log_flush_timer_->setSingleShot(true);
  log_flush_timer_->setInterval(kLogFlushMs);
  connect(log_flush_timer_, &QTimer::timeout, this, &RemoteControlTab::flush_log);
  build_ui();
  // Needs the widgets from build_ui(), whose status texts are still blank until this call.
  set_running_ui(false);
}

RemoteControlTab::~RemoteControlTab() {
  // Request threads that are still answering must not reach a page that is gone.
  relay_->detach();
  // Stops the server directly: stop_server() would also write to the log view and emit
  // running_changed from a page that is being destroyed.
  if (server_) server_->stop();
}

void RemoteControlTab::build_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 12, 18, 12);
  layout->setSpacing(10);

  auto* note = new QLabel(
      QStringLiteral(
          "远程 API 只提供状态读取、序列 Start/Pause/Resume/Stop 和受控软触发。它不会开放"
          "原始 USB 命令、任意脚本、文件读取、Flash 或固件升级。"),
      this);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #b54708;"));
  layout->addWidget(note);

  auto* config_box = new QGroupBox(QStringLiteral("服务配置"), this);
  auto* form = new QFormLayout(config_box);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(8);
  host_edit = new QLineEdit(QStringLiteral("127.0.0.1"), config_box);
  host_edit->setObjectName(QStringLiteral("remote_host_edit"));
  host_edit->setPlaceholderText(QStringLiteral("127.0.0.1"));
  host_edit->setToolTip(
      QStringLiteral("默认只监听本机。局域网监听需填写本机 IPv4 并显式勾选局域网访问。"));
  form->addRow(QStringLiteral("监听 IPv4"), host_edit);
  port_spin = new FocusedWheelSpinBox(config_box);
  port_spin->setObjectName(QStringLiteral("remote_port_spin"));
  // setValue() clamps to this range, so 80 would show as 1024.
  port_spin->setRange(1024, 65535);
  port_spin->setValue(8765);
  form->addRow(QStringLiteral("端口"), port_spin);
  lan_check = new QCheckBox(QStringLiteral("允许局域网访问（仍强制 Bearer Token）"), config_box);
  lan_check->setObjectName(QStringLiteral("remote_lan_check"));
  lan_check->setToolTip(
      QStringLiteral("启用后服务可能被同一网络中的主机访问。请使用受信网络和主机防火墙。"));
  form->addRow(QStringLiteral("网络范围"), lan_check);
  rate_spin = new FocusedWheelSpinBox(config_box);
  rate_spin->setObjectName(QStringLiteral("remote_rate_spin"));
  rate_spin->setRange(1, 1000);
  rate_spin->setValue(DEFAULT_RATE_LIMIT_PER_SECOND);
  rate_spin->setSuffix(QStringLiteral(" 请求/秒/客户端"));
  form->addRow(QStringLiteral("速率限制"), rate_spin);
  auto* token_row = new QHBoxLayout();
  token_edit = new QLineEdit(token_, config_box);
  token_edit->setObjectName(QStringLiteral("remote_token_edit"));
  token_edit->setReadOnly(true);
  // QLineEdit does not copy its text in password mode, so the copy button reads token_ instead.
  token_edit->setEchoMode(QLineEdit::Password);
  token_edit->setToolTip(QStringLiteral("令牌只在本次软件运行期间存在，不写入 YAML。"));
  token_row->addWidget(token_edit, 1);
  copy_token_btn = new QPushButton(QStringLiteral("复制令牌"), config_box);
  copy_token_btn->setObjectName(QStringLiteral("remote_copy_token_btn"));
  token_row->addWidget(copy_token_btn);
  regenerate_token_btn = new QPushButton(QStringLiteral("重新生成"), config_box);
  regenerate_token_btn->setObjectName(QStringLiteral("remote_regenerate_token_btn"));
  token_row->addWidget(regenerate_token_btn);
  form->addRow(QStringLiteral("Bearer Token"), token_row);
  layout->addWidget(config_box);

  auto* buttons = new QHBoxLayout();
  start_btn = new QPushButton(QStringLiteral("启动远程 API"), this);
  start_btn->setObjectName(QStringLiteral("remote_start_btn"));
  start_btn->setProperty("variant", QStringLiteral("primary"));
  stop_btn = new QPushButton(QStringLiteral("停止远程 API"), this);
  stop_btn->setObjectName(QStringLiteral("remote_stop_btn"));
  stop_btn->setProperty("variant", QStringLiteral("danger"));
  buttons->addWidget(start_btn);
  buttons->addWidget(stop_btn);
  buttons->addStretch(1);
  layout->addLayout(buttons);

  auto* status_box = new QGroupBox(QStringLiteral("服务状态与调用示例"), this);
  auto* status_layout = new QVBoxLayout(status_box);
  status_badge = new QLabel(status_box);
  status_badge->setObjectName(QStringLiteral("remote_status_badge"));
  status_badge->setProperty("role", QStringLiteral("badge"));
  status_layout->addWidget(status_badge);
  address_label = new QLabel(status_box);
  address_label->setObjectName(QStringLiteral("remote_address_label"));
  address_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_layout->addWidget(address_label);
  example_box = new QPlainTextEdit(status_box);
  example_box->setObjectName(QStringLiteral("remote_example_box"));
  example_box->setReadOnly(true);
  example_box->setMaximumHeight(104);
  example_box->setPlaceholderText(QStringLiteral("启动后显示 curl 示例"));
  status_layout->addWidget(example_box);
  layout->addWidget(status_box);

  log_view = new QPlainTextEdit(this);
  log_view->setObjectName(QStringLiteral("remote_log_view"));
  log_view->setReadOnly(true);
  // The view drops its oldest lines by itself. flush_log() finds the refusal run by counting back
  // from the end, so lines lost at the top do not shift it.
  log_view->setMaximumBlockCount(MAX_LOG_LINES);
  log_view->setPlaceholderText(QStringLiteral("远程请求审计日志（不记录完整令牌）"));
  layout->addWidget(log_view, 1);

  // These connections follow the initial values, so building the page does not count as a change.
  connect(host_edit, &QLineEdit::textChanged, this, [this] { mark_changed(); });
  connect(port_spin, &QSpinBox::valueChanged, this, [this] { mark_changed(); });
  connect(lan_check, &QCheckBox::toggled, this, [this] { mark_changed(); });
  connect(rate_spin, &QSpinBox::valueChanged, this, [this] { mark_changed(); });
  // The lambda is needed for its argument: connected directly, clicked(bool) would pass its
  // checked state, false for this button, as confirm_lan and skip the network question.
  connect(start_btn, &QPushButton::clicked, this, [this] { start_server(true); });
  connect(stop_btn, &QPushButton::clicked, this, &RemoteControlTab::stop_server);
  connect(copy_token_btn, &QPushButton::clicked, this, &RemoteControlTab::_on_copy_token);
  connect(regenerate_token_btn, &QPushButton::clicked, this,
          &RemoteControlTab::_on_regenerate_token);
}

bool RemoteControlTab::running() const { return server_ && server_->running(); }

QString RemoteControlTab::base_url() const {
  return running() ? QString::fromStdString(server_->base_url()) : QString();
}

// Throws ValueError from validate() when the fields do not fit together. start_server() turns that
// into a message box, while get_project_state() lets it reach its caller.
RemoteApiConfig RemoteControlTab::config_from_fields() const {
  RemoteApiConfig config;
  const QString host = host_edit->text().trimmed();
  config.host = host.isEmpty() ? std::string("127.0.0.1") : host.toStdString();
  config.port = port_spin->value();
  config.allow_lan = lan_check->isChecked();
  config.rate_limit_per_second = rate_spin->value();
  config.validate();
  return config;
}

support::Map RemoteControlTab::get_project_state() const { return config_from_fields().to_dict(); }

void RemoteControlTab::set_project_state(const support::Map& state) {
  // Runs before the stored state is parsed, so a state that from_dict() rejects still leaves the
  // server stopped.
  stop_server();
  const RemoteApiConfig config = RemoteApiConfig::from_dict(support::Value(state));
  // Must live until the last setter below, since each one that changes a value fires a signal
  // connected to mark_changed().
  const ApplyingState applying(*this);
  host_edit->setText(QString::fromStdString(config.host));
  // A stored 0 names no port: the field takes its default, as in a window that opened no project,
  // rather than keeping the port of the project open before.
  port_spin->setValue(static_cast<int>(config.port != 0 ? config.port : RemoteApiConfig{}.port));
  lan_check->setChecked(config.allow_lan);
  rate_spin->setValue(static_cast<int>(config.rate_limit_per_second));
}

void RemoteControlTab::update_snapshot(const support::Map& snapshot) {
  snapshot_ = snapshot;
  if (server_) server_->update_snapshot(snapshot_);
}

// Returns true when a server is running afterwards, including one that ran already, whose settings
// stay as they are. Returns false on invalid fields, a cancelled question or a failed start.
// Passing false for confirm_lan skips the question but not the validation.
bool RemoteControlTab::start_server(bool confirm_lan) {
  if (running()) return true;
  RemoteApiConfig config;
  try {
    config = config_from_fields();
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("远程 API 配置无效"), QString::fromUtf8(error.what()));
    return false;
  }
  if (config.allow_lan && config.host != "127.0.0.1" && confirm_lan) {
    const auto answer =
        warning(this, QStringLiteral("确认局域网监听"),
                QStringLiteral("该设置会让受信网络中的其他主机能够连接此端口。\n仍需 Bearer "
                               "Token，但请同时确认") +
                    QString::fromUtf8(FIREWALL) + QStringLiteral("和网络环境。"),
                QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Ok) return false;
  }
  // The sinks hold the relay, never the page: request threads may outlive both.
  std::shared_ptr<GuiRelay> relay = relay_;
  auto command_sink = [relay, this](const RemoteCommandRequest& request) {
    // The request is a reference lent for this call, while a queued receiver reads it later, so
    // the signal carries a shared copy. The throw below tells the server that the command reached
    // nobody.
    auto payload = std::make_shared<const RemoteCommandRequest>(request);
    if (!relay->emit_guarded([this, &payload] { emit command_requested(payload); }))
      throw RuntimeError("remote-control page is gone");
  };
  // Copied to a local so that the audit sink captures the bridge and not the page.
  RemoteAuditBridge* bridge = audit_bridge_;
  auto audit_sink = [relay, bridge](const RemoteAuditEvent& event) {
    auto payload = std::make_shared<const RemoteAuditEvent>(event);
    relay->emit_guarded([bridge, &payload] { emit bridge->audit_event(payload); });
  };
  // The server gets its own copy of the token, so a later change of token_ does not reach it. That
  // is why _on_regenerate_token() refuses while it runs.
  auto server =
      std::make_unique<RemoteControlServer>(config, token_.toStdString(), std::move(command_sink),
                                            std::move(audit_sink), server_options_);
  // Handed over before start(), so the first request already finds the current snapshot.
  server->update_snapshot(snapshot_);
  try {
    server->start();
  } catch (const OSError& error) {
    warning(this, QStringLiteral("远程 API 启动失败"),
            QStringLiteral("无法监听 ") + QString::fromStdString(config.host) + QLatin1Char(':') +
                QString::number(config.port) + QStringLiteral("：") +
                QString::fromUtf8(error.what()));
    // server_ is untouched here, and the server that failed to start is destroyed with the local
    // pointer.
    return false;
  }
  // Must come before set_running_ui() and the log line, as both read the address through
  // base_url(), which is empty without a running server_.
  server_ = std::move(server);
  set_running_ui(true);
  append_log(QStringLiteral("[START] ") + base_url() + QStringLiteral(" · token fingerprint ") +
             fingerprint_of(token_));
  return true;
}

// May be called with no server: no log line is written then, but the fields are still reset and
// running_changed(false) is emitted again.
void RemoteControlTab::stop_server() {
  if (server_) {
    server_->stop();
    server_.reset();
    append_log(QStringLiteral("[STOP] 远程 API 已停止"));
  }
  set_running_ui(false);
}

void RemoteControlTab::shutdown() { stop_server(); }

void RemoteControlTab::set_running_ui(bool is_running) {
  start_btn->setEnabled(!is_running);
  stop_btn->setEnabled(is_running);
  // The server took its settings at the start, so edits would have no effect on it. The copy
  // button is left out and works in both states.
  for (QWidget* field : std::initializer_list<QWidget*>{host_edit, port_spin, lan_check, rate_spin,
                                                        regenerate_token_btn})
    field->setEnabled(!is_running);
  if (is_running) {
    const QString url = base_url();
    status_badge->setText(QStringLiteral("远程 API：RUNNING"));
    status_badge->setStyleSheet(QStringLiteral("color: #067647; font-weight: 700;"));
    address_label->setText(QStringLiteral("地址：") + url);
    const QString authorization =
        QStringLiteral("-H \"Authorization: Bearer ") + TOKEN_PLACEHOLDER + QLatin1Char('"');
    example_box->setPlainText(
        QStringLiteral("curl ") + authorization + QStringLiteral(" \"") + url +
        QStringLiteral("/status\"\ncurl -X POST ") + authorization +
        QStringLiteral(" -H \"Content-Type: application/json\" -d \"{}\" \"") + url +
        QStringLiteral("/sequence/start\""));
  } else {
    status_badge->setText(QStringLiteral("远程 API：已停止"));
    status_badge->setStyleSheet(QString());
    address_label->setText(QStringLiteral("地址：—"));
    example_box->clear();
  }
  emit running_changed(is_running);
}

// Shows the line at once. Audit lines still waiting for the timer are written ahead of it, which
// keeps the log in order.
void RemoteControlTab::append_log(const QString& line) {
  add_log_entry(line, false);
  flush_log();
}

void RemoteControlTab::add_log_entry(QString text, bool collapsible) {
  if (collapsible) {
    // The run of refusals at the log's end: the queued lines, and the shown ones before them when
    // every queued line is a refusal.
    int looked = 0;
    // Searches from newest to oldest and returns true once the text was counted on an existing
    // line. `looked` is shared by both calls: with 3 refusals queued and 8 shown, it checks the 3
    // and then the newest 5 shown.
    auto count_in = [&](auto& lines) {
      for (auto it = lines.rbegin(); it != lines.rend() && looked < REFUSAL_RUN_LINES;
           ++it, ++looked) {
        if (!it->collapsible) {
          // Using up the budget also stops the search of shown_run_, whose lines are no longer
          // next to the new one.
          looked = REFUSAL_RUN_LINES;  // the run ends here
          return false;
        }
        if (it->text == text) {
          ++it->repeats;
          it->grown = true;
          return true;
        }
      }
      return false;
    };
    if (count_in(pending_log_) || count_in(shown_run_)) {
      // Nothing was queued, but a line's count changed, and flush_log() has to run for it to
      // appear.
      if (!log_flush_timer_->isActive()) log_flush_timer_->start();
      return;
    }
  }
  pending_log_.push_back({std::move(text), 1, collapsible});
  // Lines beyond what the view keeps would only be dropped again on their way in.
  if (pending_log_.size() > static_cast<std::size_t>(MAX_LOG_LINES)) pending_log_.pop_front();
  if (!log_flush_timer_->isActive()) log_flush_timer_->start();
}

// Grown lines are rewritten before new ones are appended, because their position is counted from
// the end of the document.
void RemoteControlTab::flush_log() {
  log_flush_timer_->stop();
  auto shown = [](const LogEntry& entry) {
    return entry.repeats > 1 ? entry.text + QStringLiteral(" ×") + QString::number(entry.repeats)
                             : entry.text;
  };
  // The run's lines are the view's last ones: rewrite those whose count grew.
  QTextDocument* document = log_view->document();
  // With 500 lines in the view and 3 in the run, the run is blocks 497 to 499. This holds as long
  // as each entry fills exactly one block, so a refusal's text must contain no line break;
  // log_safe() escapes those in the client's fields.
  const int first_of_run = document->blockCount() - static_cast<int>(shown_run_.size());
  for (std::size_t i = 0; i < shown_run_.size(); ++i) {
    LogEntry& entry = shown_run_[i];
    if (!entry.grown) continue;
    QTextCursor cursor(document->findBlockByNumber(first_of_run + static_cast<int>(i)));
    // Selects the block's text without its end, so the insertion replaces the line and the number
    // of blocks stays the same.
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText(shown(entry));
    entry.grown = false;
  }
  // Reached with an empty queue when only counts have changed.
  if (pending_log_.empty()) return;
  QStringList lines;
  lines.reserve(static_cast<qsizetype>(pending_log_.size()));
  for (const LogEntry& entry : pending_log_) lines.append(shown(entry));
  // One append for the whole batch costs the view one update.
  log_view->appendPlainText(lines.join(QLatin1Char('\n')));
  // The run now ends with the queued lines; an other line among them starts it afresh.
  for (LogEntry& entry : pending_log_) {
    if (!entry.collapsible) {
      shown_run_.clear();
      continue;
    }
    // A line repeated while it was queued has this set, but its count was just written with it.
    entry.grown = false;
    shown_run_.push_back(std::move(entry));
    if (shown_run_.size() > static_cast<std::size_t>(REFUSAL_RUN_LINES)) shown_run_.pop_front();
  }
  pending_log_.clear();
}

// Goes through append_log(), so the line appears at once and ends the current run of refusals,
// even when it reports a rejection.
void RemoteControlTab::record_dispatch_result(const RemoteCommandRequestPtr& request, bool accepted,
                                              const QString& message) {
  if (!request) return;
  append_log((accepted ? QStringLiteral("[DISPATCH] ") : QStringLiteral("[REJECT] ")) +
             log_safe(request->request_id) + QStringLiteral(" · ") +
             log_safe(remote_command_value(request->command)) + QStringLiteral(" · ") + message);
}

void RemoteControlTab::on_audit_event(const RemoteAuditEventPtr& event) {
  if (!event) return;
  QString line = QLatin1Char('[') + QString::number(event->status_code) + QStringLiteral("] ") +
                 log_safe(event->client_address) + QStringLiteral(" · ") + log_safe(event->method) +
                 QLatin1Char(' ') + log_safe(event->path);
  if (!event->request_id.empty()) line += QStringLiteral(" · ") + log_safe(event->request_id);
  line += QStringLiteral(" · ") + log_safe(event->message);
  // Statuses from 400 up count as refusals. Two equal 401 lines become one with ×2, while a 200 in
  // between gives the second its own line. The request id is part of the text, so refusals with
  // different ids stay apart.
  add_log_entry(std::move(line), event->status_code >= 400);
}

void RemoteControlTab::_on_copy_token() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->setText(token_);
  append_log(QStringLiteral("[TOKEN] 令牌已复制；请按实验凭据妥善保管"));
}

void RemoteControlTab::_on_regenerate_token() {
  // The button is disabled while the server runs, but the method is public and can be called
  // without it.
  if (running()) {
    information(this, QStringLiteral("请先停止服务"),
                QStringLiteral("令牌轮换前必须先停止远程 API，防止正在执行的客户端突然失效。"));
    return;
  }
  token_ = QString::fromStdString(generate_remote_token());
  // The field holds its own copy of the text and must follow token_, or it would keep the old one.
  // The next start_server() passes the new token on.
  token_edit->setText(token_);
  append_log(QStringLiteral("[TOKEN] 已重新生成 · fingerprint ") + fingerprint_of(token_));
}

}  // namespace dlpc900::gui
