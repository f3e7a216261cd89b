/*
 * Turns an 8-bit greyscale frame into numbered candidate regions that the user ticks for
 * conversion. The settings fields go through extraction_config() into analyze(), which stores the
 * result, rebuilds the list and redraws the preview; editing a field changes nothing until the
 * next analysis. List rows and result_->components run in the same order, so a row index doubles
 * as a component index, and both selected_components() and compose_preview() rely on that. Drawing
 * has two stages: compose_preview() paints at full frame size and sets the OK button, then
 * show_preview() shrinks the picture to the label.
 */
#include "dlpc900/gui/editor/bitmap_to_roi_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSize>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/text_fields.hpp"

namespace dlpc900::gui {

namespace {

// Region colours, taken in turn by region number. compose_preview() wraps with a literal 5, which
// has to follow the size of this array.
const std::array<QColor, 5> PALETTE = {QColor(0, 198, 255), QColor(255, 180, 0),
                                       QColor(63, 224, 128), QColor(255, 90, 120),
                                       QColor(170, 120, 255)};

// The colour is pasted into a style sheet, so it must be text that Qt style sheets accept as a
// colour. The label belongs to the parent given here until a layout moves it.
QLabel* hint(const QString& text, const char* colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 11px;").arg(QString::fromLatin1(colour)));
  return label;
}

}  // namespace

void _ClickArmedSpinBox::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) armed_ = true;
  QSpinBox::mousePressEvent(event);
}

// Disarming here means that coming back with the Tab key is not enough for the wheel to work: a
// new left press is needed.
void _ClickArmedSpinBox::focusOutEvent(QFocusEvent* event) {
  armed_ = false;
  QSpinBox::focusOutEvent(event);
}

// An ignored wheel event is offered to the parent widget, which is how it reaches the scroll area.
// Accepting it would let a value change while the user merely scrolls past the field.
void _ClickArmedSpinBox::wheelEvent(QWheelEvent* event) {
  if (armed_ && hasFocus())
    QSpinBox::wheelEvent(event);
  else
    event->ignore();
}

