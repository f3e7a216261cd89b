#pragma once
// Plain fields of the pattern editor and its dialogs that never take the mouse wheel: the wheel
// event is handed on unprocessed, so the enclosing scroll area scrolls and the value stays.

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QWheelEvent>

namespace dlpc900::gui {

class NoWheelEditorSpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

class NoWheelEditorDoubleSpinBox : public QDoubleSpinBox {
 public:
  using QDoubleSpinBox::QDoubleSpinBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

class NoWheelEditorComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

}  // namespace dlpc900::gui
