// FITS through cfitsio.  cfitsio parses and writes the headers; the data
// unit, plain big-endian samples, is streamed here a band of rows at a time.
// cfitsio would read it only from a file it opens by name or from the whole
// file in memory, and write it only to such a file or into memory: the
// reader has neither a name (it may be reading a pipe) nor room for a second
// copy of a float picture, which is as large as its planes.  The samples are
// converted as cfitsio converts them, (float) (raw * BSCALE + BZERO) in
// double, which the tests hold to cfitsio's own reading.

#include "image/fits_file.h"

#include <fitsio.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "image/codecs.h"

#ifndef GLEAMIX_VERSION_TEXT
#error "GLEAMIX_VERSION_TEXT names the version in the HISTORY card"
#endif

namespace gleamix {

namespace {

constexpr std::size_t block_bytes = 2880;
constexpr std::size_t card_bytes = 80;
constexpr std::size_t band_bytes = std::size_t{1} << 20;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// The keyword of a card: its first 8 characters, trailing blanks dropped,
// in capitals (cfitsio writes keywords in capitals whatever it is given).
std::string keyword_of(std::string_view card) {
    std::string key(card.substr(0, 8));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return key;
}

bool is_end_card(const char* card) { return std::memcmp(card, "END     ", 8) == 0; }

[[noreturn]] void throw_bad_fits(const std::string& name, const std::string& why) {
    throw Error(format_message("Unsupported image file %s: %s.\n", name.c_str(), why.c_str()));
}

// The value field of the first card with `key`, trimmed, for a message.
std::string value_text(const std::vector<char>& header, std::string_view key) {
    for (std::size_t at = 0; at + card_bytes <= header.size(); at += card_bytes) {
        const std::string_view card(header.data() + at, card_bytes);
        if (keyword_of(card) != key) continue;
        std::string value(card.substr(10, 20));
        // The message stays one line of text whatever the file holds.
        for (char& c : value) c = c < ' ' || c > '~' ? '?' : c;
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && value.back() == ' ') value.pop_back();
        return value;
    }
    return "missing";
}

// The header blocks, up to the one that holds the END card.  A header of
// millions of cards is legal, so its bytes are counted against the memory
// the process may take as they grow rather than capped.
std::vector<char> read_header(ByteReader& in, const std::string& name) {
    std::vector<char> header;
    std::uint64_t next_check = std::uint64_t{16} << 20;
    try {
        for (;;) {
            const std::size_t at = header.size();
            if (at + block_bytes >= next_check) {
                check_picture_fits(in, 0, 0, Depth::u8, 2 * next_check);
                next_check *= 2;
            }
            header.resize(at + block_bytes);
            if (!in.read(reinterpret_cast<std::uint8_t*>(header.data() + at), block_bytes)) throw_truncated(name);
            for (std::size_t c = at; c < at + block_bytes; c += card_bytes) {
                if (is_end_card(header.data() + c)) return header;
            }
        }
    } catch (const std::bad_alloc&) {
        throw_no_memory(name);
    }
}

struct FitsCloser {
    void operator()(fitsfile* f) const {
        int status = 0;
        fits_close_file(f, &status);
    }
};
using FitsHandle = std::unique_ptr<fitsfile, FitsCloser>;

// cfitsio's text for a status, its message stack cleared.
std::string cfitsio_reason(int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    return text;
}

// What the header says of the data.
struct FitsKind {
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[3] = {0, 0, 1};
    double bscale = 1, bzero = 0;
    bool has_blank = false;
    LONGLONG blank = 0;
    Depth native = Depth::f32;

