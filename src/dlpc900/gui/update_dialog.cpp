/*
 * Builds a five-page update window and switches it between states on calls from outside. The
 * constructor creates the request object first and then the pages, because the pages' buttons
 * connect to it. Each show_* call records the new state, refreshes the widgets of its page and,
 * except for the installing step, selects that page and brings the window forward. Button clicks
 * travel the other way as signals on the request object, while the announcement link and the close
 * button are handled here. The manifest and the mandatory flag set by an offer stay in force for
 * the later pages and decide whether the window may be dismissed.
 */
#include "dlpc900/gui/update_dialog.hpp"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

namespace {

// The logger is looked up when a message is written, not while this file's constants are being
// initialised.
const support::Logger& log() { return support::get_logger("dlpc900.gui.update_dialog"); }

// The # selectors match the object names given to the header frame and to make_label; a name
// changed on one side only loses its style without an error.
constexpr const char* DIALOG_STYLE =
    "QFrame#UpdateHeader { background: #E8F1FF; border: 1px solid #B8D4FF; border-radius: 9px; }\n"
    "QLabel#UpdateTitle { color: #102A43; font-size: 20px; font-weight: 700; }\n"
    "QLabel#UpdateSubtitle, QLabel#UpdateMuted { color: #627D98; }\n"
    "QLabel#UpdateVersion { color: #175CD3; font-size: 22px; font-weight: 700; }\n";

const QString SECURITY_NOTE =
    QStringLiteral("安装包将在后台下载，并在执行前完成 SHA-256 完整性校验。");
const QString MANDATORY_SECURITY_NOTE = QStringLiteral(
    "当前版本已低于最低支持范围或本次为必须更新；安装前仍会完成 SHA-256 "
    "校验，并先安全停止实验设备。");

// Decodes the text as UTF-8, which is what fromStdString expects.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A null object_name leaves the label unnamed, so none of the # rules in DIALOG_STYLE apply to it.
QLabel* make_label(const QString& text, const char* object_name, QWidget* parent,
                   bool centred = false, bool wrapped = false) {
  auto* label = new QLabel(text, parent);
  if (object_name) label->setObjectName(QString::fromLatin1(object_name));
  if (centred) label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(wrapped);
  return label;
}

QPushButton* make_button(const QString& text, const char* object_name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(object_name));
  // Enter must never pick an action the operator did not point at (an install quits the program).
  button->setAutoDefault(false);
  return button;
}

// A row that keeps its buttons together in the middle.
QHBoxLayout* centred_row(std::initializer_list<QWidget*> widgets) {
  // The row starts without a parent; the caller's addLayout takes ownership of it. The buttons
  // already belong to their page.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (QWidget* widget : widgets) row->addWidget(widget);
  row->addStretch(1);
  return row;
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent) {
  // Must exist before the build_* calls below, which connect buttons to it. As a child of the
  // dialog it is deleted along with it.
  requests_ = new UpdateViewRequests(this);
  open_url_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

  setWindowTitle(qs(update_product_name()) + QStringLiteral(" 软件更新"));
  setMinimumSize(640, 440);
  resize(680, 480);
  // Blocks input to the parent window only, and since the dialog is opened with show(), the event
  // loop of the caller keeps running.
  setWindowModality(Qt::WindowModal);
  setStyleSheet(QString::fromLatin1(DIALOG_STYLE));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 18, 22, 18);
  layout->setSpacing(12);

  auto* header = new QFrame(this);
  header->setObjectName(QStringLiteral("UpdateHeader"));
  auto* header_layout = new QVBoxLayout(header);
  header_layout->setContentsMargins(16, 13, 16, 13);
  header_layout->addWidget(make_label(QStringLiteral("软件更新"), "UpdateTitle", header));
  header_layout->addWidget(
      make_label(QStringLiteral("安全获取新版安装程序，不会在未经确认时自动安装"), "UpdateSubtitle",
                 header, false, true));
  layout->addWidget(header);

  pages = new QStackedWidget(this);
  pages->setObjectName(QStringLiteral("UpdatePages"));
  // The order of these five calls must match enum Page, because go_to uses the enum value directly
  // as the stack index.
  pages->addWidget(build_checking_page());
  pages->addWidget(build_available_page());
  pages->addWidget(build_download_page());
  pages->addWidget(build_ready_page());
  pages->addWidget(build_status_page());
  layout->addWidget(pages, 1);
}

