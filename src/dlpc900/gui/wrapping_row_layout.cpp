/*
 * Places widgets and stretches from left to right and starts a new line when the width runs out.
 * One routine, arrange, serves both passes: heightForWidth runs it without placing anything to
 * learn the height a width needs, and setGeometry runs it again to move the items, so the two
 * cannot disagree on where lines break. The measured height is cached for a single width, and
 * changes to the entry list go through invalidate, which drops it. The layout owns its items until
 * takeAt hands one out.
 */
#include "dlpc900/gui/wrapping_row_layout.hpp"

#include <QSpacerItem>
#include <QWidget>
#include <algorithm>

namespace dlpc900::gui {

namespace {

bool is_spacer(QLayoutItem* item) { return item->spacerItem() != nullptr; }

// The minimum is applied last, so it wins over a smaller maximum. A hint of 120 with limits 40 and
// 100 gives 100.
int preferred_width(const QLayoutItem* item) {
  return std::max(item->minimumSize().width(),
                  std::min(item->sizeHint().width(), item->maximumSize().width()));
}

int preferred_height(const QLayoutItem* item, int width) {
  // A wrapped label, for instance, needs more height as it gets narrower, so its size hint alone
  // would be wrong here.
  const int height =
      item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
  return std::max(item->minimumSize().height(), std::min(height, item->maximumSize().height()));
}

}  // namespace

WrappingRowLayout::WrappingRowLayout(QWidget* parent) : QLayout(parent) {}

// Deleting a QWidgetItem leaves its widget alone; the widget belongs to its parent.
WrappingRowLayout::~WrappingRowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRowLayout::addWidget(QWidget* widget, int stretch) {
  addChildWidget(widget);
  // Negative factors become 0, because arrange divides by the sum of the factors on a line.
  entries_.push_back({new QWidgetItem(widget), std::max(0, stretch)});
  invalidate();
}

void WrappingRowLayout::addStretch(int stretch) {
  entries_.push_back(
      {new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), std::max(0, stretch)});
  invalidate();
}

void WrappingRowLayout::addItem(QLayoutItem* item) {
  entries_.push_back({item, 0});
  invalidate();
}

int WrappingRowLayout::count() const { return static_cast<int>(entries_.size()); }

QLayoutItem* WrappingRowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? entries_[std::size_t(index)].item : nullptr;
}

QLayoutItem* WrappingRowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = entries_[std::size_t(index)].item;
  // From here the caller owns the item.
  entries_.erase(entries_.begin() + index);
  invalidate();
  return item;
}

Qt::Orientations WrappingRowLayout::expandingDirections() const {
  Qt::Orientations directions = Qt::Horizontal;
  for (const Entry& entry : entries_)
    if (!is_spacer(entry.item)) directions |= entry.item->expandingDirections();
  return directions;
}

int WrappingRowLayout::gap() const {
  const int value = spacing();
  return value >= 0 ? value : 6;
}

int WrappingRowLayout::heightForWidth(int width) const {
  // A cached width of -1 means that no height is held.
  if (width != cached_width_) {
    cached_height_ = arrange(QRect(0, 0, width, 0), false);
    cached_width_ = width;
  }
  return cached_height_;
}

void WrappingRowLayout::invalidate() {
  cached_width_ = -1;
  QLayout::invalidate();
}

