// PatternEditor facet: the widget tree, built once by the constructor.

#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>

#include "dlpc900/gui/editor/editor_fields.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/editor/roi_properties_panel.hpp"
#include "dlpc900/gui/scroll_areas.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/gui/text_fit.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/gui/wrapping_row_layout.hpp"

namespace dlpc900::gui {

namespace {

// Plain UTF-8 char constants, so each use goes through QString::fromUtf8 before setStyleSheet. The
// muted blue marks explanatory notes and the orange marks text the user should heed, such as the
// overlap and selection hints.
const char* const HINT_11PX = "color: #486581; font-size: 11px;";
const char* const WARNING_11PX = "color: #b54708; font-size: 11px;";

// The parent owns the returned button, so callers keep a bare pointer and never delete it. No
// signal is connected here; each builder wires its buttons after creating them.
QPushButton* button(const QString& text, QWidget* parent, const QString& tooltip = {}) {
  auto* b = new QPushButton(text, parent);
  if (!tooltip.isEmpty()) b->setToolTip(tooltip);
  return b;
}

// With an owner the layout is installed on that widget at once. Without one it has no parent until
// the caller hands it to addLayout, which takes ownership. Margins are zeroed because these rows
// sit inside containers that set their own, and the default spacing of -1 leaves the style's
// spacing in force.
QHBoxLayout* hbox(QWidget* owner = nullptr, int spacing = -1) {
  auto* layout = owner ? new QHBoxLayout(owner) : new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

// A row of controls that continues on a second line when its column is too narrow for it.
WrappingRowLayout* wrapping_row(QWidget* owner = nullptr, int spacing = -1) {
  // Same contract as hbox, but the null owner goes straight to the constructor. An unowned row can
  // be filled before it is added to its column, because the callers create the controls with the
  // enclosing widget as parent and do not rely on the layout for ownership.
  auto* layout = new WrappingRowLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  if (spacing >= 0) layout->setSpacing(spacing);
  return layout;
}

// The fixed 64 px width lines up the first control of the transform rows. With the 8 px row
// spacing, each control after such a label starts 72 px from the row's left edge, whatever the
// label says. A caption wider than 64 px would be cut, so check the width when changing one.
QLabel* section_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFixedWidth(64);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setStyleSheet(QStringLiteral("color: #334e68; font-weight: 600;"));
  return label;
}

// One width for Latin and Chinese captions keeps the first spin box of the position, size and
// rotation centre rows in one column: 64 for the section label, 8 of spacing, 16 for this label
// and 8 more put it at 96 px.
QLabel* axis_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFixedWidth(16);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

// The QFrame selector also matches subclasses among the children, and QLabel is one, so a label
// inside the bar inherits the background and border unless its own style sheet says "border:
// none". The bar is hidden explicitly, so showing its parent does not reveal it; until something
// shows it, it takes no room in the layout.
QFrame* assistant_bar(QWidget* parent, const QString& background, const QString& border) {
  auto* bar = new QFrame(parent);
  bar->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; "
                                    "border-radius: 6px; }")
                         .arg(background, border));
  bar->hide();
  return bar;
}

// Adjacent literals are joined at compile time, so the line breaks have no effect on the label and
// may fall in mid-sentence. Spaces inside the quotes at a break are part of the text and must be
// kept when rewrapping.
const char* const USAGE_HINT =
    "提示：多边形 — 单击加顶点，双击闭合；误点时按 Backspace、Ctrl+Z 或“↶ "
    "上一点”，右键取消整个未完成图形。"
    "圆/矩形 — 按住拖拽到目标尺寸释放。单点 — 单击放置；线段 — 拖动起点到终点，默认角度吸附，Alt "
    "临时自由角度；需要密集规则线时使用“生成均匀平行线”。自由手绘 — 按住左键绘制，笔宽使用 DMD "
    "原生像素。点选封闭块 — 先选择边界 ROI，悬停预览后单击需要填白的独立区域，可连续点选，Enter "
    "完成，Esc "
    "或右键退出。文字 — 输入中英文、选择字体字号后生成精确二值文字 ROI。选择轨迹 ROI "
    "后可用“沿路径扫描”按弧长等距生成 OTF "
    "序列。绘制完成后自动进入选择模式；拖动图形内部移动。拖动圆/"
    "矩形控制点缩放；多边形白色顶点用于局部编"
    "辑，单击顶点后可按 Backspace "
    "或“删除顶点”移除误触点；青色包围框角点用于整体等比例缩放；矩形/多边形可拖动旋转手柄，Shift "
    "吸附 "
    "15°，Ctrl+Shift 吸附 45°；圆形旋转外观不变。按 Delete 删除。图像变换 — "
    "可选择位图图层，拖动图像移动、拖动八个控制点缩放、拖动旋转手柄旋转。Ctrl/Shift+单击、ROI "
    "列表多选或 "
    "Ctrl+A 全选后，可整体拖动、精确定位、等比例缩放、旋转、对齐和分布。";

}  // namespace

// Builds the editor's widget tree from top to bottom: a project row, a pattern row, then the
// canvas column beside the inspector and output footer. Each build function creates its widgets,
// stores them in members and connects their signals, and this one only places the results. The
// order matters, because the canvas connections use widgets made by earlier builders and the two
// closing calls need the finished tree. Initial values are mostly set before the matching connect,
// so building seldom runs a slot.
void PatternEditor::build_layout() {
  auto* page = new QVBoxLayout(this);
  page->addWidget(build_project_row());
  page->addWidget(build_pattern_row());

  auto* main_area = new QHBoxLayout;
  // Stretch 2 here against 1 for the right side splits the width about two to one, so 1500 px
  // gives roughly 1000 and 500. The columns' minimum widths take priority when the window is
  // narrow.
  main_area->addWidget(build_left_column(), 2);
  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(6);
  // Both columns take at least the width their widest row needs; rows that can continue on a
  // second line do so first.
  inspector_scroll = new ContentWidthScrollArea(this);
  inspector_scroll->setObjectName(QStringLiteral("PatternEditorInspectorScrollArea"));
  inspector_scroll->setWidgetResizable(true);
  inspector_scroll->setFrameShape(QFrame::NoFrame);
  inspector_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  inspector_scroll->setMinimumHeight(240);
  inspector_scroll->setToolTip(
      QStringLiteral("ROI 列表、批量操作和属性共用此滚动区域；底部导出与上传按钮始终固定可见。"));
  // build_inspector returns a widget without a parent, and setWidget takes ownership of it. Its
  // layout is already installed by then, which QScrollArea requires: a layout added to the content
  // afterwards would not make it visible.
  inspector_scroll->setWidget(build_inspector());
  // The scroll area has the stretch and the footer has none, so a change in window height is
  // absorbed by the inspector while the export and upload buttons stay in view outside the
  // scrolled region.
  right->addWidget(inspector_scroll, 1);
  right->addWidget(build_output_footer(), 0);
  main_area->addLayout(right, 1);
  page->addLayout(main_area, 1);

  // orientation_label is created without text in build_left_column, so this call has to follow it.
  rewrite_orientation_label();
  // Called last and given the whole editor, when the spin boxes of the left column and the
  // properties panel are already its descendants. A spin box added to the tree after this point
  // would not be there for the call.
  harden_spin_arrows(this);
}

