#pragma once
// The 1920 x 1080 design canvas of the pattern editor: one active Pattern edited in place, its
// selection, its undo history, the scaled view, the handles and drags, the pointer and key
// gestures of the nine tools, the closed-region fills, the editor-only inspection aids and the
// multi-ROI operations (groups, Boolean combine, arrange, exact update).
//
// Everything is in native DMD pixels except the view, which maps to widget pixels. ROIs are told
// apart by identity (the pattern's shared ROI objects); whatever the canvas keeps beyond one call
// (history, hidden and solo sets, drag state, caches) holds shared or weak pointers, never
// addresses, so a new ROI can never be mistaken for a freed one.
//
// The canvas shows no dialogs: invalid arguments raise the model's errors before anything changes
// and the editor page shows them. Only the display rebuild catches render failures (a missing
// layer file): the view then shows the failure instead of the frame, so that an operation which
// changed the model still finishes with all its signals.
//
// Sources by facet: pattern_canvas.cpp (model, selection, history), _view (mapping, rendering,
// painting), _handles (handles and drags), _input (pointer and keys), _fills (closed-region
// fills), _inspection (hide, solo, wireframe, live Boolean), _groups (groups, combine, arrange,
// exact update).

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dlpc900/bitmap_roi.hpp"
#include "dlpc900/gui/editor/canvas_geometry.hpp"
#include "dlpc900/gui/editor/canvas_overlay.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern_model/commands.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

class QMouseEvent;
class QPainter;

namespace dlpc900::gui {

inline constexpr int CANVAS_DISPLAY_WIDTH = 800;
inline constexpr int CANVAS_DISPLAY_HEIGHT = 450;
inline constexpr int CANVAS_MIN_ZOOM_PERCENT = 25;
inline constexpr int CANVAS_MAX_ZOOM_PERCENT = 400;
inline constexpr int CANVAS_DEFAULT_STROKE_WIDTH = 15;
inline constexpr int CANVAS_HISTORY_CAPACITY = 200;
// Overlapping ROIs clicked again within this many DMD pixels of the first click cycle downwards.
inline constexpr int CLICK_CYCLE_WINDOW_PX = 4;

// How the canvas's messages name a ROI in a list: its name, or its label when it has none.
inline std::string roi_list_name(const pattern_model::ROI& roi) {
  return roi.name.empty() ? roi.label() : roi.name;
}

// The exact values `update_roi` writes into one ROI; the properties panel builds it. Group fields
// and the stored scale percent are not part of it: they are carried over unchanged.
struct ROIUpdate {
  std::string name;
  bool enabled = true;
  bool locked = false;
  bool on = true;
  support::Map params;
  std::int64_t gray_value = 255;
  std::optional<double> requested_intensity_percent;
  bool linearize_relative_intensity = false;
  std::string calibration_id;
  std::optional<double> target_irradiance_mw_mm2;
  std::optional<double> target_power_mw;
  std::string notes;
  double rotation_deg = 0.0;
  std::optional<double> rotation_center_x;
  std::optional<double> rotation_center_y;
};

// One exact projected-image transform for `update_source_transform`; an absent rotation or pivot
// coordinate keeps the current value.
struct SourceTransformUpdate {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool lock_aspect = true;
  std::string resampling = "lanczos";
  std::optional<double> rotation_deg;
  std::optional<double> rotation_center_x;
  std::optional<double> rotation_center_y;
  std::string mode = "custom";
};

// How well the selected outline closes, before a fill (freehand stroke or chain of lines).
struct ClosedRegionFillAnalysis {
  std::string kind;  // "freehand" or "line_chain"
  double gap_px = 0;
  double path_length_px = 0;
  bool visibly_closed = false;
  double visibly_closed_px = 0;
  double auto_close_limit_px = 0;
  int gap_count = 0;
  std::vector<int> indexes;                   // line chain: the selected ROIs, ascending
  std::vector<pattern_model::PointF> points;  // line chain: the outline in route order
};

class PatternCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit PatternCanvas(QWidget* parent = nullptr);
  ~PatternCanvas() override;

