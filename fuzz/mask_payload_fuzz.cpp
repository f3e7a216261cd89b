// Mask payloads as stored in projects: the parameters of a mask ROI or of a bitmap edit mask
// (JSON here), decoded under their bounds; a decoded mask encodes to parameters that decode to
// the same pixels.

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/json.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;
namespace pm = dlpc900::pattern_model;

namespace {

bool same_pixels(const support::Image& a, const support::Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if ((a.row(y)[x] != 0) != (b.row(y)[x] != 0)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  support::Value params;
  try {
    params = support::parse_json(fuzz::text_of({data, size}));
  } catch (const Error&) {
    return 0;
  }
  if (!params.is_map()) return 0;
  try {
    const auto mask = pm::_mask_image_from_params(params.as_map());
    (void)mask;
  } catch (const Error&) {
  }
  try {
    const auto edit = pm::_bitmap_edit_mask_from_params(params);
    if (!edit) return 0;
    const auto encoded = pm::_encode_bitmap_edit_mask(*edit);
    const auto again =
        encoded ? pm::_bitmap_edit_mask_from_params(support::Value(*encoded)) : std::nullopt;
    if (encoded && (!again || !same_pixels(*edit, *again)))
      fuzz::broken("a bitmap edit mask re-encodes to other pixels");
  } catch (const Error&) {
  }
  return 0;
}
