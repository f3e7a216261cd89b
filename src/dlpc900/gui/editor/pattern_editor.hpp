#pragma once
// The pattern-design page (page key "pattern"): the project's ordered pattern list, one active
// pattern shown on the PatternCanvas, the ROI list and properties panel kept in step with the
// canvas selection, the tool buttons and continuous drawing sessions, the inspector commands, the
// zoom, the PNG export and the single-frame upload hand-off.
//
// The pattern objects are shared with the main window: `get_patterns` hands out the live objects
// (a caller that gives them to a worker copies them first) and the canvas edits the active one in
// place. Identity, not equal values, decides which entry is active.
//
// Signals to the window are direct. When the pattern list changes the page emits, in this order:
// `content_changed` (only when the active pattern changed: the canvas history is cleared),
// `patterns_changed` with all names, `grid_scan_patterns_created` / `path_scan_patterns_created`
// for scans, then `content_changed`. Every box, question and file dialog goes through the
// prompt seam.
//
// Sources by facet: pattern_editor.cpp (state, API, pattern list, ROI list and selection state),
// _layout (widget tree), _tools (tool choice and drawing sessions), _handlers (inspector and list
// commands), _scaling (absolute scale requests), _output (zoom, property commits with optical
// targets, PNG export, upload, list replacement), _layers (projected image layers and their
// dialogs), _generators (text ROIs and scan generators). GUI thread only.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/optics.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/text_roi.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QWidget;

namespace dlpc900::gui {

class ROIPropertiesPanel;

class PatternEditor : public Page {
  Q_OBJECT

 public:
  // How many selections keep their scale anchors.
  static constexpr std::size_t SCALE_ANCHOR_LIMIT = 32;

  explicit PatternEditor(QWidget* parent = nullptr);
  ~PatternEditor() override;

  // ---- The window's interface ----
  // A new list of the project's live patterns in index order (the objects themselves).
  std::vector<pattern_model::PatternPtr> get_patterns() const;
  QStringList get_pattern_names() const;
  // The project's output orientation value ("rotate_180" by default).
  QString get_output_orientation() const;
  // Unknown values raise ValueError before anything changes.
  void set_output_orientation(OutputOrientation orientation);
  void set_output_orientation(const QString& value);
  // Validates first (ValueError reaches the caller, nothing changes).
  void set_intensity_output_config(const IntensityOutputConfig& config);
  const IntensityOutputConfig& intensity_output_config() const { return intensity_output_config_; }
  void set_optical_calibrations(const std::vector<domain::OpticalCalibration>& calibrations,
                                const QString& active_id = {});
  void set_project_file_status(const std::optional<QString>& path, bool dirty);
  void set_recent_projects(const QStringList& paths);
  // An empty list becomes one "Pattern 1"; the objects are kept, not copied.
  void replace_patterns(std::vector<pattern_model::PatternPtr> patterns);
  // Null raises TypeError "pattern must be a Pattern"; an invalid ROI raises and adds nothing.
  int add_pattern(pattern_model::PatternPtr pattern, bool make_active = true);
  // Validated, added as one undo step and selected; returns its index.
  int add_roi_to_active_pattern(const pattern_model::ROI& roi);

  // ---- Projected image layers ----
  // Reads the files; one file replaces the active image, several become new patterns. Returns the
  // number of images taken; unreadable files are listed in one warning.
  int import_pattern_images(const QStringList& paths);
  // Adds the readable files as layers of the active pattern; returns how many were added.
  int add_source_layers(const QStringList& paths);
  void _refresh_image_layer_list();
  void _refresh_source_layer_summary();
  void _refresh_source_threshold_hint(std::optional<bool> has_source = std::nullopt);

  // ---- Text ROIs ----
  // Creates a text ROI, or edits the text ROI at `index` (else the current row).
  void _on_text_roi(std::optional<int> index = std::nullopt);
  void _on_roi_item_double_clicked(QListWidgetItem* item);
  static pattern_model::TextROISettings _text_roi_settings_from_roi(const pattern_model::ROI& roi);
  static support::Map _build_text_roi_params(const pattern_model::TextROISettings& settings);
  static std::string _default_text_roi_name(const std::string& text);