  // ---- Active pattern and view ----
  // A null pattern raises ValueError.
  void set_active_pattern(pattern_model::PatternPtr pattern);
  pattern_model::PatternPtr get_active_pattern() const { return active_; }
  int zoom_percent() const { return zoom_percent_; }
  void set_zoom_percent(int percent);
  void refresh_pattern();
  const IntensityOutputConfig& intensity_output_config() const { return intensity_config_; }
  void set_intensity_output_config(const IntensityOutputConfig& config);
  OutputOrientation output_orientation() const { return output_orientation_; }
  void set_output_orientation(OutputOrientation orientation);
  void set_output_orientation(const QString& value);
  // The design frame for PNG export (orientation "original") and the physical single-frame
  // payload (the stored orientation); render failures raise.
  support::Image get_pattern() const;
  support::Image get_upload_pattern() const;
  void set_background_image(const std::optional<QString>& path);
  double background_opacity() const { return bg_opacity_; }
  void set_background_opacity(double opacity);

  // ---- Tools and drafts ----
  void set_tool(const QString& tool);
  QString current_tool() const;
  int polygon_draft_vertex_count() const { return int(poly_.size()); }
  bool can_undo_polygon_vertex() const;
  bool undo_polygon_vertex();
  bool cancel_polygon_drawing();
  bool finish_polygon_drawing();
  void set_stroke_width(int width);
  int stroke_width() const { return stroke_width_; }
  void set_line_snap(bool enabled, double step_degrees = 45.0);
  bool line_snap_enabled() const { return line_snap_enabled_; }
  double line_snap_step_degrees() const { return line_snap_step_degrees_; }
  bool cancel_stroke_drawing();

  // ---- Selection ----
  void set_selected_index(std::optional<int> index);
  void set_selected_indices(const std::vector<int>& indexes,
                            std::optional<int> primary = std::nullopt);
  std::optional<int> get_selected_index() const { return selected_index_; }
  std::vector<int> get_selected_indices() const;
  std::optional<int> selected_polygon_vertex_index() const { return selected_vertex_; }
  void set_selected_polygon_vertex_index(std::optional<int> index);
  bool can_delete_selected_polygon_vertex() const;
  bool delete_selected_polygon_vertex();

  // ---- History ----
  bool undo();
  bool redo();
  bool can_undo() const { return cmd_stack_.can_undo(); }
  bool can_redo() const { return cmd_stack_.can_redo(); }
  const pattern_model::CommandStack& command_stack() const { return cmd_stack_; }

  // ---- ROI list ----
  std::vector<pattern_model::ROIPtr> get_rois() const;
  void clear_all();
  void remove_roi(int index);
  // Validated deep copies, appended as one step; returns the last new index.
  std::optional<int> add_rois(const std::vector<pattern_model::ROI>& rois);
  std::optional<int> add_bitmap_component_rois(const std::vector<pattern_model::ROI>& rois,
                                               int layer_index, bool hide_source);
  int duplicate_roi(int index, int offset = 20);
  int reorder_roi(int index, int direction);

  // ---- Projected-image commits (one step each, only when the transform changes) ----
  bool update_source_transform(const SourceTransformUpdate& update);
  bool apply_source_preset(const QString& preset);
  bool apply_source_pixel_edits(const support::Value& paint_mask, const support::Value& erase_mask);

  // ---- Closed-region fills ----
  pattern_model::FreehandFillAnalysis selected_freehand_fill_analysis() const;
  ClosedRegionFillAnalysis selected_closed_region_fill_analysis() const;
  bool fill_selected_freehand(bool close_small_gap = false);
  bool fill_selected_closed_region(bool close_small_gap = false);
  ClosedRegionFillAnalysis _selected_line_fill_plan() const;
  struct RegionFillBoundary {
    std::shared_ptr<const support::Image> mask;      // the united walls ("1" DMD frame)
    std::shared_ptr<const support::Image> inverted;  // every pixel that is not wall
    std::vector<int> indexes;
  };
  RegionFillBoundary _selected_region_fill_boundary();
  support::Image selected_enclosed_component_at(int x, int y);
  SeededComponent _selected_region_component_at(int x, int y);
  bool preview_selected_enclosed_component_at(int x, int y);
  void _clear_region_fill_preview();
  std::int64_t fill_selected_enclosed_component_at(int x, int y);

