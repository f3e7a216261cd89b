#pragma once
// Giving the pages of a large buffer back to the system before the buffer is freed. Freed large
// buffers often stay with the allocator (in the arena of the thread that freed them) and keep the
// process that much larger; a buffer whose pages were given back costs nothing while it waits to be
// reused, and reads as zeros when it is.

#include <cstddef>
#include <cstdint>

namespace dlpc900::support {

// The whole pages inside [data, data + bytes) become zero-filled pages that the system provides
// again on first touch. Bytes outside whole pages keep their values. The caller owns the range and
// nobody may rely on its contents.
void release_pages(std::uint8_t* data, std::size_t bytes);

}  // namespace dlpc900::support
