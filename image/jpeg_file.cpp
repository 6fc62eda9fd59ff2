// JPEG through libjpeg(-turbo).  Its errors end in longjmp, so every call into
// it happens in small functions holding nothing with a destructor.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <cstring>

#include "image/atomic_output.h"
#include "image/decoders.h"

namespace gleamix {

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool truncated = false;
    char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void jpeg_on_error(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (corrupt but decodable data) are not printed: the picture is used
// as the library decodes it.
extern "C" void jpeg_on_message(j_common_ptr, int) {}

jpeg_error_mgr* quiet_errors(JpegError& error) {
    jpeg_error_mgr* manager = jpeg_std_error(&error.manager);
    manager->error_exit = jpeg_on_error;
    manager->emit_message = jpeg_on_message;
    return manager;
}

struct JpegSource {
    jpeg_source_mgr manager;
    ByteReader* in;
    JpegError* error;
    std::uint8_t buffer[1 << 16];
};

extern "C" void jpeg_source_init(j_decompress_ptr) {}
extern "C" void jpeg_source_term(j_decompress_ptr) {}

extern "C" boolean jpeg_source_fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    const std::size_t got = src->in->read_some(src->buffer, sizeof src->buffer);
    if (got == 0) {
        // A file that ends before its last scan is truncated, not decoded as grey.
        src->error->truncated = true;
        std::longjmp(src->error->jump, 1);
    }
    src->manager.next_input_byte = src->buffer;
    src->manager.bytes_in_buffer = got;
    return TRUE;
}

extern "C" void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    while (count > 0) {
        if (src->manager.bytes_in_buffer == 0) jpeg_source_fill(cinfo);
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(count), src->manager.bytes_in_buffer);
        src->manager.next_input_byte += take;
        src->manager.bytes_in_buffer -= take;
        count -= static_cast<long>(take);
    }
}

struct JpegHeader {
    std::uint32_t width = 0, height = 0;
    bool cmyk = false;
    bool progressive = false;
    int orientation = 1;
    std::uint64_t coefficient_bytes = 0;  // held while the file is read, when it has several scans
};

// The orientation tag (0x0112) of an Exif APP1 segment, or 1.
int exif_orientation(const jpeg_saved_marker_ptr markers) {
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        const std::uint8_t* t = m->data + 6;
        const std::size_t n = m->data_length - 6;
        const bool little = t[0] == 'I' && t[1] == 'I';
        if (!little && !(t[0] == 'M' && t[1] == 'M')) continue;
        auto u16 = [&](std::size_t at) -> unsigned {
            return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1];
        };
        auto u32 = [&](std::size_t at) -> std::uint32_t {
            return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : std::uint32_t{u16(at)} << 16 | u16(at + 2);
        };
        const std::uint32_t ifd = u32(4);
        if (ifd > n || n - ifd < 2) continue;
        const unsigned entries = u16(ifd);
        for (unsigned k = 0; k < entries; ++k) {
            const std::size_t e = ifd + 2 + std::size_t{k} * 12;
            if (e + 12 > n) break;
            if (u16(e) == 0x0112 && u16(e + 2) == 3) {
                const unsigned v = u16(e + 8);
                return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
            }
        }
    }
    return 1;
}

bool jpeg_start(jpeg_decompress_struct& cinfo, JpegError& error, JpegHeader& h) {
    if (setjmp(error.jump)) return false;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    h.width = cinfo.image_width;
    h.height = cinfo.image_height;
    h.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    h.progressive = cinfo.progressive_mode;
    h.orientation = exif_orientation(cinfo.marker_list);
    // A file of several scans keeps every coefficient of the picture until
    // its last scan: 64 of 2 bytes a block, blocks rounded up to whole MCUs.
    if (cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            const jpeg_component_info& comp = cinfo.comp_info[c];
            const std::uint64_t across = (comp.width_in_blocks + comp.h_samp_factor - 1) / comp.h_samp_factor;
            const std::uint64_t down = (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor;
            h.coefficient_bytes += across * comp.h_samp_factor * down * comp.v_samp_factor * 128;
        }
    }
    return true;
}

bool jpeg_begin(jpeg_decompress_struct& cinfo, JpegError& error) {
    if (setjmp(error.jump)) return false;
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    return true;
}

// Each scan of a file is a pass over all its coefficients, so a small file
// of very many scans could take minutes; real files have a few dozen at most.
constexpr int max_scans = 1000;

struct JpegProgress {
    jpeg_progress_mgr manager;
    JpegError* error;
};

extern "C" void jpeg_on_progress(j_common_ptr cinfo) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number <= max_scans) return;
    auto* e = reinterpret_cast<JpegProgress*>(cinfo->progress)->error;
    std::snprintf(e->message, sizeof e->message, "Corrupt JPEG data: more than %d scans", max_scans);
    std::longjmp(e->jump, 1);
}

bool jpeg_row(jpeg_decompress_struct& cinfo, JpegError& error, std::uint8_t* row) {
    if (setjmp(error.jump)) return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) == 1) return true;
    std::snprintf(error.message, sizeof error.message, "the decoder stopped early");
    return false;
}