  // ---- Tools and drawing sessions ----
  void _on_tool_clicked(const QString& tool);
  void _apply_tool_state(const QString& tool);
  // Ends a continuous freehand mode towards `next_tool`; false when none was on.
  bool finish_freehand_session(const QString& next_tool = QStringLiteral("select"));
  // Ends a continuous line mode towards `next_tool`; false when the line tool was not current.
  bool finish_line_session(const QString& next_tool = QStringLiteral("select"));
  void _finish_persistent_drawing();
  bool freehand_session_active() const { return freehand_session_active_; }
  bool persistent_drawing_active() const { return persistent_drawing_active_; }
  // Strokes / lines of the running mode that are still in the active pattern.
  std::vector<int> live_session_positions(bool freehand) const;

  // ---- Lists and selection state ----
  void _refresh_pattern_combo();
  void _refresh_roi_list();
  void _update_roi_count_label();
  void _update_roi_selection_ui(std::optional<int> primary);
  void _refresh_source_controls();
  static QString roi_row_text(int row, const pattern_model::ROI& roi, bool hidden);

  // ---- Scaling and output ----
  void _on_scale_selected_rois(double scale_factor);
  std::size_t scale_anchor_count() const { return scale_anchors_.size(); }
  void _on_apply_roi_properties(const ROIUpdate& update, const pattern_model::ROIPtr& roi);
  ROIUpdate _resolve_roi_optical_target(const ROIUpdate& update, const std::string& roi_shape,
                                        bool show_in_panel);
  QString _suggest_preview_export_path() const;
  void _on_export();
  void _on_upload();
  void _schedule_fit_canvas_to_viewport();
  void _fit_canvas_to_viewport();
  bool fit_zoom_update_pending() const { return fit_zoom_update_pending_; }

  // ---- Widgets (tests and the window drive them) ----
  PatternCanvas* canvas = nullptr;
  QPushButton* upload_btn = nullptr;
  QPushButton* export_btn = nullptr;
  ROIPropertiesPanel* roi_properties = nullptr;

  QPushButton* open_project_btn = nullptr;
  QPushButton* save_project_btn = nullptr;
  QPushButton* save_as_project_btn = nullptr;
  QComboBox* recent_project_combo = nullptr;
  QLabel* project_status_label = nullptr;

  QComboBox* pattern_combo = nullptr;
  QPushButton* new_pattern_btn = nullptr;
  QPushButton* import_images_btn = nullptr;
  QPushButton* rename_pattern_btn = nullptr;
  QPushButton* delete_pattern_btn = nullptr;

  QScrollArea* left_scroll = nullptr;
  QScrollArea* inspector_scroll = nullptr;
  QLabel* orientation_label = nullptr;
  QLabel* source_name_label = nullptr;
  QSpinBox* threshold_spin = nullptr;
  QCheckBox* invert_check = nullptr;
  QPushButton* clear_source_btn = nullptr;
  QLabel* threshold_hint_label = nullptr;

  QGroupBox* source_transform_group = nullptr;
  QListWidget* source_layer_list = nullptr;
  QPushButton* add_source_layer_btn = nullptr;
  QPushButton* remove_source_layer_btn = nullptr;
  QPushButton* edit_source_pixels_btn = nullptr;
  QPushButton* reset_source_pixels_btn = nullptr;
  QPushButton* source_layer_up_btn = nullptr;
  QPushButton* source_layer_down_btn = nullptr;
  QCheckBox* source_layer_visible_check = nullptr;
  QCheckBox* source_layer_locked_check = nullptr;
  QPushButton* bitmap_to_roi_btn = nullptr;
  QSpinBox* source_x_spin = nullptr;
  QSpinBox* source_y_spin = nullptr;
  QSpinBox* source_width_spin = nullptr;
  QSpinBox* source_height_spin = nullptr;
  QCheckBox* source_lock_aspect_check = nullptr;
  QDoubleSpinBox* source_scale_spin = nullptr;
  QPushButton* source_scale_down_btn = nullptr;
  QPushButton* source_scale_up_btn = nullptr;
  QComboBox* source_resampling_combo = nullptr;
  QPushButton* apply_source_transform_btn = nullptr;
  QDoubleSpinBox* source_rotation_spin = nullptr;
  QDoubleSpinBox* source_center_x_spin = nullptr;
  QDoubleSpinBox* source_center_y_spin = nullptr;
  QPushButton* source_center_reset_btn = nullptr;
  QLabel* source_status_label = nullptr;

  // Tool buttons by canvas tool name (the eight tools).
  std::map<QString, QPushButton*> tool_buttons;
  QPushButton* text_roi_btn = nullptr;
  QSpinBox* stroke_width_spin = nullptr;
  QPushButton* fill_closed_btn = nullptr;
  QPushButton* region_fill_btn = nullptr;
  QPushButton* undo_polygon_point_btn = nullptr;
  QPushButton* clear_btn = nullptr;

