// WebP through libwebp: still pictures, lossy or lossless, alpha ignored; an
// animation is refused rather than reduced to one frame.  The ICC profile,
// Exif and XMP chunks are kept through the mux and demux API.

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <new>

#include "image/codecs.h"
#include "image/exif.h"
#include "image/icc_profile.h"

namespace gleamix {

namespace {

[[noreturn]] void throw_bad_webp(const std::string& name, const char* why) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why));
}

// Returns a copy of the first chunk with this four-character name (the demuxer counts from 1), or
// nothing if the file has none. The copy outlives the demuxer, whose iterator only points into the
// file's bytes.
std::vector<std::uint8_t> chunk_bytes(WebPDemuxer* demux, const char fourcc[4]) {
    WebPChunkIterator it;
    std::vector<std::uint8_t> bytes;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) bytes.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return bytes;
}

void read_metadata(const std::vector<std::uint8_t>& file, Metadata& metadata) {
    const WebPData data{file.data(), file.size()};
    // The demuxer reads `file` in place, so that buffer must outlive it. When it cannot be made,
    // the metadata stays empty and decoding goes on.
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return;
    metadata.icc = chunk_bytes(demux, "ICCP");
    if (!icc_profile_fits_rgb(metadata.icc)) metadata.icc.clear();
    metadata.exif = chunk_bytes(demux, "EXIF");
    metadata.xmp = chunk_bytes(demux, "XMP ");
    WebPDemuxDelete(demux);
}

}  // namespace

PlanarImage decode_webp(ByteReader& in, const std::string& name) {
    const std::vector<std::uint8_t> file = read_rest(in, name);
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw_truncated(name);
    if (status != VP8_STATUS_OK) throw_bad_webp(name, "unreadable WebP data");
    if (features.has_animation) throw_bad_webp(name, "animated WebP files are not read");

    Metadata metadata;
    read_metadata(file, metadata);
    const int orientation = exif_orientation(metadata.exif);
    const auto w = static_cast<std::uint32_t>(features.width), h = static_cast<std::uint32_t>(features.height);
    // The decoded RGB rows, and the turned copy.
    const std::uint64_t pixels = std::uint64_t{w} * h;
    check_picture_fits(in, w, h, Depth::u8, 3 * pixels + (orientation != 1 ? 3 * pixels : 0));

    PlanarImage image;
    allocate_read_planes(image, w, h, name);
    std::vector<std::uint8_t> rgb;
    try {
        rgb.resize(image.pixel_count() * 3);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
    const int stride = features.width * 3;
    if (!WebPDecodeRGBInto(file.data(), file.size(), rgb.data(), rgb.size(), stride)) {
        // The header was whole, so a failure here is data that ends early or is broken.
        throw_truncated(name);
    }
    for (std::uint32_t y = 0; y < image.height; ++y) set_rgb_row(image, y, rgb.data() + std::size_t{y} * stride);
    rgb = {};
    // Pixels turned as the Exif data says, which then says they are upright.
    if (!metadata.exif.empty()) metadata.exif = exif_upright(metadata.exif);
    try {
        image = turned_upright(std::move(image), orientation);
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
    image.metadata = std::move(metadata);
    return image;
}

namespace {

// Ties libwebp's picture and output buffer to a scope, so that every return from encode_webp,
// early or not, frees both.
struct PictureGuard {
    WebPPicture picture;
    WebPMemoryWriter writer;
    PictureGuard() {
        WebPPictureInit(&picture);
        WebPMemoryWriterInit(&writer);
    }
    ~PictureGuard() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
};

bool encode_still(const PlanarImage& image, const WriteOptions& options, WebPMemoryWriter& writer,
                  WebPPicture& picture) {
    WebPConfig config;
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(options.quality))) return false;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    {
        // Given back before the encoding, which takes as much again.
        std::vector<std::uint8_t> rgb(image.pixel_count() * 3);
        for (std::uint32_t y = 0; y < image.height; ++y) rgb_row_of(image, y, rgb.data() + std::size_t{y} * image.width * 3);
        if (!WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(image.width * 3))) throw std::bad_alloc();
    }
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (WebPEncode(&config, &picture)) return true;
    // The writer is memory: its only failure is a failed allocation.
    if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY || picture.error_code == VP8_ENC_ERROR_BAD_WRITE) {
        throw std::bad_alloc();
    }
    return false;
}

// The still picture with the metadata chunks beside it; `md` is what is fit
// to be written.
bool with_metadata(const WebPMemoryWriter& still, const Metadata& md, std::vector<std::uint8_t>& out) {
    struct Mux {
        WebPMux* mux = WebPMuxNew();
        WebPData assembled{nullptr, 0};
        ~Mux() {
            WebPDataClear(&assembled);
            WebPMuxDelete(mux);
        }
    } m;
    auto ok = [](WebPMuxError e) {
        if (e == WEBP_MUX_MEMORY_ERROR) throw std::bad_alloc();
        return e == WEBP_MUX_OK;
    };
    if (!m.mux) throw std::bad_alloc();
    const WebPData image{still.mem, still.size};
    if (!ok(WebPMuxSetImage(m.mux, &image, 0))) return false;
    const std::pair<const char*, const std::vector<std::uint8_t>*> chunks[] = {
        {"ICCP", &md.icc}, {"EXIF", &md.exif}, {"XMP ", &md.xmp}};
    for (const auto& [fourcc, bytes] : chunks) {
        if (bytes->empty()) continue;
        const WebPData data{bytes->data(), bytes->size()};
        if (!ok(WebPMuxSetChunk(m.mux, fourcc, &data, 1))) return false;
    }
    if (!ok(WebPMuxAssemble(m.mux, &m.assembled))) return false;
    out.assign(m.assembled.bytes, m.assembled.bytes + m.assembled.size);
    return true;
}

}  // namespace

// Returns false when the picture cannot be encoded, before a byte is written. A failed write still
// returns true, so callers must check the stream.
bool encode_webp(const PlanarImage& image, std::FILE* out, const WriteOptions& options) {
    // The library's pictures may have sides up to 65535, but WebP stops at 16383.
    if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
        image.height > WEBP_MAX_DIMENSION) {
        return false;
    }
    PictureGuard g;
    if (!encode_still(image, options, g.writer, g.picture)) return false;
    Metadata md;
    if (icc_profile_fits_rgb(image.metadata.icc)) md.icc = image.metadata.icc;
    md.exif = exif_upright(image.metadata.exif);
    md.xmp = image.metadata.xmp;
    // With nothing to attach, the encoder's output is already a complete file and the mux is not
    // needed.
    if (md.icc.empty() && md.exif.empty() && md.xmp.empty()) {
        std::fwrite(g.writer.mem, 1, g.writer.size, out);  // a failed write stays in the stream's error flag
        return true;
    }
    std::vector<std::uint8_t> bytes;
    if (!with_metadata(g.writer, md, bytes)) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    return true;
}

}  // namespace gleamix
