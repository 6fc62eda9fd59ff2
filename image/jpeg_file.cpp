// JPEG through libjpeg(-turbo).  Its errors end in longjmp, so every call into
// it happens in small functions holding nothing with a destructor.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <cstring>
#include <new>
#include <span>

#include "base/parallel.h"
#include "image/atomic_output.h"
#include "image/batch_handoff.h"
#include "image/codecs.h"
#include "image/exif.h"
#include "image/icc_profile.h"
#include "image/jpeg_scans.h"
#include "image/xmp.h"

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
    // The rest of a stream that cannot be read twice, once its scans have
    // been counted: handed over whole when the buffer is used up.
    std::vector<std::uint8_t> rest;
    bool rest_given = false;
};

extern "C" void jpeg_source_init(j_decompress_ptr) {}
extern "C" void jpeg_source_term(j_decompress_ptr) {}

extern "C" boolean jpeg_source_fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    if (!src->rest.empty() && !src->rest_given) {
        src->rest_given = true;
        src->manager.next_input_byte = src->rest.data();
        src->manager.bytes_in_buffer = src->rest.size();
        return TRUE;
    }
    const std::size_t got = src->rest_given ? 0 : src->in->read_some(src->buffer, sizeof src->buffer);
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
    bool several_scans = false;
    int orientation = 1;
    std::uint64_t coefficient_bytes = 0;  // held while the file is read, when it has several scans
};

constexpr char exif_id[] = "Exif\0";            // and a second NUL, the padding
constexpr char xmp_id[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL
constexpr char icc_id[] = "ICC_PROFILE";                   // with its NUL, then sequence and count

bool segment_is(const jpeg_saved_marker_ptr m, int marker, const char* id, std::size_t id_size) {
    return m->marker == marker && m->data_length >= id_size && std::memcmp(m->data, id, id_size) == 0;
}

// The Exif data of the first Exif APP1 segment, in TIFF form; empty if none.
std::span<const std::uint8_t> exif_segment(const jpeg_saved_marker_ptr markers) {
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (segment_is(m, JPEG_APP0 + 1, exif_id, 6) && m->data_length >= 14) {
            return exif_tiff_part({m->data, m->data_length});
        }
    }
    return {};
}

std::vector<std::uint8_t> xmp_segment(const jpeg_saved_marker_ptr markers) {
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (segment_is(m, JPEG_APP0 + 1, xmp_id, sizeof xmp_id)) {
            return xmp_upright({m->data + sizeof xmp_id, m->data + m->data_length});
        }
    }
    return {};
}

// The ICC profile split over APP2 segments, each numbered 1..count, joined in
// the order of their numbers.  Empty when a part is missing, doubled or
// numbered beyond the count: half a profile describes no colours.
std::vector<std::uint8_t> icc_segments(const jpeg_saved_marker_ptr markers) {
    constexpr std::size_t head = sizeof icc_id + 2;
    const std::uint8_t* parts[256] = {};
    std::size_t sizes[256] = {};
    unsigned count = 0;
    for (jpeg_saved_marker_ptr m = markers; m; m = m->next) {
        if (!segment_is(m, JPEG_APP0 + 2, icc_id, sizeof icc_id) || m->data_length < head) continue;
        const unsigned sequence = m->data[sizeof icc_id], total = m->data[sizeof icc_id + 1];
        if (count == 0) count = total;
        if (total != count || sequence == 0 || sequence > count || parts[sequence]) return {};
        parts[sequence] = m->data + head;
        sizes[sequence] = m->data_length - head;
    }
    std::vector<std::uint8_t> profile;
    for (unsigned k = 1; k <= count; ++k) {
        if (!parts[k]) return {};
        profile.insert(profile.end(), parts[k], parts[k] + sizes[k]);
    }
    if (!icc_profile_fits_rgb(profile)) return {};
    return profile;
}

Metadata metadata_of(const jpeg_saved_marker_ptr markers) {
    Metadata m;
    m.icc = icc_segments(markers);
    m.exif = exif_upright(exif_segment(markers));
    m.xmp = xmp_segment(markers);
    return m;
}

