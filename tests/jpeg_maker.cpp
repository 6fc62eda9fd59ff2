/*
 * Drives libjpeg's compressor from a layout and a sample function, and returns the finished file
 * as bytes. The calls keep the library's order: the error handler before the create, the picture's
 * shape before the defaults, the layout's own choices after them, then the rows from top to
 * bottom.
 */
#include "jpeg_maker.h"

#include <cstdlib>

namespace testing_support {

std::vector<std::uint8_t> jpeg_bytes(const JpegLayout& f,
                                     const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = f.width;
    cinfo.image_height = f.height;
    cinfo.input_components = f.components;
    cinfo.in_color_space = f.space;
    // Reads in_color_space, and overwrites the coding parameters, so quality, arithmetic coding
    // and scans have to be set after it.
    jpeg_set_defaults(&cinfo);
    if (f.quality > 0) jpeg_set_quality(&cinfo, f.quality, TRUE);
    cinfo.arith_code = f.arithmetic ? TRUE : FALSE;
    if (f.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = f.restart_rows;
    // A script given here replaces the progressive one, and is borrowed from the layout, not
    // copied.
    if (!f.scans.empty()) {
        cinfo.scan_info = f.scans.data();
        cinfo.num_scans = static_cast<int>(f.scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    const auto components = static_cast<std::uint32_t>(f.components);
    std::vector<std::uint8_t> row(std::size_t{f.width} * components);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x)
            for (std::uint32_t c = 0; c < components; ++c) row[x * components + c] = sample(x, y, static_cast<int>(c));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The size is final only after the finish, and the destroy leaves the buffer to the caller to
    // free.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

}  // namespace testing_support
