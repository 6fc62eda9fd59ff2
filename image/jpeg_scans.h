// The scans of a JPEG file found from its bytes alone, before any is
// decoded: each scan of a progressive or multi-scan file is a pass over its
// components' blocks, so that a small file of very many could take minutes,
// and is refused from this count at once.  Internal to the image library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace gleamix {

// What a scan's header says of the work its scan takes.
struct JpegScanHeader {
    int components = 0;
    std::uint8_t ids[4] = {};  // the frame's component ids, in the scan's order
    int ss = 0, se = 0;        // spectral selection
    int ah = 0;                // 0 for a first pass, else a refinement
};

// The headers of the scans that follow, read from `more`, which hands over
// up to n bytes at a time (0 at the end), starting inside the entropy-coded
// data of a scan (where libjpeg stops after reading the file's header).
// Stops at the end of the image, at the end of the data, or once it has
// `most` + 1 headers.  Marker segments are skipped by their lengths, so that
// no byte inside one is taken for a marker.
std::vector<JpegScanHeader> later_jpeg_scans(const std::function<std::size_t(std::uint8_t*, std::size_t)>& more,
                                             std::size_t most);

}  // namespace gleamix
