// PatternEditor facet: projected image layers. Importing image files as patterns, adding layers to
// the active pattern, the layer list and its actions, threshold and inversion, the exact transform
// controls, presets, the read-only summaries, and the hand-offs to the pixel editor and to the
// bitmap-to-ROI dialog.
//
// Transforms, presets, pixel edits and conversions go through the canvas (one undo step each);
// the list operations, flags, threshold and inversion change the pattern directly and re-render.
// Files are read through the bounded loader, so a huge image is refused from its header.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/bitmap_pixel_editor.hpp"
#include "dlpc900/gui/editor/bitmap_to_roi_dialog.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/pattern_model/image_source.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using support::round_half_even_int;

namespace {

// Both open dialogs share this filter. It limits what the dialog lists; paths passed straight to
// the import methods are judged by whether they decode.
const QString IMAGE_FILTER = QStringLiteral("Image (*.png *.bmp *.jpg *.jpeg *.tif *.tiff)");
const char* const NO_IMAGE_HINT = "请先在当前 Pattern 中导入或选择一个位图图层。";

QString style_11px(const char* colour) {
  return QStringLiteral("color: %1; font-size: 11px;").arg(QString::fromLatin1(colour));
}

QString file_name_of(const std::string& path) {
  return QString::fromStdString(std::filesystem::path(path).filename().string());
}

// A file as the importers read it: the resolved path, the decoded gray image and its suggestions.
struct ReadImage {
  // Holds the resolved path, which is stored in the pattern or layer and read again later for
  // rendering and pixel edits.
  std::string path;
  std::string stem;
  std::int64_t threshold = 128;
  // Set to "nearest" for pure black and white images so that scaling adds no gray between the two
  // levels.
  std::string resampling = "lanczos";
  int width = 0;
  int height = 0;
};

// Expands a home prefix, makes the path absolute and resolves links where possible. "~" and
// "~/a.png" are expanded, while "~name/a.png" is left as typed. This form of absolute() throws on
// failure, so the caller must be ready to catch; read_images turns that into a failure line.
std::string resolved_path(const QString& given) {
  QString text = given;
  if (text == QLatin1String("~") || text.startsWith(QLatin1String("~/")))
    text = QDir::homePath() + text.mid(1);
  // weakly_canonical accepts a path whose tail does not exist. If it still fails, the absolute
  // path is used, so a missing file is reported by the decoder and not here.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(text.toStdString());
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  return (ec ? absolute : canonical).string();
}

// One sample other than 0 or 255 makes the image non-binary, so a black and white drawing with
// smoothed edges counts as gray.
bool is_binary(const support::Image& gray) {
  const std::uint8_t* p = gray.data();
  return std::all_of(p, p + gray.size_bytes(), [](std::uint8_t v) { return v == 0 || v == 255; });
}

// Reads every path; unreadable ones become "<file name>: <error text>" lines.
std::vector<ReadImage> read_images(const QStringList& paths, QStringList& failures) {
  std::vector<ReadImage> out;
  for (const QString& given : paths) {
    // The try block sits inside the loop so that one bad file does not stop the rest. Successful
    // entries keep the order of the given paths, and a path given twice yields two entries.
    try {
      const std::string path = resolved_path(given);
      const pm::ImagePtr decoded = pm::_decoded_projected_source(pm::_source_cache_identity(path));
      const support::Image& gray = *decoded;
      // The entry is appended once its threshold, resampling and size are known, so an exception
      // on the way leaves no half-filled record in the result.
      ReadImage r;
      r.path = path;
      r.stem = std::filesystem::path(path).stem().string();
      r.threshold = pm::suggest_source_threshold(gray);
      r.resampling = is_binary(gray) ? "nearest" : "lanczos";
      r.width = gray.width();
      r.height = gray.height();
      out.push_back(std::move(r));
    } catch (const std::exception& e) {
      failures << QFileInfo(given).fileName() + QStringLiteral(": ") + QString::fromUtf8(e.what());
    }
  }
  return out;
}

// Returns the base name if it is free, otherwise the first free numbered form starting at 2: with
// "scan" and "scan (2)" taken, the result is "scan (3)". The caller must insert the result into
// the set before asking for the next name.
std::string unique_name(const std::string& base, const std::set<std::string>& taken) {
  if (!taken.contains(base)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!taken.contains(candidate)) return candidate;
  }
}

