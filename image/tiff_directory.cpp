/*
 * Reads the header and directories of a classic or big TIFF from its bytes and builds a reduced
 * copy of the first directory. Both forms of of() go through checked(), which settles byte order
 * and file kind; later reads and entry sizes depend on these. entries() turns a directory into
 * records saying where each value lies, and kept_first_directory() picks from them the entries to
 * keep. The reads themselves check no bounds, so has() must come before copy() or get().
 */
#include "image/tiff_directory.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace gleamix {

int tiff_type_bytes(unsigned type) {
    static constexpr int bytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < 19 ? bytes[type] : 0;
}

std::optional<TiffBytes> TiffBytes::of(std::span<const std::uint8_t> b) { return checked(TiffBytes(b, {}, b.size())); }

std::optional<TiffBytes> TiffBytes::of(std::uint64_t size, ReadAt read_at) {
    return checked(TiffBytes({}, std::move(read_at), size));
}

std::optional<TiffBytes> TiffBytes::checked(TiffBytes t) {
    std::uint8_t order[2];
    // The order of steps matters: eight bytes must exist before any are read, and little_ must be
    // set before get() can interpret the magic number.
    if (!t.has(0, 8)) return std::nullopt;
    t.copy(0, order, 2);
    if (!((order[0] == 'I' && order[1] == 'I') || (order[0] == 'M' && order[1] == 'M'))) return std::nullopt;
    t.little_ = order[0] == 'I';
    const std::uint64_t magic = t.get(2, 2);
    if (magic != 42 && magic != 43) return std::nullopt;
    t.big_ = magic == 43;
    // A BigTIFF header is 16 bytes long, and first_directory() reads its last eight without a
    // check of its own.
    if (t.big_ && !t.has(0, 16)) return std::nullopt;
    return t;
}

void TiffBytes::copy(std::uint64_t at, std::uint8_t* to, std::size_t n) const {
    if (n == 0) return;
    if (!read_at_) {
        std::memcpy(to, b_.data() + at, n);
    } else if (!read_at_(at, to, n)) {
        std::memset(to, 0, n);
    }
}

namespace {

std::uint64_t number(const std::uint8_t* p, int n, bool little) {
    std::uint64_t v = 0;
    // Bytes 01 02 give 0x0201 when little-endian and 0x0102 when big-endian. n must not exceed 8.
    for (int i = 0; i < n; ++i) v |= std::uint64_t{p[little ? i : n - 1 - i]} << (8 * i);
    return v;
}

}  // namespace

std::uint64_t TiffBytes::get(std::uint64_t at, int n) const {
    std::uint8_t bytes[8];
    copy(at, bytes, static_cast<std::size_t>(n));
    return number(bytes, n, little_);
}

std::optional<std::vector<TiffEntry>> TiffBytes::entries(std::uint64_t at, std::uint64_t max_entries) const {
    if (!has(at, count_bytes())) return std::nullopt;
    const std::uint64_t n = get(at, count_bytes());
    // Comparing n with size_ / entry_bytes() first keeps the product in has() from overflowing,
    // and bounds the buffer below by the file's size.
    if (n > max_entries || n > size_ / entry_bytes() || !has(at + count_bytes(), n * entry_bytes())) {
        return std::nullopt;
    }
    // The directory's entries read at once, not a number at a time.
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(n * entry_bytes()));
    copy(at + count_bytes(), raw.data(), raw.size());
    std::vector<TiffEntry> entries;
    entries.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        TiffEntry e{};
        const std::uint8_t* p = raw.data() + k * entry_bytes();
        e.at = at + count_bytes() + k * entry_bytes();
        e.tag = static_cast<std::uint16_t>(number(p, 2, little_));
        e.type = static_cast<std::uint16_t>(number(p + 2, 2, little_));
        e.count = number(p + 4, big_ ? 8 : 4, little_);
        const int size = tiff_type_bytes(e.type);
        // Beyond 2^56 no count can describe bytes of a file.
        e.value_bytes = size == 0 || e.count > (std::uint64_t{1} << 56) ? 0 : e.count * size;
        // The slot follows tag, type and count, 8 bytes into a classic entry and 12 into a big
        // one. Three 2-byte values in a classic entry take 6 bytes, more than its 4, so the slot
        // then holds their offset instead.
        const std::uint64_t slot = e.at + 4 + (big_ ? 8 : 4);
        e.value_inline = e.value_bytes <= static_cast<std::uint64_t>(inline_bytes());
        e.value_at = e.value_inline ? slot : number(p + (slot - e.at), inline_bytes(), little_);
        entries.push_back(e);
    }
    return entries;
}