// The three buttons pass their clicks straight to the project_*_requested members, so no file is
// opened or written from this row. Only the recent-project combo goes through a slot of its own.
QWidget* PatternEditor::build_project_row() {
  auto* row = new QWidget(this);
  auto* layout = hbox(row);
  layout->addWidget(new QLabel(QStringLiteral("设计项目"), row));
  open_project_btn =
      button(QStringLiteral("打开项目…"), row,
             QStringLiteral(
                 "打开 Quorvel YAML 项目，恢复全部图案、可编辑 ROI、序列和触发设置（Ctrl+O）。"));
  save_project_btn =
      button(QStringLiteral("保存项目"), row,
             QStringLiteral("保存完整的可编辑设计项目，而不只是导出一张 PNG（Ctrl+S）。"));
  save_as_project_btn = button(QStringLiteral("另存为…"), row,
                               QStringLiteral("将当前完整设计另存为一个 YAML 项目文件。"));
  recent_project_combo = new NoWheelEditorComboBox(row);
  recent_project_combo->setObjectName(QStringLiteral("recent_project_combo"));
  recent_project_combo->setMinimumWidth(210);
  recent_project_combo->setToolTip(QStringLiteral("快速重新打开最近使用的可编辑 YAML 设计项目。"));
  project_status_label = new QLabel(row);
  project_status_label->setStyleSheet(QStringLiteral("color: #5f6f86;"));
  // A braced list in a range-for needs a single element type, and the combo box is not a
  // QPushButton, so each pointer is cast to QWidget*. The order of the list is the order on
  // screen.
  for (QWidget* w :
       {static_cast<QWidget*>(open_project_btn), static_cast<QWidget*>(save_project_btn),
        static_cast<QWidget*>(save_as_project_btn), static_cast<QWidget*>(recent_project_combo)})
    layout->addWidget(w);
  // Stretch 1 gives the status text the leftover width, so the controls to its left keep their
  // place when the text changes length.
  layout->addWidget(project_status_label, 1);
  connect(open_project_btn, &QPushButton::clicked, this, &PatternEditor::project_open_requested);
  connect(save_project_btn, &QPushButton::clicked, this, &PatternEditor::project_save_requested);
  connect(save_as_project_btn, &QPushButton::clicked, this,
          &PatternEditor::project_save_as_requested);
  connect(recent_project_combo, &QComboBox::currentIndexChanged, this,
          &PatternEditor::_on_recent_project_selected);
  // Both setters need the combo and the label to exist already. An empty list and a null path give
  // the row its starting state, with no recent projects and no open file. The combo's signal is
  // connected by now, so an index change made while filling it reaches _on_recent_project_selected
  // unless signals are blocked at that time.
  set_recent_projects({});
  set_project_file_status(std::nullopt, false);
  return row;
}

// The combo is left empty here and filled elsewhere. Adding the first item to an empty QComboBox
// moves the index from -1 to 0 and emits currentIndexChanged, so code that fills it must either
// block signals or expect _on_pattern_switch to run.
QWidget* PatternEditor::build_pattern_row() {
  auto* row = new QWidget(this);
  auto* layout = hbox(row);
  layout->addWidget(new QLabel(QStringLiteral("当前图案"), row));
  pattern_combo = new NoWheelEditorComboBox(row);
  pattern_combo->setObjectName(QStringLiteral("pattern_combo"));
  layout->addWidget(pattern_combo, 1);
  new_pattern_btn = button(QStringLiteral("+ 新建图案"), row);
  import_images_btn = button(
      QStringLiteral("导入投影图像…"), row,
      QStringLiteral("选择 1 张：设置为当前图案的投影图像；选择多张：每张图像建立一个新图案"));
  rename_pattern_btn = button(QStringLiteral("重命名"), row);
  delete_pattern_btn = button(QStringLiteral("- 删除图案"), row);
  for (QPushButton* b :
       {new_pattern_btn, import_images_btn, rename_pattern_btn, delete_pattern_btn})
    layout->addWidget(b);
  connect(pattern_combo, &QComboBox::currentIndexChanged, this, &PatternEditor::_on_pattern_switch);
  connect(new_pattern_btn, &QPushButton::clicked, this, &PatternEditor::_on_new_pattern);
  connect(import_images_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_import_pattern_images);
  connect(rename_pattern_btn, &QPushButton::clicked, this, &PatternEditor::_on_rename_pattern);
  connect(delete_pattern_btn, &QPushButton::clicked, this, &PatternEditor::_on_delete_pattern);
  return row;
}

// Stacks the left side inside one scroll area. The sequence of build calls is a dependency, not
// just a visual order: build_tool_rows makes stroke_width_spin, build_bars makes the line-snap
// controls and region_fill_status_label, and build_canvas_area connects to them. Moving the canvas
// earlier would use pointers that have not been set.
QWidget* PatternEditor::build_left_column() {
  left_scroll = new ContentWidthScrollArea(this);
  left_scroll->setObjectName(QStringLiteral("PatternEditorLeftScrollArea"));
  left_scroll->setWidgetResizable(true);
  left_scroll->setFrameShape(QFrame::NoFrame);
  left_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  left_scroll->setToolTip(
      QStringLiteral("窗口高度不足时滚动左侧区域；投影变换控件不会被压缩或重叠。"));
  auto* content = new QWidget(left_scroll);
  auto* column = new QVBoxLayout(content);
  // The layout sets the content widget's minimum size to the sum of its rows. A resizable scroll
  // area does not shrink its content below that minimum, so a short window brings up the scroll
  // bar instead of squeezing rows into each other.
  column->setSizeConstraint(QLayout::SetMinimumSize);

  // Orientation row.
  auto* orientation_row = hbox();
  orientation_row->addWidget(new QLabel(QStringLiteral("全局投影方向"), content));
  orientation_label = new QLabel(content);
  orientation_label->setObjectName(QStringLiteral("SectionHint"));
  orientation_label->setToolTip(QStringLiteral(
      "设备/光路补偿在“光学校准”页设置；只在生成实际 DMD 上传帧时应用。画布、鼠标坐标和 PNG "
      "预览始终保持设计方向。"));
  orientation_row->addWidget(orientation_label);
  auto* no_flip = new QLabel(QStringLiteral("（仅补偿投影；不会翻动画布）"), content);
  no_flip->setObjectName(QStringLiteral("SectionHint"));
  orientation_row->addWidget(no_flip);
  orientation_row->addStretch(1);
  column->addLayout(orientation_row);

  // Projected-image row.
  auto* image_row = hbox();
  image_row->addWidget(new QLabel(QStringLiteral("投影图像"), content));
  source_name_label = new QLabel(QStringLiteral("无（仅使用 ROI）"), content);
  source_name_label->setMinimumWidth(170);
  source_name_label->setStyleSheet(QStringLiteral("color: #486581;"));
  image_row->addWidget(source_name_label, 1);
  image_row->addWidget(new QLabel(QStringLiteral("1-bit 阈值"), content));
  threshold_spin = new NoWheelEditorSpinBox(content);
  threshold_spin->setObjectName(QStringLiteral("threshold_spin"));
  // The range is that of an 8-bit grey level, and 128 sits in the middle. The value is set before
  // the connect below, so _on_source_options_changed does not run at a time when the canvas has
  // not been built.
  threshold_spin->setRange(0, 255);
  threshold_spin->setValue(128);
  image_row->addWidget(threshold_spin);
  invert_check = new QCheckBox(QStringLiteral("反相"), content);
  image_row->addWidget(invert_check);
  clear_source_btn = button(QStringLiteral("移除投影图像"), content);
  image_row->addWidget(clear_source_btn);
  column->addLayout(image_row);
  connect(threshold_spin, &QSpinBox::valueChanged, this,
          &PatternEditor::_on_source_options_changed);
  connect(invert_check, &QCheckBox::toggled, this, &PatternEditor::_on_source_options_changed);
  connect(clear_source_btn, &QPushButton::clicked, this, &PatternEditor::_on_clear_source_image);
  threshold_hint_label = new QLabel(content);
  threshold_hint_label->setObjectName(QStringLiteral("SectionHint"));
  threshold_hint_label->setWordWrap(true);
  column->addWidget(threshold_hint_label);

  column->addWidget(build_source_transform_group(content));
  column->addWidget(build_tool_rows(content));
  column->addWidget(build_bars(content));
  // The canvas area is the only entry in this column with a stretch factor, so spare height goes
  // to the drawing surface and not to the control rows above it.
  column->addWidget(build_canvas_area(content), 1);

  usage_hint_label = new QLabel(QString::fromUtf8(USAGE_HINT), content);
  usage_hint_label->setWordWrap(true);
  usage_hint_label->setStyleSheet(QStringLiteral("color: #888; font-size: 11px;"));
  column->addWidget(usage_hint_label);
  left_scroll->setWidget(content);
  return left_scroll;
}

