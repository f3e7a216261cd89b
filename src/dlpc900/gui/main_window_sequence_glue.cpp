// MainWindow facet: editor-to-sequence glue and the filmstrip previews.
//
// The editor and the sequence page never talk to each other; every change between them passes
// here. Thumbnails are rendered only for the patterns of the filmstrip's cards in view, on the
// shared worker pool while the GUI thread waits, and a burst of drawing edits is coalesced into
// one pass by the preview timer.

#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/worker_pool.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::gui {

namespace {

void append_scan_rows(MainWindow& window, const QList<int>& indexes, bool grid) {
  const int added = window.sequence->append_pattern_rows(indexes);
  const int requested = static_cast<int>(indexes.size());
  // The rows' page first, so that a shortfall is read beside the rows it speaks of.
  window.tabs->setCurrentWidget(window.sequence);
  if (added < requested) {
    warning(
        &window,
        grid ? QStringLiteral("Grid Scan 序列容量不足") : QStringLiteral("路径扫描序列容量不足"),
        QStringLiteral("已生成 %1 个图案，但 OTF LUT 最多 %2 帧；当前只加入了 %3 帧。")
            .arg(requested)
            .arg(MAX_LUT_ENTRIES)
            .arg(added));
  }
  window.statusBar()->showMessage(
      (grid ? QStringLiteral("Grid Scan 已生成 %1 个图案，并加入 %2 个 OTF 序列帧。")
            : QStringLiteral("路径扫描已生成 %1 个图案，并按轨迹顺序加入 %2 个 OTF 序列帧。"))
          .arg(requested)
          .arg(added),
      8000);
  window._mark_project_dirty();
}

}  // namespace

void MainWindow::_on_editor_content_changed() {
  _mark_project_dirty();
  _refresh_sequence_optical_summary();
  _sequence_preview_timer->start();
}

void MainWindow::_sync_sequence_patterns(const QStringList& names) {
  sequence->set_pattern_names(names);
  _refresh_sequence_pattern_previews(true);
}

void MainWindow::_on_grid_scan_patterns_created(const QList<int>& indexes) {
  append_scan_rows(*this, indexes, true);
}

void MainWindow::_on_path_scan_patterns_created(const QList<int>& indexes) {
  append_scan_rows(*this, indexes, false);
}

void MainWindow::_on_sequence_content_changed() {
  // Everything below answers the rows as they stand, and reads them all: while the page pours in
  // a whole sequence, once per cell made a 400-row project take many seconds. The page's
  // rows_applied brings this back once the rows are in place.
  if (sequence->filling_rows()) return;
  workflow::with_external_timing_token([](std::optional<support::Map>& token) { token.reset(); });
  _mark_project_dirty();

  std::optional<IntensityOutputConfig> strategy;
  try {
    strategy = sequence->get_intensity_config();
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  }
  if (strategy) {
    editor->set_intensity_output_config(*strategy);
    _refresh_sequence_pattern_previews(*strategy != _sequence_preview_intensity_config);
    _sequence_preview_intensity_config = *strategy;
  }

  _refresh_sequence_optical_summary();

  if (integrations) {
    std::optional<std::vector<PatternLUTEntry>> rows;
    try {
      rows = sequence->get_entries();
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
    if (rows) integrations->set_sequence_plan(*rows, sequence->is_repeat());
  }

  const bool otf_mode = _observed_display_mode == DisplayMode::PATTERN_ON_THE_FLY;
  const domain::DeviceState state = _state_machine.state();
  if (otf_mode && (state == domain::DeviceState::RUNNING || state == domain::DeviceState::PAUSED))
    _require_otf_reload(QStringLiteral("序列行更改"));
  if (_dmd_ready && !_is_device_busy()) _set_dmd_controls_enabled(true);
  _refresh_remote_snapshot();
  _refresh_collaboration_runtime_lock();
  // In any device state: resident On-The-Fly content no longer matches the edited rows.
  if (otf_mode) _require_otf_reload(QStringLiteral("序列行更改"));
}

void MainWindow::_refresh_sequence_pattern_previews(bool force) {
  // Only the thumbnails the filmstrip shows: its frames in view and two on either side. Frames
  // that come into view later ask for theirs; rendering all 400 distinct patterns of a large
  // project kept the window busy half a second after every strategy change.
  QList<int> indexes =
      force ? sequence->pattern_indices_in_view() : sequence->missing_pattern_preview_indices();
  if (indexes.isEmpty()) {
    if (force) sequence->set_pattern_preview_images({}, true);
    return;
  }
  IntensityOutputConfig strategy;
  try {
    strategy = sequence->get_intensity_config();
  } catch (const ValueError&) {
    return;
  } catch (const TypeError&) {
    return;
  }
  std::sort(indexes.begin(), indexes.end());
  const std::vector<pattern_model::PatternPtr> patterns = editor->get_patterns();
  std::vector<int> wanted;
  for (const int index : indexes)
    if (index >= 0 && index < static_cast<int>(patterns.size())) wanted.push_back(index);
  // The patterns are rendered side by side while this thread waits, so nothing edits them
  // meanwhile; each comes back already at the page's thumbnail size, the very pixels the page
  // would get by scaling the full frame down itself.
  std::vector<QImage> rendered(wanted.size());
  // A pattern that cannot be rendered (its projected image moved away, say) shows why on its
  // cards; runs and uploads render it again and refuse it with the same message.
  std::vector<QString> failed(wanted.size());
  support::WorkerPool::shared().run(static_cast<int>(wanted.size()), [&](int task, int) {
    const auto i = static_cast<std::size_t>(task);
    try {
      // Thumbnails show the design as drawn; the projector compensation applies to device output
      // only.
      rendered[i] = support::to_qimage_rgb32_scaled(
          patterns[static_cast<std::size_t>(wanted[i])]->to_intensity_preview(
              strategy, std::nullopt, OutputOrientation::ORIGINAL),
          SEQUENCE_THUMBNAIL_SIZE.width(), SEQUENCE_THUMBNAIL_SIZE.height());
    } catch (const Error& error) {
      failed[i] = QString::fromUtf8(error.what());
    }
  });
  std::map<int, QImage> images;
  std::map<int, QString> failures;
  const std::map<int, QString>& known = sequence->pattern_preview_failures();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (failed[i].isEmpty()) {
      images[wanted[i]] = std::move(rendered[i]);
      continue;
    }
    // Logged once, not on every refresh while the pattern stays as it is.
    if (const auto it = known.find(wanted[i]); it == known.end() || it->second != failed[i])
      window_log().warning("Sequence preview of pattern %d could not be rendered: %s",
                           static_cast<std::int64_t>(wanted[i]), failed[i].toStdString());
    failures[wanted[i]] = failed[i];
  }
  sequence->set_pattern_preview_images(images, force, failures);
}

}  // namespace dlpc900::gui