  // ---- Inspection, editor-only visibility and live Boolean ----
  void select_all_rois();
  void clear_roi_selection();
  bool wireframe_mode() const { return wireframe_mode_; }
  void set_wireframe_mode(bool enabled);
  std::vector<int> hidden_roi_indexes() const;
  std::vector<int> solo_roi_indexes() const;
  bool set_selected_rois_hidden(bool hidden);
  bool toggle_solo_selected_rois();
  bool set_selected_rois_locked(bool locked);
  QString selected_roi_coverage_message() const;
  pattern_model::LiveBooleanResult _boolean_result_mask(const QString& operation) const;
  QString live_boolean_operation() const;
  bool set_live_boolean(const QString& operation);
  bool clear_live_boolean();

  // ---- Groups, combine, arrange and exact update ----
  QString group_selected_rois(const std::optional<QString>& name = std::nullopt);
  int ungroup_selected_rois();
  int combine_selected_rois(const QString& operation);
  std::optional<pattern_model::Bounds> selected_group_bbox() const;
  std::optional<pattern_model::PointF> selected_group_center() const;
  std::vector<pattern_model::ROIPtr> _selected_editable_rois() const;
  bool arrange_selected_rois(const QString& operation);
  bool update_roi(int index, const ROIUpdate& update);
  // One undoable edit of the ROI at `index` (false when the candidate changes nothing).
  bool _commit_single_roi_edit(int index, const pattern_model::ROI& candidate);
  bool _commit_roi_batch(const std::vector<pattern_model::ROIPtr>& rois,
                         const std::vector<pattern_model::ROI>& candidates,
                         const QString& description);

  // ---- View internals (the editor page, tests and benchmarks use them) ----
  CanvasMapping mapping() const { return {width(), height()}; }
  pattern_model::IntPoint _widget_to_dmd(QPointF point) const;
  QPoint _dmd_to_widget(double x, double y) const;
  QPixmap _render_pixmap(bool fast_source = false) const;
  void _rebuild_pattern(bool fast_source = false);
  const QPixmap& cached_pixmap() const { return cached_pixmap_; }
  // The text of the last failed display render; empty while the frame renders.
  const QString& render_error() const { return render_error_; }
  void _load_bg_from_active();
  std::vector<int> _inspection_roi_indexes() const;
  bool solo_in_force() const;
  std::vector<int> _hit_test_all(int x, int y) const;
  std::optional<int> _hit_test(int x, int y);
  pattern_model::IntPoint _resolved_line_endpoint(pattern_model::IntPoint endpoint,
                                                  Qt::KeyboardModifiers modifiers) const;
  std::optional<std::string> _hit_test_handle(QPoint point, const pattern_model::ROI& roi) const;
  std::optional<std::string> _hit_test_source_handle(QPoint point) const;
  bool _hit_test_source(int x, int y) const;
  bool drag_active() const { return drag_.kind != DragKind::NONE; }