// Builds the group that edits the selected bitmap layer, one labelled row per kind of change. The
// fields commit in different ways. Scale reacts to a value change; width, height, rotation and
// centre react when editing ends; X and Y have no connection here and rely on the apply button.
// Rotation and centre call the same slot as that button, so ending an edit in one of them applies
// the transform directly.
QWidget* PatternEditor::build_source_transform_group(QWidget* parent) {
  source_transform_group = new QGroupBox(QStringLiteral("投影图像变换（DMD 像素）"), parent);
  auto* rows = new QVBoxLayout(source_transform_group);
  rows->setContentsMargins(10, 8, 10, 8);
  rows->setSpacing(8);
  auto* g = source_transform_group;
  // The new row is added to the column before it is returned, so it already has an owner while the
  // caller fills it. Rows appear in the order of the calls, and an unused return value would still
  // leave a labelled empty row.
  auto new_row = [&](const QString& label) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    if (!label.isEmpty()) row->addWidget(section_label(label, g));
    rows->addLayout(row);
    return row;
  };

  auto* layers = new_row(QStringLiteral("位图图层"));
  source_layer_list = new QListWidget(g);
  source_layer_list->setMinimumHeight(58);
  source_layer_list->setMaximumHeight(74);
  source_layer_list->setMinimumWidth(260);
  layers->addWidget(source_layer_list, 1);
  // The row number is -1 when the list has no current item, for instance after it is cleared, so
  // the slot has to accept that as "no layer".
  connect(source_layer_list, &QListWidget::currentRowChanged, this,
          &PatternEditor::_on_source_layer_selected);

  // The layer actions continue on a second line beside their label in a narrow column.
  auto* actions_row = new_row(QStringLiteral("图层操作"));
  auto* actions = wrapping_row(nullptr, 8);
  actions_row->addLayout(actions, 1);
  add_source_layer_btn =
      button(QStringLiteral("+ 添加图像层…"), g,
             QStringLiteral("在当前 Pattern 内添加 PNG/BMP/JPEG/TIFF "
                            "位图层；每个图层可独立移动、缩放、旋转和调整层级。"));
  remove_source_layer_btn = button(QStringLiteral("- 删除图层"), g);
  edit_source_pixels_btn = button(QStringLiteral("像素编辑…"), g,
                                  QStringLiteral("非破坏性画笔、橡皮擦、局部遮罩、连通域选择、自动"
                                                 "轮廓和位图布尔编辑；原始文件不会被改写。"));
  reset_source_pixels_btn = button(QStringLiteral("清除像素编辑"), g);
  source_layer_up_btn = button(QStringLiteral("↑ 上移"), g);
  source_layer_down_btn = button(QStringLiteral("↓ 下移"), g);
  source_layer_visible_check = new QCheckBox(QStringLiteral("显示"), g);
  // Checked before toggled is connected, so this default does not count as a user edit of the
  // layer flags. Later setChecked calls do emit toggled when the state changes, so code that
  // copies a layer's flags into these boxes has to allow for the slot running.
  source_layer_visible_check->setChecked(true);
  source_layer_locked_check = new QCheckBox(QStringLiteral("锁定"), g);
  for (QWidget* w : std::initializer_list<QWidget*>{
           add_source_layer_btn, remove_source_layer_btn, edit_source_pixels_btn,
           reset_source_pixels_btn, source_layer_up_btn, source_layer_down_btn,
           source_layer_visible_check, source_layer_locked_check})
    actions->addWidget(w);
  actions->addStretch(1);
  connect(add_source_layer_btn, &QPushButton::clicked, this, &PatternEditor::_on_add_source_layers);
  connect(remove_source_layer_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_remove_source_layer);
  connect(edit_source_pixels_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_edit_source_pixels);
  connect(reset_source_pixels_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_reset_source_pixels);
  // The argument is a signed step in the list: -1 for the up button and 1 for the down button.
  // _on_move_roi_order in the inspector uses the same convention.
  connect(source_layer_up_btn, &QPushButton::clicked, this,
          [this] { _on_reorder_source_layer(-1); });
  connect(source_layer_down_btn, &QPushButton::clicked, this,
          [this] { _on_reorder_source_layer(1); });
  connect(source_layer_visible_check, &QCheckBox::toggled, this,
          &PatternEditor::_on_source_layer_flags_changed);
  connect(source_layer_locked_check, &QCheckBox::toggled, this,
          &PatternEditor::_on_source_layer_flags_changed);

  auto* extract = new_row(QStringLiteral("区域提取"));
  bitmap_to_roi_btn = button(
      QStringLiteral("位图自动转 ROI…"), g,
      QStringLiteral("按阈值、4/8 连通域、面积和形态学条件提取白色区域；生成独立的精确像素掩膜 "
                     "ROI，源位图文件保持不变。"));
  extract->addWidget(bitmap_to_roi_btn);
  auto* extract_note =
      new QLabel(QStringLiteral("预览并勾选目标区域；可分别生成或合并为一个 ROI。"), g);
  extract_note->setWordWrap(true);
  extract_note->setStyleSheet(QString::fromUtf8(HINT_11PX));
  extract->addWidget(extract_note, 1);
  connect(bitmap_to_roi_btn, &QPushButton::clicked, this, &PatternEditor::_on_bitmap_to_roi);

  // Makes an integer field whose parent is the group. With keyboard tracking off, valueChanged
  // waits until typing is finished, so entering 1920 does not report 1, 19 and 192 on the way.
  auto int_field = [g](int low, int high, int min_width) {
    auto* box = new ClickArmedWheelSpinBox(g);
    box->setRange(low, high);
    box->setKeyboardTracking(false);
    box->setMinimumWidth(min_width);
    return box;
  };
  auto* position = new_row(QStringLiteral("位置"));
  // Position may be negative, which lets an image begin outside the canvas and be only partly
  // visible. Width and height below start at 1, so neither side can become zero, and a ratio of
  // the two is always defined.
  source_x_spin = int_field(-32767, 32767, 112);
  source_y_spin = int_field(-32767, 32767, 112);
  position->addWidget(axis_label(QStringLiteral("X"), g));
  position->addWidget(source_x_spin);
  position->addWidget(axis_label(QStringLiteral("Y"), g));
  position->addWidget(source_y_spin);
  position->addStretch(1);

  auto* size = new_row(QStringLiteral("尺寸"));
  source_width_spin = int_field(1, 32767, 116);
  source_height_spin = int_field(1, 32767, 116);
  source_lock_aspect_check = new QCheckBox(QStringLiteral("锁定宽高比"), g);
  source_lock_aspect_check->setChecked(true);
  size->addWidget(axis_label(QStringLiteral("宽"), g));
  size->addWidget(source_width_spin);
  size->addWidget(axis_label(QStringLiteral("高"), g));
  size->addWidget(source_height_spin);
  size->addWidget(source_lock_aspect_check);
  size->addStretch(1);
  // editingFinished fires on Enter or when focus leaves, and setValue does not emit it. One slot
  // can therefore write the other dimension to keep the aspect ratio without setting off that
  // field's slot in return.
  connect(source_width_spin, &QSpinBox::editingFinished, this,
          &PatternEditor::_on_source_width_edited);
  connect(source_height_spin, &QSpinBox::editingFinished, this,
          &PatternEditor::_on_source_height_edited);
  connect(source_lock_aspect_check, &QCheckBox::toggled, this,
          &PatternEditor::_on_source_interaction_options_changed);

  auto* scale = new_row(QStringLiteral("原图缩放"));
  source_scale_spin = new ClickArmedWheelDoubleSpinBox(g);
  // The lower bound is the smallest positive value two decimals can show, so a scale of zero
  // cannot be entered. The single step of 10 matches the amount used by the two buttons beside the
  // field.
  source_scale_spin->setRange(0.01, 10000.0);
  source_scale_spin->setDecimals(2);
  source_scale_spin->setSingleStep(10.0);
  source_scale_spin->setSuffix(QStringLiteral("%"));
  // Needed because this field is connected to valueChanged. While typing 150, the intermediate
  // values 1 and 15 are also within range, and without this line each of them would rescale the
  // image on the way.
  source_scale_spin->setKeyboardTracking(false);
  source_scale_spin->setMinimumWidth(132);
  source_scale_down_btn =
      button(QStringLiteral("缩小 10%"), g, QStringLiteral("以图像中心为基准立即缩小 10%。"));
  source_scale_up_btn =
      button(QStringLiteral("放大 10%"), g, QStringLiteral("以图像中心为基准立即放大 10%。"));
  source_scale_down_btn->setMinimumWidth(88);
  source_scale_up_btn->setMinimumWidth(88);
  scale->addWidget(source_scale_spin);
  scale->addWidget(source_scale_down_btn);
  scale->addWidget(source_scale_up_btn);
  scale->addStretch(1);
  // Unlike editingFinished, valueChanged is also emitted when code calls setValue with a different
  // number. Anything that refreshes this field from the canvas must block its signals or tolerate
  // the slot being called.
  connect(source_scale_spin, &QDoubleSpinBox::valueChanged, this,
          &PatternEditor::_on_source_scale_value_changed);
  connect(source_scale_down_btn, &QPushButton::clicked, this,
          [this] { _on_source_scale_delta(-10.0); });
  connect(source_scale_up_btn, &QPushButton::clicked, this,
          [this] { _on_source_scale_delta(10.0); });

  auto* resampling = new_row(QStringLiteral("重采样"));
  source_resampling_combo = new ClickArmedWheelComboBox(g);
  // The second argument is stored as item data, so the choice can be read as a fixed key while the
  // visible text stays free to change. The first item added becomes current, which makes nearest
  // the default, and this happens before the connect below.
  source_resampling_combo->addItem(QStringLiteral("最近邻（二值推荐）"), QStringLiteral("nearest"));
  source_resampling_combo->addItem(QStringLiteral("Lanczos（灰度平滑）"),
                                   QStringLiteral("lanczos"));
  source_resampling_combo->setMinimumWidth(180);
  apply_source_transform_btn = button(QStringLiteral("应用精确变换"), g);
  // A dynamic property that a style sheet can match with a selector on "variant". It is set before
  // the button is first shown; changing it later would need the style to be reapplied to take
  // effect.
  apply_source_transform_btn->setProperty("variant", QStringLiteral("primary"));
  apply_source_transform_btn->setMinimumWidth(180);
  // Uses the scale field's size hint to give the button the same height as the spin boxes, so
  // source_scale_spin has to be created and configured before this line.
  apply_source_transform_btn->setFixedHeight(source_scale_spin->sizeHint().height());
  resampling->addWidget(source_resampling_combo, 1);
  resampling->addWidget(apply_source_transform_btn);
  connect(source_resampling_combo, &QComboBox::currentIndexChanged, this,
          &PatternEditor::_on_source_interaction_options_changed);
  connect(apply_source_transform_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_apply_source_transform);

  // Makes a field from 0.0 up to the given limit with one decimal. It serves both the rotation
  // angle and the centre coordinates, which cannot be negative.
  auto double_field = [g](double high, int min_width) {
    auto* box = new ClickArmedWheelDoubleSpinBox(g);
    box->setRange(0.0, high);
    box->setDecimals(1);
    box->setKeyboardTracking(false);
    box->setMinimumWidth(min_width);
    return box;
  };
  auto* rotation = new_row(QStringLiteral("对象旋转"));
  // 359.9 is the last one-decimal value below a full turn, so no angle can be entered in two ways:
  // a full turn is written as 0 and not as 360.
  source_rotation_spin = double_field(359.9, 112);
  source_rotation_spin->setSingleStep(1.0);
  source_rotation_spin->setSuffix(QStringLiteral("°"));
  rotation->addWidget(source_rotation_spin);
  const std::pair<const char*, double> turns[] = {
      {"↶ 左转 90°", -90.0}, {"↷ 右转 90°", 90.0}, {"旋转 180°", 180.0}};
  for (const auto& [text, delta] : turns) {
    auto* b = button(QString::fromUtf8(text), g);
    rotation->addWidget(b);
    // The turn is added to the angle now in the field, and the sum is not wrapped here. At 30°,
    // the left button passes -60; at 300°, the right button passes 390. Both lie outside the
    // field's own range, so _set_source_rotation must accept such values. The init-capture copies
    // delta, because the lambda outlives the loop and C++17 does not allow a structured binding to
    // be captured by name.
    connect(b, &QPushButton::clicked, this,
            [this, d = delta] { _set_source_rotation(source_rotation_spin->value() + d); });
  }
  auto* zero = button(QStringLiteral("恢复 0°"), g);
  rotation->addWidget(zero);
  rotation->addStretch(1);
  connect(zero, &QPushButton::clicked, this, [this] { _set_source_rotation(0.0); });
  connect(source_rotation_spin, &QDoubleSpinBox::editingFinished, this,
          &PatternEditor::_on_apply_source_transform);

  auto* centre = new_row(QStringLiteral("旋转中心"));
  // The limits are the last pixel indices of the 1920×1080 canvas counted from 0, so the centre
  // can be placed on any pixel but not beyond the right or bottom edge.
  source_center_x_spin = double_field(1919.0, 112);
  source_center_y_spin = double_field(1079.0, 112);
  source_center_reset_btn = button(QStringLiteral("图像中心"), g);
  centre->addWidget(axis_label(QStringLiteral("X"), g));
  centre->addWidget(source_center_x_spin);
  centre->addWidget(axis_label(QStringLiteral("Y"), g));
  centre->addWidget(source_center_y_spin);
  centre->addWidget(source_center_reset_btn);
  centre->addStretch(1);
  for (QDoubleSpinBox* box : {source_center_x_spin, source_center_y_spin})
    connect(box, &QDoubleSpinBox::editingFinished, this,
            &PatternEditor::_on_apply_source_transform);
  connect(source_center_reset_btn, &QPushButton::clicked, this,
          &PatternEditor::_reset_source_rotation_center);

  auto* presets = new_row(QStringLiteral("快速布局"));
  // Each entry holds the visible text, the key passed to _on_source_preset and the tooltip. Going
  // by the tooltips, a 1000×1000 image would become 1080×1080 with "fit", leaving bars at the
  // sides, and 1920×1920 with "cover", losing parts at the top and bottom.
  const std::array<std::array<const char*, 3>, 5> preset_buttons = {{
      {"居中", "center", ""},
      {"完整适应", "fit", "保持宽高比并完整显示图像；画布边缘可能出现黑边。"},
      {"覆盖画布", "cover", "保持宽高比并覆盖整个 DMD；超出画布的边缘会被裁剪。"},
      {"原始尺寸", "native", "按原始像素尺寸显示（100%），并放置在 DMD 中心。"},
      {"拉伸填满", "stretch", "强制拉伸到 1920×1080；不会裁剪，但可能改变图像比例。"},
  }};
  for (const auto& [text, preset, tip] : preset_buttons) {
    auto* b = button(QString::fromUtf8(text), g, QString::fromUtf8(tip));
    presets->addWidget(b, 1);
    // The key is turned into a QString that the lambda owns, so the connection does not depend on
    // the local table. A new preset needs an entry in the table and a matching key in the slot.
    connect(b, &QPushButton::clicked, this,
            [this, p = QString::fromUtf8(preset)] { _on_source_preset(p); });
  }

  source_status_label =
      new QLabel(QStringLiteral("导入投影图像后可设置位置、尺寸并在画布上拖动。"), g);
  source_status_label->setWordWrap(true);
  source_status_label->setStyleSheet(QString::fromUtf8(HINT_11PX));
  rows->addWidget(source_status_label);

  // The size hint is taken after the last row is added, so it covers the full content. Together
  // with the fixed vertical policy, it keeps the rows at their natural height and leaves the
  // shortage to the scroll area. Rows added after this line would not be counted in the minimum.
  source_transform_group->setMinimumHeight(source_transform_group->sizeHint().height());
  source_transform_group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Hidden and disabled are separate states, and both are set. Code that brings the group back has
  // to show it and also enable it.
  source_transform_group->hide();
  source_transform_group->setEnabled(false);
  return source_transform_group;
}

