// Whether an operator can read and reach everything at the window's opening size and at full HD:
// every page at every interface level, a few states that open more controls, and the dialogs the
// pages open without a board. A text is cut when the widget's own font needs more room than the
// widget's contents rectangle gives it (the frame, padding and indicator taken off); a control is
// out of reach when some part of it lies outside what its ancestors show, a scroll area counting
// as showing what its own scroll bars can bring into view. Disabled controls count too: the
// selection enables them where they stand. A table or list is as unreadable as a cut text when
// its viewport holds fewer than two whole rows (an empty one needs the room for two as well), and
// so is a row, a header or a field lower than the text it shows.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOption>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocument>
#include <QToolButton>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/interface_levels.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/image.hpp"
#include "editor/canvas_test_support.hpp"
#include "gui_test_support.hpp"
#include "session_page_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace layout_check_test {

// What a header needs for a section, as the header itself computes it.
struct HeaderAccess : QHeaderView {
  static QSize needed(const QHeaderView& header, int logical) {
    return (header.*(&HeaderAccess::sectionSizeFromContents))(logical);
  }
};

QString shown_text(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (auto* box = qobject_cast<const QGroupBox*>(widget)) return box->title();
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) return combo->currentText();
  return {};
}

// The options a view hands its delegate for a cell.
struct ViewAccess : QAbstractItemView {
  static QStyleOptionViewItem item_option(const QAbstractItemView& view) {
    QStyleOptionViewItem option;
    (view.*(&ViewAccess::initViewItemOption))(&option);
    return option;
  }
};

std::string describe(const QWidget* widget) {
  QString text = shown_text(widget).simplified();
  if (text.size() > 40) text = text.left(40) + QStringLiteral("…");
  return (QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" '") +
          widget->objectName() + QStringLiteral("' \"") + text + QStringLiteral("\""))
      .toStdString();
}

std::string px(int need, int given) {
  return std::to_string(need) + " px in " + std::to_string(given) + " px";
}

// The pieces of composite widgets (a spin box's field, a combo box's list, a tab bar's arrows,
// a scroll area's bars and headers) are judged with the widget they belong to; the sequence
// filmstrip's cards size themselves and are judged by the strip's own tests.
bool skipped(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->objectName() == QLatin1String("SequenceFrameCard")) return true;
    const QWidget* parent = w->parentWidget();
    if (!parent) break;
    if (qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QComboBox*>(parent) ||
        qobject_cast<const QTabBar*>(parent))
      return true;
  }
  const QWidget* parent = widget->parentWidget();
  if (auto* area = parent ? qobject_cast<const QAbstractScrollArea*>(parent) : nullptr)
    return widget != area->viewport();
  return false;
}

bool is_control(const QWidget* widget) {
  return qobject_cast<const QAbstractButton*>(widget) ||
         qobject_cast<const QAbstractSpinBox*>(widget) || qobject_cast<const QComboBox*>(widget) ||
         qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QSlider*>(widget) ||
         qobject_cast<const QAbstractScrollArea*>(widget);
}

// A one-line field's text against the height its field gives it: "" when it fits.
std::string field_height(int need, int given) {
  return need > given + 2 ? "text needs " + px(need, given) + " high" : "";
}