QWidget* UpdateDialog::build_checking_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  checking_label = make_label(QStringLiteral("正在检查最新版本…"), nullptr, page, true);
  layout->addWidget(checking_label);
  checking_progress = new QProgressBar(page);
  // An empty range of 0 to 0 makes Qt draw a busy animation, since a check has no measurable
  // progress.
  checking_progress->setRange(0, 0);
  checking_progress->setTextVisible(false);
  layout->addWidget(checking_progress);
  layout->addStretch(1);
  return page;
}

QWidget* UpdateDialog::build_available_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setSpacing(10);
  available_heading = make_label(QStringLiteral("发现新版本"), "UpdateVersion", page);
  layout->addWidget(available_heading);
  available_detail = make_label(QString(), "UpdateMuted", page, false, true);
  layout->addWidget(available_detail);
  release_notes = new QPlainTextEdit(page);
  release_notes->setObjectName(QStringLiteral("UpdateReleaseNotes"));
  release_notes->setReadOnly(true);
  release_notes->setPlaceholderText(QStringLiteral("本版本未提供更新说明"));
  layout->addWidget(release_notes, 1);
  security_note = make_label(SECURITY_NOTE, "UpdateMuted", page, false, true);
  layout->addWidget(security_note);

  manual_button = make_button(QStringLiteral("查看版本公告"), "UpdateManualButton", page);
  ignore_button = make_button(QStringLiteral("忽略此版本"), "UpdateIgnoreButton", page);
  later_button = make_button(QStringLiteral("稍后提醒"), "UpdateLaterButton", page);
  update_now_button = make_button(QStringLiteral("立即更新"), "UpdateNowButton", page);
  update_now_button->setProperty("variant", QStringLiteral("primary"));
  auto* row = new QHBoxLayout;
  row->addWidget(manual_button);
  row->addWidget(ignore_button);
  row->addStretch(1);
  row->addWidget(later_button);
  row->addWidget(update_now_button);
  layout->addLayout(row);

  // Handled by the dialog itself; the other three buttons on this page only pass requests on.
  connect(manual_button, &QPushButton::clicked, this, &UpdateDialog::open_manual);
  connect(ignore_button, &QPushButton::clicked, this, [this] {
    // manifest_ is null until a first offer or download is shown, and a mandatory version cannot
    // be ignored even if the click arrives in spite of the hidden button.
    if (manifest_ && !mandatory_) emit requests_->ignore_requested(qs(manifest_->version));
  });
  // The click only forwards the signal and leaves the window as it is. The ready page's later
  // button emits the same signal, so a receiver that needs to tell them apart has to look at the
  // state.
  connect(later_button, &QPushButton::clicked, requests_, &UpdateViewRequests::later_requested);
  connect(update_now_button, &QPushButton::clicked, requests_,
          &UpdateViewRequests::update_now_requested);
  return page;
}

QWidget* UpdateDialog::build_download_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  download_heading =
      make_label(QStringLiteral("正在下载更新安装程序…"), "UpdateVersion", page, true);
  layout->addWidget(download_heading);
  download_progress = new QProgressBar(page);
  download_progress->setObjectName(QStringLiteral("UpdateDownloadProgress"));
  layout->addWidget(download_progress);
  download_detail = make_label(QStringLiteral("正在连接下载服务器"), "UpdateMuted", page, true);
  layout->addWidget(download_detail);
  cancel_button = make_button(QStringLiteral("取消下载"), "UpdateCancelButton", page);
  layout->addLayout(centred_row({cancel_button}));
  layout->addStretch(1);
  // Only asks for cancellation; the button stays enabled until show_cancelling() is called.
  // Closing the window takes the other route, through reject(), which calls it directly.
  connect(cancel_button, &QPushButton::clicked, requests_,
          &UpdateViewRequests::cancel_download_requested);
  return page;
}

QWidget* UpdateDialog::build_ready_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  layout->addWidget(make_label(QStringLiteral("更新已就绪"), "UpdateVersion", page, true));
  layout->addWidget(make_label(QStringLiteral("安装程序已下载，并通过 SHA-256 完整性校验。"),
                               nullptr, page, true));
  installer_label = make_label(QString(), "UpdateMuted", page, true, true);
  // Lets the operator select and copy the installer path.
  installer_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(installer_label);
  install_later_button = make_button(QStringLiteral("稍后安装"), "UpdateInstallLaterButton", page);
  install_button = make_button(QStringLiteral("安装并退出软件"), "UpdateInstallButton", page);
  install_button->setProperty("variant", QStringLiteral("primary"));
  layout->addLayout(centred_row({install_later_button, install_button}));
  layout->addStretch(1);
  connect(install_later_button, &QPushButton::clicked, requests_,
          &UpdateViewRequests::later_requested);
  connect(install_button, &QPushButton::clicked, requests_, &UpdateViewRequests::install_requested);
  return page;
}