// Builds two wrapping rows: drawing tools with the stroke width, then selection and editing
// actions. The mode buttons made by add_tool are registered in tool_buttons, which is how the rest
// of the editor finds them by key. The text, fill and undo-point buttons start an action, are not
// modes and stay out of that map.
QWidget* PatternEditor::build_tool_rows(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);

  auto* tools = wrapping_row();
  const std::array<std::pair<const char*, const char*>, 6> drawing = {{{"◯ 圆", "circle"},
                                                                       {"▭ 矩形", "rect"},
                                                                       {"△ 多边形", "polygon"},
                                                                       {"· 单点", "point"},
                                                                       {"╱ 线段", "line"},
                                                                       {"✎ 自由手绘", "freehand"}}};
  // Creates a mode button, files it under its key and gives it an object name such as
  // "tool_circle". No button group is set, so a click toggles just the clicked button; unchecking
  // the previous tool is left to _on_tool_clicked. The pointer is returned so the caller can
  // adjust the button further.
  auto add_tool = [this, box](const char* text, const QString& tool, WrappingRowLayout* row,
                              const QString& tip = {}) {
    auto* b = button(QString::fromUtf8(text), box, tip);
    b->setCheckable(true);
    b->setObjectName(QStringLiteral("tool_") + tool);
    tool_buttons[tool] = b;
    row->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, tool] { _on_tool_clicked(tool); });
    return b;
  };
  for (const auto& [text, tool] : drawing) add_tool(text, QString::fromUtf8(tool), tools);
  // setChecked does not emit clicked, so this marks the circle button without calling
  // _on_tool_clicked, and the canvas does not exist yet at this point. The canvas must therefore
  // start with the circle tool by itself for the two to agree.
  tool_buttons[QStringLiteral("circle")]->setChecked(true);
  text_roi_btn =
      button(QStringLiteral("T 文字…"), box,
             QStringLiteral("输入中文或英文并生成可移动、缩放、旋转的精确文字 ROI；选中文字 ROI "
                            "后再次点击可编辑，双击 ROI 列表也可编辑。"));
  tools->addWidget(text_roi_btn);
  // clicked carries a bool, and the lambda drops it so that it cannot end up as an argument of
  // _on_text_roi.
  connect(text_roi_btn, &QPushButton::clicked, this, [this] { _on_text_roi(); });
  tools->addWidget(new QLabel(QStringLiteral("笔宽"), box));
  stroke_width_spin = new ClickArmedWheelSpinBox(box);
  stroke_width_spin->setObjectName(QStringLiteral("stroke_width_spin"));
  stroke_width_spin->setRange(1, 511);
  stroke_width_spin->setValue(CANVAS_DEFAULT_STROKE_WIDTH);
  stroke_width_spin->setSuffix(QStringLiteral(" px"));
  stroke_width_spin->setMinimumWidth(84);
  tools->addWidget(stroke_width_spin);
  tools->addStretch(1);
  column->addLayout(tools);

  auto* edits = wrapping_row();
  add_tool("✥ 选择/移动", QStringLiteral("select"), edits,
           QStringLiteral("拖动图形内部可移动位置；拖动圆形或矩形控制点可缩放；拖动多边形白色顶点可"
                          "局部编辑，拖动青色包围框角点可整体等比例缩放。"));
  // The tool starts disabled, in step with the transform group, which starts hidden and disabled.
  // It has to be enabled elsewhere once there is an image to transform.
  add_tool("▣ 图像变换", QStringLiteral("source"), edits)->setEnabled(false);
  fill_closed_btn = button(
      QStringLiteral("▰ 填充封闭区域"), box,
      QStringLiteral(
          "填充一个自由手绘闭合轮廓，或至少 3 "
          "条已选中的首尾相接线段；小缺口会先询问是否自动闭合，操作支持撤销/重做并进入投影输出。"));
  fill_closed_btn->setEnabled(false);
  edits->addWidget(fill_closed_btn);
  region_fill_btn =
      button(QStringLiteral("◎ 点选封闭块"), box,
             QStringLiteral("先选择自由手绘、线段或已填充的蒙版 "
                            "ROI，再进入此模式；鼠标悬停会高亮封闭块，单击填充，可连续点选多个区域"
                            "。按 Enter 完成，按 Esc 或右键退出；每次填充都可撤销/重做。"));
  // Checkable like a tool button, yet not in tool_buttons, so loops over that map do not touch it.
  // By the time its slot runs, the click has already flipped the checked state, which means the
  // slot sees the requested state and not the old one.
  region_fill_btn->setCheckable(true);
  region_fill_btn->setEnabled(false);
  edits->addWidget(region_fill_btn);
  undo_polygon_point_btn = button(
      QStringLiteral("↶ 上一点"), box,
      QStringLiteral("仅撤销当前尚未闭合多边形的最后一个顶点；也可使用 Backspace 或 Ctrl+Z。"));
  // Enabled only while a polygon draft has a point to take back, so it starts disabled. The canvas
  // reports changes to the draft through polygon_draft_changed.
  undo_polygon_point_btn->setEnabled(false);
  edits->addWidget(undo_polygon_point_btn);
  edits->addStretch(1);
  clear_btn = button(QStringLiteral("清空当前图案"), box);
  edits->addWidget(clear_btn);
  column->addLayout(edits);

  connect(fill_closed_btn, &QPushButton::clicked, this, &PatternEditor::_on_fill_selected_freehand);
  connect(region_fill_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_region_fill_tool_clicked);
  connect(undo_polygon_point_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_undo_polygon_point);
  connect(clear_btn, &QPushButton::clicked, this, &PatternEditor::_on_clear);
  return box;
}

