#include "dlpc900/gui/sequence_preview.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

constexpr int DMD_ROWS = 1080;

// Cards made beyond the ones in view, so that a scroll or a Tab into the next card finds it.
constexpr int CARDS_AROUND_VIEW = 2;
constexpr int CARD_STEP = CARD_WIDTH + CARD_SPACING;
// The card's layout margins left and right, and its widest (selected) border.
constexpr int CARD_MARGIN = 8;
constexpr int CARD_BORDER = 2;
// The width a card's texts get, selected or not.
constexpr int CARD_TEXT_WIDTH = CARD_WIDTH - 2 * CARD_MARGIN - 2 * CARD_BORDER;
// The margins of the row of cards, all round.
constexpr int ROW_MARGIN = 2;

// The timing parts on as few lines as fit the card, at most as many lines as parts; the parts of
// a line are joined by " · ", as on a single line.
QString fitted_lines(const QStringList& parts, const QFontMetrics& metrics, int width) {
  QStringList lines;
  QString line;
  for (const QString& part : parts) {
    const QString longer = line.isEmpty() ? part : line + QStringLiteral(" · ") + part;
    // Measured as the label lays it out: the rounded advance can be a pixel short of that, and a
    // selected card's timing line then lost its last pixel column to the thicker border.
    const int needed =
        metrics.boundingRect(QRect(0, 0, width, 0), Qt::AlignLeft | Qt::AlignTop, longer).width();
    if (line.isEmpty() || needed <= width) {
      line = longer;
    } else {
      lines << line;
      line = part;
    }
  }
  lines << line;
  return lines.join(QLatin1Char('\n'));
}

// The strip's one style sheet: it reaches every card, so no card carries a sheet of its own
// (hundreds of per-widget sheets would each be parsed and polished separately).
const char STRIP_STYLE[] =
    "QFrame#SequenceFrameCard { background: white; border: 1px solid #c9d7e6;"
    " border-radius: 7px; }"
    "QFrame#SequenceFrameCard[selected=\"true\"] { background: #eef5ff;"
    " border: 2px solid #2f6fed; }"
    "QFrame#SequenceFrameCard QLabel { border: none; background: transparent; }"
    "QLabel#SequenceFrameTitle { color: #17324d; font-weight: 600; }"
    "QLabel#SequenceFrameTiming { color: #52667a; }"
    "QToolButton#SequenceFrameActivator { background: transparent; border: none; }"
    "QToolButton#SequenceFrameActivator:focus { border: 2px dotted #2f6fed;"
    " border-radius: 7px; }";

QString thousands(std::int64_t value) {
  return QString::fromStdString(support::format_value(value, ","));
}

}  // namespace

QString _duration_label(std::int64_t us) {
  if (us >= 1000000)
    return QString::fromStdString(support::format("%g", static_cast<double>(us) / 1e6)) + " s";
  if (us >= 1000)
    return QString::fromStdString(support::format("%g", static_cast<double>(us) / 1e3)) + " ms";
  return QString::number(us) + QStringLiteral(" μs");
}

std::pair<int, int> _active_image_rows(int height, int first, int count) {
  const auto scaled = [height](int rows) {
    return static_cast<int>(
        support::round_half_even_int(static_cast<double>(height) * rows / DMD_ROWS));
  };
  const int top = std::clamp(scaled(first), 0, height);
  const int bottom = std::clamp(scaled(first + count), top, height);
  return {top, bottom};
}

QImage _frame_display_image(const SequenceFramePreview& frame) {
  // Implicitly shared: inverting detaches, so the caller's thumbnail stays as it is.
  QImage image = frame.image;
  if (image.isNull()) return image;
  if (frame.invert) image.invertPixels(QImage::InvertRgb);
  if (frame.active_first_row > 0 || frame.active_row_count < DMD_ROWS) {
    const auto [top, bottom] =
        _active_image_rows(image.height(), frame.active_first_row, frame.active_row_count);
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    QImage masked(image.size(), QImage::Format_RGB32);
    masked.fill(Qt::black);
    const auto row_bytes = static_cast<size_t>(source.width()) * 4;
    for (int y = top; y < bottom; ++y)
      std::memcpy(masked.scanLine(y), source.constScanLine(y), row_bytes);
    image = masked;
  }
  return image;
}

