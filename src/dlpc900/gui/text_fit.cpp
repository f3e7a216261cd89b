#include "dlpc900/gui/text_fit.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <functional>

namespace dlpc900::gui {

namespace {

// Runs `measure` when the watched control is polished or its style or font changes.
class Remeasure : public QObject {
 public:
  Remeasure(QWidget* watched, std::function<void()> measure)
      : QObject(watched), measure_(std::move(measure)) {
    watched->installEventFilter(this);
    measure_();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::FontChange:
        measure_();
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> measure_;
};

void fit_combo(QComboBox* combo, const QStringList& texts) {
  QStringList all = texts;
  for (int i = 0; i < combo->count(); ++i) all << combo->itemText(i);
  // What the frame, padding and arrow take is the same at any width.
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.rect = QRect(0, 0, 1000, std::max(combo->height(), combo->sizeHint().height()));
  option.editable = combo->isEditable();
  option.frame = combo->hasFrame();
  const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, combo);
  const int around = option.rect.width() - field.width();
  const QFontMetrics metrics = combo->fontMetrics();
  int widest = 0;
  for (const QString& text : all) widest = std::max(widest, metrics.horizontalAdvance(text));
  // The label is drawn one pixel in from each side of the field.
  combo->setMinimumWidth(widest + around + 2);
}

void fit_header(QHeaderView* header) {
  int widest = 0;
  for (int section = 0; section < header->count(); ++section)
    widest = std::max(widest, header->sectionSizeHint(section));
  if (widest > header->minimumSectionSize()) header->setMinimumSectionSize(widest);
}

}  // namespace

void keep_combo_texts_whole(QComboBox* combo, const QStringList& texts) {
  new Remeasure(combo, [combo, texts] { fit_combo(combo, texts); });
}

void keep_header_texts_whole(QHeaderView* header) {
  new Remeasure(header, [header] { fit_header(header); });
}

}  // namespace dlpc900::gui