// Builds the strips that appear above the canvas for particular tools. All four start hidden and
// take no space; they are shown as the tool requires. They must be built before the canvas, which
// uses the line-snap controls and the region fill label.
QWidget* PatternEditor::build_bars(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);

  region_fill_status_label = new QLabel(
      QStringLiteral("点选封闭块：先选中边界 ROI，再点击按钮进入；悬停预览，单击填充。"), box);
  region_fill_status_label->setWordWrap(true);
  region_fill_status_label->setStyleSheet(QStringLiteral(
      "color: #155724; background: #eaf8ee; border: 1px solid #b7e2c1;border-radius: 5px; "
      "padding: 5px 8px;"));
  region_fill_status_label->hide();
  column->addWidget(region_fill_status_label);

  line_bar = assistant_bar(box, QStringLiteral("#f0f7ff"), QStringLiteral("#b9d6ff"));
  auto* line_row = new QHBoxLayout(line_bar);
  line_row->setContentsMargins(10, 6, 10, 6);
  line_row->setSpacing(8);
  line_row->addWidget(new QLabel(QStringLiteral("直线辅助"), line_bar));
  line_snap_check = new QCheckBox(QStringLiteral("角度吸附"), line_bar);
  line_snap_check->setChecked(true);
  line_snap_check->setToolTip(QStringLiteral(
      "默认把线段吸附到规则方向，避免手抖产生轻微倾斜；绘制时按住 Alt 可临时自由角度。"));
  line_row->addWidget(line_snap_check);
  line_snap_combo = new ClickArmedWheelComboBox(line_bar);
  line_snap_combo->setObjectName(QStringLiteral("line_snap_combo"));
  // The item data is the snap step in degrees, stored as a double. A step of 45 allows directions
  // at 0, 45, 90 and so on, while 90 keeps lines horizontal or vertical.
  line_snap_combo->addItem(QStringLiteral("水平/垂直（90°）"), 90.0);
  line_snap_combo->addItem(QStringLiteral("含对角线（45°）"), 45.0);
  line_snap_combo->addItem(QStringLiteral("精细方向（15°）"), 15.0);
  // Selects the 45° entry. The combo and the check box are set before they are connected, so these
  // defaults do not reach the slot from here; build_canvas_area calls it once when the canvas
  // exists.
  line_snap_combo->setCurrentIndex(1);
  line_snap_combo->setMinimumWidth(150);
  line_snap_combo->setToolTip(QStringLiteral("吸附角度步进；按住 Shift 绘制时临时使用 15° 吸附。"));
  line_row->addWidget(line_snap_combo);
  line_row->addStretch(1);
  parallel_lines_btn =
      button(QStringLiteral("生成均匀平行线…"), line_bar,
             QStringLiteral("按数量、中心间距、长度、方向和线宽一次生成密集平行线阵列。"));
  line_row->addWidget(parallel_lines_btn);
  column->addWidget(line_bar);
  connect(line_snap_check, &QCheckBox::toggled, this,
          &PatternEditor::_on_line_snap_settings_changed);
  connect(line_snap_combo, &QComboBox::currentIndexChanged, this,
          &PatternEditor::_on_line_snap_settings_changed);
  connect(parallel_lines_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_generate_parallel_lines);

  polygon_bar = assistant_bar(box, QStringLiteral("#f0f7ff"), QStringLiteral("#b9d6ff"));
  auto* polygon_row = new QHBoxLayout(polygon_bar);
  polygon_row->setContentsMargins(10, 6, 10, 6);
  polygon_bar_label = new QLabel(polygon_bar);
  polygon_bar_label->setWordWrap(true);
  // "border: none" overrides the frame rule the label would otherwise inherit from assistant_bar,
  // which would draw a second rounded box inside the bar.
  polygon_bar_label->setStyleSheet(QStringLiteral("color: #184e8e; border: none;"));
  polygon_row->addWidget(polygon_bar_label, 1);
  column->addWidget(polygon_bar);

  freehand_bar = assistant_bar(box, QStringLiteral("#eef6ff"), QStringLiteral("#9ec5fe"));
  auto* freehand_row = new WrappingRowLayout(freehand_bar);
  freehand_row->setContentsMargins(10, 6, 10, 6);
  freehand_row->setSpacing(8);
  freehand_status_label = new QLabel(QStringLiteral("连续自由手绘 · 本次 0 笔"), freehand_bar);
  freehand_status_label->setStyleSheet(
      QStringLiteral("color: #184e8e; font-weight: 600; border: none;"));
  freehand_status_label->setToolTip(
      QStringLiteral("松开鼠标只结束当前笔画；每一笔都是可单独撤销的精确蒙版 ROI。"));
  freehand_row->addWidget(freehand_status_label);
  undo_stroke_btn =
      button(QStringLiteral("撤销上一笔"), freehand_bar,
             QStringLiteral("只撤销本次连续手绘会话中最后提交的一笔（Ctrl+Z 也可）。"));
  // Starts disabled to match the status text, which begins at 0 strokes for the session.
  undo_stroke_btn->setEnabled(false);
  freehand_row->addWidget(undo_stroke_btn);
  freehand_row->addStretch(1);
  freehand_row->addWidget(new QLabel(QStringLiteral("完成方式"), freehand_bar));
  freehand_finish_combo = new ClickArmedWheelComboBox(freehand_bar);
  freehand_finish_combo->setObjectName(QStringLiteral("freehand_finish_combo"));
  // The data keys "merged" and "separate" identify the result wanted when the session ends.
  // Changing the choice has no connection here, so it does not act on strokes already drawn at
  // that moment.
  freehand_finish_combo->addItem(QStringLiteral("合并为一个文字/图形 ROI（推荐）"),
                                 QStringLiteral("merged"));
  freehand_finish_combo->addItem(QStringLiteral("保留多个笔画 ROI（自动成组）"),
                                 QStringLiteral("separate"));
  freehand_finish_combo->setToolTip(
      QStringLiteral("合并模式便于把汉字或轮廓作为一个对象整体缩放；保留多笔画可分别命名和设置强度"
                     "，并自动建立可整体变换的持久组。"));
  freehand_row->addWidget(freehand_finish_combo);
  finish_freehand_btn = button(QStringLiteral("完成绘制"), freehand_bar,
                               QStringLiteral("结束连续手绘；也可按 Esc 或在画布上单击右键。"));
  freehand_row->addWidget(finish_freehand_btn);
  column->addWidget(freehand_bar);
  connect(undo_stroke_btn, &QPushButton::clicked, this, &PatternEditor::_on_undo_freehand_stroke);
  connect(finish_freehand_btn, &QPushButton::clicked, this, [this] { finish_freehand_session(); });
  return box;
}