QImage _card_picture(const QImage& image, const QString& error) {
  if (!error.isEmpty()) {
    QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    painter.setPen(QColor(0xd0, 0xd0, 0xd0));
    // A path has no spaces to break at; the card's tool tip carries the message whole.
    painter.drawText(canvas.rect().adjusted(6, 4, -6, -4), Qt::AlignCenter | Qt::TextWrapAnywhere,
                     QStringLiteral("无法显示图案\n") + error);
    return canvas;
  }
  if (image.isNull()) {
    // Every card without a thumbnail shows the same picture: drawn once (GUI thread only).
    static const QImage waiting = [] {
      QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB32);
      canvas.fill(Qt::black);
      QPainter painter(&canvas);
      painter.setPen(QColor(0xd0, 0xd0, 0xd0));
      painter.drawText(canvas.rect(), Qt::AlignCenter, QStringLiteral("等待生成预览"));
      return canvas;
    }();
    return waiting;
  }
  const QImage source = image.convertToFormat(QImage::Format_RGB32);
  const QSize fitted = source.size().scaled(THUMBNAIL_SIZE, Qt::KeepAspectRatio);
  QImage canvas(THUMBNAIL_SIZE, QImage::Format_RGB32);
  if (fitted != THUMBNAIL_SIZE) canvas.fill(Qt::black);
  const int left = (THUMBNAIL_SIZE.width() - fitted.width()) / 2;
  const int top = (THUMBNAIL_SIZE.height() - fitted.height()) / 2;
  const std::int64_t sw = source.width();
  const std::int64_t sh = source.height();
  // Nearest neighbour, sampling at each target pixel's centre.
  std::vector<int> columns(static_cast<size_t>(fitted.width()));
  for (int x = 0; x < fitted.width(); ++x)
    columns[static_cast<size_t>(x)] = static_cast<int>((2 * x + 1) * sw / (2 * fitted.width()));
  for (int y = 0; y < fitted.height(); ++y) {
    const int sy = static_cast<int>((2 * y + 1) * sh / (2 * fitted.height()));
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(sy));
    auto* out = reinterpret_cast<QRgb*>(canvas.scanLine(top + y)) + left;
    for (int x = 0; x < fitted.width(); ++x) out[x] = in[columns[static_cast<size_t>(x)]];
  }
  return canvas;
}

// ---- Activator ----

_SequenceFrameActivator::_SequenceFrameActivator(QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("SequenceFrameActivator"));
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void _SequenceFrameActivator::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Holding the key must not select the card over and over.
    if (!event->isAutoRepeat()) click();
    event->accept();
    return;
  }
  QToolButton::keyPressEvent(event);
}

void _SequenceFrameActivator::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QToolButton::keyReleaseEvent(event);
}

// ---- Card ----

SequenceFrameCard::SequenceFrameCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("SequenceFrameCard"));
  setCursor(Qt::PointingHandCursor);
  setFixedWidth(CARD_WIDTH);
  setProperty("selected", false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(CARD_MARGIN, 7, CARD_MARGIN, 7);
  layout->setSpacing(4);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("SequenceFrameTitle"));
  picture_ = new _SequenceFramePicture(this);
  timing_ = new QLabel(this);
  timing_->setObjectName(QStringLiteral("SequenceFrameTiming"));
  // The timing line may take two lines; every card keeps room for both, so all cards are alike.
  timing_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(title_);
  layout->addWidget(picture_, 0, Qt::AlignHCenter);
  layout->addWidget(timing_);

  activator_ = new _SequenceFrameActivator(this);
  activator_->setGeometry(rect());
  activator_->raise();
  setFocusProxy(activator_);
  connect(activator_, &QToolButton::clicked, this, [this] { emit selected(row_); });
}