// The narrowest case has one item per line, so the widest minimum counts and not the sum: 80x20
// and 120x24 give 120x24 plus margins.
QSize WrappingRowLayout::minimumSize() const {
  QSize size;
  for (const Entry& entry : entries_)
    if (!is_spacer(entry.item) && !entry.item->isEmpty())
      size = size.expandedTo(entry.item->minimumSize());
  const QMargins margins = contentsMargins();
  return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize WrappingRowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  int widgets = 0;
  for (const Entry& entry : entries_) {
    if (is_spacer(entry.item) || entry.item->isEmpty()) continue;
    width += preferred_width(entry.item);
    height = std::max(height, preferred_height(entry.item, preferred_width(entry.item)));
    ++widgets;
  }
  width += gap() * std::max(0, widgets - 1);
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void WrappingRowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int WrappingRowLayout::arrange(const QRect& rect, bool place) const {
  const QMargins margins = contentsMargins();
  const QRect area = rect.marginsRemoved(margins);
  const int available = std::max(0, area.width());
  const int spacing = gap();

  // Break into lines: an item moves to a new line when it would end past the right edge.
  struct Placed {
    const Entry* entry;
    int width;
  };
  std::vector<std::vector<Placed>> lines(1);
  int used = 0;
  int on_line = 0;
  for (const Entry& entry : entries_) {
    if (is_spacer(entry.item)) {
      // A stretch never causes a break; one that stands before a wrapping item stays at the end of
      // the old line.
      lines.back().push_back({&entry, 0});
      continue;
    }
    if (entry.item->isEmpty()) continue;
    const int width = preferred_width(entry.item);
    // The first item of a line is accepted however wide it is. With 200 available, spacing 6 and
    // widths 90, 90 and 50, the second ends at 186 and the third would end at 242, so it wraps.
    if (on_line > 0 && used + spacing + width > available) {
      lines.emplace_back();
      used = 0;
      on_line = 0;
    }
    used += (on_line > 0 ? spacing : 0) + width;
    ++on_line;
    lines.back().push_back({&entry, width});
  }

  int y = area.top();
  bool first = true;
  for (std::vector<Placed>& line : lines) {
    int widgets = 0;
    int line_used = 0;
    int stretch = 0;
    for (const Placed& placed : line) {
      stretch += placed.entry->stretch;
      if (is_spacer(placed.entry->item)) continue;
      line_used += (widgets > 0 ? spacing : 0) + placed.width;
      ++widgets;
    }
    if (widgets == 0) continue;

    int spare = available - line_used;
    if (spare > 0 && stretch > 0) {
      // The spare width goes to the stretching items; a widget takes no more than its maximum.
      int left = spare;
      int factors = stretch;
      for (Placed& placed : line) {
        if (placed.entry->stretch == 0) continue;
        // Dividing what is left by the factors left loses no pixel to rounding: 100 over three
        // equal factors gives 33, 33 and 34.
        const int share = left * placed.entry->stretch / factors;
        left -= share;
        factors -= placed.entry->stretch;
        placed.width +=
            is_spacer(placed.entry->item)
                ? share
                : std::min(share, placed.entry->item->maximumSize().width() - placed.width);
      }
    } else if (spare < 0) {
      // Only a line of one item can overflow: it gives up width down to its minimum.
      for (auto it = line.rbegin(); it != line.rend() && spare < 0; ++it) {
        if (is_spacer(it->entry->item)) continue;
        const int cut = std::min(-spare, it->width - it->entry->item->minimumSize().width());
        if (cut <= 0) continue;
        it->width -= cut;
        spare += cut;
      }
    }

    // Heights are taken only now because they can depend on the final widths.
    int height = 0;
    for (const Placed& placed : line)
      if (!is_spacer(placed.entry->item))
        height = std::max(height, preferred_height(placed.entry->item, placed.width));
    if (!first) y += gap();
    first = false;

    if (place) {
      int x = area.left();
      bool after_widget = false;
      for (const Placed& placed : line) {
        if (is_spacer(placed.entry->item)) {
          // A stretch adds its share but no spacing, so its neighbours keep one gap between them.
          x += placed.width;
          continue;
        }
        if (after_widget) x += spacing;
        // The item centres itself and keeps its own height unless it may grow.
        placed.entry->item->setGeometry(QRect(x, y, placed.width, height));
        x += placed.width;
        after_widget = true;
      }
    }
    y += height;
  }
  return y - area.top() + margins.top() + margins.bottom();
}

}  // namespace dlpc900::gui
