#pragma once
// What the pattern-page tests share: a shown, active editor page, event flushing for the
// zero-delay commits and fits, typing into focused fields, and a recorder of the page's signals.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QtTest/QTest>
#include <string>
#include <vector>

#include "canvas_test_support.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/gui_test_support.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

using gui::PatternEditor;
using gui::ROIPropertiesPanel;

// Runs posted events (zero-delay commits and fit passes) until none is left.
inline void flush() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// A shown page with window focus, so that fields take the keyboard.
struct EditorFixture {
  explicit EditorFixture(QSize size = {1500, 950}) {
    editor.resize(size);
    editor.show();
    editor.activateWindow();
    QApplication::setActiveWindow(&editor);
    flush();
  }
  PatternEditor editor;
  PatternCanvas& canvas() { return *editor.canvas; }
  ROIPropertiesPanel& panel() { return *editor.roi_properties; }
  pattern_model::Pattern& pattern() { return *editor.canvas->get_active_pattern(); }
  // Puts copies of ROIs into the active pattern, one step each, through the page; returns the
  // pattern's own objects.
  std::vector<ROIPtr> add(const std::vector<ROIPtr>& rois) {
    std::vector<ROIPtr> live;
    for (const auto& roi : rois)
      live.push_back(pattern().rois.at(std::size_t(editor.add_roi_to_active_pattern(*roi))));
    flush();
    return live;
  }
};

// Types `text` into a spin box or line edit that has the focus and confirms it with Enter.
inline void type_into(QWidget* field, const QString& text) {
  field->setFocus(Qt::TabFocusReason);
  if (auto* box = qobject_cast<QAbstractSpinBox*>(field)) box->selectAll();
  if (auto* edit = qobject_cast<QLineEdit*>(field)) {
    // QTest types ASCII only.
    edit->selectAll();
    edit->insert(text);
  } else {
    QTest::keyClicks(field, text);
  }
  QTest::keyClick(field, Qt::Key_Return);
  flush();
}

// Clicks row `row` of a list widget.
inline void click_row(QListWidget* list, int row, Qt::KeyboardModifiers modifiers = {}) {
  const QRect rect = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
  flush();
}

// The page's signals in order ("content_changed", "patterns_changed", ...).
struct EditorSignals {
  explicit EditorSignals(PatternEditor& editor) {
    QObject::connect(&editor, &PatternEditor::content_changed, &context,
                     [this] { order.push_back("content_changed"); });
    QObject::connect(&editor, &PatternEditor::patterns_changed, &context,
                     [this](const QStringList& names) {
                       order.push_back("patterns_changed");
                       last_names = names;
                     });
    QObject::connect(&editor, &PatternEditor::upload_requested, &context,
                     [this](const QByteArray& raster) {
                       order.push_back("upload_requested");
                       uploads.push_back(raster);
                     });
    QObject::connect(&editor, &PatternEditor::project_recent_requested, &context,
                     [this](const QString& path) { recent.push_back(path); });
  }
  // Receiver of the connections: they end with the recorder.
  QObject context;
  std::vector<std::string> order;
  QStringList last_names;
  std::vector<QByteArray> uploads;
  QStringList recent;
};

}  // namespace dlpc900::testing