void SequenceFrameCard::update_frame(const SequenceFramePreview& frame) {
  if (has_frame_ && frame == last_frame_) return;
  // The picture depends on these alone; a changed name or timing keeps it.
  const bool same_picture = has_frame_ && frame.image == last_frame_.image &&
                            frame.image_error == last_frame_.image_error &&
                            frame.invert == last_frame_.invert &&
                            frame.active_first_row == last_frame_.active_first_row &&
                            frame.active_row_count == last_frame_.active_row_count;
  last_frame_ = frame;
  has_frame_ = true;

  row_ = frame.row;
  const QString name =
      frame.pattern_name.isEmpty() ? QStringLiteral("未命名图案") : frame.pattern_name;
  // Measured in the fonts the style sheets give the labels.
  title_->ensurePolished();
  timing_->ensurePolished();
  // A name too long for the card ends in "…"; the tool tip and the accessible name carry it whole.
  title_->setText(title_->fontMetrics().elidedText(
      QStringLiteral("帧 %1 · %2").arg(frame.row + 1).arg(name), Qt::ElideRight, CARD_TEXT_WIDTH));

  if (!same_picture) {
    image_ = _frame_display_image(frame);
    picture_->set_image(image_, frame.image_error);
  }

  QStringList timing{QStringLiteral("曝光 ") + _duration_label(frame.exposure_us),
                     QStringLiteral("暗场 ") + _duration_label(frame.dark_us)};
  if (frame.invert) timing << QStringLiteral("反相");
  const QFontMetrics timing_metrics = timing_->fontMetrics();
  timing_->setMinimumHeight(2 * timing_metrics.lineSpacing());
  timing_->setText(fitted_lines(timing, timing_metrics, CARD_TEXT_WIDTH));

  QString tip =
      QStringLiteral("序列帧 %1\n引用图案 #%2: %3\n曝光 %4 μs；暗时间 %5 μs")
          .arg(frame.row + 1)
          .arg(frame.pattern_index + 1)
          .arg(frame.pattern_name, thousands(frame.exposure_us), thousands(frame.dark_us));
  if (!frame.image_error.isEmpty()) tip += QStringLiteral("\n无法显示图案：") + frame.image_error;
  setToolTip(tip);
  activator_->setToolTip(tip);
  activator_->setAccessibleName(
      QStringLiteral("序列帧 %1：%2").arg(frame.row + 1).arg(frame.pattern_name));
  accessible_detail_ = QStringLiteral("曝光 %1 微秒，暗时间 %2 微秒；单击、空格或回车可选中")
                           .arg(frame.exposure_us)
                           .arg(frame.dark_us);
  if (!frame.image_error.isEmpty())
    accessible_detail_ += QStringLiteral("；无法显示图案：") + frame.image_error;
  apply_accessible_description();
  activator_->raise();
}

void SequenceFrameCard::set_selected(bool selected) {
  // The description already tells the unchanged state (every update writes it).
  if (selected == selected_) return;
  selected_ = selected;
  setProperty("selected", selected);
  style()->unpolish(this);
  style()->polish(this);
  update();
  apply_accessible_description();
}

void SequenceFrameCard::apply_accessible_description() {
  activator_->setAccessibleDescription(accessible_detail_ + (selected_
                                                                 ? QStringLiteral("；当前已选中")
                                                                 : QStringLiteral("；当前未选中")));
}

// ---- Picture ----

_SequenceFramePicture::_SequenceFramePicture(QWidget* parent) : QWidget(parent) {
  setFixedSize(THUMBNAIL_SIZE);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void _SequenceFramePicture::set_image(const QImage& image, const QString& error) {
  image_ = image;
  error_ = error;
  stale_ = true;
  update();
}

QImage _SequenceFramePicture::picture() const {
  if (stale_) {
    canvas_ = _card_picture(image_, error_);
    stale_ = false;
    ++render_count_;
  }
  return canvas_;
}

void _SequenceFramePicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), picture());
}

void SequenceFrameCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  activator_->setGeometry(rect());
  activator_->raise();
}

// ---- Strip ----

