#include "dlpc900/gui/editor/text_roi_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;

namespace {

const char* const OVERSIZE_TEXT = "文字尺寸超过 DMD 1920×1080 工作区，请减小字号或内容";

}  // namespace

TextROIDialog::TextROIDialog(const std::optional<pm::TextROISettings>& initial, bool editing,
                             QWidget* parent)
    : QDialog(parent), editing_(editing) {
  pm::TextROISettings start = initial.value_or(pm::TextROISettings{});
  if (start.font_family.empty()) start.font_family = pm::default_text_font_family();

  setWindowTitle(editing ? QStringLiteral("编辑文字 ROI") : QStringLiteral("添加文字 ROI"));
  setMinimumSize(780, 500);
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(
      QStringLiteral(
          "输入中文或英文，软件会生成精确的 1-bit DMD 像素蒙版；该蒙版可继续移动、缩放和旋转。"),
      this);
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* row = new QHBoxLayout();
  auto* form = new QFormLayout();
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto* text_box = new QWidget(this);
  auto* text_column = new QVBoxLayout(text_box);
  text_column->setContentsMargins(0, 0, 0, 0);
  text_edit = new QPlainTextEdit(text_box);
  text_edit->setMinimumHeight(110);
  text_edit->setMaximumBlockCount(MAX_SHOWN_LINES);
  text_edit->setPlaceholderText(QStringLiteral("例如：Cell 001\n光刺激区域 A"));
  // The box keeps its last lines only; the record's text stays whole until the operator types.
  texts_.show(text_edit, start.text);
  text_column->addWidget(text_edit);
  text_note = new QLabel(text_box);
  text_note->setWordWrap(true);
  text_note->setStyleSheet(QStringLiteral("color: #b35c00;"));
  const qsizetype stored_lines = QString::fromStdString(start.text).count(QLatin1Char('\n')) + 1;
  if (stored_lines > text_edit->blockCount())
    text_note->setText(QStringLiteral("原文字共 %1 行，文字框只能显示最后 %2 行。不改动文字内容时，"
                                      "保存的仍是全部 %1 行；改动后只保存框中的文字。")
                           .arg(stored_lines)
                           .arg(text_edit->blockCount()));
  text_note->setVisible(!text_note->text().isEmpty());
  text_column->addWidget(text_note);
  form->addRow(QStringLiteral("文字内容"), text_box);

  font_combo = new QComboBox(this);
  font_combo->setEditable(true);
  for (const std::string& family : pm::available_text_font_families())
    font_combo->addItem(QString::fromStdString(family));
  font_combo->setCurrentText(QString::fromStdString(start.font_family));
#ifdef Q_OS_WIN
  font_combo->setToolTip(
      QStringLiteral("中文建议使用微软雅黑、黑体或宋体；字体来自当前 Windows 系统。"));
#else
  font_combo->setToolTip(QStringLiteral(
      "中文建议使用文泉驿微米黑或 Noto Sans CJK 等中文字体；字体来自当前操作系统。"));
#endif
  form->addRow(QStringLiteral("字体"), font_combo);

  auto spin = [this](int low, int high, int value, const QString& suffix = {},
                     const QString& prefix = {}) {
    auto* box = new FocusedWheelSpinBox(this);
    box->setRange(low, high);
    box->setValue(std::clamp(value, low, high));
    box->setSuffix(suffix);
    box->setPrefix(prefix);
    return box;
  };
  auto* size_row = new QHBoxLayout();
  size_spin =
      spin(pm::MIN_FONT_SIZE_PX, pm::MAX_FONT_SIZE_PX, start.font_size_px, QStringLiteral(" px"));
  bold_check = new QCheckBox(QStringLiteral("粗体"), this);
  bold_check->setChecked(start.bold);
  size_row->addWidget(size_spin, 1);
  size_row->addWidget(bold_check);
  form->addRow(QStringLiteral("字号"), size_row);

  alignment_combo = new QComboBox(this);
  alignment_combo->addItem(QStringLiteral("左对齐"), QStringLiteral("left"));
  alignment_combo->addItem(QStringLiteral("居中对齐"), QStringLiteral("center"));
  alignment_combo->addItem(QStringLiteral("右对齐"), QStringLiteral("right"));
  alignment_combo->setCurrentIndex(
      std::max(0, alignment_combo->findData(QString::fromStdString(start.alignment))));
  form->addRow(QStringLiteral("多行对齐"), alignment_combo);

  spacing_spin = spin(0, 200, start.line_spacing_px, QStringLiteral(" px"));
  form->addRow(QStringLiteral("行间距"), spacing_spin);
  threshold_spin = spin(1, 254, start.threshold);
  threshold_spin->setToolTip(
      QStringLiteral("提高阈值会收窄抗锯齿边缘；最终DMD输出仍是严格二值像素。"));
  form->addRow(QStringLiteral("1-bit 阈值"), threshold_spin);

  auto* position_row = new QHBoxLayout();
  x_spin = spin(0, 1919, start.x, {}, QStringLiteral("X "));
  y_spin = spin(0, 1079, start.y, {}, QStringLiteral("Y "));
  position_row->addWidget(x_spin);
  position_row->addWidget(y_spin);
  form->addRow(QStringLiteral("左上坐标"), position_row);

  center_check = new QCheckBox(QStringLiteral("在 1920×1080 DMD 工作区居中"), this);
  center_check->setChecked(!editing && start.center_on_create);
  form->addRow(QStringLiteral("新建位置"), center_check);
  // Centring places a new text only: an edited text keeps its place, so the row goes, label too.
  form->setRowVisible(center_check, !editing);
  row->addLayout(form, 1);

  auto* preview = new QVBoxLayout();
  preview->setContentsMargins(8, 0, 0, 0);
  auto* title = new QLabel(QStringLiteral("DMD 二值文字预览（16:9）"), this);
  title->setStyleSheet(QStringLiteral("font-weight: 600;"));
  preview->addWidget(title);
  preview_label = new QLabel(this);
  preview_label->setFixedSize(432, 243);
  preview_label->setAlignment(Qt::AlignCenter);
  preview_label->setStyleSheet(
      QStringLiteral("background: #000; border: 1px solid #789; color: white;"));
  preview->addWidget(preview_label);
  info_label = new QLabel(this);
  info_label->setWordWrap(true);
  preview->addWidget(info_label);
  preview->addStretch(1);
  row->addLayout(preview);
  layout->addLayout(row, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_btn = buttons->button(QDialogButtonBox::Ok);
  ok_btn->setText(editing ? QStringLiteral("保存文字") : QStringLiteral("添加文字"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  layout->addWidget(buttons);

  connect(text_edit, &QPlainTextEdit::textChanged, this, &TextROIDialog::refresh_preview);
  connect(font_combo, &QComboBox::currentTextChanged, this, &TextROIDialog::refresh_preview);
  connect(size_spin, &QSpinBox::valueChanged, this, &TextROIDialog::refresh_preview);
  connect(bold_check, &QCheckBox::toggled, this, &TextROIDialog::refresh_preview);
  connect(alignment_combo, &QComboBox::currentIndexChanged, this, &TextROIDialog::refresh_preview);
  connect(spacing_spin, &QSpinBox::valueChanged, this, &TextROIDialog::refresh_preview);
  connect(threshold_spin, &QSpinBox::valueChanged, this, &TextROIDialog::refresh_preview);
  connect(center_check, &QCheckBox::toggled, this, &TextROIDialog::update_position_boxes);
  connect(buttons, &QDialogButtonBox::accepted, this, &TextROIDialog::on_accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  update_position_boxes();
  refresh_preview();
}

std::optional<pm::TextROISettings> TextROIDialog::prompt(
    QWidget* parent, const std::optional<pm::TextROISettings>& initial, bool editing) {
  TextROIDialog dialog(initial, editing, parent);
  if (exec_dialog(dialog) != QDialog::Accepted) return std::nullopt;
  return pm::_validated_settings(dialog.settings());
}

pm::TextROISettings TextROIDialog::settings() const {
  pm::TextROISettings s;
  s.text = texts_.text(text_edit, [](const QString& typed) { return typed.toStdString(); });
  s.font_family = font_combo->currentText().toStdString();
  s.font_size_px = size_spin->value();
  s.bold = bold_check->isChecked();
  s.alignment = alignment_combo->currentData().toString().toStdString();
  s.threshold = threshold_spin->value();
  s.line_spacing_px = spacing_spin->value();
  s.x = x_spin->value();
  s.y = y_spin->value();
  s.center_on_create = !editing_ && center_check->isChecked();
  return s;
}

void TextROIDialog::update_position_boxes() {
  const bool centred = !editing_ && center_check->isChecked();
  x_spin->setEnabled(!centred);
  y_spin->setEnabled(!centred);
}

void TextROIDialog::refresh_preview() {
  support::Image mask;
  try {
    mask = pm::render_text_mask(settings());
  } catch (const ValueError& e) {
    last_mask_.reset();
    preview_label->clear();
    info_label->setText(QString::fromUtf8(e.what()));
    return;
  }
  last_mask_ = mask;
  const int w = mask.width(), h = mask.height();
  QImage canvas(768, 432, QImage::Format_Grayscale8);
  canvas.fill(0);
  const double scale = std::min({700.0 / w, 360.0 / h, 1.0});
  QImage glyphs = support::to_qimage(mask.convert(support::ImageMode::L));
  if (scale < 1.0) {
    const int nw = int(std::max<std::int64_t>(1, support::round_half_even_int(w * scale)));
    const int nh = int(std::max<std::int64_t>(1, support::round_half_even_int(h * scale)));
    glyphs = glyphs.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  }
  {
    QPainter painter(&canvas);
    painter.drawImage((768 - glyphs.width()) / 2, (432 - glyphs.height()) / 2, glyphs);
  }
  preview_label->setPixmap(QPixmap::fromImage(
      canvas.scaled(preview_label->size(), Qt::KeepAspectRatio, Qt::FastTransformation)));
  info_label->setText(
      QStringLiteral("文字蒙版 %1×%2 DMD 像素；青/灰边不会进入实际输出。").arg(w).arg(h));
}

void TextROIDialog::on_accept() {
  try {
    const support::Image mask = pm::render_text_mask(settings());
    if (mask.width() > 1920 || mask.height() > 1080) throw ValueError(OVERSIZE_TEXT);
  } catch (const ValueError& e) {
    warning(this, QStringLiteral("无法生成文字 ROI"), QString::fromUtf8(e.what()));
    return;
  }
  accept();
}

}  // namespace dlpc900::gui