    std::uint32_t width() const { return static_cast<std::uint32_t>(axes[0]); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(axes[1]); }
    unsigned planes() const { return naxis == 3 ? static_cast<unsigned>(axes[2]) : 1; }
    unsigned raw_bytes() const { return static_cast<unsigned>(std::abs(bitpix) / 8); }
    bool identity() const { return bscale == 1 && bzero == 0; }
};

// Reads a keyword's value; false, `value` untouched, when the header lacks it.
template <class T>
bool read_key(fitsfile* f, int type, const char* key, T& value, const std::string& name) {
    int status = 0;
    fits_read_key(f, type, key, &value, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return false;
    }
    if (status) throw_bad_fits(name, "malformed FITS header (" + std::string(key) + ": " + cfitsio_reason(status) + ")");
    return true;
}

// BLANK's value, read as text: cfitsio's own conversion of a long value that
// is no integer overruns a buffer of its own.
bool read_blank(fitsfile* f, LONGLONG& blank, const std::string& name) {
    char value[FLEN_VALUE] = {};
    int status = 0;
    fits_read_keyword(f, "BLANK", value, nullptr, &status);
    if (status == KEY_NO_EXIST) {
        fits_clear_errmsg();
        return false;
    }
    if (status) throw_bad_fits(name, "malformed FITS header (BLANK: " + cfitsio_reason(status) + ")");
    const char* begin = value + std::strspn(value, " ");
    if (*begin == '+') ++begin;
    const char* end = begin + std::strcspn(begin, " ");
    const auto [stop, error] = std::from_chars(begin, end, blank);
    if (error != std::errc{} || stop != end || *(end + std::strspn(end, " ")) != 0) {
        throw_bad_fits(name, "malformed FITS header (BLANK: not an integer)");
    }
    return true;
}

FitsHandle open_header(std::vector<char>& header, const std::string& name) {
    void* memory = header.data();
    std::size_t size = header.size();
    fitsfile* f = nullptr;
    int status = 0;
    fits_open_memfile(&f, "header", READONLY, &memory, &size, 0, nullptr, &status);
    FitsHandle handle(f);
    if (status == BAD_BITPIX) {
        fits_clear_errmsg();
        throw_bad_fits(name, "FITS BITPIX " + value_text(header, "BITPIX") + ", not 8, 16, 32, 64, -32 or -64");
    }
    if (status == BAD_NAXIS) {
        fits_clear_errmsg();
        throw_bad_fits(name, "FITS NAXIS " + value_text(header, "NAXIS") + ", not 2 or 3");
    }
    if (status || !f) throw_bad_fits(name, "malformed FITS header (" + cfitsio_reason(status) + ")");
    return handle;
}

FitsKind kind_of(std::vector<char>& header, const std::string& name) {
    FitsHandle f = open_header(header, name);
    FitsKind k;
    int status = 0;
    fits_get_img_paramll(f.get(), 3, &k.bitpix, &k.naxis, k.axes, &status);
    if (status) throw_bad_fits(name, "malformed FITS header (" + cfitsio_reason(status) + ")");
    if (k.naxis == 0) throw_bad_fits(name, "no image in the FITS primary HDU");
    if (k.naxis != 2 && k.naxis != 3) throw_bad_fits(name, format_message("FITS NAXIS %d, not 2 or 3", k.naxis));
    if (k.naxis == 2) k.axes[2] = 1;
    if (k.axes[2] != 1 && k.axes[2] != 3) {
        throw_bad_fits(name, format_message("FITS NAXIS3 %lld, not 1 or 3", static_cast<long long>(k.axes[2])));
    }
    if (k.axes[0] == 0 || k.axes[1] == 0 || k.axes[2] == 0) throw_bad_fits(name, "no image in the FITS primary HDU");
    if (k.axes[0] > 65535 || k.axes[1] > 65535) throw_bad_fits(name, "width or height above 65535");
    read_key(f.get(), TDOUBLE, "BSCALE", k.bscale, name);
    read_key(f.get(), TDOUBLE, "BZERO", k.bzero, name);
    if (k.bitpix > 0) k.has_blank = read_blank(f.get(), k.blank, name);
    if (k.bitpix == 8 && k.identity() && !k.has_blank) k.native = Depth::u8;
    if (k.bitpix == 16 && k.bscale == 1 && k.bzero == 32768 && !k.has_blank) k.native = Depth::u16;
    return k;
}

std::vector<std::string> kept_cards(const std::vector<char>& header) {
    std::vector<std::string> cards;
    for (std::size_t at = 0; at + card_bytes <= header.size(); at += card_bytes) {
        const std::string_view card(header.data() + at, card_bytes);
        if (is_end_card(card.data())) break;
        if (!structural_fits_card(card)) cards.emplace_back(card);
    }
    return cards;
}

// ---- Samples ------------------------------------------------------------------

std::uint8_t swapped(std::uint8_t v) { return v; }
std::uint16_t swapped(std::uint16_t v) { return __builtin_bswap16(v); }
std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }

template <class T>
T big_endian(const std::uint8_t* p) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::little) u = swapped(u);
    return std::bit_cast<T>(u);
}

template <class T>
void put_big_endian(T v, std::uint8_t* p) {
    auto u = std::bit_cast<std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>(v);
    if constexpr (std::endian::native == std::endian::little) u = swapped(u);
    std::memcpy(p, &u, sizeof u);
}