  QLabel* region_fill_status_label = nullptr;
  QFrame* line_bar = nullptr;
  QCheckBox* line_snap_check = nullptr;
  QComboBox* line_snap_combo = nullptr;
  QPushButton* parallel_lines_btn = nullptr;
  QFrame* polygon_bar = nullptr;
  QLabel* polygon_bar_label = nullptr;
  QFrame* freehand_bar = nullptr;
  QLabel* freehand_status_label = nullptr;
  QPushButton* undo_stroke_btn = nullptr;
  QComboBox* freehand_finish_combo = nullptr;
  QPushButton* finish_freehand_btn = nullptr;

  QPushButton* load_background_btn = nullptr;
  QPushButton* clear_background_btn = nullptr;
  QSlider* opacity_slider = nullptr;
  QComboBox* zoom_combo = nullptr;
  QLabel* cursor_label = nullptr;
  QScrollArea* canvas_scroll = nullptr;
  QLabel* usage_hint_label = nullptr;

  QLabel* roi_count_label = nullptr;
  QListWidget* roi_list = nullptr;
  QLabel* selection_hint_label = nullptr;
  QPushButton* duplicate_btn = nullptr;
  QPushButton* move_up_btn = nullptr;
  QPushButton* move_down_btn = nullptr;
  QPushButton* hide_btn = nullptr;
  QPushButton* show_btn = nullptr;
  QPushButton* solo_btn = nullptr;
  QPushButton* lock_btn = nullptr;
  QPushButton* wireframe_btn = nullptr;
  QLabel* overlap_label = nullptr;
  QPushButton* select_all_btn = nullptr;
  QPushButton* clear_selection_btn = nullptr;
  QLabel* selection_status_label = nullptr;
  QComboBox* arrange_combo = nullptr;
  QPushButton* arrange_btn = nullptr;
  QLineEdit* group_name_edit = nullptr;
  QPushButton* group_btn = nullptr;
  QPushButton* ungroup_btn = nullptr;
  QComboBox* boolean_combo = nullptr;
  QPushButton* boolean_restore_btn = nullptr;
  QPushButton* boolean_apply_btn = nullptr;
  QPushButton* delete_vertex_btn = nullptr;
  QPushButton* delete_btn = nullptr;
  QPushButton* grid_scan_btn = nullptr;
  QPushButton* path_scan_btn = nullptr;
  QGroupBox* source_card = nullptr;
  QLabel* layer_summary_label = nullptr;
  QPushButton* card_edit_source_btn = nullptr;
  QPushButton* card_bitmap_to_roi_btn = nullptr;

 signals:
  void project_open_requested();
  void project_save_requested();
  void project_save_as_requested();
  void project_recent_requested(const QString& path);
  // The 259,200-byte DMD raster of the active pattern, output orientation applied.
  void upload_requested(const QByteArray& raster);
  void patterns_changed(const QStringList& names);
  void grid_scan_patterns_created(const QList<int>& indexes);
  void path_scan_patterns_created(const QList<int>& indexes);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Layout.
  void build_layout();
  QWidget* build_project_row();
  QWidget* build_pattern_row();
  QWidget* build_left_column();
  QWidget* build_source_transform_group(QWidget* parent);
  QWidget* build_tool_rows(QWidget* parent);
  QWidget* build_bars(QWidget* parent);
  QWidget* build_canvas_area(QWidget* parent);
  QWidget* build_inspector();
  QWidget* build_output_footer();
  void wire_canvas();
  void rewrite_orientation_label();

  // Pattern list.
  void _on_pattern_switch(int index);
  void _on_new_pattern();
  void _on_rename_pattern();
  void _on_delete_pattern();
  void _on_recent_project_selected(int index);
  void activate_pattern(int index);
  pattern_model::Pattern& active_pattern() const;
  bool continuous_drawing_in_force() const;
  void show_primary_in_panel(std::optional<int> primary);
  std::optional<int> current_row() const;

  // Tools.
  void _on_roi_added(const pattern_model::ROIPtr& roi);
  void _update_freehand_session_ui();
  void _on_undo_freehand_stroke();
  void _on_polygon_draft_changed(int count);
  void _on_undo_polygon_point();
  void _on_polygon_vertex_selection_changed(std::optional<int> index);
  void _on_line_snap_settings_changed();
  void _on_region_fill_tool_clicked(bool pressed);
  void show_unselected_after_stroke(bool freehand_bar);