// Where a text does not fit its widget: "" when it fits.
std::string cut_text(const QWidget* widget) {
  const QStyle* style = widget->style();
  if (auto* label = qobject_cast<const QLabel*>(widget)) {
    if (label->text().isEmpty() || !label->pixmap().isNull()) return {};
    if (label->wordWrap()) {
      // A wrapped label fits when the height its width needs is given to it.
      const int need = label->heightForWidth(label->width());
      return need > label->height() + 1 ? "wraps to " + px(need, label->height()) + " high" : "";
    }
    QRect room = label->contentsRect();
    room.adjust(label->margin(), label->margin(), -label->margin(), -label->margin());
    QSize need;
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) {
      QTextDocument document;
      document.setDefaultFont(label->font());
      document.setDocumentMargin(0);
      document.setHtml(label->text());
      need = QSize(int(std::ceil(document.idealWidth())), int(std::ceil(document.size().height())));
    } else {
      need = label->fontMetrics().size(0, label->text());
    }
    if (need.width() > room.width()) return "needs " + px(need.width(), room.width());
    if (need.height() > room.height() + 2)
      return "needs " + px(need.height(), room.height()) + " high";
    return {};
  }
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    if (button->text().isEmpty()) return {};
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    QRect room;
    int icon = option.icon.isNull() ? 0 : option.iconSize.width() + 4;
    if (auto* push = qobject_cast<const QPushButton*>(button)) {
      if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
      if (push->menu()) {
        option.features |= QStyleOptionButton::HasMenu;
        icon += style->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, button);
      }
      room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    } else if (qobject_cast<const QCheckBox*>(button)) {
      room = style->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    } else if (qobject_cast<const QRadioButton*>(button)) {
      room = style->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    } else if (auto* tool = qobject_cast<const QToolButton*>(button)) {
      if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return {};
      const QSize hint = tool->sizeHint();
      return hint.width() > tool->width() ? "needs " + px(hint.width(), tool->width()) : "";
    } else {
      return {};
    }
    const QSize need = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    if (need.width() + icon > room.width()) return "needs " + px(need.width() + icon, room.width());
    if (need.height() > room.height() + 2)
      return "needs " + px(need.height(), room.height()) + " high";
    return {};
  }
  if (auto* box = qobject_cast<const QGroupBox*>(widget)) {
    if (box->title().isEmpty()) return {};
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box->isCheckable()) option.subControls |= QStyle::SC_GroupBoxCheckBox;
    if (box->isFlat()) option.features |= QStyleOptionFrame::Flat;
    const QRect title =
        style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    const int need = box->fontMetrics().horizontalAdvance(box->title());
    const int given = std::min(title.right(), box->rect().right()) - title.left() + 1;
    return need > given ? "title needs " + px(need, given) : "";
  }
  if (auto* combo = qobject_cast<const QComboBox*>(widget)) {
    // Every item, not only the current one: the operator picks the others in this same box.
    if (combo->isEditable() || combo->count() == 0) return {};
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.frame = combo->hasFrame();
    const QRect room =
        style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    for (int i = 0; i < combo->count(); ++i) {
      const int icon = combo->itemIcon(i).isNull() ? 0 : combo->iconSize().width() + 4;
      // Measured by its ink, as the box measures itself: a closing full-width bracket's empty
      // half may reach into the arrow's place unseen.
      const int need = combo->fontMetrics().boundingRect(combo->itemText(i)).width() + icon;
      if (need > room.width())
        return "item \"" + combo->itemText(i).toStdString() + "\" needs " + px(need, room.width());
    }
    return field_height(combo->fontMetrics().height(), room.height());
  }
  // Typed fields: the text shows in the field's own editor, centred in it and clipped by it.
  const QLineEdit* edit = qobject_cast<const QLineEdit*>(widget);
  if (auto* spin = qobject_cast<const QAbstractSpinBox*>(widget))
    edit = spin->findChild<const QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
  else if (auto* combo = qobject_cast<const QComboBox*>(widget))
    edit = combo->lineEdit();
  if (edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth =
        edit->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    const QMargins margins = edit->textMargins();
    const QRect room = style->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                           .marginsRemoved(QMargins(0, margins.top(), 0, margins.bottom()));
    return field_height(widget->fontMetrics().height(), room.height());
  }
  return {};
}

