#pragma once
// Keeping texts whole where Qt sizes a control once and the text changes or grows later.
//
// - `keep_combo_texts_whole`: a drop-down is at least wide enough to show each of the given
//   texts (and each of its items) in full beside its arrow. Qt sizes a drop-down from its items
//   once, when first shown, so an item whose text changes later (the zoom drop-down's
//   "适合窗口（<percent>%）") can outgrow it.
// - `keep_header_texts_whole`: every section of a header stretched over its view is at least as
//   wide as the widest header text needs; when the sections no longer fit, the view scrolls.
// Both take their measures again whenever the control is polished or its style or font changes,
// since the style sheet's padding and fonts reach a control only then. GUI thread only.

#include <QStringList>

class QComboBox;
class QHeaderView;

namespace dlpc900::gui {

void keep_combo_texts_whole(QComboBox* combo, const QStringList& texts = {});
void keep_header_texts_whole(QHeaderView* header);

}  // namespace dlpc900::gui
