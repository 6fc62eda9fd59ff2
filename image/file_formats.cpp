/*
 * Gathers what the library knows of each file format into one constant table and answers questions
 * about it. A row joins extensions, a signature test, a reader and a writer, and a null pointer
 * marks whichever of these a format lacks. The decoders and encoders take differing arguments, so
 * small adapters give them the two function types a row can hold. Lookups and list builders walk
 * the table from the top, so row order settles both the order of the texts and which row is found
 * first. Nothing here changes after start-up, and the pointers and spans handed out refer to
 * static storage.
 */
#include "image/file_formats.h"

#include <algorithm>

#include "image/codecs.h"
#include "image/fits_file.h"

namespace gleamix {

using namespace std::string_view_literals;

namespace {

// The length is tested first, so input too short for the text gives false and is not read past its
// end. Both sides are compared as unsigned bytes: where char is signed, '\x89' is -119 and would
// never equal the byte 137.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && std::equal(text.begin(), text.end(), bytes.begin() + at,
                                                          [](char c, std::uint8_t b) { return std::uint8_t(c) == b; });
}

// The view is built with an explicit size, so zero bytes in binary data do not end the search
// early.
bool contains(std::span<const std::uint8_t> bytes, std::string_view text) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return std::string_view(begin, bytes.size()).find(text) != std::string_view::npos;
}

// ---- Signatures ------------------------------------------------------------------

bool opens_as_png(std::span<const std::uint8_t> f) { return starts_with(f, 0, "\x89PNG\r\n\x1A\n"sv); }
bool opens_as_jpeg(std::span<const std::uint8_t> f) { return starts_with(f, 0, "\xFF\xD8\xFF"sv); }
// Byte order II or MM, each with 42 ('*') for classic TIFF or 43 ('+') for BigTIFF. The sv suffix
// matters here: a view made from a plain literal would stop at the embedded zero, and "MM\0*"
// would shrink to "MM".
bool opens_as_tiff(std::span<const std::uint8_t> f) {
    return starts_with(f, 0, "II*\0"sv) || starts_with(f, 0, "MM\0*"sv) || starts_with(f, 0, "II+\0"sv) ||
           starts_with(f, 0, "MM\0+"sv);
}
// Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped. RIFF
// alone is not enough, since WAV and AVI files open with it too.
bool opens_as_webp(std::span<const std::uint8_t> f) {
    return starts_with(f, 0, "RIFF"sv) && starts_with(f, 8, "WEBP"sv);
}
bool opens_as_bmp(std::span<const std::uint8_t> f) { return starts_with(f, 0, "BM"sv); }
bool opens_as_gif(std::span<const std::uint8_t> f) {
    return starts_with(f, 0, "GIF87a"sv) || starts_with(f, 0, "GIF89a"sv);
}