 signals:
  void roi_added(const dlpc900::pattern_model::ROIPtr& roi);
  void roi_changed();
  void selection_changed(std::optional<int> index);
  void multi_selection_changed(const std::vector<int>& indexes);
  void source_transform_changed();
  void history_changed();
  void polygon_draft_changed(int count);
  void polygon_vertex_selection_changed(std::optional<int> index);
  void cursor_position_changed(std::optional<QPoint> position);
  void freehand_finish_requested();
  void drawing_finish_requested();
  void region_fill_status_changed(const QString& message);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  enum class Tool { LINE, RECT, POINT, CIRCLE, SELECT, SOURCE, POLYGON, FREEHAND, REGION_FILL };
  // What a pressed pointer is doing.
  enum class DragKind {
    NONE,
    SHAPE,       // circle or rectangle rubber band
    STROKE,      // point, line or freehand samples
    ROI_HANDLE,  // circle radius, rectangle corner, polygon scale or vertex
    ROI_ROTATE,
    ROI_MOVE,
    GROUP_MOVE,
    SOURCE,  // projected-image move, resize or rotate
  };
  struct DragState {
    DragKind kind = DragKind::NONE;
    std::optional<QPointF> press;    // widget
    std::optional<QPointF> current;  // widget
    pattern_model::ROIPtr roi;       // handle, rotation and single-move drags
    std::string handle;
    support::Map params_before;
    std::optional<pattern_model::PointF> scale_pivot;
    double scale_start_distance = 1e-9;
    support::Map state_before;
    double rotation_start_angle = 0.0;
    double initial_rotation = 0.0;
    std::shared_ptr<pattern_model::MoveROICommand> move_cmd;
    std::optional<pattern_model::IntPoint> move_last;  // DMD
    std::vector<pattern_model::ROIPtr> group_rois;
    std::vector<support::Map> group_states_before;
    std::optional<std::string> source_handle;  // none: the image body moves
    support::Map source_before;
    pattern_model::SourceRect source_rect_before{};
    pattern_model::IntPoint source_press;
    std::optional<double> source_pivot_x_before;
    std::optional<double> source_pivot_y_before;
  };
  // The wall of the point-and-click fill, kept while the selection's identities and geometry
  // stay the same.
  struct BoundaryCacheKey {
    std::weak_ptr<pattern_model::ROI> roi;
    std::string shape;
    support::Value params;
    double rotation_deg = 0;
    std::optional<double> rotation_center_x;
    std::optional<double> rotation_center_y;
  };
  using RoiIdentitySet = std::set<std::weak_ptr<pattern_model::ROI>, std::owner_less<>>;

  static Tool tool_from_name(const QString& name);
  pattern_model::Pattern& pattern() const { return *active_; }
  int roi_count() const { return int(active_->rois.size()); }
  bool in_range(int index) const { return index >= 0 && index < roi_count(); }
  pattern_model::ROIPtr roi_at(int index) const { return active_->rois[std::size_t(index)]; }
  std::optional<int> index_of(const pattern_model::ROIPtr& roi) const;
  std::set<int> group_expansion(const std::set<int>& indexes) const;
  // Stores a selection without selection signals; the vertex selection is cleared first.
  void select_silently(std::optional<int> primary, std::set<int> indexes);
  void select_alone_with_signals(int index);
  void emit_selection_signals();
  void clear_drafts();
  void reset_drag_state();
  // Every way a drag ends: the release of select- and source-tool drags records its one step (or
  // none); shape and stroke drafts are dropped. Returns whether a step was recorded.
  bool finish_drag();
  void record_executed(const pattern_model::CommandPtr& command);
  void record_after_the_fact(const pattern_model::CommandPtr& command);
  void after_history_step(const pattern_model::CommandPtr& command);
  bool commit_source_change(const std::function<void()>& change);
  pattern_model::ROIPtr make_named_roi(std::string shape, support::Map params) const;
  void commit_new_roi(const pattern_model::ROIPtr& roi);
  bool roi_hidden(const pattern_model::ROIPtr& roi) const;
  bool roi_soloed(const pattern_model::ROIPtr& roi) const;
  bool active_layer_locked() const;

  // View.
  pattern_model::Pattern display_pattern() const;
  const MaskOverlay* roi_overlay(const pattern_model::ROI& roi,
                                 const std::weak_ptr<pattern_model::ROI>& identity,
                                 const OverlayStyle& style);
  void draw_roi_overlay(QPainter& painter, const pattern_model::ROIPtr& roi,
                        const OverlayStyle& style, const QRect& visible);