bool jpeg_start(jpeg_decompress_struct& cinfo, JpegError& error, JpegHeader& h) {
    if (setjmp(error.jump)) return false;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    h.width = cinfo.image_width;
    h.height = cinfo.image_height;
    h.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    h.several_scans = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
    h.orientation = exif_orientation(exif_segment(cinfo.marker_list));
    // A file of several scans keeps every coefficient of the picture until
    // its last scan: 64 of 2 bytes a block, blocks rounded up to whole MCUs.
    if (h.several_scans) {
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

[[noreturn]] void throw_too_many_scans(const std::string& name) {
    throw Error(format_message("Unsupported image file %s: Corrupt JPEG data: more than %d scans.\n", name.c_str(),
                               max_scans));
}

// The scans after the first, counted from the bytes before any is decoded.
// A file read a second time at its offsets where it can be, else kept in
// memory for the decoder once counted.
std::vector<JpegScanHeader> later_scans(JpegSource& source, ByteReader& in, const std::string& name) {
    const std::uint8_t* buffered = source.manager.next_input_byte;
    std::size_t left = source.manager.bytes_in_buffer;
    if (in.random_access()) {
        std::uint64_t at = in.position() - left;
        const std::uint64_t end = *in.size();
        return later_jpeg_scans([&](std::uint8_t* to, std::size_t n) -> std::size_t {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - at));
            if (!in.read_at(at, to, take)) return 0;
            at += take;
            return take;
        }, max_scans);
    }
    source.rest = read_rest(in, name);
    std::size_t given = 0;
    return later_jpeg_scans([&](std::uint8_t* to, std::size_t n) -> std::size_t {
        if (left > 0) {
            const std::size_t take = std::min(n, left);
            std::memcpy(to, buffered, take);
            buffered += take;
            left -= take;
            return take;
        }
        const std::size_t take = std::min(n, source.rest.size() - given);
        std::memcpy(to, source.rest.data() + given, take);
        given += take;
        return take;
    }, max_scans);
}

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

// Rows into rows[0 .. count).
bool jpeg_rows(jpeg_decompress_struct& cinfo, JpegError& error, JSAMPROW* rows, std::uint32_t count) {
    if (setjmp(error.jump)) return false;
    for (std::uint32_t done = 0; done < count;) {
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows + done, count - done);
        if (got == 0) {
            std::snprintf(error.message, sizeof error.message, "the decoder stopped early");
            return false;
        }
        done += got;
    }
    return true;
}

// Two batches of RGB rows of a picture, the encoder's or the decoder's, that
// a pool thread fills or empties while the other is coded.
template <class Picture>
struct RgbRowSlots {
    Picture& image;
    std::uint32_t most;  // rows a batch
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> slots[2];
    std::vector<JSAMPROW> rows[2];

    RgbRowSlots(Picture& picture, std::uint32_t batch_rows) : image(picture), most(batch_rows) {
        const std::size_t row_bytes = std::size_t{image.width} * 3;
        for (int s = 0; s < 2; ++s) {
            slots[s].resize(std::size_t{most} * row_bytes);
            for (std::uint32_t r = 0; r < most; ++r) rows[s].push_back(slots[s].data() + r * row_bytes);
        }
    }
    std::size_t count() const { return (image.height + most - 1) / most; }
    std::uint32_t rows_of(std::size_t k) const { return std::min<std::uint32_t>(most, image.height - k * most); }
};

// Rows are decoded a batch at a time, two batches of them, and placed in the
// planes on a pool thread behind the decoder, which also takes the first
// touch of the planes' pages off it.
struct DecodedBatches : RgbRowSlots<PlanarImage> {
    using RgbRowSlots::RgbRowSlots;
    static void place(void* self, std::size_t k) {
        auto& b = *static_cast<DecodedBatches*>(self);
        const auto first = static_cast<std::uint32_t>(k * b.most);
        for (std::uint32_t r = 0; r < b.rows_of(k); ++r) set_rgb_row(b.image, first + r, b.rows[k % 2][r]);
    }
};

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

}  // namespace