  // Handlers.
  void _on_roi_multi_selection_changed();
  void _on_roi_current_row_changed(int row);
  void _on_canvas_selection_changed(std::optional<int> index);
  void _on_canvas_multi_selection_changed(const std::vector<int>& indexes);
  void _on_select_all_rois();
  void _on_clear_roi_selection();
  void _on_arrange_selected_rois();
  void _on_group_selected_rois();
  void _on_ungroup_selected_rois();
  void _on_hide_selected_rois();
  void _on_show_selected_rois();
  void _on_toggle_solo_rois();
  void _on_toggle_lock_rois();
  void _on_toggle_wireframe_mode();
  void _on_boolean_operation_changed();
  void _on_preview_roi_boolean();
  void _on_apply_roi_boolean();
  void _on_clear();
  void _on_delete();
  void _on_delete_polygon_vertex();
  void _on_fill_selected_freehand();
  void _on_duplicate_roi();
  void _on_move_roi_order(int direction);
  void _on_load_background();
  void _on_clear_background();
  void set_current_row(int row);
  // Runs `action`; a ValueError is shown in a warning box titled `title`. Returns success.
  template <class F>
  bool refusable(const QString& title, F&& action) {
    try {
      action();
      return true;
    } catch (const ValueError& error) {
      warning(this, title, QString::fromUtf8(error.what()));
      return false;
    }
  }

  // Output.
  void _on_zoom_changed(int index);
  void _on_cursor_position_changed(std::optional<QPoint> position);
  QByteArray upload_raster() const;

  // Image layers (pattern_editor_layers.cpp).
  void _on_import_pattern_images();
  void _on_source_options_changed();
  void _on_clear_source_image();
  void _on_source_layer_selected(int row);
  void _on_add_source_layers();
  void _on_remove_source_layer();
  void _on_edit_source_pixels();
  void _on_reset_source_pixels();
  void _on_reorder_source_layer(int direction);
  void _on_source_layer_flags_changed();
  void _on_bitmap_to_roi();
  void _on_apply_source_transform();
  void _on_source_width_edited();
  void _on_source_height_edited();
  void _on_source_interaction_options_changed();
  void _on_source_scale_value_changed();
  void _on_source_scale_delta(double delta);
  void _set_source_rotation(double angle);
  void _reset_source_rotation_center();
  void _on_source_preset(const QString& preset);
  // Commits `update` through the canvas; a ValueError is shown and the controls refresh.
  void commit_source_transform(const SourceTransformUpdate& update);
  SourceTransformUpdate source_transform_from_fields() const;
  // Removes the active layer or, without a list, resets the single image to the defaults.
  void remove_active_source();

  // Text ROIs and scan generators (pattern_editor_generators.cpp).
  void _on_generate_parallel_lines();
  void _on_generate_grid_scan();
  void _on_generate_path_scan();
  // Appends one pattern per ROI (named after it, all validated first) and switches to the first;
  // returns the new indexes.
  QList<int> append_scan_patterns(const std::vector<pattern_model::ROI>& rois);

  // State.
  std::vector<pattern_model::PatternPtr> _patterns;
  // The active pattern's rotation and rotation centre behind their one-decimal boxes.
  RecordTexts shown_source_;
  std::map<std::string, domain::OpticalCalibration> optical_calibrations_;
  std::vector<std::string> calibration_order_;
  QString active_calibration_id_;
  OutputOrientation output_orientation_ = DEFAULT_OUTPUT_COMPENSATION;
  IntensityOutputConfig intensity_output_config_;
  std::optional<QString> project_file_path_;
  std::optional<QString> last_export_directory_;
  bool fit_zoom_update_pending_ = false;
  bool freehand_session_active_ = false;
  std::vector<std::weak_ptr<pattern_model::ROI>> freehand_session_rois_;
  std::vector<std::weak_ptr<pattern_model::ROI>> line_session_rois_;
  bool persistent_drawing_active_ = false;

  // Scale anchors: one record per selection (the selected ROI objects, weakly held, in order).
  struct ScaleAnchor {
    std::vector<std::weak_ptr<pattern_model::ROI>> identity;
    pattern_model::PointF center;
    double anchor_percent = 100.0;
    std::vector<pattern_model::ROI> anchors;
    std::vector<std::string> last_signatures;
  };
  std::vector<ScaleAnchor> scale_anchors_;  // insertion order, oldest first
};

}  // namespace dlpc900::gui