namespace {

// What libtiff needs to decode the pixels of every kind it reads, sorted: the
// layout, the codecs' parameters, the colour tags its RGBA conversion uses;
// and the ICC profile and the XMP packet, which are kept.  Exif is read from
// the file's bytes, and descriptive text tags are not read through libtiff.
constexpr std::uint16_t kept_tags[] = {
    254,   255,   256,   257,   258,   259,   262,   263,   266,   273,   274,   277,   278,   279,
    280,   281,   284,   292,   293,   317,   318,   319,   320,   322,   323,   324,   325,   332,
    334,   338,   339,   340,   341,   347,   512,   513,   514,   515,   517,   518,   519,   520,
    521,   529,   530,   531,   532,   700,   32995, 32996, 32997, 32998, 34675, 37439, 50674,
};

bool kept(std::uint16_t tag) { return std::binary_search(std::begin(kept_tags), std::end(kept_tags), tag); }

void put(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, int n, bool little) {
    for (int i = 0; i < n; ++i) out[at + (little ? i : n - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<TiffDirectoryPatch> kept_first_directory(const TiffBytes& file) {
    const TiffBytes* t = &file;
    TiffDirectoryPatch patch;
    patch.at = t->first_directory();
    const auto entries = t->entries(patch.at);
    if (!entries) return std::nullopt;
    // The size is that of the original directory, next offset included, so the patch covers it
    // exactly; entries() has not checked that last offset.
    const std::size_t size = t->count_bytes() + entries->size() * t->entry_bytes() + t->inline_bytes();
    if (!t->has(patch.at, size)) return std::nullopt;
    patch.bytes.assign(size, 0);
    std::vector<std::uint16_t> seen;
    std::size_t n = 0;
    for (const TiffEntry& e : *entries) {
        // The first entry of a repeated tag wins. Only kept tags enter seen, so the search stays
        // short however many entries there are.
        if (!kept(e.tag) || std::find(seen.begin(), seen.end(), e.tag) != seen.end()) continue;
        seen.push_back(e.tag);
        const std::size_t to = t->count_bytes() + n++ * t->entry_bytes();
        // Entries are copied raw, so offsets in them still point at the right places in the file.
        t->copy(e.at, patch.bytes.data() + to, static_cast<std::size_t>(t->entry_bytes()));
        if (e.tag == 273 || e.tag == 324) patch.offsets = e.count;
        if (e.tag == 279 || e.tag == 325) patch.byte_counts = e.count;
        const bool whole = e.count >= 1 && (e.type == 3 || e.type == 4) && e.value_inline;
        // Reads only the type's own width, since a big-endian SHORT sits in the first two bytes of
        // its slot. The fallback of 1 keeps an unreadable width or height from counting as zero.
        const std::uint64_t value = whole ? t->get(e.value_at, tiff_type_bytes(e.type)) : 1;
        if (e.tag == 278) patch.rows_per_strip = whole ? value : 0;
        if ((e.tag == 256 || e.tag == 257) && value == 0) patch.no_pixels = true;
    }
    put(patch.bytes, 0, n, t->count_bytes(), t->little());
    // The next directory's offset, after the last kept entry, stays 0.
    return patch;
}

}  // namespace gleamix