bool jpeg_finish(jpeg_decompress_struct& cinfo, JpegError& error) {
    if (setjmp(error.jump)) return false;
    jpeg_finish_decompress(&cinfo);
    return true;
}

struct JpegReadGuard {
    jpeg_decompress_struct cinfo;
    bool made = false;
    ~JpegReadGuard() {
        if (made) jpeg_destroy_decompress(&cinfo);
    }
};

[[noreturn]] void jpeg_failed(const JpegError& error, const std::string& name) {
    if (error.truncated) throw_truncated(name);
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), error.message));
}

// Turns the decoded picture the way its Exif orientation says.
PlanarImage oriented(PlanarImage image, int orientation) {
    if (orientation == 1) return image;
    const std::uint32_t w = image.width, h = image.height;
    const bool swap = orientation >= 5;
    PlanarImage out;
    allocate_planes(out, swap ? h : w, swap ? w : h);
    for (std::uint32_t sy = 0; sy < h; ++sy) {
        for (std::uint32_t sx = 0; sx < w; ++sx) {
            std::uint32_t dx = sx, dy = sy;
            switch (orientation) {
                case 2: dx = w - 1 - sx; break;
                case 3: dx = w - 1 - sx; dy = h - 1 - sy; break;
                case 4: dy = h - 1 - sy; break;
                case 5: dx = sy; dy = sx; break;
                case 6: dx = h - 1 - sy; dy = sx; break;
                case 7: dx = h - 1 - sy; dy = w - 1 - sx; break;
                case 8: dx = sy; dy = w - 1 - sx; break;
            }
            const std::size_t from = std::size_t{sy} * w + sx, to = std::size_t{dy} * out.width + dx;
            out.red[to] = image.red[from];
            out.green[to] = image.green[from];
            out.blue[to] = image.blue[from];
        }
    }
    return out;
}

}  // namespace

PlanarImage decode_jpeg(ByteReader& in, const std::string& name) {
    JpegReadGuard guard;
    JpegError error;
    guard.cinfo.err = quiet_errors(error);
    jpeg_create_decompress(&guard.cinfo);
    guard.made = true;
    auto source = std::make_unique<JpegSource>();
    source->manager.init_source = jpeg_source_init;
    source->manager.fill_input_buffer = jpeg_source_fill;
    source->manager.skip_input_data = jpeg_source_skip;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = jpeg_source_term;
    source->manager.bytes_in_buffer = 0;
    source->manager.next_input_byte = nullptr;
    source->in = &in;
    source->error = &error;
    guard.cinfo.src = &source->manager;

    JpegProgress progress{};
    progress.manager.progress_monitor = jpeg_on_progress;
    progress.error = &error;
    guard.cinfo.progress = &progress.manager;

    JpegHeader h;
    if (!jpeg_start(guard.cinfo, error, h)) jpeg_failed(error, name);
    if (h.cmyk) {
        std::snprintf(error.message, sizeof error.message, "CMYK JPEG files are not supported");
        jpeg_failed(error, name);
    }
    if (h.width > 65535 || h.height > 65535) {
        std::snprintf(error.message, sizeof error.message, "width or height above 65535");
        jpeg_failed(error, name);
    }
    // No bound on the file's length: arithmetic coding and refining scans can
    // spend less than a bit on a block.  Sizes are checked against memory.
    std::uint64_t decoder_bytes = h.coefficient_bytes;
    if (h.orientation != 1) decoder_bytes += 3 * std::uint64_t{h.width} * h.height;  // the turned copy
    check_picture_fits(in, h.width, h.height, decoder_bytes);
    if (!jpeg_begin(guard.cinfo, error)) jpeg_failed(error, name);

    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name);
    std::vector<std::uint8_t> row(std::size_t{h.width} * 3);
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if (!jpeg_row(guard.cinfo, error, row.data())) jpeg_failed(error, name);
        set_rgb_row(image, y, row.data());
    }
    if (!jpeg_finish(guard.cinfo, error)) jpeg_failed(error, name);
    try {
        return oriented(std::move(image), h.orientation);
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
}

namespace {

bool jpeg_write_all(jpeg_compress_struct& cinfo, JpegError& error, std::FILE* f, const PlanarImage& image,
                    int quality, std::uint8_t* row) {
    if (setjmp(error.jump)) return false;
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // No chroma subsampling: thin coloured spikes keep their colour.
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rgb_row_of(image, y, row);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

struct JpegWriteGuard {
    jpeg_compress_struct cinfo;
    bool made = false;
    ~JpegWriteGuard() {
        if (made) jpeg_destroy_compress(&cinfo);
    }
};

}  // namespace

bool encode_jpeg(const PlanarImage& image, std::FILE* out, const WriteOptions& options) {
    JpegWriteGuard guard;
    JpegError error;
    guard.cinfo.err = quiet_errors(error);
    jpeg_create_compress(&guard.cinfo);
    guard.made = true;
    std::vector<std::uint8_t> row(std::size_t{image.width} * 3);
    return jpeg_write_all(guard.cinfo, error, out, image, options.quality, row.data());
}

}  // namespace gleamix