// Where the rows of an item view are lower than their text, or too few of them are in view.
std::vector<std::string> cramped_rows(const QAbstractItemView& view) {
  std::vector<std::string> found;
  const QAbstractItemModel* model = view.model();
  if (!model) return found;
  const std::string name = "'" + view.objectName().toStdString() + "'";
  const std::string kind = view.metaObject()->className();
  // A row as the view lays it out; an empty view's as its delegate would give it.
  int row = 0;
  const QModelIndex first = model->index(0, 0, view.rootIndex());
  if (first.isValid()) {
    row = view.visualRect(first).height();
  } else if (auto* table = qobject_cast<const QTableView*>(&view)) {
    row = table->verticalHeader()->defaultSectionSize();
  } else {
    QStandardItemModel sample(1, 1);
    sample.setData(sample.index(0, 0), QStringLiteral("样本 Xg"));
    row = view.itemDelegate()->sizeHint(ViewAccess::item_option(view), sample.index(0, 0)).height();
  }
  if (row <= 0) return found;
  const int text = view.fontMetrics().height();
  if (first.isValid() && text > row)
    found.push_back(kind + " " + name + ": rows " + std::to_string(row) + " px high for text " +
                    std::to_string(text) + " px high");
  const int viewport = view.viewport()->height();
  if (viewport < 2 * row)
    found.push_back(kind + " " + name + ": shows " + std::to_string(viewport / row) +
                    " whole rows (" + std::to_string(viewport) + " px for rows " +
                    std::to_string(row) + " px high)");
  return found;
}

// Headers of an item view whose section is narrower than its text (full text not in the tip).
std::vector<std::string> cut_headers(const QAbstractItemView& view) {
  std::vector<std::string> found;
  for (const QHeaderView* header : view.findChildren<const QHeaderView*>()) {
    if (!header->isVisible() || header->parentWidget() != &view || !header->model()) continue;
    const bool horizontal = header->orientation() == Qt::Horizontal;
    for (int logical = 0; logical < header->count(); ++logical) {
      if (header->isSectionHidden(logical)) continue;
      const QString text =
          header->model()->headerData(logical, header->orientation(), Qt::DisplayRole).toString();
      if (text.isEmpty()) continue;
      const std::string section = "QHeaderView of '" + view.objectName().toStdString() +
                                  "' section \"" + text.toStdString() + "\": ";
      // Through its height: the style centres the label in its section and may run it into the
      // section's padding, but no further.
      QFont font = header->font();
      font.setBold(true);
      const int high = horizontal ? header->height() : header->sectionSize(logical);
      if (const int text_high = QFontMetrics(font).height(); text_high > high)
        found.push_back(section + "text needs " + px(text_high, high) + " high");
      const QSize need = HeaderAccess::needed(*header, logical);
      const int given = horizontal ? header->sectionSize(logical) : header->width();
      const int needed = need.width();
      if (needed <= given) continue;
      const QString tip =
          header->model()->headerData(logical, header->orientation(), Qt::ToolTipRole).toString();
      if (tip.contains(text)) continue;
      found.push_back(section + "needs " + px(needed, given));
    }
  }
  return found;
}