// Raw integers of type R into float values, the BLANK value as NaN.  An
// unscaled one is rounded to float once, not through double.
template <class R>
void integers_to_float(const FitsKind& k, const std::uint8_t* raw, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const R r = big_endian<R>(raw + i * sizeof(R));
        if (k.has_blank && static_cast<LONGLONG>(r) == k.blank) {
            out[i] = std::numeric_limits<float>::quiet_NaN();
        } else if (k.identity()) {
            out[i] = static_cast<float>(r);
        } else {
            out[i] = static_cast<float>(static_cast<double>(r) * k.bscale + k.bzero);
        }
    }
}

// Raw reals of type R into float values.  Unscaled floats keep their bits,
// -0 and NaN payloads included, so that a picture written as -32 reads back
// as it was.
template <class R>
void reals_to_float(const FitsKind& k, const std::uint8_t* raw, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const R r = big_endian<R>(raw + i * sizeof(R));
        out[i] = k.identity() ? static_cast<float>(r) : static_cast<float>(static_cast<double>(r) * k.bscale + k.bzero);
    }
}

// `count` samples of raw data into samples of `to`: the native depth, or u8
// for a 16-bit file read under that cap.
void convert_samples(const FitsKind& k, Depth to, const std::uint8_t* raw, std::size_t count, std::uint8_t* out) {
    if (k.native == Depth::u8) {
        std::memcpy(out, raw, count);
    } else if (k.native == Depth::u16) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t v = big_endian<std::uint16_t>(raw + 2 * i) ^ 0x8000u;
            if (to == Depth::u16) {
                std::memcpy(out + 2 * i, &v, 2);
            } else {
                out[i] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);  // round(v * 255 / 65535)
            }
        }
    } else {
        float* f = reinterpret_cast<float*>(out);
        switch (k.bitpix) {
            case 8: integers_to_float<std::uint8_t>(k, raw, count, f); break;
            case 16: integers_to_float<std::int16_t>(k, raw, count, f); break;
            case 32: integers_to_float<std::int32_t>(k, raw, count, f); break;
            case 64: integers_to_float<std::int64_t>(k, raw, count, f); break;
            case -32: reals_to_float<float>(k, raw, count, f); break;
            default: reals_to_float<double>(k, raw, count, f); break;
        }
    }
}

// The file's planes, rows bottom-up, into the picture's first planes, top-down.
void read_data(ByteReader& in, const FitsKind& k, PlanarImage& image, const std::string& name) {
    const std::size_t width = k.width(), row_raw = width * k.raw_bytes();
    const std::size_t row_out = width * sample_bytes(image.depth);
    const std::uint32_t band_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, band_bytes / row_raw));
    std::vector<std::uint8_t> band(std::min<std::size_t>(band_rows, k.height()) * row_raw);
    Plane* planes[3] = {&image.red, &image.green, &image.blue};
    for (unsigned p = 0; p < k.planes(); ++p) {
        for (std::uint32_t first = 0; first < k.height();) {
            const std::uint32_t rows = std::min(band_rows, k.height() - first);
            if (!in.read(band.data(), rows * row_raw)) throw_truncated(name);
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::size_t y = k.height() - 1 - (first + r);
                convert_samples(k, image.depth, band.data() + r * row_raw, width, planes[p]->data() + y * row_out);
            }
            first += rows;
        }
    }
}

// The float_scale and non_finite count of the planes read.
void measure_floats(PlanarImage& image, unsigned planes) {
    float top = -std::numeric_limits<float>::infinity();
    std::uint64_t non_finite = 0;
    const Plane* all[3] = {&image.red, &image.green, &image.blue};
    for (unsigned p = 0; p < planes; ++p) {
        for (float s : image.samples<float>(*all[p])) {
            if (std::isfinite(s)) {
                top = std::max(top, s);
            } else {
                ++non_finite;
            }
        }
    }
    image.float_scale = top > 1 ? top : 1.0;
    image.non_finite = non_finite * (planes == 1 ? 3 : 1);
}

// A float plane as levels of `to`: round(e * M), e in 0..1, not finite as 0.
Plane reduced_plane(const PlanarImage& image, const Plane& plane, Depth to) {
    const auto floats = image.samples<float>(plane);
    Plane out(floats.size() * sample_bytes(to));
    const double top = top_level(to);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        const float s = floats[i];
        const double e = std::isfinite(s) ? std::clamp(static_cast<double>(s) / image.float_scale, 0.0, 1.0) : 0.0;
        const auto level = static_cast<std::uint16_t>(std::round(e * top));
        if (to == Depth::u8) {
            out[i] = static_cast<std::uint8_t>(level);
        } else {
            std::memcpy(out.data() + 2 * i, &level, 2);
        }
    }
    return out;
}

