#pragma once
// A session as the session page shows it: a capture of the recorder's data (which shares the
// recorder's records) or of a reviewed snapshot. Its lists keep the names a SessionSnapshot gives
// them; the header fields are in `header`.
//
// A refresh takes a new capture instead of copying the records, so the page costs no memory per
// record and no refresh copies the session however long it gets.

#include "dlpc900/domain/session.hpp"

namespace dlpc900::gui {

using ShownSession = domain::SessionCapture;

}  // namespace dlpc900::gui