QWidget* UpdateDialog::build_status_page() {
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  status_title = make_label(QString(), "UpdateVersion", page, true);
  layout->addWidget(status_title);
  status_message = make_label(QString(), nullptr, page, true, true);
  status_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status_message);
  retry_button = make_button(QStringLiteral("重试"), "UpdateRetryButton", page);
  close_button = make_button(QStringLiteral("关闭"), "UpdateCloseButton", page);
  layout->addLayout(centred_row({retry_button, close_button}));
  layout->addStretch(1);
  connect(retry_button, &QPushButton::clicked, requests_, &UpdateViewRequests::retry_requested);
  // Hides the window directly without going through reject(), so neither the cancel request nor
  // the mandatory check comes into play on this page.
  connect(close_button, &QPushButton::clicked, this, &QWidget::hide);
  return page;
}

int UpdateDialog::current_page() const { return pages->currentIndex(); }

void UpdateDialog::go_to(Page page) { pages->setCurrentIndex(page); }

// show() alone does nothing for a window that is already visible, so raise() and activateWindow()
// bring it back when it lies behind others.
void UpdateDialog::present() {
  show();
  raise();
  activateWindow();
}

// Leaves the manifest, the mandatory flag and the installer path of an earlier offer untouched;
// show_available() replaces them.
void UpdateDialog::show_checking() {
  state_ = UpdateState::CHECKING;
  go_to(CHECKING_PAGE);
  present();
}

// The manifest must not be null, as it is dereferenced at once. This is the one place where
// mandatory_ is computed, so an offer has to be shown before the later pages can rely on it.
void UpdateDialog::show_available(const UpdateManifestPtr& manifest,
                                  const std::string& local_version) {
  state_ = UpdateState::AVAILABLE;
  manifest_ = manifest;
  // A path from an earlier download belongs to another offer and must not survive into this one.
  installer_path_.reset();
  mandatory_ = update_is_mandatory(*manifest, local_version);

  available_heading->setText(
      (mandatory_ ? QStringLiteral("需要更新") : QStringLiteral("发现新版本")) +
      QStringLiteral(" v") + qs(manifest->version));
  QString detail = QStringLiteral("当前版本 v") + qs(local_version) + QStringLiteral(" · ") +
                   qs(manifest->channel) + QStringLiteral(" 通道");
  // Size, publication time and expiry are optional; each brings its own separator, so a missing
  // one leaves no stray dot in the line.
  if (manifest->size) detail += QStringLiteral(" · ") + qs(format_byte_size(*manifest->size));
  if (!manifest->published_at.empty()) detail += QStringLiteral(" · ") + qs(manifest->published_at);
  if (!manifest->expires_at.empty())
    detail += QStringLiteral(" · 清单有效至 ") + qs(manifest->expires_at);
  available_detail->setText(detail);
  release_notes->setPlainText(qs(manifest->notes));

  // Without an address open_manual() would do nothing, so the button is not offered.
  manual_button->setVisible(!manifest->manual_url.empty());
  ignore_button->setVisible(!mandatory_);
  later_button->setVisible(!mandatory_);
  security_note->setText(mandatory_ ? MANDATORY_SECURITY_NOTE : SECURITY_NOTE);
  go_to(AVAILABLE_PAGE);
  present();
}

void UpdateDialog::show_downloading(const UpdateManifestPtr& manifest) {
  state_ = UpdateState::DOWNLOADING;
  manifest_ = manifest;
  download_heading->setText(QStringLiteral("正在下载 v") + qs(manifest->version) +
                            QStringLiteral("…"));
  // Back to the busy animation, because an earlier download may have left the bar at a range of 0
  // to 1000 with a percentage text.
  download_progress->setRange(0, 0);
  download_progress->setValue(0);
  download_progress->setFormat(QString());
  download_detail->setText(QStringLiteral("正在连接下载服务器"));
  // Undoes what show_cancelling() did to the button during an earlier download.
  cancel_button->setEnabled(true);
  cancel_button->setText(QStringLiteral("取消下载"));
  go_to(DOWNLOAD_PAGE);
  present();
}