SequencePreviewStrip::SequencePreviewStrip(QWidget* parent)
    : QGroupBox(QStringLiteral("序列图案预览（按播放顺序）"), parent) {
  setObjectName(QStringLiteral("SequencePreviewStrip"));
  setMinimumHeight(195);
  // The page's table takes every spare pixel; the strip keeps the height its cards need.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setStyleSheet(QString::fromUtf8(STRIP_STYLE));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(5);
  auto* hint = new QLabel(
      QStringLiteral("同时核对所有逻辑帧；点击缩略图可定位表格行。预览与图案设计、PNG 和 OTF "
                     "共用同一渲染结果。"),
      this);
  hint->setStyleSheet(QStringLiteral("color: #52667a;"));
  hint->setWordWrap(true);
  layout->addWidget(hint);

  scroll_area_ = new QScrollArea(this);
  scroll_area_->setObjectName(QStringLiteral("SequencePreviewScrollArea"));
  scroll_area_->setWidgetResizable(true);
  scroll_area_->setFrameShape(QFrame::NoFrame);
  scroll_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  row_widget_ = new QWidget();
  auto* row_layout = new QHBoxLayout(row_widget_);
  row_layout->setContentsMargins(ROW_MARGIN, ROW_MARGIN, ROW_MARGIN, ROW_MARGIN);
  row_layout->setSpacing(CARD_SPACING);
  row_layout->setSizeConstraint(QLayout::SetMinimumSize);
  empty_label_ = new QLabel(QStringLiteral("尚未添加序列帧；添加后将在这里同时显示各图案。"));
  empty_label_->setAlignment(Qt::AlignCenter);
  empty_label_->setMinimumSize(420, 130);
  empty_label_->setStyleSheet(QStringLiteral(
      "color: #75879a; background: #f7f9fc; border: 1px dashed #c9d7e6; border-radius: 7px;"));
  row_layout->addWidget(empty_label_);
  track_ = new QWidget(row_widget_);
  track_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  track_->hide();
  row_layout->addWidget(track_, 0, Qt::AlignTop);
  row_layout->addStretch(1);
  scroll_area_->setWidget(row_widget_);
  layout->addWidget(scroll_area_, 1);

  // Frames get their cards as they come into view: scrolled to, or shown by a wider strip.
  const auto make_cards = [this] { make_cards_in_view(); };
  connect(scroll_area_->horizontalScrollBar(), &QScrollBar::valueChanged, this, make_cards);
  connect(scroll_area_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, make_cards);
  scroll_area_->viewport()->installEventFilter(this);
  fit_height_to_cards();
}

void SequencePreviewStrip::fit_height_to_cards() {
  if (!track_) return;  // the strip's own style sheet, set before the view of the cards exists
  // Every card is as tall as a selected card needs, the one with the widest border (cards differ
  // otherwise only in texts and picture, and keep room for a two-line timing line).
  SequenceFrameCard probe(track_);
  SequenceFramePreview frame;
  frame.pattern_name = QStringLiteral("图案");
  probe.update_frame(frame);
  probe.set_selected(true);
  probe.ensurePolished();
  const int card_height = probe.minimumSizeHint().height();
  if (track_->minimumHeight() != card_height || track_->maximumHeight() != card_height)
    track_->setFixedHeight(card_height);
  // The view holds the whole card above the horizontal scroll bar, so there is never anything to
  // scroll vertically: the wheel and a card brought into view move the cards sideways only.
  scroll_area_->horizontalScrollBar()->ensurePolished();
  const int view_height =
      card_height + 2 * ROW_MARGIN + scroll_area_->horizontalScrollBar()->sizeHint().height();
  if (scroll_area_->minimumHeight() != view_height || scroll_area_->maximumHeight() != view_height)
    scroll_area_->setFixedHeight(view_height);
  for (SequenceFrameCard* card : cards_)
    if (card) card->setGeometry(card->x(), 0, CARD_WIDTH, card_height);
}

int SequencePreviewStrip::height_for(int width) const {
  const QLayout* box = layout();
  const int height =
      box->hasHeightForWidth() ? box->totalHeightForWidth(width) : box->totalSizeHint().height();
  return std::max(minimumHeight(), height);
}

QSize SequencePreviewStrip::sizeHint() const {
  // As tall as the title, the hint wrapped at the strip's width and the view of the cards.
  const QSize hint = QGroupBox::sizeHint();
  return {hint.width(), height_for(width() > 0 ? width() : hint.width())};
}

bool SequencePreviewStrip::hasHeightForWidth() const {
  // The page's layout would otherwise size the strip by the wrapped hint alone; the strip asks for
  // a new height itself when a new width wraps the hint differently.
  return false;
}

void SequencePreviewStrip::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  if (event->size().width() != event->oldSize().width() && height_for(width()) != height())
    updateGeometry();
}

void SequencePreviewStrip::changeEvent(QEvent* event) {
  QGroupBox::changeEvent(event);
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
    fit_height_to_cards();
}

void SequencePreviewStrip::set_frames(const std::vector<SequenceFramePreview>& frames) {
  const auto count = static_cast<int>(frames.size());
  empty_label_->setVisible(frames.empty());
  track_->setVisible(!frames.empty());
  for (size_t i = frames.size(); i < cards_.size(); ++i) {
    if (!cards_[i]) continue;
    cards_[i]->hide();
    cards_[i]->deleteLater();
  }
  cards_.resize(frames.size(), nullptr);
  frames_ = frames;
  const int width = count > 0 ? count * CARD_STEP - CARD_SPACING : 0;
  if (track_->minimumWidth() != width || track_->maximumWidth() != width)
    track_->setFixedWidth(width);
  for (size_t i = 0; i < cards_.size(); ++i)
    if (cards_[i]) cards_[i]->update_frame(frames_[i]);
  make_cards_in_view();
  select_frame(selected_row_, false);
}