// The part of a scroll area's viewport its scroll bars can bring into view, in viewport
// coordinates; a bar that is always off brings nothing.
QRect reachable(const QAbstractScrollArea& area) {
  QRect rect = area.viewport()->rect();
  const QScrollBar* h = area.horizontalScrollBar();
  if (area.horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
    rect.adjust(-(h->value() - h->minimum()), 0, h->maximum() - h->value(), 0);
  const QScrollBar* v = area.verticalScrollBar();
  if (area.verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
    rect.adjust(0, -(v->value() - v->minimum()), 0, v->maximum() - v->value());
  return rect;
}

// Where a widget lies outside what its ancestors up to `top` show: "" when it can be seen whole.
// Item views place their cell widgets themselves and scroll them into view, so the climb stops at
// an item view's viewport; any other scroll area's viewport shows what its bars reach.
std::string out_of_reach(const QWidget* widget, const QWidget* top) {
  QRect rect(QPoint(0, 0), widget->size());
  const QWidget* child = widget;
  while (child != top) {
    const QWidget* parent = child->parentWidget();
    if (!parent) break;
    rect.translate(child->pos());
    QRect shown = parent->rect();
    auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
    const bool viewport = area && area->viewport() == parent;
    if (viewport) {
      if (qobject_cast<const QAbstractItemView*>(area)) return {};
      shown = reachable(*area);
    }
    if (!shown.contains(rect)) {
      const QRect seen = shown.intersected(rect);
      return "outside " + std::string(parent->metaObject()->className()) + " '" +
             (viewport ? area : parent)->objectName().toStdString() + "' (" +
             std::to_string(rect.width() * rect.height() - seen.width() * seen.height()) + " of " +
             std::to_string(rect.width() * rect.height()) + " px² hidden" +
             (viewport ? ", beyond the scroll range" : "") + ")";
    }
    // What a scroll area brings into view is judged against the area's own place.
    if (viewport) return {};
    child = parent;
  }
  return {};
}

// Every finding under `root`, each "<where>: <widget>: <what>".
std::vector<std::string> audit(const QWidget& root, const std::string& where) {
  std::vector<std::string> found;
  std::vector<const QWidget*> widgets{&root};
  for (const QWidget* w : root.findChildren<const QWidget*>()) widgets.push_back(w);
  for (const QWidget* widget : widgets) {
    if (!widget->isVisible() || skipped(widget)) continue;
    if (const std::string cut = cut_text(widget); !cut.empty())
      found.push_back(where + ": " + describe(widget) + ": " + cut);
    if (auto* view = qobject_cast<const QAbstractItemView*>(widget)) {
      for (const std::string& header : cut_headers(*view)) found.push_back(where + ": " + header);
      for (const std::string& rows : cramped_rows(*view)) found.push_back(where + ": " + rows);
    }
    const bool texty = !shown_text(widget).isEmpty();
    if (widget != &root && (is_control(widget) || texty))
      if (const std::string out = out_of_reach(widget, &root); !out.empty())
        found.push_back(where + ": " + describe(widget) + ": " + out);
  }
  return found;
}

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

QString write_picture(const TempDir& dir) {
  support::Image image(320, 180, support::ImageMode::L);
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) image.row(y)[x] = std::uint8_t((x / 40 + y / 45) % 2 ? 255 : 0);
  const auto path = dir / "checker.png";
  support::write_image(image, path.string());
  return QString::fromStdString(path.string());
}

// Audits every dialog that asks to be run, then cancels it; answers an image chooser with the
// given file.
class AuditingPrompts : public gui::PromptHandler {
 public:
  AuditingPrompts(std::string where, QString picture)
      : where_(std::move(where)), picture_(std::move(picture)) {
    previous_ = gui::set_prompt_handler(std::shared_ptr<gui::PromptHandler>(this, [](auto*) {}));
  }
  ~AuditingPrompts() override { gui::set_prompt_handler(previous_); }

  gui::PromptAnswer answer(const gui::PromptRequest& request) override {
    titles.push_back(request.title.toStdString());
    gui::PromptAnswer out = gui::default_answer(request);
    if (request.kind == gui::PromptKind::DIALOG && request.dialog) {
      QDialog& dialog = *request.dialog;
      dialog.show();
      settle();
      const std::string name = QString::fromLatin1(dialog.metaObject()->className())
                                   .section(QStringLiteral("::"), -1)
                                   .toStdString();
      for (std::string& f : audit(dialog, where_ + " dialog " + name)) findings.push_back(f);
      save_screenshot(dialog, "layout_dialog_" + name + "_" + where_);
      dialog.hide();
    } else if (request.kind == gui::PromptKind::OPEN_FILES ||
               request.kind == gui::PromptKind::OPEN_FILE) {
      out.paths = QStringList{picture_};
    } else {
      ADD_FAILURE() << "unexpected prompt " << gui::prompt_kind_name(request.kind) << " \""
                    << request.title.toStdString() << "\": " << request.text.toStdString();
    }
    return out;
  }

  std::vector<std::string> findings;
  std::vector<std::string> titles;

 private:
  std::string where_;
  QString picture_;
  std::shared_ptr<gui::PromptHandler> previous_;
};

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

class LayoutCheck : public GuiTest, public ::testing::WithParamInterface<QSize> {};

TEST_P(LayoutCheck, EveryTextFitsAndEveryControlCanBeReached) {
  const QSize size = GetParam();
  const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
  TempDir dir;
  AuditingPrompts prompts(at, write_picture(dir));
  auto window = make_window();
  window->resize(size);
  window->show();
  settle();
  ASSERT_EQ(window->size(), size);
  // One upload, as a run leaves it, so that the session page's tables hold a row to judge.
  window->_on_start_session();
  window->_session_recorder->record_event("otf", "upload_and_start_succeeded",
                                          {.details = upload_details()});
  window->_otf_performance_log->record_event("upload_and_start_succeeded", true, "",
                                             upload_details());
  window->session_tab->refresh();
  // A row of the sequence table, whose cells are fields of their own.
  window->sequence->add_row_btn->click();

  std::vector<std::string> findings;
  std::set<std::string> pictured;
  for (gui::InterfaceLevel level : gui::INTERFACE_LEVELS) {
    window->set_interface_level(level, false);
    const std::string level_name = gui::interface_level_value(level).toStdString();
    for (const QString& key : window->visible_interface_page_keys()) {
      QWidget* page = window->_interface_pages.at(key);
      window->tabs->setCurrentWidget(page);
      settle();
      // A page's own views (the session page's) are opened one by one.
      std::vector<std::pair<QTabWidget*, int>> views{{nullptr, 0}};
      for (QTabWidget* inner : page->findChildren<QTabWidget*>())
        for (int i = 0; i < inner->count(); ++i) views.emplace_back(inner, i);
      for (const auto& [inner, index] : views) {
        if (inner) inner->setCurrentIndex(index);
        settle();
        const std::string view = key.toStdString() + (inner ? "_view" + std::to_string(index) : "");
        for (std::string& f : audit(*window, at + " " + level_name + " " + view))
          findings.push_back(std::move(f));
        if (pictured.insert(view).second) save_screenshot(*window, "layout_" + view + "_" + at);
      }
    }
  }

  // The pattern page with more of its controls open: two selected shapes (the selection
  // actions), the line, polygon and freehand bars, a projected image with its transform group,
  // and the dialogs the page opens itself.
  gui::PatternEditor& editor = *window->editor;
  window->tabs->setCurrentWidget(&editor);
  const auto check_editor = [&](const std::string& state) {
    settle();
    for (std::string& f : audit(*window, at + " pattern " + state))
      findings.push_back(std::move(f));
    save_screenshot(*window, "layout_pattern_" + state + "_" + at);
  };
  editor.add_roi_to_active_pattern(*rect(100, 100, 300, 200));
  editor.add_roi_to_active_pattern(*stroke({{400, 400}, {900, 400}}, 9, "line"));
  editor.canvas->set_selected_indices({0, 1});
  check_editor("selection");
  QTest::mouseClick(editor.tool_buttons.at(QStringLiteral("line")), Qt::LeftButton);
  check_editor("line_tool");
  editor.parallel_lines_btn->click();
  QTest::mouseClick(editor.tool_buttons.at(QStringLiteral("polygon")), Qt::LeftButton);
  check_editor("polygon_tool");
  QTest::mouseClick(editor.tool_buttons.at(QStringLiteral("freehand")), Qt::LeftButton);
  check_editor("freehand_tool");
  editor.text_roi_btn->click();
  editor.grid_scan_btn->click();
  editor.canvas->set_selected_indices({1});
  settle();
  editor.path_scan_btn->click();
  editor.import_images_btn->click();
  settle();
  ASSERT_TRUE(editor.tool_buttons.at(QStringLiteral("source"))->isEnabled());
  QTest::mouseClick(editor.tool_buttons.at(QStringLiteral("source")), Qt::LeftButton);
  ASSERT_TRUE(editor.source_transform_group->isVisible());
  check_editor("image_transform");
  editor.bitmap_to_roi_btn->click();
  editor.edit_source_pixels_btn->click();
  window->_on_shortcut_preferences();
  settle();

  for (std::string& f : prompts.findings) findings.push_back(std::move(f));
  EXPECT_GE(prompts.titles.size(), 8u) << join(prompts.titles);
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings:\n" << join(findings);
}

INSTANTIATE_TEST_SUITE_P(OpeningAndFullHd, LayoutCheck,
                         ::testing::Values(QSize(1320, 900), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                           return std::to_string(info.param.width()) + "x" +
                                  std::to_string(info.param.height());
                         });

}  // namespace layout_check_test
}  // namespace dlpc900::testing
