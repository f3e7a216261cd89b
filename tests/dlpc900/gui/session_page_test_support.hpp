#pragma once
// What the session page's tests share: a recorder on a fixed clock, the page's checkpoint clock
// moved by hand, waiting for the page's I/O job, and upload events as the window records them.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QStringList>
#include <QTableView>
#include <QtTest/QTest>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/session_tab.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::testing {

// A recorder whose UTC clock stands at 2026-12-12 10:00:00 and whose elapsed time advances by
// 1.5 ms at every reading.
inline std::shared_ptr<domain::SessionRecorder> fixed_clock_recorder() {
  auto ticks = std::make_shared<double>(0.0);
  return std::make_shared<domain::SessionRecorder>(domain::SessionClock{
      .utc_now =
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'797'069'600)); },
      .monotonic_ms = [ticks] { return (*ticks)++ * 1.5; }});
}

// The page's monotonic clock, moved by the test.
struct ManualClock {
  double now = 1000.0;
  gui::SessionTab::MonotonicClock function() {
    return [this] { return now; };
  }
};

// Waits (running the event loop) until the page has no export or checkpoint in flight.
inline void wait_for_io(gui::SessionTab& page) {
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.io_busy(); }, kHangTimeoutMs))
      << "the page's I/O job did not finish";
}

// One cell of a table view as its model gives it for `role`.
inline QString cell(QTableView* table, int row, int column, int role = Qt::DisplayRole) {
  const QAbstractItemModel* model = table->model();
  return model->data(model->index(row, column), role).toString();
}

// The texts of one row.
inline QStringList row_texts(QTableView* table, int row) {
  QStringList out;
  for (int c = 0; c < table->model()->columnCount(); ++c) out << cell(table, row, c);
  return out;
}

// The details of one successful upload-and-start as the window records them.
inline support::Map upload_details(double t_usb_ms = 20.0, std::int64_t transferred = 1'048'576,
                                   const std::string& reuse_mode = "full_upload") {
  return support::Map{
      {"job_kind", "single_frame"},
      {"reuse_mode", reuse_mode},
      {"pattern_count", 1},
      {"image_count", 1},
      {"compression_names", support::List{support::Value("rle")}},
      {"encoded_bytes", 4096},
      {"uncompressed_bytes", 6'220'800},
      {"transferred_bytes", transferred},
      {"chunk_count", 9},
      {"performance", support::Map{{"t_encode_ms", 3.25},
                                   {"t_usb_ms", t_usb_ms},
                                   {"t_validate_ms", 1.5},
                                   {"t_start_ms", 2.0},
                                   {"software_total_ms", 30.125}}},
  };
}

}  // namespace dlpc900::testing