// Builds the view controls, the scroll area and the canvas, then connects the canvas to widgets
// made earlier. It expects stroke_width_spin from build_tool_rows and the snap controls and fill
// label from build_bars.
QWidget* PatternEditor::build_canvas_area(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = hbox();
  load_background_btn = button(QStringLiteral("📷 加载背景图"), box);
  clear_background_btn = button(QStringLiteral("清除背景"), box);
  row->addWidget(load_background_btn);
  row->addWidget(clear_background_btn);
  row->addWidget(new QLabel(QStringLiteral("透明度"), box));
  opacity_slider = new QSlider(Qt::Horizontal, box);
  opacity_slider->setRange(0, 100);
  opacity_slider->setValue(40);
  row->addWidget(opacity_slider, 1);
  row->addWidget(new QLabel(QStringLiteral("缩放"), box));
  zoom_combo = new NoWheelEditorComboBox(box);
  zoom_combo->setObjectName(QStringLiteral("zoom_combo"));
  // The item data comes in two types: a string for the fitting mode and an int percentage for the
  // fixed steps, so a reader has to tell them apart before converting. Fitting is added first and
  // so becomes the starting choice, before the index signal is connected.
  zoom_combo->addItem(QStringLiteral("适合窗口"), QStringLiteral("fit_window"));
  for (int percent : {50, 75, 100, 125, 150, 200})
    zoom_combo->addItem(QStringLiteral("%1%").arg(percent), percent);
  zoom_combo->setToolTip(QStringLiteral(
      "“适合窗口”会自动完整显示 1920×1080 工作区；固定倍率放大后可使用滚动条平移。ROI "
      "坐标始终保持 DMD 像素单位。"));
  // The fit item's text grows with the fitted percent.
  keep_combo_texts_whole(zoom_combo,
                         {QStringLiteral("适合窗口（%1%）").arg(CANVAS_MAX_ZOOM_PERCENT)});
  row->addWidget(zoom_combo);
  cursor_label = new QLabel(QStringLiteral("坐标 —"), box);
  // Reserves room for the coordinates, so the slider and the zoom box do not shift each time the
  // pointer moves to a position with more or fewer digits.
  cursor_label->setMinimumWidth(112);
  cursor_label->setToolTip(QStringLiteral("鼠标所在位置的原生 DMD 像素坐标"));
  row->addWidget(cursor_label);
  column->addLayout(row);
  connect(load_background_btn, &QPushButton::clicked, this, &PatternEditor::_on_load_background);
  connect(clear_background_btn, &QPushButton::clicked, this, &PatternEditor::_on_clear_background);
  connect(zoom_combo, &QComboBox::currentIndexChanged, this, &PatternEditor::_on_zoom_changed);

  canvas_scroll = new QScrollArea(box);
  canvas_scroll->setObjectName(QStringLiteral("canvas_scroll"));
  // The canvas keeps its own size, which follows the zoom, and is centred when smaller than the
  // viewport. With resizing on, the scroll area would stretch it to the viewport and the fixed
  // zoom steps would lose their meaning.
  canvas_scroll->setWidgetResizable(false);
  canvas_scroll->setAlignment(Qt::AlignCenter);
  canvas_scroll->setMinimumSize(420, 280);
  // Both bars start off, in line with the fitting mode selected at start, where the whole work
  // area is visible. Fixed zoom steps need them back to allow panning, so the policy has to change
  // together with the zoom mode.
  canvas_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas_scroll->setToolTip(
      QStringLiteral("DMD 有效工作区 1920×1080；适合窗口模式始终显示完整工作区。"));
  canvas = new PatternCanvas(canvas_scroll);
  canvas_scroll->setWidget(canvas);
  column->addWidget(canvas_scroll, 1);
  // Called directly to hand the default snap settings to the new canvas, since they were set
  // before their signals were connected. It has to follow the creation of the canvas and comes
  // before wire_canvas, so signals the canvas might emit in response do not reach the editor yet.
  _on_line_snap_settings_changed();
  // Dividing by 100.0 keeps the fraction, so 40 becomes 0.4; integer division would give 0 for
  // every setting below 100. The slider got its starting value before this connect, so the canvas
  // first hears from it when the slider moves.
  connect(opacity_slider, &QSlider::valueChanged, this,
          [this](int value) { canvas->set_background_opacity(value / 100.0); });
  // The receiver is the canvas itself, with no editor slot between. The spin box was set to
  // CANVAS_DEFAULT_STROKE_WIDTH before this connection, so the canvas must begin with that same
  // width for the field to show the truth.
  connect(stroke_width_spin, &QSpinBox::valueChanged, canvas, &PatternCanvas::set_stroke_width);
  wire_canvas();
  return box;
}

// Routes canvas events to the editor. It needs the canvas and region_fill_status_label, because
// connecting a null object fails with just a runtime warning. The inspector is built afterwards,
// so roi_list and its neighbours do not exist yet, and the canvas should not be made to emit ROI
// or selection signals until build_layout has finished.
void PatternEditor::wire_canvas() {
  connect(canvas, &PatternCanvas::roi_added, this, &PatternEditor::_on_roi_added);
  connect(canvas, &PatternCanvas::roi_changed, this, &PatternEditor::_refresh_roi_list);
  connect(canvas, &PatternCanvas::selection_changed, this,
          &PatternEditor::_on_canvas_selection_changed);
  connect(canvas, &PatternCanvas::multi_selection_changed, this,
          &PatternEditor::_on_canvas_multi_selection_changed);
  connect(canvas, &PatternCanvas::source_transform_changed, this,
          &PatternEditor::_refresh_source_controls);
  // A change in the canvas history is passed on directly as a content change, with no editor slot
  // in between.
  connect(canvas, &PatternCanvas::history_changed, this, &PatternEditor::content_changed);
  connect(canvas, &PatternCanvas::polygon_draft_changed, this,
          &PatternEditor::_on_polygon_draft_changed);
  connect(canvas, &PatternCanvas::polygon_vertex_selection_changed, this,
          &PatternEditor::_on_polygon_vertex_selection_changed);
  connect(canvas, &PatternCanvas::cursor_position_changed, this,
          &PatternEditor::_on_cursor_position_changed);
  connect(canvas, &PatternCanvas::freehand_finish_requested, this,
          [this] { finish_freehand_session(); });
  connect(canvas, &PatternCanvas::drawing_finish_requested, this,
          &PatternEditor::_finish_persistent_drawing);
  // The canvas writes its status text straight into the label. Only the text travels this way;
  // whether the label is visible is decided separately.
  connect(canvas, &PatternCanvas::region_fill_status_changed, region_fill_status_label,
          &QLabel::setText);
}