SequenceFrameCard* SequencePreviewStrip::card(int index) {
  if (index < 0 || index >= frame_count()) return nullptr;
  const auto slot = static_cast<size_t>(index);
  if (cards_[slot]) return cards_[slot];
  auto* made = new SequenceFrameCard(track_);
  cards_[slot] = made;
  connect(made, &SequenceFrameCard::selected, this, &SequencePreviewStrip::frame_selected);
  made->update_frame(frames_[slot]);
  made->setGeometry(index * CARD_STEP, 0, CARD_WIDTH, track_->height());
  made->set_selected(selected_row_ >= 0 && frames_[slot].row == selected_row_);
  place_in_focus_chain(index);
  made->show();
  notify_view_changed();
  return made;
}

void SequencePreviewStrip::notify_view_changed() {
  if (view_changed_pending_) return;
  view_changed_pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        view_changed_pending_ = false;
        emit frames_in_view_changed();
      },
      Qt::QueuedConnection);
}

std::vector<int> SequencePreviewStrip::frames_with_cards() const {
  std::vector<int> indexes;
  for (size_t i = 0; i < cards_.size(); ++i)
    if (cards_[i]) indexes.push_back(static_cast<int>(i));
  return indexes;
}

std::pair<int, int> SequencePreviewStrip::frames_in_view() const {
  const int count = frame_count();
  if (count == 0) return {0, -1};
  const int width = std::max(1, scroll_area_->viewport()->width());
  const int length = count * CARD_STEP - CARD_SPACING;
  // From the strip's scroll position, taken as the view will have it once the strip has caught
  // up with a change of its frames.
  const int left = std::clamp(scroll_area_->horizontalScrollBar()->value() - track_->x(), 0,
                              std::max(0, length - width));
  const int first = std::max(0, left / CARD_STEP - CARDS_AROUND_VIEW);
  const int last = std::min(count - 1, (left + width - 1) / CARD_STEP + CARDS_AROUND_VIEW);
  return {first, last};
}

void SequencePreviewStrip::make_cards_in_view() {
  const auto [first, last] = frames_in_view();
  for (int index = first; index <= last; ++index) card(index);
  // Cards that come back into view may have lost their thumbnails meanwhile.
  if (std::pair(first, last) != last_frames_in_view_) {
    last_frames_in_view_ = {first, last};
    if (first <= last) notify_view_changed();
  }
}

void SequencePreviewStrip::place_in_focus_chain(int index) {
  // New widgets join the end of the window's focus chain; Tab must still go from card to card in
  // frame order however the cards came into view.
  QWidget* const activator = cards_[static_cast<size_t>(index)]->activator();
  for (int i = index - 1; i >= 0; --i) {
    if (SequenceFrameCard* previous = cards_[static_cast<size_t>(i)]) {
      QWidget::setTabOrder(previous->activator(), activator);
      return;
    }
  }
  for (int i = index + 1; i < frame_count(); ++i) {
    SequenceFrameCard* following = cards_[static_cast<size_t>(i)];
    if (!following) continue;
    // Right after the last widget taking the focus before the next card.
    QWidget* const next = following->activator();
    QWidget* before = next->previousInFocusChain();
    while (before != next && before->focusPolicy() == Qt::NoFocus)
      before = before->previousInFocusChain();
    if (before != next) QWidget::setTabOrder(before, activator);
    return;
  }
}

bool SequencePreviewStrip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_area_->viewport() && event->type() == QEvent::Resize) make_cards_in_view();
  return QGroupBox::eventFilter(watched, event);
}

void SequencePreviewStrip::select_frame(int row, bool ensure_visible) {
  selected_row_ = row;
  int target = -1;
  for (size_t i = 0; i < frames_.size(); ++i) {
    const bool hit = row >= 0 && frames_[i].row == row;
    if (cards_[i]) cards_[i]->set_selected(hit);
    if (hit && target < 0) target = static_cast<int>(i);
  }
  if (ensure_visible && target >= 0) scroll_area_->ensureWidgetVisible(card(target), 20, 0);
}

}  // namespace dlpc900::gui