// The brands of an ISO media "ftyp" box.  AVIF comes first in the table: a
// file of both brands is an AVIF one.
bool has_brand(std::span<const std::uint8_t> f, std::initializer_list<const char*> brands) {
    // The first four bytes are the box's size, so its type stands at offset 4.
    if (!starts_with(f, 4, "ftyp"sv)) return false;
    // The box's stated size is not read: the brands are looked for in the first 64 bytes, or in
    // all of a shorter input.
    const auto box = f.subspan(0, std::min<std::size_t>(f.size(), 64));
    return std::any_of(brands.begin(), brands.end(), [&](const char* brand) { return contains(box, brand); });
}
bool opens_as_avif(std::span<const std::uint8_t> f) { return has_brand(f, {"avif", "avis"}); }
// mif1 and msf1 are general brands that AVIF files may list as well, so this test can also accept
// an AVIF file. That is why the order of the two rows matters.
bool opens_as_heif(std::span<const std::uint8_t> f) {
    return has_brand(f, {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"});
}
// Either a bare codestream or the container, whose 12-byte signature box begins with its own
// length, 0x0C. That text starts with a zero byte, so without sv it would be empty and match any
// input.
bool opens_as_jxl(std::span<const std::uint8_t> f) {
    return starts_with(f, 0, "\xFF\x0A"sv) || starts_with(f, 0, "\0\0\0\x0CJXL \x0D\x0A\x87\x0A"sv);
}
// The JP2 container's signature box, or a raw codestream opening with its SOC and SIZ markers.
bool opens_as_jp2(std::span<const std::uint8_t> f) {
    return starts_with(f, 0, "\0\0\0\x0CjP  \x0D\x0A\x87\x0A"sv) || starts_with(f, 0, "\xFF\x4F\xFF\x51"sv);
}
bool opens_as_psd(std::span<const std::uint8_t> f) { return starts_with(f, 0, "8BPS"sv); }
bool opens_as_exr(std::span<const std::uint8_t> f) { return starts_with(f, 0, "\x76\x2F\x31\x01"sv); }
bool opens_as_pdf(std::span<const std::uint8_t> f) { return starts_with(f, 0, "%PDF-"sv); }
bool opens_as_svg(std::span<const std::uint8_t> f) {
    // A UTF-8 byte-order mark may precede the text; dropping it lets both tests below look at
    // offset 0.
    if (starts_with(f, 0, "\xEF\xBB\xBF"sv)) f = f.subspan(3);
    // An XML declaration opens many kinds of document, so it counts only when "<svg" also occurs
    // in the bytes given.
    return starts_with(f, 0, "<svg"sv) || (starts_with(f, 0, "<?xml"sv) && contains(f, "<svg"));
}

// ---- Readers and writers -----------------------------------------------------------

PlanarImage read_tga_rows(ByteReader& in, const std::string& name, unsigned threads, RowsRead* told) {
    // TGA's is the one adapter that passes `told` on; the others leave it untouched.
    return decode_tga(in, name, threads, told);
}
// The decoder is a template argument, not a captured value, so each instance is an ordinary
// function whose address fits FormatInfo::read.
template <PlanarImage (*decode)(ByteReader&, const std::string&, unsigned)>
PlanarImage read_on_threads(ByteReader& in, const std::string& name, unsigned threads, RowsRead*) {
    return decode(in, name, threads);
}
// For decoders that take no thread count; the one given is dropped.
template <PlanarImage (*decode)(ByteReader&, const std::string&)>
PlanarImage read_whole(ByteReader& in, const std::string& name, unsigned, RowsRead*) {
    return decode(in, name);
}
// decode_fits wants the depth cap as an argument, so it is taken from the reader. With a cap of
// u8, a 16-bit file comes back as u8.
PlanarImage read_fits(ByteReader& in, const std::string& name, unsigned, RowsRead*) {
    return decode_fits(in, name, in.depth_cap());
}

bool write_tga(const PlanarImage& p, std::FILE* out, const WriteOptions&, unsigned threads) {
    return encode_tga(p, out, threads);
}
bool write_png(const PlanarImage& p, std::FILE* out, const WriteOptions& o, unsigned threads) {
    return encode_png(p, out, o, threads);
}
bool write_jpeg(const PlanarImage& p, std::FILE* out, const WriteOptions& o, unsigned threads) {
    return encode_jpeg(p, out, o, threads);
}
bool write_tiff(const PlanarImage& p, std::FILE* out, const WriteOptions& o, unsigned threads) {
    return encode_tiff(p, out, threads, o.alpha_of_largest);
}
bool write_webp(const PlanarImage& p, std::FILE* out, const WriteOptions& o, unsigned) {
    return encode_webp(p, out, o);
}
// This writer and the next two share one encoder; the FileFormat passed is all that tells them
// apart.
bool write_pnm(const PlanarImage& p, std::FILE* out, const WriteOptions&, unsigned threads) {
    return encode_pnm(p, out, FileFormat::pnm, threads);
}
bool write_pam(const PlanarImage& p, std::FILE* out, const WriteOptions&, unsigned threads) {
    return encode_pnm(p, out, FileFormat::pam, threads);
}
bool write_pgm(const PlanarImage& p, std::FILE* out, const WriteOptions&, unsigned threads) {
    return encode_pnm(p, out, FileFormat::pgm, threads);
}
bool write_pfm(const PlanarImage& p, std::FILE* out, const WriteOptions&, unsigned) { return encode_pfm(p, out); }
// False means the header could not be made. A short write still returns true and is left in the
// stream's error flag, so the caller must check `out` as well.
bool write_fits(const PlanarImage& p, std::FILE* out, const WriteOptions& o, unsigned) {
    return encode_fits(p, out, o.history);
}

// ---- The table ---------------------------------------------------------------------

template <std::size_t N>
constexpr std::span<const std::string_view> list(const std::string_view (&names)[N]) {
    // The span only points at the array, so the array must have static storage, as those below do.
    return names;
}

// Order matters within a list: the first extension is the one written_extensions() shows, so JPEG
// gives "jpg" and PNM "ppm".
constexpr std::string_view tga_ext[] = {"tga"}, png_ext[] = {"png"}, jpeg_ext[] = {"jpg", "jpeg"},
                           tiff_ext[] = {"tif", "tiff"}, webp_ext[] = {"webp"}, pnm_ext[] = {"ppm", "pnm"},
                           pam_ext[] = {"pam"}, pbm_ext[] = {"pbm"}, pgm_ext[] = {"pgm"}, pfm_ext[] = {"pfm"}, bmp_ext[] = {"bmp", "dib"},
                           gif_ext[] = {"gif"}, exr_ext[] = {"exr"}, hdr_ext[] = {"hdr"}, avif_ext[] = {"avif"},
                           heif_ext[] = {"heic", "heif"}, jxl_ext[] = {"jxl"},
                           jp2_ext[] = {"jp2", "j2k", "jpx", "jpf", "j2c"}, psd_ext[] = {"psd", "psb"},
                           fits_ext[] = {"fits", "fit", "fts"}, xisf_ext[] = {"xisf"}, pdf_ext[] = {"pdf"}, svg_ext[] = {"svg", "svgz"},
                           ico_ext[] = {"ico"}, pcx_ext[] = {"pcx"}, xcf_ext[] = {"xcf"}, dds_ext[] = {"dds"};

constexpr unsigned deep = eight_bit | sixteen_bit;

// Written formats: name, title, extensions, signature, reader, files read,
// writer, value, depths, metadata, pictures of no pixels (grey pictures
// only where a row says so).  The others: a
// title, their extensions (refused for output) and, where they have one,
// their signature (refused for input, unless another reader takes them).
const FormatInfo table[] = {
    {"tga", "TGA", list(tga_ext), nullptr, read_tga_rows, true, write_tga, FileFormat::tga, eight_bit, false, true},
    {"png", "PNG", list(png_ext), opens_as_png, read_on_threads<decode_png>, true, write_png, FileFormat::png, deep, true,
     false},
    {"jpeg", "JPEG", list(jpeg_ext), opens_as_jpeg, read_on_threads<decode_jpeg>, true, write_jpeg, FileFormat::jpeg,
     eight_bit, true, false},
    {"tiff", "TIFF", list(tiff_ext), opens_as_tiff, read_on_threads<decode_tiff>, true, write_tiff, FileFormat::tiff,
     deep | float_samples, true, false},
    {"webp", "WebP", list(webp_ext), opens_as_webp, read_whole<decode_webp>, true, write_webp, FileFormat::webp,
     eight_bit, true, false},
    {"pnm", "PNM", list(pnm_ext), looks_like_pnm, read_on_threads<decode_pnm>, true, write_pnm, FileFormat::pnm, deep, false,
     false},
    // Read as a PNM, whose signature it shares.
    {"pam", "PAM", list(pam_ext), nullptr, nullptr, true, write_pam, FileFormat::pam, deep, false, false},
    // Read as a PNM too; grey pictures alone.
    {"pgm", "PGM", list(pgm_ext), nullptr, nullptr, true, write_pgm, FileFormat::pgm, deep, false, false, true},
    // Floats alone: a picture of levels is written as their fractions of the top level.
    {"pfm", "PFM", list(pfm_ext), looks_like_pfm, read_on_threads<decode_pfm>, true, write_pfm, FileFormat::pfm,
     float_samples, false, false},
    {"fits", "FITS", list(fits_ext), looks_like_fits, read_fits, true, write_fits, FileFormat::fits,
     deep | float_samples, false, false},
    {nullptr, "PBM", list(pbm_ext), nullptr, nullptr, true, nullptr, {}, 0, false, false},
    {nullptr, "BMP", list(bmp_ext), opens_as_bmp, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "GIF", list(gif_ext), opens_as_gif, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "OpenEXR", list(exr_ext), opens_as_exr, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "Radiance HDR", list(hdr_ext), nullptr, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "AVIF", list(avif_ext), opens_as_avif, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "HEIF", list(heif_ext), opens_as_heif, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "JPEG XL", list(jxl_ext), opens_as_jxl, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "JPEG 2000", list(jp2_ext), opens_as_jp2, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "PSD", list(psd_ext), opens_as_psd, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "XISF", list(xisf_ext), looks_like_xisf, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "PDF", list(pdf_ext), opens_as_pdf, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "SVG", list(svg_ext), opens_as_svg, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "ICO", list(ico_ext), nullptr, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "PCX", list(pcx_ext), nullptr, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "XCF", list(xcf_ext), nullptr, nullptr, false, nullptr, {}, 0, false, false},
    {nullptr, "DDS", list(dds_ext), nullptr, nullptr, false, nullptr, {}, 0, false, false},
};

}  // namespace

std::span<const FormatInfo> file_formats() { return table; }

const FormatInfo& format_info(FileFormat format) {
    for (const FormatInfo& f : table) {
        // The writer is tested first because rows without one hold a zero FileFormat as filler,
        // which could equal a real format's value.
        if (f.write && f.format == format) return f;
    }
    // A reference must refer to something, so a format without a writing row gets the first one,
    // TGA, which must therefore stay at the top.
    return table[0];
}

// Rows of unwritten formats are found too: "dib" gives the BMP row, whose `write` is null, while
// an unknown word gives null. Callers must check `write` before using it. The match is exact, so
// "JPG" finds nothing.
const FormatInfo* format_of_extension(std::string_view extension) {
    for (const FormatInfo& f : table) {
        if (std::find(f.extensions.begin(), f.extensions.end(), extension) != f.extensions.end()) return &f;
    }
    return nullptr;
}

std::string read_titles(const char* last) {
    std::vector<const char*> titles;
    for (const FormatInfo& f : table) {
        // PAM, PGM and PBM have no reader of their own and so are not named.
        if (f.read) titles.push_back(f.title);
    }
    std::string text;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // `last` replaces the final comma and must bring its own spaces: " or " ends the text with
        // "PFM or FITS". A lone title gets no joiner, as i == 0 is tested first.
        text += (i == 0 ? "" : i + 1 == titles.size() ? last : ", ") + std::string(titles[i]);
    }
    return text;
}

std::string written_extensions() {
    std::string text;
    for (const FormatInfo& f : table) {
        if (!f.write || f.format == FileFormat::tga) continue;
        text.append(text.empty() ? "." : ", .").append(f.extensions[0]);
    }
    return text;
}

std::string read_extensions() {
    std::string text;
    for (const FormatInfo& f : table) {
        // Tests files_read, not `read`, so that .pam, .pgm and .pbm are listed although PNM's
        // reader takes them.
        if (!f.files_read) continue;
        for (const std::string_view e : f.extensions) text.append(text.empty() ? "." : ",.").append(e);
    }
    return text;
}

std::string written_names() {
    std::string text;
    for (const FormatInfo& f : table) {
        // This must come before `name` is used: it is null in rows without a writer, and a
        // std::string may not be built from null. A new row with a writer therefore needs a name.
        if (!f.write) continue;
        text += (text.empty() ? "" : ", ") + std::string(f.name);
    }
    return text;
}

}  // namespace gleamix