 public:
  // Paint layers, handle geometry and drag steps; public so that tests can run them alone.
  void _draw_native_mask_overlay(QPainter& painter, const support::Image& mask, QColor fill,
                                 int alpha, std::optional<QColor> outline = std::nullopt,
                                 bool outline_only = false);
  void _draw_selected_roi_overlays(QPainter& painter, const QRect& visible);
  void _draw_wireframe_rois(QPainter& painter, const QRect& visible);
  void _draw_rois_overlay(QPainter& painter, const QRect& visible);
  void _draw_selection_box(QPainter& painter, const pattern_model::ROI& roi,
                           bool draw_handles = true);
  void _draw_group_selection_box(QPainter& painter);
  void _draw_handles(QPainter& painter, const pattern_model::ROI& roi);
  void _draw_source_selection(QPainter& painter);
  HandleList _handle_positions_widget(const pattern_model::ROI& roi) const;
  QPoint _rotation_handle_widget(const pattern_model::ROI& roi) const;
  HandleList _source_handle_positions_widget() const;
  void _apply_resize_from_mouse(QPointF point, Qt::KeyboardModifiers modifiers);
  void _apply_source_drag_from_mouse(QPointF point, Qt::KeyboardModifiers modifiers);

 private:
  void draw_drafts(QPainter& painter);
  void paint_render_error(QPainter& painter);
  void start_handle_drag(const pattern_model::ROIPtr& roi, const std::string& handle,
                         QPointF point);
  bool start_source_drag(QPointF point);
  void selection_click(QPointF point, Qt::KeyboardModifiers modifiers);
  void single_move_step(QPointF point);
  void group_move_step(QPointF point);
  void release_stroke(QPointF point, Qt::KeyboardModifiers modifiers);
  void release_shape(QPointF point);
  bool fill_line_chain(bool close_small_gap);
  void replace_selected_with(const std::vector<int>& sources, const pattern_model::ROIPtr& result,
                             const std::string& description);

  // State, in the order the constructor sets it.
  int zoom_percent_ = 100;
  OutputOrientation output_orientation_ = DEFAULT_OUTPUT_COMPENSATION;
  IntensityOutputConfig intensity_config_;
  Tool tool_ = Tool::CIRCLE;
  bool wireframe_mode_ = false;
  RoiIdentitySet hidden_roi_ids_;
  RoiIdentitySet solo_roi_ids_;
  // Region fill.
  std::shared_ptr<const support::Image> region_preview_;
  std::shared_ptr<const support::Image> region_rejected_;
  std::optional<pattern_model::IntPoint> region_last_seed_;
  std::optional<RegionFillBoundary> region_boundary_;
  std::vector<BoundaryCacheKey> region_boundary_key_;
  std::optional<MaskOverlay> region_preview_overlay_;
  QSize region_preview_overlay_size_;
  // Click cycling.
  std::optional<pattern_model::IntPoint> cycle_anchor_;
  std::vector<int> cycle_hits_;
  int cycle_position_ = -1;
  pattern_model::PatternPtr active_;
  QPixmap cached_pixmap_;
  QString render_error_;
  QString logged_render_error_;
  DragState drag_;
  std::optional<QPointF> last_pointer_;  // widget, for the polygon rubber band
  std::vector<pattern_model::IntPoint> poly_;
  std::vector<pattern_model::IntPoint> stroke_points_;
  int stroke_width_ = CANVAS_DEFAULT_STROKE_WIDTH;
  bool line_snap_enabled_ = false;
  double line_snap_step_degrees_ = 45.0;
  std::optional<int> selected_index_;
  std::set<int> selected_indices_;
  std::optional<int> selected_vertex_;
  std::optional<QPixmap> bg_pixmap_;
  double bg_opacity_ = 0.4;
  pattern_model::CommandStack cmd_stack_{CANVAS_HISTORY_CAPACITY};
  RoiOverlayCache overlay_cache_;
  // A blank DMD frame that overlays paint one ROI's coverage into and clear again.
  support::Image coverage_scratch_;
};

}  // namespace dlpc900::gui