// Builds the scrolled right-hand column: the ROI list, the actions on the selection, the bitmap
// layer card and the properties panel. The content widget has no parent, so the caller must pass
// it on, as build_layout does with setWidget. Most connections are gathered at the end, after the
// combos are filled, so filling them does not start an operation.
QWidget* PatternEditor::build_inspector() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("PatternEditorInspectorContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 6, 8);
  column->setSpacing(6);
  column->setSizeConstraint(QLayout::SetMinimumSize);

  roi_count_label = new QLabel(QStringLiteral("ROI 列表（当前图案 · 0）"), content);
  column->addWidget(roi_count_label);
  roi_list = new QListWidget(content);
  roi_list->setObjectName(QStringLiteral("roi_list"));
  roi_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  roi_list->setMinimumHeight(90);
  roi_list->setMaximumHeight(170);
  roi_list->setToolTip(QStringLiteral(
      "单击选择一个 ROI；Ctrl+单击可任意增选或取消；Shift+单击可连续范围多选；双击文字 ROI "
      "可重新编辑文字。"));
  column->addWidget(roi_list);
  // Selection and current row are separate in a QListWidget, and one click can change either or
  // both. The first signal reports that the set of selected ROIs changed, the second that the row
  // with focus moved, so both slots may run for one click and have to cope with either order.
  connect(roi_list, &QListWidget::itemSelectionChanged, this,
          &PatternEditor::_on_roi_multi_selection_changed);
  connect(roi_list, &QListWidget::currentRowChanged, this,
          &PatternEditor::_on_roi_current_row_changed);
  connect(roi_list, &QListWidget::itemDoubleClicked, this,
          &PatternEditor::_on_roi_item_double_clicked);
  auto* multi_hint = new QLabel(
      QStringLiteral(
          "多选提示：Ctrl+单击＝任意多选；Shift+单击＝连续多选；再次 Ctrl+单击可取消单项。"),
      content);
  multi_hint->setWordWrap(true);
  multi_hint->setStyleSheet(QString::fromUtf8(HINT_11PX));
  multi_hint->setToolTip(QStringLiteral("例如只选 L1 和 L3：先单击 L1，再按住 Ctrl 单击 L3。"));
  column->addWidget(multi_hint);
  selection_hint_label = new QLabel(content);
  selection_hint_label->setWordWrap(true);
  selection_hint_label->setStyleSheet(QString::fromUtf8(WARNING_11PX));
  column->addWidget(selection_hint_label);

  // Adds one row of controls to the column. By default a trailing stretch keeps them at the left;
  // passing false leaves the end open, and the returned layout lets the caller append a widget
  // that takes the remaining width.
  auto add_row = [&](std::initializer_list<QWidget*> widgets, bool stretch = true) {
    auto* row = hbox();
    for (QWidget* w : widgets) row->addWidget(w);
    if (stretch) row->addStretch(1);
    column->addLayout(row);
    return row;
  };
  // A template used twice: arg returns a new string with the direction filled in and leaves
  // order_tip unchanged. The rule it states is that list order is drawing order, so a later ROI
  // covers an earlier one where they overlap.
  const QString order_tip =
      QStringLiteral("在 ROI 绘制顺序中%1移动；列表越靠后越晚绘制，重叠时后绘制项覆盖前项。");
  duplicate_btn = button(QStringLiteral("复制 ROI"), content,
                         QStringLiteral("复制选中 ROI，并向右下偏移 20 个 DMD 像素。"));
  move_up_btn = button(QStringLiteral("↑ 上移"), content, order_tip.arg(QStringLiteral("向前")));
  move_down_btn = button(QStringLiteral("↓ 下移"), content, order_tip.arg(QStringLiteral("向后")));
  add_row({duplicate_btn, move_up_btn, move_down_btn});

  hide_btn = button(QStringLiteral("隐藏"), content,
                    QStringLiteral("仅在编辑预览中隐藏选中 ROI，便于检查重叠对象；不会改变 "
                                   "PNG、单帧 OTF、序列 OTF 或 YAML 数据。"));
  show_btn = button(QStringLiteral("显示"), content,
                    QStringLiteral("恢复选中 ROI 的编辑预览；实际 PNG/OTF 输出始终保持不变。"));
  solo_btn =
      button(QStringLiteral("独显"), content,
             QStringLiteral("仅在编辑预览中显示选中 ROI；不会改变 PNG/OTF 输出或 YAML 数据。"));
  // Solo is a lasting state and therefore checkable, while hide and show are single actions.
  // According to the tooltips these three affect the editing preview and not the exported image or
  // the saved project.
  solo_btn->setCheckable(true);
  add_row({hide_btn, show_btn, solo_btn});
  lock_btn = button(QStringLiteral("锁定"), content,
                    QStringLiteral("锁定后禁止鼠标移动、缩放、旋转和属性修改；支持撤销/重做。"));
  lock_btn->setCheckable(true);
  wireframe_btn =
      button(QStringLiteral("线框查看"), content,
             QStringLiteral("所有 ROI 只显示轮廓，便于识别完全重叠对象；不影响实际输出。"));
  wireframe_btn->setCheckable(true);
  add_row({lock_btn, wireframe_btn});
  overlap_label = new QLabel(content);
  overlap_label->setWordWrap(true);
  overlap_label->setStyleSheet(QString::fromUtf8(WARNING_11PX));
  overlap_label->hide();
  column->addWidget(overlap_label);

  select_all_btn = button(QStringLiteral("全选 ROI"), content,
                          QStringLiteral("选择当前 Pattern 中的全部 ROI；快捷键 Ctrl+A。"));
  clear_selection_btn = button(QStringLiteral("取消选择"), content);
  selection_status_label = new QLabel(QStringLiteral("已选择 0 个"), content);
  selection_status_label->setStyleSheet(QStringLiteral("color: #475467;"));
  // No trailing stretch here, because the status label added next takes the spare width itself and
  // has room for a growing count.
  auto* multi_row = add_row(
      {new QLabel(QStringLiteral("多对象"), content), select_all_btn, clear_selection_btn}, false);
  multi_row->addWidget(selection_status_label, 1);

  column->addWidget(new QLabel(QStringLiteral("排列"), content));
  arrange_combo = new ClickArmedWheelComboBox(content);
  arrange_combo->setObjectName(QStringLiteral("arrange_combo"));
  const std::array<std::pair<const char*, const char*>, 8> arrangements = {{
      {"左对齐", "align_left"},
      {"水平居中", "align_hcenter"},
      {"右对齐", "align_right"},
      {"顶对齐", "align_top"},
      {"垂直居中", "align_vcenter"},
      {"底对齐", "align_bottom"},
      {"水平等距分布", "distribute_horizontal"},
      {"垂直等距分布", "distribute_vertical"},
  }};
  // The key goes into the item data, so the arrangement can be identified without relying on the
  // translated text or on its position in the list.
  for (const auto& [text, data] : arrangements)
    arrange_combo->addItem(QString::fromUtf8(text), QString::fromUtf8(data));
  arrange_btn = button(QStringLiteral("应用排列"), content);
  auto* arrange_row = hbox();
  arrange_row->addWidget(arrange_combo, 1);
  arrange_row->addWidget(arrange_btn);
  column->addLayout(arrange_row);

  group_name_edit = new QLineEdit(content);
  limit_characters(group_name_edit, 128);
  group_name_edit->setPlaceholderText(QStringLiteral("可选名称（自动生成组名）"));
  group_name_edit->setToolTip(
      QStringLiteral("分组 ID 和名称会保存到 YAML；重新打开项目后，单击任一成员仍会选中整个组。"));
  group_btn = button(QStringLiteral("创建组"), content);
  ungroup_btn = button(QStringLiteral("解组"), content);
  auto* group_row = wrapping_row();
  group_row->addWidget(new QLabel(QStringLiteral("持久分组"), content));
  group_row->addWidget(group_name_edit, 1);
  group_row->addWidget(group_btn);
  group_row->addWidget(ungroup_btn);
  column->addLayout(group_row);

  boolean_combo = new ClickArmedWheelComboBox(content);
  boolean_combo->setObjectName(QStringLiteral("boolean_combo"));
  // The entry for no operation comes first and is current from the start. It is also the state in
  // which the original ROIs are used unchanged.
  boolean_combo->addItem(QStringLiteral("原始 ROI（不运算）"), QString());
  boolean_combo->addItem(QStringLiteral("并集（A ∪ B）"), QStringLiteral("union"));
  boolean_combo->addItem(QStringLiteral("交集（A ∩ B）"), QStringLiteral("intersection"));
  boolean_combo->addItem(QStringLiteral("差集（主选 ROI − 其余）"), QStringLiteral("difference"));
  boolean_combo->addItem(QStringLiteral("异或（仅保留奇数重叠）"), QStringLiteral("xor"));
  boolean_combo->setToolTip(
      QStringLiteral("选择运算后立即作用于画布、PNG、单帧上传和序列输出，但保留原始 "
                     "ROI。差集以当前主选 ROI 为 A。"));
  boolean_restore_btn =
      button(QStringLiteral("恢复原始 ROI"), content,
             QStringLiteral("取消实时布尔运算并恢复原始 ROI；不会删除任何图形。"));
  boolean_apply_btn = button(QStringLiteral("固化为单个 ROI"), content,
                             QStringLiteral("把当前实时结果转换成一个实际 ROI；此操作支持撤销。"));
  auto* boolean_row = wrapping_row();
  boolean_row->addWidget(new QLabel(QStringLiteral("布尔运算"), content));
  boolean_row->addWidget(boolean_combo, 1);
  boolean_row->addWidget(boolean_restore_btn);
  boolean_row->addWidget(boolean_apply_btn);
  column->addLayout(boolean_row);

  delete_vertex_btn = button(QStringLiteral("删除顶点"), content);
  delete_btn = button(QStringLiteral("删除选中 ROI"), content);
  add_row({delete_vertex_btn, delete_btn});
  grid_scan_btn =
      button(QStringLiteral("生成 Grid Scan…"), content,
             QStringLiteral("生成规则矩形 ROI 阵列；可建立逐位置扫描图案并自动加入序列。"));
  path_scan_btn = button(
      QStringLiteral("沿路径扫描…"), content,
      QStringLiteral(
          "选择单点、线段或自由手绘 ROI 后，沿中心轨迹等距生成独立刺激图案并自动加入 OTF 序列。"));
  add_row({grid_scan_btn, path_scan_btn});
  // These act on selected ROIs, and nothing is selected yet, so they start disabled. The grid scan
  // button is left out because it generates a new array and needs no selection.
  for (QPushButton* b :
       {duplicate_btn, move_up_btn, move_down_btn, arrange_btn, group_btn, ungroup_btn,
        boolean_restore_btn, boolean_apply_btn, delete_vertex_btn, delete_btn, path_scan_btn})
    b->setEnabled(false);

  // A card for the bitmap layer, with a text summary and two shortcuts to functions found
  // elsewhere in the editor. It starts hidden, and its controls hold no settings of their own that
  // would need to be kept in step.
  source_card = new QGroupBox(QStringLiteral("投影图像属性（位图层）"), content);
  auto* card = new QVBoxLayout(source_card);
  layer_summary_label = new QLabel(source_card);
  layer_summary_label->setWordWrap(true);
  layer_summary_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layer_summary_label->setStyleSheet(QStringLiteral("color: #344054; line-height: 1.35;"));
  card->addWidget(layer_summary_label);
  auto* card_note =
      new QLabel(QStringLiteral("PNG 是当前图案的整幅投影内容，不会自动变成矢量 "
                                "ROI。如需独立命名、灰度、光学校准或局部光强，可使用下方“位图自动转"
                                " ROI”提取连通区域，也可手动绘制 ROI。"),
                 source_card);
  card_note->setWordWrap(true);
  card_note->setStyleSheet(QString::fromUtf8(WARNING_11PX));
  card->addWidget(card_note);
  card_edit_source_btn = button(QStringLiteral("编辑投影图像位置、尺寸与二值化参数"), source_card);
  card_bitmap_to_roi_btn = button(QStringLiteral("位图自动转 ROI（连通域/轮廓提取）…"), source_card,
                                  QStringLiteral("对当前位图层进行非破坏性二值化和连通域提取。"));
  card->addWidget(card_edit_source_btn);
  card->addWidget(card_bitmap_to_roi_btn);
  source_card->hide();
  column->addWidget(source_card);

  roi_properties = new ROIPropertiesPanel(content);
  column->addWidget(roi_properties);
  // Takes up the spare height when the viewport is taller than the content, so the controls stay
  // together at the top.
  column->addStretch(1);

  connect(duplicate_btn, &QPushButton::clicked, this, &PatternEditor::_on_duplicate_roi);
  // -1 moves toward the start of the list. Since later items are drawn over earlier ones, moving
  // an ROI up in the list sends it further below the others on the canvas, and moving it down
  // brings it forward.
  connect(move_up_btn, &QPushButton::clicked, this, [this] { _on_move_roi_order(-1); });
  connect(move_down_btn, &QPushButton::clicked, this, [this] { _on_move_roi_order(1); });
  connect(hide_btn, &QPushButton::clicked, this, &PatternEditor::_on_hide_selected_rois);
  connect(show_btn, &QPushButton::clicked, this, &PatternEditor::_on_show_selected_rois);
  connect(solo_btn, &QPushButton::clicked, this, &PatternEditor::_on_toggle_solo_rois);
  connect(lock_btn, &QPushButton::clicked, this, &PatternEditor::_on_toggle_lock_rois);
  connect(wireframe_btn, &QPushButton::clicked, this, &PatternEditor::_on_toggle_wireframe_mode);
  connect(select_all_btn, &QPushButton::clicked, this, &PatternEditor::_on_select_all_rois);
  connect(clear_selection_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_clear_roi_selection);
  // The arrange combo has no connection; it only holds the choice until this button is pressed.
  // The boolean combo below differs, in that changing it calls its slot immediately.
  connect(arrange_btn, &QPushButton::clicked, this, &PatternEditor::_on_arrange_selected_rois);
  connect(group_btn, &QPushButton::clicked, this, &PatternEditor::_on_group_selected_rois);
  connect(ungroup_btn, &QPushButton::clicked, this, &PatternEditor::_on_ungroup_selected_rois);
  connect(boolean_combo, &QComboBox::currentIndexChanged, this,
          &PatternEditor::_on_boolean_operation_changed);
  connect(boolean_restore_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_preview_roi_boolean);
  connect(boolean_apply_btn, &QPushButton::clicked, this, &PatternEditor::_on_apply_roi_boolean);
  connect(delete_vertex_btn, &QPushButton::clicked, this,
          &PatternEditor::_on_delete_polygon_vertex);
  connect(delete_btn, &QPushButton::clicked, this, &PatternEditor::_on_delete);
  connect(grid_scan_btn, &QPushButton::clicked, this, &PatternEditor::_on_generate_grid_scan);
  connect(path_scan_btn, &QPushButton::clicked, this, &PatternEditor::_on_generate_path_scan);
  // Uses the same handler as the image transform tool button, but that button was not clicked, so
  // its checked state has not flipped. The handler therefore has to set the checked states itself
  // and not count on the click.
  connect(card_edit_source_btn, &QPushButton::clicked, this,
          [this] { _on_tool_clicked(QStringLiteral("source")); });
  // Shares its slot with bitmap_to_roi_btn in the transform group, so the extraction behaves the
  // same from either place.
  connect(card_bitmap_to_roi_btn, &QPushButton::clicked, this, &PatternEditor::_on_bitmap_to_roi);
  connect(roi_properties, &ROIPropertiesPanel::apply_requested, this,
          &PatternEditor::_on_apply_roi_properties);
  connect(roi_properties, &ROIPropertiesPanel::polygon_scale_requested, this,
          &PatternEditor::_on_scale_selected_rois);
  return content;
}