// The most reading holds at once besides the three planes of the final
// depth that check_picture_fits counts itself: the planes read, the band, a
// reduced plane beside them, the grey planes copied, and the cards.
std::uint64_t decoder_bytes(const FitsKind& k, Depth read, Depth final, std::uint64_t header_bytes) {
    const std::uint64_t n = std::uint64_t{k.width()} * k.height();
    const std::uint64_t planes = k.planes() * n * sample_bytes(read);
    const std::uint64_t reducing = read != final ? planes + n * sample_bytes(final) : 0;
    const std::uint64_t peak = std::max({planes + band_bytes, reducing, 3 * n * sample_bytes(final)}) + 2 * header_bytes;
    const std::uint64_t counted = 3 * n * sample_bytes(final);
    return peak > counted ? peak - counted : 0;
}

void allocate(Plane& plane, std::uint64_t bytes) { plane.resize(static_cast<std::size_t>(bytes)); }

}  // namespace

bool looks_like_fits(std::span<const std::uint8_t> first) { return starts_with(first, "SIMPLE  ="); }
bool looks_like_xisf(std::span<const std::uint8_t> first) { return starts_with(first, "XISF0100"); }

bool structural_fits_card(std::string_view card) {
    const std::string key = keyword_of(card);
    if (key.rfind("NAXIS", 0) == 0) {
        return key.size() == 5 || key.find_first_not_of("0123456789", 5) == std::string::npos;
    }
    static const char* const keys[] = {"SIMPLE", "BITPIX", "EXTEND", "BZERO", "BSCALE", "BLANK", "END",
                                       "CHECKSUM", "DATASUM", "PCOUNT", "GCOUNT", "GROUPS", "XTENSION"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

PlanarImage decode_fits(ByteReader& in, const std::string& name, Depth cap) {
    std::vector<char> header = read_header(in, name);
    const FitsKind k = kind_of(header, name);
    const Depth final = std::min(k.native, cap);
    // A float file is read whole before it is reduced: its scale is its
    // largest value.
    const Depth read = k.native == Depth::f32 ? Depth::f32 : final;
    const std::uint64_t n = std::uint64_t{k.width()} * k.height();
    const std::uint64_t data = n * k.planes() * k.raw_bytes();
    if (in.remaining() && *in.remaining() < data) throw_truncated(name);
    check_picture_fits(in, k.width(), k.height(), final, decoder_bytes(k, read, final, header.size()));

    PlanarImage image;
    try {
        image.metadata.fits_cards = kept_cards(header);
        header = {};
        image.width = k.width();
        image.height = k.height();
        image.depth = read;
        Plane* planes[3] = {&image.red, &image.green, &image.blue};
        for (unsigned p = 0; p < k.planes(); ++p) allocate(*planes[p], n * sample_bytes(read));
        read_data(in, k, image, name);
        if (read == Depth::f32) measure_floats(image, k.planes());
        if (read != final) {
            for (unsigned p = 0; p < k.planes(); ++p) *planes[p] = reduced_plane(image, *planes[p], final);
            image.depth = final;
            image.float_scale = 1;
        }
        if (k.planes() == 1) image.green = image.blue = image.red;
    } catch (const std::bad_alloc&) {
        image = PlanarImage{};
        throw_no_memory(name);
    }
    return image;
}

namespace {

// ---- Writing ------------------------------------------------------------------

// cfitsio makes the header in a memory file of its own for an image of the
// true size.  The header is taken from it card by card; closing it would
// fill in the data unit too, as large as the planes, so the file may not
// grow once the header is taken, and the close fails having freed cfitsio's
// own memory.
thread_local bool header_taken = false;

extern "C" void* grow_header_file(void* p, std::size_t n) { return header_taken ? nullptr : std::realloc(p, n); }

struct HeaderFile {
    void* data = nullptr;
    std::size_t size = 0;
    FitsHandle handle;

    ~HeaderFile() {
        header_taken = true;
        handle.reset();
        header_taken = false;
        fits_clear_errmsg();
        std::free(data);
    }
};

std::string padded_card(std::string_view card) {
    std::string c(card.substr(0, card_bytes));
    c.resize(card_bytes, ' ');
    return c;
}

// The header's cards as cfitsio holds them, trailing blanks restored.
std::vector<std::string> cards_in(fitsfile* f, int& status) {
    int count = 0;
    fits_get_hdrspace(f, &count, nullptr, &status);
    std::vector<std::string> cards;
    char card[FLEN_CARD];
    for (int i = 1; i <= count && status == 0; ++i) {
        fits_read_record(f, i, card, &status);
        cards.push_back(padded_card(card));
    }
    return cards;
}

// Cards a picture carries that would break or contradict the header: those
// cfitsio makes itself, cards too long or not text, the structural ones.
bool carried(std::string_view card, const std::vector<std::string>& made) {
    if (card.size() > card_bytes || structural_fits_card(card)) return false;
    if (std::any_of(card.begin(), card.end(), [](char c) { return c < ' ' || c > '~'; })) return false;
    return std::find(made.begin(), made.end(), padded_card(card)) == made.end();
}

// The header of the picture's file, END and padding included; empty when
// cfitsio fails.
std::string header_of(const PlanarImage& image, bool grey, std::string_view settings) {
    const int type = image.depth == Depth::u8 ? BYTE_IMG : image.depth == Depth::u16 ? USHORT_IMG : FLOAT_IMG;
    long axes[3] = {static_cast<long>(image.width), static_cast<long>(image.height), 3};
    HeaderFile file;
    fitsfile* f = nullptr;
    int status = 0;
    fits_create_memfile(&f, &file.data, &file.size, block_bytes, grow_header_file, &status);
    file.handle.reset(f);
    fits_create_img(f, type, grey ? 2 : 3, axes, &status);
    const std::vector<std::string> made = cards_in(f, status);
    for (const std::string& card : image.metadata.fits_cards) {
        if (status || !carried(card, made)) continue;
        int card_status = 0;
        fits_write_record(f, padded_card(card).c_str(), &card_status);
        if (card_status) fits_clear_errmsg();  // an odd keyword cfitsio refuses is left out
    }
    std::string history = "gleamix " GLEAMIX_VERSION_TEXT;
    if (!settings.empty()) history.append(" ").append(settings);
    fits_write_history(f, history.c_str(), &status);
    std::string header;
    for (const std::string& card : cards_in(f, status)) header += card;
    if (status) return {};
    header += padded_card("END");
    header.resize((header.size() + block_bytes - 1) / block_bytes * block_bytes, ' ');
    return header;
}

// Row y of a plane as big-endian file samples.
void file_row(const PlanarImage& image, const Plane& plane, std::uint32_t y, std::uint8_t* out) {
    const std::size_t begin = std::size_t{y} * image.width;
    switch (image.depth) {
        case Depth::u8: std::memcpy(out, plane.data() + begin, image.width); break;
        case Depth::u16: {
            const auto s = image.samples<std::uint16_t>(plane).subspan(begin, image.width);
            for (std::size_t x = 0; x < s.size(); ++x) put_big_endian<std::uint16_t>(s[x] ^ 0x8000u, out + 2 * x);
            break;
        }
        case Depth::f32: {
            const auto s = image.samples<float>(plane).subspan(begin, image.width);
            for (std::size_t x = 0; x < s.size(); ++x) put_big_endian<float>(s[x], out + 4 * x);
            break;
        }
    }
}

}  // namespace

bool encode_fits(const PlanarImage& image, std::FILE* out, std::string_view settings) {
    const bool grey = image.red == image.green && image.red == image.blue;
    const std::string header = header_of(image, grey, settings);
    if (header.empty()) return false;
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) return true;
    std::vector<std::uint8_t> row(std::size_t{image.width} * sample_bytes(image.depth));
    const Plane* planes[3] = {&image.red, &image.green, &image.blue};
    for (unsigned p = 0; p < (grey ? 1u : 3u); ++p) {
        for (std::uint32_t r = 0; r < image.height; ++r) {
            file_row(image, *planes[p], image.height - 1 - r, row.data());
            // A failed write is left in the stream's error flag.
            if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) return true;
        }
    }
    const std::uint64_t data = image.pixel_count() * (grey ? 1 : 3) * sample_bytes(image.depth);
    const std::vector<std::uint8_t> padding((block_bytes - data % block_bytes) % block_bytes, 0);
    std::fwrite(padding.data(), 1, padding.size(), out);
    return true;
}

}  // namespace gleamix