// Touches only the bar and the detail line, not the state or the page, and does not call
// present(), so frequent progress reports never pull the window to the front. A total of zero or
// less counts as unknown.
void UpdateDialog::set_download_progress(std::int64_t received, std::int64_t total) {
  if (total > 0) {
    // Tenths of a percent; 128-bit so that no byte count can overflow the product.
    const __int128 scaled = static_cast<__int128>(std::max<std::int64_t>(0, received)) * 1000;
    // The division rounds down and the result is capped at 1000. For example, 1536 of 4096 bytes
    // gives 375, shown as 37.5%; one byte short of the total still shows at most 99.9%, and more
    // bytes than announced show 100.0%.
    const int value = static_cast<int>(std::min<__int128>(1000, scaled / total));
    download_progress->setRange(0, 1000);
    download_progress->setValue(value);
    // The format receives the finished text; it holds none of Qt's placeholders such as %p, so the
    // bar shows it unchanged.
    download_progress->setFormat(QStringLiteral("%1.%2%").arg(value / 10).arg(value % 10));
    download_detail->setText(qs(format_byte_size(received)) + QStringLiteral(" / ") +
                             qs(format_byte_size(total)));
  } else {
    download_progress->setRange(0, 0);
    download_progress->setFormat(QString());
    download_detail->setText(QStringLiteral("已下载 ") + qs(format_byte_size(received)));
  }
}

// Stays on the download page with the button disabled, so the button cannot send a second request;
// a later show_* call has to move the dialog on.
void UpdateDialog::show_cancelling() {
  state_ = UpdateState::CANCELLING;
  cancel_button->setEnabled(false);
  cancel_button->setText(QStringLiteral("正在取消…"));
  download_detail->setText(QStringLiteral("正在安全停止下载并清理临时文件…"));
  go_to(DOWNLOAD_PAGE);
  present();
}

void UpdateDialog::show_ready(const UpdateManifestPtr& manifest,
                              const std::filesystem::path& installer_path) {
  state_ = UpdateState::READY;
  manifest_ = manifest;
  installer_path_ = installer_path;
  installer_label->setText(QString::fromStdString(installer_path.string()));
  // Uses the flag from the last show_available(); this method does not work it out again from the
  // manifest.
  install_later_button->setVisible(!mandatory_);
  // Restores the button after show_installing() disabled and relabelled it, so that a repeated
  // attempt can start.
  install_button->setEnabled(true);
  install_button->setText(QStringLiteral("安装并退出软件"));
  go_to(READY_PAGE);
  present();
}

// The caller chooses the state as well as the texts. That state also steers reject(): the
// mandatory check there applies only to AVAILABLE and READY.
void UpdateDialog::show_status(UpdateState state, const std::string& title,
                               const std::string& message, bool retry) {
  state_ = state;
  status_title->setText(qs(title));
  status_message->setText(qs(message));
  retry_button->setVisible(retry);
  go_to(STATUS_PAGE);
  present();
}

// Assumes the ready page is already showing, since it neither changes page nor calls present().
// Disabling the button keeps a second click from requesting another installation.
void UpdateDialog::show_installing() {
  state_ = UpdateState::INSTALLING;
  install_button->setEnabled(false);
  install_button->setText(QStringLiteral("正在启动安装程序…"));
}

void UpdateDialog::reject() {
  // Tested before the mandatory flag, so even a mandatory download can be cancelled. Pressing Esc
  // again while cancelling repeats the request and leaves the same page up.
  if (state_ == UpdateState::DOWNLOADING || state_ == UpdateState::CANCELLING) {
    emit requests_->cancel_download_requested();
    show_cancelling();
    return;
  }
  // In other states, such as CHECKING or INSTALLING, the call falls through and the dialog is
  // hidden even when mandatory_ is set.
  if ((state_ == UpdateState::AVAILABLE || state_ == UpdateState::READY) && mandatory_) return;
  QDialog::reject();
}

void UpdateDialog::open_manual() {
  if (!manifest_ || manifest_->manual_url.empty()) return;
  // Strict parsing turns a malformed address into an invalid QUrl instead of trying to repair it.
  const QUrl url(qs(manifest_->manual_url), QUrl::StrictMode);
  // A failure to open the address is only logged; the dialog shows no message and keeps its page.
  if (!open_url_(url))
    log().warning("Could not open the release announcement: %s", manifest_->manual_url);
}

}  // namespace dlpc900::gui