// Holds the two output actions in a frame of fixed height. It is placed beside the inspector's
// scroll area and not inside it, so it does not scroll away with a long ROI list.
QWidget* PatternEditor::build_output_footer() {
  auto* footer = new QFrame(this);
  footer->setObjectName(QStringLiteral("PatternEditorOutputFooter"));
  footer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* column = new QVBoxLayout(footer);
  column->setContentsMargins(0, 6, 0, 0);
  column->setSpacing(6);
  export_btn = button(QStringLiteral("导出当前图案预览 PNG"), footer);
  export_btn->setObjectName(QStringLiteral("export_btn"));
  upload_btn =
      button(QStringLiteral("上传当前图案到 DMD 并播放（单帧 OTF）"), footer,
             QStringLiteral("自动选择 RLE 或无压缩 24-bit OTF 格式上传当前 1920×1080 "
                            "黑白图案；上传期间自动停止状态轮询并逐条检查 DLPC900 错误码。"));
  upload_btn->setObjectName(QStringLiteral("upload_btn"));
  upload_btn->setStyleSheet(QStringLiteral("font-weight: bold;"));
  // Upload starts disabled and has to be enabled from outside this builder, while the PNG export
  // can be used from the start because it needs no device.
  upload_btn->setEnabled(false);
  column->addWidget(export_btn);
  column->addWidget(upload_btn);
  connect(export_btn, &QPushButton::clicked, this, &PatternEditor::_on_export);
  connect(upload_btn, &QPushButton::clicked, this, &PatternEditor::_on_upload);
  return footer;
}

}  // namespace dlpc900::gui
