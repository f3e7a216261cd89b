#include "dlpc900/gui/scroll_areas.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QScrollBar>
#include <algorithm>

namespace dlpc900::gui {

bool SteadyFocusScrollArea::focusNextPrevChild(bool next) {
  // Qt disables the focused control before it moves the focus on.
  const QWidget* leaving = window()->focusWidget();
  if (leaving && !leaving->isEnabled() && isAncestorOf(leaving))
    return QWidget::focusNextPrevChild(next);
  return QScrollArea::focusNextPrevChild(next);
}

ContentWidthScrollArea::ContentWidthScrollArea(QWidget* parent) : QScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QSize ContentWidthScrollArea::minimumSizeHint() const {
  QSize size = QScrollArea::minimumSizeHint();
  if (const QWidget* content = widget()) {
    // The hint, not the minimum size: a content layout that sets its widget's minimum size does
    // so only once it is activated, after the request that this area answers.
    const int content_width = content->minimumSizeHint().width();
    const QMargins margins = viewportMargins();
    const int width = content_width + 2 * frameWidth() + margins.left() + margins.right() +
                      verticalScrollBar()->sizeHint().width();
    widest_ = std::max(widest_, width);
    size.setWidth(std::max(size.width(), widest_));
  }
  return size;
}

bool ContentWidthScrollArea::eventFilter(QObject* watched, QEvent* event) {
  // The content's layout asks for a new layout whenever a row appears, hides or changes.
  if (watched == widget() && event->type() == QEvent::LayoutRequest) {
    const int width = minimumSizeHint().width();
    if (width != announced_width_) {
      announced_width_ = width;
      updateGeometry();
    }
  }
  return QScrollArea::eventFilter(watched, event);
}

FittedColumnScrollArea::FittedColumnScrollArea(QWidget* parent) : ContentWidthScrollArea(parent) {
  setWidgetResizable(false);
}

void FittedColumnScrollArea::resizeEvent(QResizeEvent* event) {
  ContentWidthScrollArea::resizeEvent(event);
  fit_content();
}

bool FittedColumnScrollArea::eventFilter(QObject* watched, QEvent* event) {
  const bool handled = ContentWidthScrollArea::eventFilter(watched, event);
  if (watched == widget() && event->type() == QEvent::LayoutRequest) fit_content();
  return handled;
}

namespace {

// The least height a vertical box lays its items out in without squeezing one: a box gives an
// item whose height depends on its width exactly that height, any other item its minimum.
int column_height(const QWidget& content, int width) {
  auto* column = qobject_cast<QBoxLayout*>(content.layout());
  if (!column) return content.minimumSizeHint().height();
  const QMargins margins = column->contentsMargins();
  const int inner = width - margins.left() - margins.right();
  int height = margins.top() + margins.bottom();
  int shown = 0;
  for (int i = 0; i < column->count(); ++i) {
    QLayoutItem* item = column->itemAt(i);
    if (item->isEmpty()) continue;
    height +=
        item->hasHeightForWidth() ? item->heightForWidth(inner) : item->minimumSize().height();
    ++shown;
  }
  return height + std::max(0, column->spacing()) * std::max(0, shown - 1);
}

}  // namespace

void FittedColumnScrollArea::fit_content() {
  QWidget* content = widget();
  if (!content) return;
  const int width = std::max(viewport()->width(), content->minimumSizeHint().width());
  // Showing or hiding the vertical bar resizes the viewport, which fits the content again.
  content->resize(width, std::max(viewport()->height(), column_height(*content, width)));
}

}  // namespace dlpc900::gui