PlanarImage decode_jpeg(ByteReader& in, const std::string& name, unsigned threads) {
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
    if (h.several_scans && later_scans(*source, in, name).size() + 1 > max_scans) throw_too_many_scans(name);
    // No bound on the file's length: arithmetic coding and refining scans can
    // spend less than a bit on a block.  Sizes are checked against memory.
    std::uint64_t decoder_bytes = h.coefficient_bytes;
    if (h.orientation != 1) decoder_bytes += 3 * std::uint64_t{h.width} * h.height;  // the turned copy
    decoder_bytes += 2 * std::uint64_t{jpeg_batch_rows(h.width, h.height)} * h.width * 3;
    check_picture_fits(in, h.width, h.height, Depth::u8, decoder_bytes, threads);
    if (!jpeg_begin(guard.cinfo, error)) jpeg_failed(error, name);

    // The saved markers live until the decoder finishes.
    Metadata metadata;
    try {
        metadata = metadata_of(guard.cinfo.marker_list);
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
    PlanarImage image;
    allocate_read_planes(image, h.width, h.height, name);
    {
        DecodedBatches batches(image, jpeg_batch_rows(h.width, h.height));
        const std::size_t count = batches.count();
        BatchHandoff behind(count, DecodedBatches::place, &batches, threads);
        for (std::size_t k = 0; k < count; ++k) {
            if (k >= 2) behind.wait_for(k - 2);  // its slot
            if (!jpeg_rows(guard.cinfo, error, batches.rows[k % 2].data(), batches.rows_of(k))) {
                jpeg_failed(error, name);
            }
            behind.allow(k + 1);
        }
        for (std::size_t k = count >= 2 ? count - 2 : 0; k < count; ++k) behind.wait_for(k);
    }
    if (!jpeg_finish(guard.cinfo, error)) jpeg_failed(error, name);
    try {
        image = turned_upright(std::move(image), h.orientation);
        image.metadata = std::move(metadata);
        return image;
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
}

namespace {

struct Segment {
    int marker;
    std::vector<std::uint8_t> data;
};

constexpr std::size_t max_segment = 65533;  // the length field counts itself

Segment segment_of(int marker, std::span<const char> id, std::span<const std::uint8_t> payload) {
    Segment s{marker, std::vector<std::uint8_t>(id.begin(), id.end())};
    s.data.insert(s.data.end(), payload.begin(), payload.end());
    return s;
}

// The picture's metadata as the segments that carry it.  What does not fit a
// segment is left out: Exif cannot be split (its offsets count from one
// segment's start), and XMP beyond one segment needs the extended-XMP scheme,
// which readers seldom follow.  A profile may span up to 255 segments.
std::vector<Segment> metadata_segments(const Metadata& m) {
    std::vector<Segment> out;
    const std::vector<std::uint8_t> exif = exif_upright(m.exif);
    if (!exif.empty() && 6 + exif.size() <= max_segment) {
        out.push_back(segment_of(JPEG_APP0 + 1, {exif_id, 6}, exif));
    }
    if (!m.xmp.empty() && sizeof xmp_id + m.xmp.size() <= max_segment) {
        out.push_back(segment_of(JPEG_APP0 + 1, {xmp_id, sizeof xmp_id}, xmp_upright(m.xmp)));
    }
    constexpr std::size_t icc_part = max_segment - sizeof icc_id - 2;
    const std::size_t parts = (m.icc.size() + icc_part - 1) / icc_part;
    if (icc_profile_fits_rgb(m.icc) && parts <= 255) {
        for (std::size_t k = 0; k < parts; ++k) {
            const std::span<const std::uint8_t> part =
                std::span(m.icc).subspan(k * icc_part, std::min(icc_part, m.icc.size() - k * icc_part));
            Segment s = segment_of(JPEG_APP0 + 2, {icc_id, sizeof icc_id}, part);
            s.data.insert(s.data.begin() + sizeof icc_id,
                          {static_cast<std::uint8_t>(k + 1), static_cast<std::uint8_t>(parts)});
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The RGB rows of a picture, two batches of them, laid out on a pool thread
// ahead of the encoder.
struct RgbBatches : RgbRowSlots<const PlanarImage> {
    using RgbRowSlots::RgbRowSlots;
    static void lay_out(void* self, std::size_t k) {
        auto& b = *static_cast<RgbBatches*>(self);
        const auto first = static_cast<std::uint32_t>(k * b.most);
        for (std::uint32_t r = 0; r < b.rows_of(k); ++r) rgb_row_of(b.image, first + r, b.rows[k % 2][r]);
    }
};

bool jpeg_write_all(jpeg_compress_struct& cinfo, JpegError& error, std::FILE* f, const PlanarImage& image,
                    int quality, std::span<const Segment> segments, RgbBatches& batches, BatchHandoff& ahead) {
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
    for (const Segment& s : segments) {
        jpeg_write_marker(&cinfo, s.marker, s.data.data(), static_cast<unsigned>(s.data.size()));
    }
    for (std::size_t k = 0; k < batches.count(); ++k) {
        ahead.wait_for(k);
        JSAMPROW* rows = batches.rows[k % 2].data();
        const std::uint32_t count = batches.rows_of(k);
        for (std::uint32_t done = 0; done < count;) done += jpeg_write_scanlines(&cinfo, rows + done, count - done);
        ahead.allow(k + 3);  // its slot is free for batch k + 2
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

bool encode_jpeg(const PlanarImage& image, std::FILE* out, const WriteOptions& options, unsigned threads) {
    RgbBatches batches(image, jpeg_batch_rows(image.width, image.height));
    BatchHandoff ahead(batches.count(), RgbBatches::lay_out, &batches, threads);
    ahead.allow(2);
    JpegWriteGuard guard;
    JpegError error;
    guard.cinfo.err = quiet_errors(error);
    jpeg_create_compress(&guard.cinfo);
    guard.made = true;
    const std::vector<Segment> segments = metadata_segments(image.metadata);
    if (jpeg_write_all(guard.cinfo, error, out, image, options.quality, segments, batches, ahead)) return true;
    // Out of memory is told as such, not as a failed write.
    if (error.manager.msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
    return false;
}

}  // namespace gleamix