// The frame is converted to mode L unless it already has it, because compose_preview() reads each
// row as one byte per pixel. Signals are connected after the widgets exist, and the first analysis
// comes last because it reads the fields and fills the list, the summary and the preview.
BitmapToROIDialog::BitmapToROIDialog(const support::Image& dmd_layer_image, int threshold,
                                     bool invert, const QString& source_label, QWidget* parent)
    : QDialog(parent),
      frame_(dmd_layer_image.mode() == support::ImageMode::L
                 ? dmd_layer_image
                 : dmd_layer_image.convert(support::ImageMode::L)) {
  setWindowTitle(QStringLiteral("位图自动转 ROI"));
  setMinimumSize(980, 680);
  resize(1180, 760);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(
      QStringLiteral("在当前位图层的 DMD 实际输出坐标中提取连通区域。转换不会改写源图片文件。"),
      this);
  heading->setWordWrap(true);
  heading->setStyleSheet(QStringLiteral("font-weight: 600; color: #17324d;"));
  layout->addWidget(heading);
  if (!source_label.isEmpty()) {
    auto* source = new QLabel(QStringLiteral("源位图层：") + source_label, this);
    source->setTextInteractionFlags(Qt::TextSelectableByMouse);
    source->setStyleSheet(QStringLiteral("color: #486581;"));
    layout->addWidget(source);
  }

  auto* row = new QHBoxLayout();
  auto* settings_scroll = new QScrollArea(this);
  settings_scroll->setWidgetResizable(true);
  settings_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  settings_scroll->setMinimumWidth(310);
  settings_scroll->setMaximumWidth(360);
  auto* settings = new QWidget(settings_scroll);
  auto* column = new QVBoxLayout(settings);
  // The groups fill the column edge to edge: with the usual margins the output group's widest
  // row no longer fits the column's 360 pixels and its right edge was cut off.
  column->setContentsMargins(0, 0, 0, 0);
  // No region can hold more pixels than the frame, so this bounds both area fields: 1920 x 1080
  // gives 2073600. The floor of 1 keeps the range of the minimum field valid for an empty frame.
  const int area = std::max(1, frame_.width() * frame_.height());
  // The range goes in before the value because setValue() clamps to the current range: with the Qt
  // default of 0 to 99, a threshold of 128 would become 99.
  auto spin = [settings](int low, int high, int value, const QString& suffix = {}) {
    auto* box = new _ClickArmedSpinBox(settings);
    box->setRange(low, high);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
  };

  auto* binarise = new QGroupBox(QStringLiteral("① 二值化与连通域"), settings);
  auto* form1 = new QFormLayout(binarise);
  threshold_spin = spin(0, 255, threshold);
  form1->addRow(QStringLiteral("二值化阈值"), threshold_spin);
  invert_check = new QCheckBox(QStringLiteral("提取结果黑白反相"), binarise);
  invert_check->setChecked(invert);
  form1->addRow(QStringLiteral("极性"), invert_check);
  connectivity_combo = new QComboBox(binarise);
  // The numbers 8 and 4 travel as item data, and extraction_config() reads those, so the visible
  // text can change freely.
  connectivity_combo->addItem(QStringLiteral("8 连通（含对角）"), 8);
  connectivity_combo->addItem(QStringLiteral("4 连通（仅上下左右）"), 4);
  form1->addRow(QStringLiteral("连通方式"), connectivity_combo);
  column->addWidget(binarise);

  auto* filters = new QGroupBox(QStringLiteral("② 面积过滤与形态学"), settings);
  auto* form2 = new QFormLayout(filters);
  min_area_spin = spin(1, area, 20);
  form2->addRow(QStringLiteral("最小面积（px）"), min_area_spin);
  // Qt shows the special text when a spin box stands at its minimum, here 0. extraction_config()
  // then leaves max_area unset instead of passing 0.
  max_area_spin = spin(0, area, 0);
  max_area_spin->setSpecialValueText(QStringLiteral("不限"));
  form2->addRow(QStringLiteral("最大面积（px）"), max_area_spin);
  fill_holes_check = new QCheckBox(QStringLiteral("自动填孔"), filters);
  fill_holes_check->setChecked(true);
  form2->addRow(QStringLiteral("孔洞"), fill_holes_check);
  opening_spin = spin(0, 10, 0, QStringLiteral(" px"));
  closing_spin = spin(0, 10, 0, QStringLiteral(" px"));
  smoothing_spin = spin(0, 10, 0, QStringLiteral(" px"));
  form2->addRow(QStringLiteral("开运算半径"), opening_spin);
  form2->addRow(QStringLiteral("闭运算半径"), closing_spin);
  form2->addRow(QStringLiteral("边缘平滑半径"), smoothing_spin);
  form2->addRow(hint(
      QStringLiteral("开运算去除孤立噪点；闭运算连接小间隙；平滑使用二值中值滤波。0 表示关闭。"),
      "#667085", filters));
  column->addWidget(filters);

  auto* output = new QGroupBox(QStringLiteral("③ ROI 输出"), settings);
  auto* form3 = new QFormLayout(output);
  output_combo = new QComboBox(output);
  // output_mode() compares this item data, not the visible text.
  output_combo->addItem(QStringLiteral("每个区域转换为独立 ROI"), QStringLiteral("separate"));
  output_combo->addItem(QStringLiteral("全部选中区域合并为一个 ROI"), QStringLiteral("merged"));
  form3->addRow(QStringLiteral("输出方式"), output_combo);
  prefix_edit = new QLineEdit(QStringLiteral("Cell"), output);
  limit_characters(prefix_edit, 40);
  form3->addRow(QStringLiteral("自动命名前缀"), prefix_edit);
  hide_source_check = new QCheckBox(QStringLiteral("转换后隐藏源位图层（推荐）"), output);
  hide_source_check->setChecked(true);
  hide_source_check->setToolTip(QStringLiteral(
      "仅将源图层设为隐藏，不删除图层，也不会改写源文件；撤销转换时会恢复原显示状态。"));
  form3->addRow(hide_source_check);
  form3->addRow(hint(QStringLiteral("输出采用精确像素掩膜 ROI，可保留不规则边缘和孔洞；后续如需逐"
                                    "顶点编辑，可再执行轮廓简化。"),
                     "#175cd3", output));
  analyze_btn = new QPushButton(QStringLiteral("重新分析并生成预览"), output);
  analyze_btn->setProperty("variant", QStringLiteral("primary"));
  form3->addRow(analyze_btn);
  column->addWidget(output);
  // The stretch takes up spare height, so the three groups stay packed at the top.
  column->addStretch(1);
  settings_scroll->setWidget(settings);
  row->addWidget(settings_scroll);

  auto* preview_column = new QVBoxLayout();
  auto* header = new QHBoxLayout();
  header->addWidget(new QLabel(QStringLiteral("转换前预览（编号区域为候选 ROI）"), this));
  header->addStretch(1);
  summary_label = new QLabel(QStringLiteral("尚未分析"), this);
  summary_label->setStyleSheet(QStringLiteral("color: #486581;"));
  header->addWidget(summary_label);
  preview_column->addLayout(header);
  preview_label = new QLabel(this);
  preview_label->setAlignment(Qt::AlignCenter);
  // The explicit minimum overrides the label's own minimum size hint, which follows its pixmap.
  // Without it a large preview would keep the dialog from being made smaller again.
  preview_label->setMinimumSize(560, 315);
  preview_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  preview_label->setStyleSheet(QStringLiteral("background: #101820; border: 1px solid #cbd5e1;"));
  preview_column->addWidget(preview_label, 1);
  auto* list_header = new QHBoxLayout();
  list_header->addWidget(new QLabel(QStringLiteral("候选区域（勾选后转换）"), this));
  list_header->addStretch(1);
  select_all_btn = new QPushButton(QStringLiteral("全选"), this);
  select_none_btn = new QPushButton(QStringLiteral("全不选"), this);
  list_header->addWidget(select_all_btn);
  list_header->addWidget(select_none_btn);
  preview_column->addLayout(list_header);
  region_list = new QListWidget(this);
  region_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every row is one line of the same font with a check box, so the first row's size serves for
  // all: laying out a list of a thousand regions then measures one row, not a thousand.
  region_list->setUniformItemSizes(true);
  region_list->setMinimumHeight(150);
  preview_column->addWidget(region_list);
  row->addLayout(preview_column, 1);
  layout->addLayout(row, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_btn = buttons->button(QDialogButtonBox::Ok);
  ok_btn->setText(QStringLiteral("转换为 ROI"));
  // OK starts disabled, and compose_preview() enables it once at least one region is ticked.
  ok_btn->setEnabled(false);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  layout->addWidget(buttons);

  connect(analyze_btn, &QPushButton::clicked, this, &BitmapToROIDialog::analyze);
  // Changing a tick emits itemChanged, and each such signal redraws the whole preview. Code that
  // changes many rows therefore blocks the list's signals and refreshes once itself.
  connect(region_list, &QListWidget::itemChanged, this, [this] { refresh_preview(); });
  connect(select_all_btn, &QPushButton::clicked, this, [this] { set_all_ticked(true); });
  connect(select_none_btn, &QPushButton::clicked, this, [this] { set_all_ticked(false); });
  connect(buttons, &QDialogButtonBox::accepted, this, &BitmapToROIDialog::on_accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // This runs before the layout has given the label its final size; resizeEvent() fits the picture
  // again later. A failed analysis shows its warning from inside the constructor.
  analyze();
}

// Reads the fields as they stand now, which may differ from the settings that produced
// last_result().
BitmapROIExtractionConfig BitmapToROIDialog::extraction_config() const {
  BitmapROIExtractionConfig c;
  c.threshold = threshold_spin->value();
  c.invert = invert_check->isChecked();
  const int connectivity = connectivity_combo->currentData().toInt();
  // Any item data other than 4 falls back to 8, so the extraction receives one of these two
  // values.
  c.connectivity = connectivity == 4 ? 4 : 8;
  c.min_area = min_area_spin->value();
  if (max_area_spin->value() > 0) c.max_area = max_area_spin->value();
  c.fill_holes = fill_holes_check->isChecked();
  c.opening_radius = opening_spin->value();
  c.closing_radius = closing_spin->value();
  c.smoothing_radius = smoothing_spin->value();
  return c;
}

// The extraction writes to a local result first. When it throws one of the two handled errors, the
// earlier result, list, ticks and preview all stay as they were and still match one another. Other
// exceptions pass on to the caller.
void BitmapToROIDialog::analyze() {
  BitmapROIExtractionResult result;
  try {
    result = extract_bitmap_roi_components(frame_, extraction_config());
  } catch (const ValueError& e) {
    warning(this, QStringLiteral("位图分析失败"), QString::fromUtf8(e.what()));
    return;
  } catch (const std::bad_alloc&) {
    warning(this, QStringLiteral("位图分析失败"), QStringLiteral("内存不足"));
    return;
  }
  result_ = std::move(result);
  {
    // Keeps the rebuild from triggering redraws while the list holds only part of the new
    // components.
    const QSignalBlocker blocker(region_list);
    region_list->clear();
    for (const auto& c : result_->components) {
      // The box is half-open: x1 and y1 lie one past the last pixel, so the text subtracts 1. A
      // single pixel at (10,20) has the box 10, 20, 11, 21 and reads (10,20)–(10,20).
      const auto [x0, y0, x1, y1] = c.bbox;
      // The number is padded with zeros to three digits, so 7 reads 007, while 1234 keeps its four
      // digits.
      auto* item =
          new QListWidgetItem(QStringLiteral("Cell %1  |  面积 %2 px  |  范围 (%3,%4)–(%5,%6)")
                                  .arg(c.number, 3, 10, QLatin1Char('0'))
                                  .arg(c.area)
                                  .arg(x0)
                                  .arg(y0)
                                  .arg(x1 - 1)
                                  .arg(y1 - 1));
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      // Each successful analysis starts with all regions ticked; earlier ticks are not carried
      // over, since the regions may have changed.
      item->setCheckState(Qt::Checked);
      item->setData(Qt::UserRole, c.number);
      region_list->addItem(item);
    }
  }
  summary_label->setText(QStringLiteral("检出 %1，保留 %2，过滤 %3")
                             .arg(result_->total_components)
                             .arg(result_->components.size())
                             .arg(result_->rejected_components));
  // Needed because the signals were blocked above.
  refresh_preview();
}

// Pairs rows with components by position and copies the ticked ones, masks included. Before the
// first successful analysis the answer is empty.
std::vector<BitmapROIComponent> BitmapToROIDialog::selected_components() const {
  std::vector<BitmapROIComponent> out;
  if (!result_) return out;
  for (int i = 0; i < region_list->count() && i < int(result_->components.size()); ++i)
    if (region_list->item(i)->checkState() == Qt::Checked)
      out.push_back(result_->components[std::size_t(i)]);
  return out;
}

// Whatever the combo box holds, callers receive one of two strings, with "separate" as the
// fallback.
QString BitmapToROIDialog::output_mode() const {
  return output_combo->currentData().toString() == QLatin1String("merged")
             ? QStringLiteral("merged")
             : QStringLiteral("separate");
}

// Blank input counts as none: three spaces trim to an empty string and give "Cell".
QString BitmapToROIDialog::name_prefix() const {
  const QString prefix = prefix_edit->text().trimmed();
  return prefix.isEmpty() ? QStringLiteral("Cell") : prefix;
}

bool BitmapToROIDialog::hide_source_layer() const { return hide_source_check->isChecked(); }

void BitmapToROIDialog::set_all_ticked(bool ticked) {
  {
    // One redraw for the whole list instead of one for each row whose tick changes.
    const QSignalBlocker blocker(region_list);
    for (int i = 0; i < region_list->count(); ++i)
      region_list->item(i)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
  }
  refresh_preview();
}

void BitmapToROIDialog::refresh_preview() {
  compose_preview();
  show_preview();
}

// Paints in three steps: the dimmed frame, the regions on a transparent overlay, then the overlay
// on top. It also sets the OK button, so any change of ticks has to end up here.
void BitmapToROIDialog::compose_preview() {
  // Both full-size buffers are kept from one drawing to the next: ticking a region then costs no
  // fresh memory, which on a 1920 x 1080 frame is dearer than the drawing itself.
  const int w = frame_.width(), h = frame_.height();
  if (preview_frame_.size() != QSize(w, h)) preview_frame_ = QImage(w, h, QImage::Format_RGB32);
  if (overlay_.size() != QSize(w, h)) overlay_ = QImage(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = frame_.row(y);
    auto* line = reinterpret_cast<QRgb*>(preview_frame_.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // A third of the brightness leaves room for the colours: white, 255, becomes 85.
      const int v = src[x] / 3;
      line[x] = qRgb(v, v, v);
    }
  }
  // The overlay is reused, so fills and numbers from the previous drawing have to be wiped first.
  overlay_.fill(Qt::transparent);
  bool any_ticked = false;
  if (result_) {
    QPainter painter(&overlay_);
    // Source mode replaces pixels instead of mixing them, so a translucent outline keeps its own
    // colour and alpha where it crosses a fill.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (int i = 0; i < int(result_->components.size()); ++i) {
      const BitmapROIComponent& c = result_->components[std::size_t(i)];
      const bool ticked =
          i < region_list->count() && region_list->item(i)->checkState() == Qt::Checked;
      any_ticked = any_ticked || ticked;
      // Numbers count from 1: region 1 takes entry 0, region 5 entry 4, and region 6 starts again
      // at entry 0.
      const QColor colour = PALETTE[std::size_t((c.number - 1) % 5)];
      const auto [x0, y0, x1, y1] = c.bbox;
      QColor outline = colour;
      if (ticked) {
        // Format_ARGB32 holds colours that are not premultiplied, so this half-opaque value can be
        // stored in a scan line as it is.
        const QRgb fill = qRgba(colour.red(), colour.green(), colour.blue(), 128);
        // The mask has its own origin at the top left of the box, so mask pixel (0,0) lands on
        // frame pixel (x0,y0). The loops do no bounds checks: the mask has to fit inside the frame
        // at that offset.
        for (int y = 0; y < c.mask.height(); ++y) {
          const std::uint8_t* m = c.mask.row(y);
          auto* line = reinterpret_cast<QRgb*>(overlay_.scanLine(y0 + y));
          for (int x = 0; x < c.mask.width(); ++x)
            if (m[x]) line[x0 + x] = fill;
        }
      } else {
        // An unticked region keeps a grey outline and its number but gets no fill, so the user can
        // still match it to its row.
        outline = QColor(120, 130, 145, 180);
      }
      painter.setPen(QPen(outline, 2));
      painter.setBrush(Qt::NoBrush);
      // The far sides run along the last pixel inside the half-open box: x0 = 10 and x1 = 20 give
      // a width of 9, ending at 19.
      painter.drawRect(QRectF(x0, y0, x1 - 1 - x0, y1 - 1 - y0));
      // The number is blended over fill and outline; Source mode comes back afterwards for the
      // next region.
      painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
      painter.setPen(Qt::white);
      painter.drawText(QRect(x0 + 3, y0 + 3, 400, 200), Qt::AlignLeft | Qt::AlignTop,
                       QString::number(c.number));
      painter.setCompositionMode(QPainter::CompositionMode_Source);
    }
  }
  {
    // The overlay's painter has already ended with its block, so its drawing is complete. This
    // block likewise ends the second painter before show_preview() reads the picture.
    QPainter painter(&preview_frame_);
    painter.drawImage(0, 0, overlay_);
  }
  ok_btn->setEnabled(any_ticked);
}

// Shrinks when needed but does not enlarge. A label of 808 x 508 leaves 800 x 500, into which a
// 1920 x 1080 frame goes as 800 x 450. The floor of 1 keeps the target size valid for a tiny
// label.
void BitmapToROIDialog::show_preview() {
  const QSize room(std::max(1, preview_label->width() - 8),
                   std::max(1, preview_label->height() - 8));
  QImage shown = preview_frame_;
  if (preview_frame_.width() > room.width() || preview_frame_.height() > room.height())
    shown = preview_frame_.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  preview_label->setPixmap(QPixmap::fromImage(shown));
}

void BitmapToROIDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // ok_btn is the last widget pointer the constructor sets. While it is null the dialog is still
  // being built, and the preview label may not exist yet.
  if (!ok_btn) return;
  // Only the shrinking depends on the size: the full-size picture is drawn again only when the
  // regions or their ticks change (or was never drawn, as after a failed first analysis).
  if (preview_frame_.isNull()) compose_preview();
  show_preview();
}

// Checks the ticks again although OK is disabled without any; an empty choice leaves the dialog
// open.
void BitmapToROIDialog::on_accept() {
  if (selected_components().empty()) {
    information(this, QStringLiteral("尚未选择区域"),
                QStringLiteral("请至少勾选一个候选区域后再转换。"));
    return;
  }
  accept();
}

}  // namespace dlpc900::gui
