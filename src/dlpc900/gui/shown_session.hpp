#pragma once
// A session as the session page shows it: the header fields of a snapshot and its six record
// lists, with the names a SessionSnapshot gives them.
//
// The lists are chunked: the page's copy of the live session grows them by the records the
// recorder appended, and no record ever moves, so no refresh copies the session however long it
// gets. A reviewed snapshot is shared as it is, without a copy.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/support/chunked_list.hpp"

namespace dlpc900::gui {

struct ShownSession {
  template <class Record>
  using List = support::ChunkedList<Record>;

  std::string session_id;
  std::string started_at_utc;
  std::string ended_at_utc;
  std::string project_path;
  std::string device_id;
  std::string notes;
  support::Map metadata;
  List<domain::SessionEvent> events;
  List<domain::DeviceStateSample> device_samples;
  List<domain::ROITraceSample> roi_samples;
  List<domain::ImageRecord> images;
  List<domain::TriggerEventSample> trigger_events;
  List<domain::IntegrationStateSample> integration_samples;

  // The records of `snapshot`, shared (the snapshot stays alive with them).
  static ShownSession share(const std::shared_ptr<const domain::SessionSnapshot>& snapshot) {
    ShownSession out;
    out.session_id = snapshot->session_id;
    out.started_at_utc = snapshot->started_at_utc;
    out.ended_at_utc = snapshot->ended_at_utc;
    out.project_path = snapshot->project_path;
    out.device_id = snapshot->device_id;
    out.notes = snapshot->notes;
    out.metadata = snapshot->metadata;
    auto list = [&](auto member) {
      using Vector = std::remove_cvref_t<decltype((*snapshot).*member)>;
      return support::ChunkedList<typename Vector::value_type>::share(
          std::shared_ptr<const Vector>(snapshot, &((*snapshot).*member)));
    };
    out.events = list(&domain::SessionSnapshot::events);
    out.device_samples = list(&domain::SessionSnapshot::device_samples);
    out.roi_samples = list(&domain::SessionSnapshot::roi_samples);
    out.images = list(&domain::SessionSnapshot::images);
    out.trigger_events = list(&domain::SessionSnapshot::trigger_events);
    out.integration_samples = list(&domain::SessionSnapshot::integration_samples);
    return out;
  }

  // Replaces the header fields by those of `s` (its record lists are left alone).
  void take_header(domain::SessionSnapshot&& s) {
    session_id = std::move(s.session_id);
    started_at_utc = std::move(s.started_at_utc);
    ended_at_utc = std::move(s.ended_at_utc);
    project_path = std::move(s.project_path);
    device_id = std::move(s.device_id);
    notes = std::move(s.notes);
    metadata = std::move(s.metadata);
  }
  // Moves the records of `s` to the ends of the lists.
  void append(domain::SessionSnapshot& s) {
    events.append(std::move(s.events));
    device_samples.append(std::move(s.device_samples));
    roi_samples.append(std::move(s.roi_samples));
    images.append(std::move(s.images));
    trigger_events.append(std::move(s.trigger_events));
    integration_samples.append(std::move(s.integration_samples));
  }
  void clear_records() {
    events.clear();
    device_samples.clear();
    roi_samples.clear();
    images.clear();
    trigger_events.clear();
    integration_samples.clear();
  }

  // Total number of records.
  std::size_t record_count() const {
    return events.size() + device_samples.size() + roi_samples.size() + images.size() +
           trigger_events.size() + integration_samples.size();
  }

  // Every record, copied into one snapshot.
  domain::SessionSnapshot to_snapshot() const {
    domain::SessionSnapshot out{.session_id = session_id,
                                .started_at_utc = started_at_utc,
                                .ended_at_utc = ended_at_utc,
                                .project_path = project_path,
                                .device_id = device_id,
                                .notes = notes,
                                .metadata = metadata};
    out.events = events.to_vector();
    out.device_samples = device_samples.to_vector();
    out.roi_samples = roi_samples.to_vector();
    out.images = images.to_vector();
    out.trigger_events = trigger_events.to_vector();
    out.integration_samples = integration_samples.to_vector();
    return out;
  }
};

}  // namespace dlpc900::gui