// The native size of the active image, or nothing when the file cannot be read.
std::optional<std::pair<int, int>> readable_native_size(const pm::Pattern& p) {
  if (!p.source_image_path) return std::nullopt;
  // Asking for the size may throw when the file has gone or is damaged. Turning that into an empty
  // result lets the refresh methods show an unreadable state instead of failing halfway.
  try {
    return p.source_native_size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The rectangle is unpacked by its users as x, y, width, height in DMD pixels. An exception while
// resolving it becomes an empty result, which closes the placement fields in
// _refresh_source_controls.
std::optional<pm::SourceRect> readable_rect(const pm::Pattern& p) {
  try {
    return p.resolved_source_rect();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Import and add ----

void PatternEditor::_on_import_pattern_images() {
  const FilesChoice choice = get_open_file_names(
      this, QStringLiteral("导入用于 DMD 投影的图案图像"), QString(), IMAGE_FILTER);
  if (choice.paths.isEmpty()) return;
  import_pattern_images(choice.paths);
}

void PatternEditor::_on_add_source_layers() {
  const FilesChoice choice = get_open_file_names(
      this, QStringLiteral("添加到当前 Pattern 的位图图层"), QString(), IMAGE_FILTER);
  if (choice.paths.isEmpty()) return;
  add_source_layers(choice.paths);
}

// One readable image replaces the active pattern's image; several become one new pattern each. The
// choice depends on how many files were read, not how many were given: three paths with two
// unreadable ones take the single-image branch. Returns the number of images placed.
int PatternEditor::import_pattern_images(const QStringList& paths) {
  QStringList failures;
  const std::vector<ReadImage> images = read_images(paths, failures);
  // Nothing has been changed at this point, so a wholly failed import leaves the patterns as they
  // were. An empty path list returns 0 without a message.
  if (images.empty()) {
    if (!failures.isEmpty())
      warning(this, QStringLiteral("没有可导入的图像"), failures.join(QLatin1Char('\n')));
    return 0;
  }
  // Puts an image into a pattern's source fields with nothing left of the previous image. The path
  // and the resets come before the "fit" preset, so that the placement is worked out for the new
  // image and not from old sizes or rotation.
  auto place_single = [](pm::Pattern& p, const ReadImage& r) {
    p.source_image_path = r.path;
    p.source_threshold = r.threshold;
    p.source_invert = false;
    p.source_width = 0;
    p.source_height = 0;
    p.source_rotation_deg = 0.0;
    p.source_rotation_center_x.reset();
    p.source_rotation_center_y.reset();
    // The pixel edits belonged to the previous image. A null value stands for no edits, which is
    // also what the reset button's enabled state tests.
    p.source_pixel_paint_mask = support::Value();
    p.source_pixel_erase_mask = support::Value();
    p.source_resampling = r.resampling;
    p.apply_source_preset("fit");
    // A layer list keeps the entry's name, visibility and lock; only its image changes.
    if (!p.image_layers.empty()) p.sync_active_image_layer();
  };
  int taken = 0;
  if (images.size() == 1) {
    place_single(active_pattern(), images.front());
    canvas->refresh_pattern();
    _refresh_source_controls();
    emit content_changed();
    taken = 1;
  } else {
    // A lone default pattern that is still empty is dropped, so the imported patterns do not
    // follow a blank one. A changed name, an ROI, an image, a layer or a background keeps it. The
    // list may be empty after this until the loop below refills it, which is certain because at
    // least two images were read.
    if (_patterns.size() == 1) {
      const pm::Pattern& only = *_patterns.front();
      if (only.name == "Pattern 1" && only.rois.empty() && !only.source_image_path &&
          only.image_layers.empty() && !only.background_image_path)
        _patterns.clear();
    }
    // Names are collected after the possible removal above, so "Pattern 1" is free again if the
    // blank pattern was dropped.
    std::set<std::string> names;
    for (const auto& p : _patterns) names.insert(p->name);
    for (const ReadImage& r : images) {
      const std::string name = unique_name(r.stem.empty() ? "Imported Pattern" : r.stem, names);
      // Recording the name at once keeps files of the same import apart: a/scan.png and b/scan.png
      // become "scan" and "scan (2)".
      names.insert(name);
      auto pattern = std::make_shared<pm::Pattern>(name);
      place_single(*pattern, r);
      _patterns.push_back(pattern);
    }
    // The last imported pattern becomes active. This must come before the refresh calls, because
    // they read the active pattern.
    canvas->set_active_pattern(_patterns.back());
    _refresh_pattern_combo();
    _refresh_roi_list();
    _refresh_source_controls();
    // Sent in this branch alone, since replacing the image of an existing pattern does not change
    // the list of pattern names.
    emit patterns_changed(get_pattern_names());
    emit content_changed();
    taken = int(images.size());
  }
  // Shown after the readable images are in place and the signals are sent, so the partial result
  // is already visible behind the message.
  if (!failures.isEmpty())
    warning(this, QStringLiteral("部分图像未导入"), failures.join(QLatin1Char('\n')));
  return taken;
}

// Adds one layer per readable file to the active pattern and returns how many were added. If none
// can be read, the pattern, the tool and the signals are left alone and only the failures are
// shown.
int PatternEditor::add_source_layers(const QStringList& paths) {
  QStringList failures;
  const std::vector<ReadImage> images = read_images(paths, failures);
  pm::Pattern& p = active_pattern();
  for (const ReadImage& r : images) {
    const auto [w, h] = pm::ImageLayerModel::_fit_size(r.width, r.height);
    pm::ProjectedImageLayer layer;
    layer.path = r.path;
    layer.name = r.stem;
    layer.threshold = r.threshold;
    // Centres the fitted layer, rounding an odd remainder down: in a frame 1920 wide, a layer 1441
    // wide leaves 479 columns and starts at x = 239.
    layer.x = support::floor_div(pm::DMD_FRAME_WIDTH - w, 2);
    layer.y = support::floor_div(pm::DMD_FRAME_HEIGHT - h, 2);
    layer.width = w;
    layer.height = h;
    layer.resampling = r.resampling;
    layer.transform_mode = "fit";
    p.add_image_layer(layer);
  }
  if (!images.empty()) {
    canvas->refresh_pattern();
    _refresh_source_controls();
    // Switches to the tool that moves projected images. The refresh before it matters, because it
    // enables the source tool button, which is disabled while a pattern has no image.
    _on_tool_clicked(QStringLiteral("source"));
    emit content_changed();
  }
  if (!failures.isEmpty())
    warning(this, QStringLiteral("部分图层未添加"), failures.join(QLatin1Char('\n')));
  return int(images.size());
}

// ---- Layer list ----

void PatternEditor::_refresh_image_layer_list() {
  // Rebuilds the list and its buttons from one of two forms: a real layer list, or a single image
  // kept directly in the pattern's source fields, shown as one row. Showing the single image does
  // not create a layer list.
  pm::Pattern& p = active_pattern();
  // The controls write to the pattern's source fields, so the active entry is brought up to date
  // before its label, flags and masks are read.
  if (!p.image_layers.empty()) p.sync_active_image_layer();
  QStringList rows;
  std::optional<int> current;
  std::optional<pm::ProjectedImageLayer> active;
  if (!p.image_layers.empty()) {
    for (const auto& layer : p.image_layers) rows << QString::fromStdString(layer.label());
    // An index outside the list is pulled to the nearest row: index 5 with three layers selects
    // row 2. The upper bound cannot be negative, because the list is not empty here.
    current = std::clamp(p.active_image_layer_index(), 0, int(p.image_layers.size()) - 1);
    active = p.image_layers[std::size_t(*current)];
  } else if (auto single = p._legacy_layer_snapshot()) {
    rows << QString::fromStdString(single->label());
    current = 0;
    active = single;
  }
  {
    // Without the blockers, clearing and refilling the list or setting the boxes would emit the
    // same signals as a user's action, and their handlers would change the pattern or start
    // another refresh.
    const QSignalBlocker b1(source_layer_list), b2(source_layer_visible_check),
        b3(source_layer_locked_check);
    source_layer_list->clear();
    for (int i = 0; i < int(rows.size()); ++i)
      source_layer_list->addItem(QStringLiteral("%1. %2").arg(i + 1).arg(rows[i]));
    // Row -1 leaves nothing selected when the pattern has no image.
    source_layer_list->setCurrentRow(current.value_or(-1));
    source_layer_visible_check->setChecked(active && active->visible);
    source_layer_locked_check->setChecked(active && active->locked);
  }
  // The lock closes the pixel edit buttons but not removal, which stays possible for a locked
  // layer.
  const bool editable = active && !active->locked;
  remove_source_layer_btn->setEnabled(!rows.isEmpty());
  edit_source_pixels_btn->setEnabled(editable);
  reset_source_pixels_btn->setEnabled(
      editable && (!active->pixel_paint_mask.is_null() || !active->pixel_erase_mask.is_null()));
  // The first row cannot move up and the last cannot move down; with a single row both buttons are
  // off.
  source_layer_up_btn->setEnabled(current && *current > 0);
  source_layer_down_btn->setEnabled(current && *current < int(rows.size()) - 1);
}

void PatternEditor::_on_source_layer_selected(int row) {
  pm::Pattern& p = active_pattern();
  // Row -1 comes from an empty selection. The one row shown for a single image without a layer
  // list is ignored too, since there is nothing to switch to.
  if (p.image_layers.empty() || row < 0 || row >= int(p.image_layers.size())) return;
  p.select_image_layer(row);
  canvas->refresh_pattern();
  _refresh_source_controls();
}

// Takes away the active layer or, without a layer list, puts the single image's fields back to
// their defaults. It does not check that an image exists; _on_remove_source_layer does that before
// calling it.
void PatternEditor::remove_active_source() {
  pm::Pattern& p = active_pattern();
  if (!p.image_layers.empty()) {
    p.remove_active_image_layer();
  } else {
    p.source_image_path.reset();
    p.source_invert = false;
    p.source_threshold = 128;
    p.source_x = p.source_y = p.source_width = p.source_height = 0;
    p.source_lock_aspect = true;
    p.source_resampling = "lanczos";
    p.source_transform_mode = "fit";
    p.source_rotation_deg = 0.0;
    p.source_rotation_center_x.reset();
    p.source_rotation_center_y.reset();
    p.source_pixel_paint_mask = support::Value();
    p.source_pixel_erase_mask = support::Value();
  }
  // With no image left the source tool has nothing to move. The tool is changed before the
  // refresh, because the refresh disables the tool's button and shows the transform group
  // according to the current tool.
  if (!p.source_image_path && canvas->current_tool() == QLatin1String("source"))
    _on_tool_clicked(QStringLiteral("select"));
  canvas->refresh_pattern();
  _refresh_source_controls();
  emit content_changed();
}

void PatternEditor::_on_remove_source_layer() {
  const pm::Pattern& p = active_pattern();
  // Returning here avoids a content_changed signal when there is nothing to remove.
  if (p.image_layers.empty() && !p.source_image_path) return;
  remove_active_source();
}

// With a layer list this removes the active layer; a single image returns to the defaults.
void PatternEditor::_on_clear_source_image() { _on_remove_source_layer(); }

void PatternEditor::_on_reorder_source_layer(int direction) {
  pm::Pattern& p = active_pattern();
  // A single image without a layer list has no neighbour to change places with.
  if (p.image_layers.empty()) return;
  p.reorder_active_image_layer(direction);
  canvas->refresh_pattern();
  _refresh_source_controls();
  emit content_changed();
}

void PatternEditor::_on_source_layer_flags_changed() {
  pm::Pattern& p = active_pattern();
  if (!p.source_image_path) return;
  // Visibility and lock are stored in layer entries, so a single image is first turned into a
  // layer list. The sync then saves the current source fields into the entry, so that selecting it
  // again below does not bring back older values.
  p.ensure_image_layer_model();
  p.sync_active_image_layer();
  const int index = std::clamp(p.active_image_layer_index(), 0, int(p.image_layers.size()) - 1);
  // A reference into the vector, valid as long as no layer is added or removed. It is last used
  // before select_image_layer is called.
  pm::ProjectedImageLayer& layer = p.image_layers[std::size_t(index)];
  layer.visible = source_layer_visible_check->isChecked();
  layer.locked = source_layer_locked_check->isChecked();
  p.select_image_layer(index);
  canvas->refresh_pattern();
  _refresh_source_controls();
  emit content_changed();
}

// ---- Threshold and inversion ----

void PatternEditor::_on_source_options_changed() {
  pm::Pattern& p = active_pattern();
  if (!p.source_image_path) return;
  // Writes to the pattern's source fields. With a layer list, the active entry receives the values
  // at the next sync_active_image_layer call, which the list refresh and the pixel and ROI
  // handlers make before they read the entry.
  p.source_threshold = threshold_spin->value();
  p.source_invert = invert_check->isChecked();
  _refresh_source_threshold_hint(true);
  canvas->refresh_pattern();
  emit content_changed();
}

// A caller that already knows whether there is an image passes it in; otherwise the active pattern
// is asked. The number shown comes from the spin box, so the box must be set before this is
// called.
void PatternEditor::_refresh_source_threshold_hint(std::optional<bool> has_source) {
  const bool has = has_source.value_or(active_pattern().source_image_path.has_value());
  if (has) {
    const int t = threshold_spin->value();
    // One arg call fills both %1 markers. At 128 the text says that gray 128 and above gives white
    // and anything below 128 gives black.
    threshold_hint_label->setText(
        QStringLiteral("阈值已启用：灰度 ≥ %1 输出为白，低于 %1 "
                       "输出为黑；仅影响 1-bit 预览和单帧输出，多位深序列保留源图灰度。")
            .arg(t));
    threshold_hint_label->setStyleSheet(style_11px("#16794b"));
  } else {
    threshold_hint_label->setText(QStringLiteral(
        "阈值当前不可用：它只处理“导入投影图像…”加载的位图；“加载背景图”仅作定位参考，不会投影，"
        "也不会启用阈值。"));
    threshold_hint_label->setStyleSheet(style_11px("#b54708"));
  }
}

// ---- Transform fields ----

SourceTransformUpdate PatternEditor::source_transform_from_fields() const {
  // Collects the placement as typed, without applying it. The fields must last have been filled
  // for the active pattern, because shown_source_ compares the boxes with what it displayed there.
  SourceTransformUpdate u;
  u.x = source_x_spin->value();
  u.y = source_y_spin->value();
  u.width = source_width_spin->value();
  u.height = source_height_spin->value();
  u.lock_aspect = source_lock_aspect_check->isChecked();
  const QString resampling = source_resampling_combo->currentData().toString();
  // A combo box without a current item gives an empty string, which is replaced by "nearest" so
  // that the update carries a resampling name.
  u.resampling = resampling.isEmpty() ? "nearest" : resampling.toStdString();
  // Boxes the operator left alone give back the pattern's own numbers: the angle unrounded, and a
  // centre that follows the geometry stays absent (kept as it is).
  u.rotation_deg = shown_source_.value(source_rotation_spin);
  u.rotation_center_x = shown_source_.value(source_center_x_spin);
  u.rotation_center_y = shown_source_.value(source_center_y_spin);
  // Typed numbers no longer follow a preset. Changing just the lock or the resampling takes
  // another path, which keeps the mode.
  u.mode = "custom";
  return u;
}

// Applies an update through the canvas and reports a refusal to the user. The refresh runs in
// either case, so after a refusal the boxes return to the pattern's real values.
void PatternEditor::commit_source_transform(const SourceTransformUpdate& update) {
  refusable(QStringLiteral("投影图像变换无效"), [&] { canvas->update_source_transform(update); });
  _refresh_source_controls();
}

void PatternEditor::_on_apply_source_transform() {
  if (!active_pattern().source_image_path) return;
  commit_source_transform(source_transform_from_fields());
}

namespace {

// The size fields after one of them was edited: with the aspect lock the other side follows the
// native aspect; both clamped into the placeable range. Nothing is applied yet.
void follow_size_edit(const pm::Pattern& p, bool width_edited, bool lock_aspect, QSpinBox* width,
                      QSpinBox* height, QDoubleSpinBox* scale) {
  // Without a native size there is no aspect to follow, so the typed fields stay as they are.
  const auto native = readable_native_size(p);
  if (!native) return;
  std::int64_t w = width->value(), h = height->value();
  // For a 400×300 image, typing a width of 200 gives a height of 150, and typing a height of 150
  // gives a width of 200. Without the lock both numbers are kept.
  if (lock_aspect && width_edited)
    h = round_half_even_int(double(w) * native->second / native->first);
  else if (lock_aspect)
    w = round_half_even_int(double(h) * native->first / native->second);
  // Clamping comes after the aspect step, because that step can leave the range: a 4000×1 image at
  // width 100 gives a height of 0, raised to 1. At the limits the exact aspect therefore gives way
  // to a valid size.
  w = std::clamp<std::int64_t>(w, 1, pm::MAX_SOURCE_DIMENSION);
  h = std::clamp<std::int64_t>(h, 1, pm::MAX_SOURCE_DIMENSION);
  // Setting one box here must not count as an edit of that box, which would start another round of
  // calculation or, for the scale, apply the transform.
  const QSignalBlocker b1(width), b2(height), b3(scale);
  width->setValue(int(w));
  height->setValue(int(h));
  // The scale is measured on the width alone, so a width of 200 for a native 400 shows 50 percent
  // even when the height was changed separately.
  scale->setValue(double(w) * 100.0 / native->first);
}

}  // namespace

void PatternEditor::_on_source_width_edited() {
  follow_size_edit(active_pattern(), true, source_lock_aspect_check->isChecked(), source_width_spin,
                   source_height_spin, source_scale_spin);
}

void PatternEditor::_on_source_height_edited() {
  follow_size_edit(active_pattern(), false, source_lock_aspect_check->isChecked(),
                   source_width_spin, source_height_spin, source_scale_spin);
}

// Unlike the width and height edits, a new scale is applied at once. The size is computed from the
// native image and not from the current size, so repeated changes do not add up rounding errors,
// and the layer grows or shrinks around its centre.
void PatternEditor::_on_source_scale_value_changed() {
  const pm::Pattern& p = active_pattern();
  const auto native = readable_native_size(p);
  const auto rect = native ? readable_rect(p) : std::nullopt;
  if (!native || !rect) return;
  const double s = source_scale_spin->value() / 100.0;
  // Halves round to the even number: 401×300 at 50 percent gives 200.5 and becomes 200×150. The
  // minimum of 1 keeps a tiny scale from producing an empty side.
  std::int64_t w = std::max<std::int64_t>(1, round_half_even_int(native->first * s));
  std::int64_t h = std::max<std::int64_t>(1, round_half_even_int(native->second * s));
  if (w > pm::MAX_SOURCE_DIMENSION || h > pm::MAX_SOURCE_DIMENSION) {
    // One factor shrinks both sides so that the aspect survives the limit. If the limit were 1000,
    // a size of 2000×500 would give a factor of 0.5 and end as 1000×250.
    const double f = std::min(double(pm::MAX_SOURCE_DIMENSION) / double(w),
                              double(pm::MAX_SOURCE_DIMENSION) / double(h));
    w = std::max<std::int64_t>(1, round_half_even_int(double(w) * f));
    h = std::max<std::int64_t>(1, round_half_even_int(double(h) * f));
  }
  const auto [x0, y0, w0, h0] = *rect;
  // A layer at x = 100 with width 200 has its centre at 200; scaled to width 100 it starts at 150.
  const double cx = double(x0) + double(w0) / 2.0, cy = double(y0) + double(h0) / 2.0;
  std::int64_t x = round_half_even_int(cx - double(w) / 2.0);
  std::int64_t y = round_half_even_int(cy - double(h) / 2.0);
  // Keeps at least one column and one row inside the frame. For a width of 100 the lowest x is
  // -99, where only the last column is still in view.
  x = std::clamp<std::int64_t>(x, -w + 1, pm::DMD_FRAME_WIDTH - 1);
  y = std::clamp<std::int64_t>(y, -h + 1, pm::DMD_FRAME_HEIGHT - 1);
  // Rotation, lock and resampling come from the fields. The geometry is replaced below, because
  // the position and size boxes still show the values from before the scaling.
  SourceTransformUpdate u = source_transform_from_fields();
  u.x = x;
  u.y = y;
  u.width = w;
  u.height = h;
  commit_source_transform(u);
}

void PatternEditor::_on_source_scale_delta(double delta) {
  // The field clamps into its range and, on a change, applies through its own signal.
  source_scale_spin->setValue(source_scale_spin->value() + delta);
}

void PatternEditor::_set_source_rotation(double angle) {
  // fmod keeps the sign of the angle, so the next line lifts negative results: 450 becomes 90, and
  // -90 becomes 270.
  double normalised = std::fmod(angle, 360.0);
  if (normalised < 0) normalised += 360.0;
  // A tiny negative angle plus 360 lands on or just below a full turn. It is set to 0 so that the
  // result does not show as 360.
  if (std::abs(normalised - 360.0) < 1e-9) normalised = 0.0;
  {
    // The signal is held back because the transform is applied explicitly below, once, even if the
    // box already showed this angle.
    const QSignalBlocker blocker(source_rotation_spin);
    source_rotation_spin->setValue(normalised);
  }
  _on_apply_source_transform();
}

// Puts the rotation centre at the middle of the placed image and applies it. With x = 100 and
// width 200 the covered columns are 100 to 299, so the centre is 199.5. _refresh_source_controls
// shows the same point when the pattern has no centre of its own.
void PatternEditor::_reset_source_rotation_center() {
  const auto rect = readable_rect(active_pattern());
  if (!rect) return;
  const auto [x, y, w, h] = *rect;
  {
    const QSignalBlocker b1(source_center_x_spin), b2(source_center_y_spin);
    source_center_x_spin->setValue(double(x) + double(w - 1) / 2.0);
    source_center_y_spin->setValue(double(y) + double(h - 1) / 2.0);
  }
  _on_apply_source_transform();
}

// Applies a change of aspect lock or resampling alone. The geometry is taken from the pattern's
// resolved rectangle and not from the boxes, so numbers typed but not yet applied are not carried
// along; the refresh after the commit replaces them.
void PatternEditor::_on_source_interaction_options_changed() {
  const pm::Pattern& p = active_pattern();
  const auto rect = p.source_image_path ? readable_rect(p) : std::nullopt;
  const QString resampling = source_resampling_combo->currentData().toString();
  if (!rect || resampling.isEmpty()) return;
  SourceTransformUpdate u;
  u.x = (*rect)[0];
  u.y = (*rect)[1];
  u.width = (*rect)[2];
  u.height = (*rect)[3];
  u.lock_aspect = source_lock_aspect_check->isChecked();
  u.resampling = resampling.toStdString();
  // Keeping the mode means that a fitted or covering image is still listed as such after its
  // resampling changes.
  u.mode = p.source_transform_mode;
  commit_source_transform(u);
}

void PatternEditor::_on_source_preset(const QString& preset) {
  if (!active_pattern().source_image_path) return;
  // The placement is worked out on the canvas side, so the boxes are refilled afterwards, also
  // when the preset was refused.
  refusable(QStringLiteral("投影图像变换无效"), [&] { canvas->apply_source_preset(preset); });
  _refresh_source_controls();
}

// ---- Pixel edits ----

void PatternEditor::_on_edit_source_pixels() {
  pm::Pattern& p = active_pattern();
  const QString title = QStringLiteral("位图像素编辑");
  if (!p.source_image_path) {
    information(this, title, QString::fromUtf8(NO_IMAGE_HINT));
    return;
  }
  // The lock is stored in the layer entry, so a single image needs a layer list before it can be
  // tested.
  p.ensure_image_layer_model();
  p.sync_active_image_layer();
  const int index = std::clamp(p.active_image_layer_index(), 0, int(p.image_layers.size()) - 1);
  if (p.image_layers[std::size_t(index)].locked) {
    information(this, title, QStringLiteral("当前位图图层已锁定，请先取消“锁定”。"));
    return;
  }
  // Declared outside the try block so that the dialog survives it: decoding and construction may
  // throw and are reported there, while the dialog itself runs afterwards.
  std::unique_ptr<BitmapPixelEditorDialog> dialog;
  try {
    // The dialog gets its own copy of the decoded image along with the current masks. Its result
    // comes back as paint and erase masks, so the image file is not rewritten.
    dialog = std::make_unique<BitmapPixelEditorDialog>(
        support::Image(
            *pm::_decoded_projected_source(pm::_source_cache_identity(*p.source_image_path))),
        p.source_threshold, p.source_invert, p.source_pixel_paint_mask, p.source_pixel_erase_mask,
        this);
  } catch (const std::exception& e) {
    warning(this, QStringLiteral("无法打开位图像素编辑"), QString::fromUtf8(e.what()));
    return;
  }
  if (exec_dialog(*dialog) != QDialog::Accepted) return;
  bool changed = false;
  const bool ok = refusable(QStringLiteral("无法应用位图像素编辑"), [&] {
    // A mask that the dialog leaves empty is passed on as a null value, meaning no edits of that
    // kind.
    const auto [paint, erase] = dialog->pixel_edit_masks();
    changed = canvas->apply_source_pixel_edits(paint ? support::Value(*paint) : support::Value(),
                                               erase ? support::Value(*erase) : support::Value());
  });
  // A refused edit, or one that changes nothing, leaves the controls alone and sends no signal.
  if (ok && changed) {
    _refresh_source_controls();
    emit content_changed();
  }
}

void PatternEditor::_on_reset_source_pixels() {
  if (!active_pattern().source_image_path) return;
  bool changed = false;
  const bool ok = refusable(QStringLiteral("无法清除位图像素编辑"), [&] {
    // Two null values remove the paint and erase masks through the same canvas call as an edit, so
    // the removal can be undone like one.
    changed = canvas->apply_source_pixel_edits(support::Value(), support::Value());
  });
  if (ok && changed) {
    _refresh_source_controls();
    emit content_changed();
  }
}

// ---- Bitmap to ROI ----

void PatternEditor::_on_bitmap_to_roi() {
  // Renders the active layer, lets the user pick connected areas in the dialog, and turns them
  // into mask ROIs, either merged into one or one per area. The pattern's ROIs are not touched
  // until add_bitmap_component_rois is called near the end.
  pm::Pattern& p = active_pattern();
  const QString title = QStringLiteral("位图自动转 ROI");
  if (!p.source_image_path) {
    information(this, title, QString::fromUtf8(NO_IMAGE_HINT));
    return;
  }
  p.ensure_image_layer_model();
  p.sync_active_image_layer();
  const int index = p.active_image_layer_index();
  // The index is refused here and not clamped, because it is handed to the canvas later together
  // with the choice to hide the layer, and a clamped index could name another layer.
  if (index < 0 || index >= int(p.image_layers.size())) {
    warning(this, title, QStringLiteral("当前位图层索引无效，请重新选择图层。"));
    return;
  }
  // Works on a copy, so making it visible lets a hidden layer be analysed without showing it in
  // the pattern.
  pm::ProjectedImageLayer layer = p.image_layers[std::size_t(index)];
  layer.visible = true;
  support::Image frame;
  try {
    frame = pm::_render_image_layer(layer);
  } catch (const std::exception& e) {
    warning(this, QStringLiteral("无法分析当前位图层"), QString::fromUtf8(e.what()));
    return;
  }
  const std::string label =
      layer.name.empty() ? std::filesystem::path(layer.path).filename().string() : layer.name;
  BitmapToROIDialog dialog(frame, int(layer.threshold), false, QString::fromStdString(label), this);
  if (exec_dialog(dialog) != QDialog::Accepted) return;
  const auto components = dialog.selected_components();
  if (components.empty()) return;
  const std::string prefix = dialog.name_prefix().toStdString();
  // Masks are built at the size of the rendered frame, so the ROIs match the layer as it is placed
  // and not the pixels of the source file.
  const std::pair<int, int> frame_size{frame.width(), frame.height()};
  std::vector<pm::ROI> rois;
  if (dialog.output_mode() == QLatin1String("merged")) {
    // The merged ROI stores the sum of the component areas: areas of 40 and 25 give 65.
    std::int64_t area = 0;
    for (const auto& c : components) area += c.area;
    support::Map params =
        pm::_encode_mask_params(dlpc900::merge_component_masks(components, frame_size));
    // The source path and layer name are stored with the mask so that the ROI can be traced back
    // to its bitmap.
    params.set("bitmap_source_path", layer.path);
    params.set("bitmap_source_layer", layer.name);
    params.set("bitmap_component_count", std::int64_t(components.size()));
    params.set("bitmap_component_area", area);
    rois.emplace_back("mask", std::move(params));
    rois.back().name = prefix + " Group";
  } else {
    // Names are numbered by order in the selection, while bitmap_component_number keeps the
    // component's own number. With the prefix "Cell", picking components 2 and 5 gives "Cell 001"
    // and "Cell 002".
    int sequence = 0;
    for (const auto& c : components) {
      support::Map params = pm::_encode_mask_params(c.native_mask(frame_size));
      params.set("bitmap_source_path", layer.path);
      params.set("bitmap_source_layer", layer.name);
      params.set("bitmap_component_number", std::int64_t(c.number));
      params.set("bitmap_component_area", c.area);
      rois.emplace_back("mask", std::move(params));
      rois.back().name = support::format("%s %03d", prefix, ++sequence);
    }
  }
  std::optional<int> last;
  try {
    // The ROIs and the hiding of the source layer go to the canvas in one call, so a single undo
    // takes back the whole conversion.
    last = canvas->add_bitmap_component_rois(rois, index, dialog.hide_source_layer());
  } catch (const std::exception& e) {
    // Index and value errors of the conversion; nothing was recorded.
    warning(this, QStringLiteral("位图转 ROI 失败"), QString::fromUtf8(e.what()));
    return;
  }
  _refresh_roi_list();
  // The new row exists only after the ROI list has been rebuilt, so the selection has to follow
  // that refresh.
  if (last) set_current_row(*last);
  _refresh_source_controls();
  // Set after _refresh_source_controls, which writes its own text into this label and would
  // replace the message.
  source_status_label->setText(
      QStringLiteral("已从位图提取 %1 个精确像素掩膜 ROI；源文件未修改，可通过撤销恢复转换前状态。")
          .arg(rois.size()));
  source_status_label->setStyleSheet(style_11px("#16794b"));
  emit content_changed();
}

// ---- Refresh ----

void PatternEditor::_refresh_source_controls() {
  // Brings the image controls in line with the active pattern, then refreshes the threshold hint,
  // the layer list, the summary and the ROI selection. Handlers call it after changing the
  // pattern. It must not cause edits itself, which is why the signals are blocked while values are
  // set.
  pm::Pattern& p = active_pattern();
  const bool has_image = p.source_image_path.has_value();
  const auto native = has_image ? readable_native_size(p) : std::nullopt;
  const auto rect = has_image ? readable_rect(p) : std::nullopt;
  {
    // A QSignalBlocker cannot be copied, so each is held by pointer. They are released together at
    // the end of this block, before the later calls run.
    std::vector<std::unique_ptr<QSignalBlocker>> blockers;
    for (QObject* o : std::initializer_list<QObject*>{
             threshold_spin, invert_check, source_x_spin, source_y_spin, source_width_spin,
             source_height_spin, source_scale_spin, source_rotation_spin, source_center_x_spin,
             source_center_y_spin, source_scale_down_btn, source_scale_up_btn,
             source_lock_aspect_check, source_resampling_combo})
      blockers.push_back(std::make_unique<QSignalBlocker>(o));
    threshold_spin->setValue(int(p.source_threshold));
    invert_check->setChecked(p.source_invert);
    if (has_image && rect) {
      const auto [x, y, w, h] = *rect;
      // Stands in when the rectangle is known but the native size is not, so that the scale below
      // can still be computed.
      const int native_w = native ? native->first : 1;
      source_x_spin->setValue(int(x));
      source_y_spin->setValue(int(y));
      source_width_spin->setValue(int(w));
      source_height_spin->setValue(int(h));
      source_scale_spin->setValue(double(w) * 100.0 / native_w);
      // shown_source_ keeps the pattern's own number beside the box, which may display it rounded.
      // source_transform_from_fields relies on this to return the exact value of an untouched box.
      shown_source_.show(source_rotation_spin, p.source_rotation_deg, 0.0);
      // If the pattern has no centre of its own, the middle of the image is displayed: x = 100 and
      // width 200 show 199.5.
      shown_source_.show(source_center_x_spin, p.source_rotation_center_x,
                         double(x) + double(w - 1) / 2.0);
      shown_source_.show(source_center_y_spin, p.source_rotation_center_y,
                         double(y) + double(h - 1) / 2.0);
    }
    if (has_image) {
      source_lock_aspect_check->setChecked(p.source_lock_aspect);
      const int item =
          source_resampling_combo->findData(QString::fromStdString(p.source_resampling));
      // findData returns -1 for a name the box does not offer; the first entry is then shown.
      source_resampling_combo->setCurrentIndex(std::max(0, item));
    }
  }
  threshold_spin->setEnabled(has_image);
  invert_check->setEnabled(has_image);
  clear_source_btn->setEnabled(has_image);
  // The placement fields show an image's own placement only when its file can be read; otherwise
  // they would still hold another image's numbers, so they stay closed.
  source_transform_group->setEnabled(has_image && rect.has_value());
  source_transform_group->setVisible(has_image &&
                                     canvas->current_tool() == QLatin1String("source"));
  _schedule_fit_canvas_to_viewport();
  tool_buttons.at(QStringLiteral("source"))->setEnabled(has_image);

  if (has_image) {
    const QString name = file_name_of(*p.source_image_path);
    source_name_label->setText(
        native ? QStringLiteral("%1 (%2×%3)").arg(name).arg(native->first).arg(native->second)
               : name + QStringLiteral("（图像文件不可读取）"));
    source_name_label->setToolTip(QString::fromStdString(*p.source_image_path));
  } else {
    source_name_label->setText(QStringLiteral("无（仅使用 ROI）"));
    source_name_label->setToolTip(QString());
  }

  // The order of these tests decides which message wins. Cover comes before the clipping test
  // because a covering image usually reaches past the frame on purpose, and it would otherwise get
  // the warning.
  if (!has_image) {
    source_status_label->setText(QStringLiteral("导入投影图像后可设置位置、尺寸并在画布上拖动。"));
    source_status_label->setStyleSheet(style_11px("#486581"));
  } else if (!rect) {
    source_status_label->setText(QStringLiteral("输出范围：尚未解析"));
    source_status_label->setStyleSheet(style_11px("#b54708"));
  } else if (p.source_transform_mode == "cover") {
    source_status_label->setText(QStringLiteral(
        "覆盖画布：图像保持原比例铺满 1920×1080；超出工作区的边缘会按预览结果裁剪。"));
    source_status_label->setStyleSheet(style_11px("#175CD3"));
  } else if (p.source_transform_is_clipped()) {
    source_status_label->setText(
        QStringLiteral("⚠ 图像超出 DMD 1920×1080 工作区；超出部分会在预览和实际 OTF 输出中裁剪。"));
    source_status_label->setStyleSheet(style_11px("#b54708"));
  } else {
    // The end corner is inclusive: x = 100 with width 200 is shown as ending at 299.
    const auto [x, y, w, h] = *rect;
    source_status_label->setText(
        QStringLiteral("输出范围 (%1, %2) → (%3, %4)；GUI、PNG 与 OTF 使用同一渲染结果。")
            .arg(x)
            .arg(y)
            .arg(x + w - 1)
            .arg(y + h - 1));
    source_status_label->setStyleSheet(style_11px("#16794b"));
  }
  // Comes after the threshold box has been set above, because the hint takes its number from that
  // box.
  _refresh_source_threshold_hint(has_image);
  _refresh_image_layer_list();
  _refresh_source_layer_summary();
  _update_roi_selection_ui(canvas->get_selected_index());
}

void PatternEditor::_refresh_source_layer_summary() {
  // Builds the read-only description of the active image. Each value that needs the file has its
  // own fallback, so an unreadable image still gets its name, mode, threshold and rotation listed.
  const pm::Pattern& p = active_pattern();
  if (!p.source_image_path) {
    layer_summary_label->clear();
    layer_summary_label->setToolTip(QString());
    return;
  }
  const auto native = readable_native_size(p);
  const auto rect = readable_rect(p);
  QString kind = QStringLiteral("图像文件不可读取");
  if (native) {
    // If the binary test throws even though the size was readable, the image is described as gray
    // or colour.
    bool binary = false;
    try {
      binary = p.source_is_binary();
    } catch (const std::exception&) {
    }
    kind = binary ? QStringLiteral("二值位图") : QStringLiteral("灰度/彩色位图");
  }
  QString output = QStringLiteral("输出范围：尚未解析");
  if (rect) {
    const auto [x, y, w, h] = *rect;
    output =
        QStringLiteral("输出位置：X=%1，Y=%2\n输出尺寸：%3 × %4 DMD 像素")
            .arg(x)
            .arg(y)
            .arg(w)
            .arg(h) +
        (p.source_transform_is_clipped() ? QStringLiteral("\n裁剪状态：超出工作区的部分将被裁剪")
                                         : QStringLiteral("\n裁剪状态：完整位于 DMD 工作区"));
  }
  // A mode outside the four presets, including "custom", is shown as user-defined.
  const std::string& mode = p.source_transform_mode;
  const QString layout = mode == "fit"       ? QStringLiteral("完整适配")
                         : mode == "cover"   ? QStringLiteral("覆盖画布")
                         : mode == "native"  ? QStringLiteral("原始尺寸")
                         : mode == "stretch" ? QStringLiteral("拉伸填满")
                                             : QStringLiteral("自定义");
  QStringList lines;
  // An unreadable native size is written as 0 × 0. The rotation uses %g, which drops trailing
  // zeros, so 90.0 appears as 90.
  lines << QStringLiteral("文件名称：") + file_name_of(*p.source_image_path)
        << QStringLiteral("对象类型：投影图像层（不是 ROI）") << QStringLiteral("源图类型：") + kind
        << QStringLiteral("原始尺寸：%1 × %2 像素")
               .arg(native ? native->first : 0)
               .arg(native ? native->second : 0)
        << output << QStringLiteral("布局模式：") + layout
        << QStringLiteral("1-bit 阈值：%1；反相：%2")
               .arg(p.source_threshold)
               .arg(p.source_invert ? QStringLiteral("是") : QStringLiteral("否"))
        << QStringLiteral("重采样：") + (p.source_resampling == "nearest"
                                             ? QStringLiteral("最近邻")
                                             : QStringLiteral("Lanczos"))
        << QStringLiteral("对象旋转：") +
               QString::fromStdString(support::format("%g", p.source_rotation_deg)) +
               QStringLiteral("°（顺时针）");
  layer_summary_label->setText(lines.join(QLatin1Char('\n')));
  layer_summary_label->setToolTip(QString::fromStdString(*p.source_image_path));
}

}  // namespace dlpc900::gui
