// The layouts that keep a page's controls in reach: the row that continues on a new line, the
// scroll area that is as wide as its content's widest row, and the one that fits a column with a
// stretching canvas to its height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <vector>

#include "dlpc900/gui/scroll_areas.hpp"
#include "dlpc900/gui/wrapping_row_layout.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace fitting_layouts_test {

// A widget with the preferred and least size a test gives it.
class Block : public QWidget {
 public:
  Block(QSize hint, QSize minimum) : hint_(hint) { setMinimumSize(minimum); }
  QSize sizeHint() const override { return hint_; }

 private:
  QSize hint_;
};

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

TEST(WrappingRowLayout, ContinuesOnNewLinesAndGivesTheSpareWidthToTheStretch) {
  // Two fixed blocks of 100 and one of 80 (at least 40) that stretches; 10 px between.
  QWidget row;
  auto* layout = new gui::WrappingRowLayout(&row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* a = new Block({100, 30}, {100, 30});
  auto* b = new Block({100, 30}, {100, 30});
  auto* s = new Block({80, 30}, {40, 30});
  auto* hidden = new Block({500, 30}, {500, 30});
  layout->addWidget(a);
  layout->addWidget(hidden);
  layout->addWidget(b);
  layout->addWidget(s, 1);
  hidden->hide();

  struct Case {
    int width;
    QRect a, b, s;
    int height;
  };
  const Case cases[] = {
      // All on one line; the stretching block takes the spare 100.
      {400, {0, 0, 100, 30}, {110, 0, 100, 30}, {220, 0, 180, 30}, 30},
      // The stretching block moves to a second line and fills it.
      {250, {0, 0, 100, 30}, {110, 0, 100, 30}, {0, 40, 250, 30}, 70},
      // One block per line; nothing shrinks below its least width.
      {90, {0, 0, 100, 30}, {0, 40, 100, 30}, {0, 80, 90, 30}, 110},
  };
  EXPECT_EQ(layout->minimumSize(), QSize(100, 30));
  EXPECT_EQ(layout->sizeHint(), QSize(300, 30));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(layout->heightForWidth(c.width), c.height);
    layout->setGeometry(QRect(0, 0, c.width, c.height));
    EXPECT_EQ(a->geometry(), c.a);
    EXPECT_EQ(b->geometry(), c.b);
    EXPECT_EQ(s->geometry(), c.s);
  }
}

TEST_F(GuiTest, AContentWidthScrollAreaWidensWhenAWiderRowAppearsAndStaysSo) {
  QWidget window;
  auto* columns = new QHBoxLayout(&window);
  auto* area = new gui::ContentWidthScrollArea(&window);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(new Block({300, 30}, {300, 30}));
  auto* wide = new Block({600, 30}, {600, 30});
  column->addWidget(wide);
  wide->hide();
  area->setWidget(content);
  columns->addWidget(area, 1);
  columns->addWidget(new Block({400, 30}, {100, 30}), 3);
  window.resize(900, 300);
  window.show();
  settle();

  const int around = area->width() - area->viewport()->width();
  EXPECT_GE(area->viewport()->width(), 300);
  wide->show();
  settle();
  EXPECT_EQ(area->minimumSizeHint().width(),
            600 + 2 * area->frameWidth() + area->verticalScrollBar()->sizeHint().width());
  EXPECT_GE(area->viewport()->width(), 600) << around;
  EXPECT_GE(wide->mapTo(area->viewport(), QPoint(600, 0)).x(), 0);
  EXPECT_LE(wide->mapTo(area->viewport(), QPoint(600, 0)).x(), area->viewport()->width());
  // Hiding the row again leaves the border where it is.
  const int width = area->width();
  wide->hide();
  settle();
  EXPECT_EQ(area->width(), width);
}

TEST_F(GuiTest, AFittedColumnFillsTheAreaWhenItFitsAndScrollsRatherThanSqueezeTheCanvas) {
  gui::FittedColumnScrollArea area;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* intro = new QLabel(QString(40, QChar(0x6587)), content);  // wraps in a narrow area
  intro->setWordWrap(true);
  column->addWidget(intro);
  auto* canvas = new Block({600, 600}, {200, 300});
  column->addWidget(canvas, 1);
  auto* footer = new Block({200, 100}, {200, 100});
  column->addWidget(footer);
  area.setWidget(content);

  area.resize(400, 700);
  area.show();
  settle();
  // Room for everything: no scrolling, the canvas takes the spare height.
  EXPECT_EQ(area.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(content->height(), area.viewport()->height());
  EXPECT_GT(canvas->height(), 300);

  area.resize(400, 350);
  settle();
  // Too short: the canvas keeps its least height and the column scrolls to the footer.
  EXPECT_EQ(canvas->height(), 300);
  EXPECT_GT(area.verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(footer->geometry().bottom() + 1, content->height());
  EXPECT_EQ(content->height(), area.viewport()->height() + area.verticalScrollBar()->maximum());
}

}  // namespace fitting_layouts_test
}  // namespace dlpc900::testing
