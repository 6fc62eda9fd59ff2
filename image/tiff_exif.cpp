/*
 * Reads Exif and GPS directories out of bytes in TIFF form and writes them into others, changing
 * the byte order where needed. A source goes through view_of, which checks the header, and
 * read_directory, which copies entries with their values, so nothing later depends on the source's
 * offsets. Writer lays such entries out again at the end of a byte vector. A directory's place is
 * known only once it is written, so pointer entries are written first and patched afterwards.
 * Input without a usable header yields an empty result, zero or false.
 */
#include "image/tiff_exif.h"

#include <algorithm>
#include <optional>

namespace gleamix {

namespace {

constexpr std::uint16_t exif_pointer = 34665, gps_pointer = 34853, interop_pointer = 40965;
constexpr std::uint16_t orientation_tag = 0x0112;
// Descriptive tags of a first directory that belong with the Exif data.
constexpr std::uint16_t descriptive[] = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};

// Bytes of one element of each TIFF type, and the unit its byte order swaps in.
int element_bytes(unsigned type) {
    static constexpr int bytes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < 19 ? bytes[type] : 0;
}
// A rational is two 4-byte numbers and swaps as two units: bytes 1 to 8 become 4 3 2 1 8 7 6 5.
// Reversing all eight would exchange numerator and denominator.
int swap_unit(unsigned type) { return type == 5 || type == 10 ? 4 : element_bytes(type); }

// A directory entry with its value bytes, wherever they were stored.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    // Still in the source's byte order, which is why Writer::directory has to be told that order.
    std::vector<std::uint8_t> value;
};

struct View {
    std::span<const std::uint8_t> b;
    bool little = true;
    bool big = false;  // BigTIFF

    // Compares by subtraction, so that a huge offset from the file cannot wrap round and pass:
    // with 100 bytes, has(96, 4) holds and has(97, 4) does not.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= b.size() && b.size() - at >= n; }
    // Checks no bounds: callers test has() first or know the length. Bytes 01 02 give 0x0201 when
    // little-endian and 0x0102 when big-endian.
    std::uint64_t get(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{b[at + (little ? i : n - 1 - i)]} << (8 * i);
        return v;
    }
};

// The length tests here, 8 bytes for classic TIFF and 16 for BigTIFF, are what lets
// first_directory read the offset without a test of its own.
std::optional<View> view_of(std::span<const std::uint8_t> b) {
    if (b.size() < 8 || !((b[0] == 'I' && b[1] == 'I') || (b[0] == 'M' && b[1] == 'M'))) return std::nullopt;
    View v{b, b[0] == 'I'};
    const auto magic = v.get(2, 2);
    if (magic != 42 && magic != 43) return std::nullopt;
    v.big = magic == 43;
    if (v.big && b.size() < 16) return std::nullopt;
    return v;
}

std::uint64_t first_directory(const View& v) { return v.big ? v.get(8, 8) : v.get(4, 4); }

// The entries of the directory at `at`, values copied out; those of 64-bit
// types, which classic TIFF cannot hold, are left out.
std::optional<std::vector<Entry>> read_directory(const View& v, std::uint64_t at) {
    const int count_bytes = v.big ? 8 : 2, entry_bytes = v.big ? 20 : 12, inline_bytes = v.big ? 8 : 4;
    if (!v.has(at, count_bytes)) return std::nullopt;
    const std::uint64_t n = v.get(at, count_bytes);
    // The limit on n is tested first, so that n * entry_bytes stays small.
    if (n > 4096 || !v.has(at + count_bytes, n * entry_bytes)) return std::nullopt;
    std::vector<Entry> entries;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t e = at + count_bytes + k * entry_bytes;
        const auto type = static_cast<std::uint16_t>(v.get(e + 2, 2));
        const std::uint64_t count = v.get(e + 4, v.big ? 8 : 4);
        const int size = element_bytes(type);
        // A skipped entry does not end the reading. The cap on count keeps it within 32 bits and
        // the byte size below at 2^27 or less.
        if (size == 0 || type >= 16 || count > (1u << 24)) continue;
        const std::uint64_t bytes = count * size;
        std::uint64_t where = e + 4 + (v.big ? 8 : 4);
        // A value too long for its field is stored elsewhere and the field holds its offset. In
        // classic TIFF two SHORTs (4 bytes) are read in place, three (6 bytes) through the offset.
        if (bytes > static_cast<std::uint64_t>(inline_bytes)) where = v.get(where, inline_bytes);
        if (!v.has(where, bytes)) continue;
        entries.push_back({static_cast<std::uint16_t>(v.get(e, 2)), type, static_cast<std::uint32_t>(count),
                           std::vector<std::uint8_t>(v.b.begin() + where, v.b.begin() + where + bytes)});
    }
    return entries;
}

// The first match wins when a tag occurs twice. The pointer is good only while `entries` stays
// unchanged.
const Entry* find(const std::vector<Entry>& entries, std::uint16_t tag) {
    for (const Entry& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

// The offset an IFD-pointer entry holds.
std::optional<std::uint64_t> pointer_of(const View& v, const Entry* e) {
    if (!e || e->count != 1 || (e->type != 4 && e->type != 13 && e->type != 16 && e->type != 18)) return std::nullopt;
    View value{e->value, v.little};
    return value.get(0, static_cast<int>(e->value.size()));
}

// Writes classic TIFF directories in one byte order, values swapped into it.
struct Writer {
    // Offsets are written as indexes into `out`, so `out` has to begin with the TIFF header
    // itself.
    std::vector<std::uint8_t>& out;
    bool little;

    void put(std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + (little ? i : n - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void align() {
        // TIFF wants directories and values at even offsets.
        if (out.size() % 2) out.push_back(0);
    }
    // The directory at the end of `out`, then its long values; returns where
    // it starts.  `from_little` is the byte order the values are in.
    std::uint32_t directory(std::vector<Entry> entries, bool from_little) {
        // TIFF asks for ascending tags. An entry may therefore change its position, and callers
        // look for the written slots by tag.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        align();
        const std::size_t at = out.size();
        // Room for the count, the entries and the next-directory offset, taken before any long
        // value is appended; two entries need 2 + 24 + 4 = 30 bytes. The last four stay zero,
        // which ends the chain of directories.
        out.resize(at + 2 + 12 * entries.size() + 4, 0);
        put(at, entries.size(), 2);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            Entry& e = entries[k];
            const int unit = swap_unit(e.type);
            if (from_little != little && unit > 1) {
                // Works on this function's own copy of the entries; the caller's stay in source
                // order.
                for (std::size_t i = 0; i + unit <= e.value.size(); i += unit)
                    std::reverse(e.value.begin() + i, e.value.begin() + i + unit);
            }
            const std::size_t slot = at + 2 + 12 * k;
            put(slot, e.tag, 2);
            put(slot + 2, e.type, 2);
            put(slot + 4, e.count, 4);
            if (e.value.size() <= 4) {
                // Short values start at the left of the 4-byte field in both byte orders; the
                // remainder is zero from the resize.
                std::copy(e.value.begin(), e.value.end(), out.begin() + slot + 8);
            } else {
                align();
                put(slot + 8, out.size(), 4);
                out.insert(out.end(), e.value.begin(), e.value.end());
            }
        }
        return static_cast<std::uint32_t>(at);
    }
};

// The Exif and GPS directories a first directory points to, nested pointers
// left out (their directories are not copied).
std::vector<Entry> sub_directory(const View& v, const std::vector<Entry>& first, std::uint16_t tag) {
    const auto at = pointer_of(v, find(first, tag));
    // A missing pointer, an unreadable directory and an empty one all look the same to callers.
    if (!at) return {};
    auto entries = read_directory(v, *at);
    if (!entries) return {};
    std::erase_if(*entries, [](const Entry& e) { return e.tag == interop_pointer; });
    return *entries;
}

// One LONG fits inside its entry, so the target can be patched in at slot + 8 without moving
// anything.
Entry pointer_entry(std::uint16_t tag) { return {tag, 4, 1, {0, 0, 0, 0}}; }

}  // namespace

std::vector<std::uint8_t> exif_of_tiff_file(std::span<const std::uint8_t> file) {
    const auto v = view_of(file);
    if (!v) return {};
    const auto first = read_directory(*v, first_directory(*v));
    if (!first) return {};
    const std::vector<Entry> exif = sub_directory(*v, *first, exif_pointer);
    const std::vector<Entry> gps = sub_directory(*v, *first, gps_pointer);
    if (exif.empty() && gps.empty()) return {};

    std::vector<Entry> top;
    for (std::uint16_t tag : descriptive) {
        if (const Entry* e = find(*first, tag)) top.push_back(*e);
    }
    Entry orientation{orientation_tag, 3, 1, {0, 0}};
    // The number 1 in 16 bits: bytes 01 00 when little-endian, 00 01 when big-endian.
    orientation.value[v->little ? 0 : 1] = 1;
    top.push_back(orientation);
    if (!exif.empty()) top.push_back(pointer_entry(exif_pointer));
    if (!gps.empty()) top.push_back(pointer_entry(gps_pointer));

    std::vector<std::uint8_t> out = {file[0], file[1], 0, 0, 0, 0, 0, 0};
    Writer w{out, v->little};
    // The block is classic TIFF even when the source is BigTIFF, and its first directory follows
    // the 8-byte header directly.
    w.put(2, 42, 2);
    w.put(4, 8, 4);
    const std::uint32_t first_at = w.directory(top, v->little);
    // The pointers, found again in the sorted directory written, get their targets.
    auto point = [&](std::uint16_t tag, const std::vector<Entry>& entries) {
        if (entries.empty()) return;
        const std::uint32_t at = w.directory(entries, v->little);
        const std::size_t n = top.size();
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t slot = first_at + 2 + 12 * k;
            if (View{out, v->little}.get(slot, 2) == tag) w.put(slot + 8, at, 4);
        }
    };
    point(exif_pointer, exif);
    point(gps_pointer, gps);
    return out;
}

std::vector<ExifText> exif_text_tags(std::span<const std::uint8_t> exif) {
    const auto v = view_of(exif);
    if (!v || v->big) return {};
    const auto first = read_directory(*v, first_directory(*v));
    if (!first) return {};
    std::vector<ExifText> texts;
    for (std::uint16_t tag : descriptive) {
        const Entry* e = find(*first, tag);
        if (!e || e->type != 2 || e->value.empty()) continue;
        std::vector<char> text(e->value.begin(), e->value.end());
        // The text ends at its first zero byte, or at the end of the value if it has none; the
        // zero added below makes it a C string in both cases.
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        text.push_back('\0');
        texts.push_back({tag, std::move(text)});
    }
    return texts;
}

unsigned exif_directories(std::span<const std::uint8_t> exif) {
    const auto v = view_of(exif);
    if (!v || v->big) return 0;
    const auto first = read_directory(*v, first_directory(*v));
    if (!first) return 0;
    // A pointer whose directory is empty or unreadable counts as absent, so encode_tiff reserves
    // no entry for it.
    return (sub_directory(*v, *first, exif_pointer).empty() ? 0u : 1u) |
           (sub_directory(*v, *first, gps_pointer).empty() ? 0u : 2u);
}

bool append_exif_directories(std::vector<std::uint8_t>& tiff, std::span<const std::uint8_t> exif) {
    const auto source = view_of(exif);
    const auto target = view_of(tiff);
    if (!source || source->big || !target || target->big || !target->little) return false;
    const std::uint64_t first_at = first_directory(*target);
    if (!target->has(first_at, 2)) return false;
    const std::uint64_t n = target->get(first_at, 2);
    if (!target->has(first_at + 2, n * 12)) return false;
    const auto first = read_directory(*source, first_directory(*source));
    // From here on `tiff` may move in memory as it grows, so `target` must not be read again and
    // each look at a slot makes a new View. For the same reason `exif` must not point into `tiff`.
    Writer w{tiff, true};
    for (std::uint16_t tag : {exif_pointer, gps_pointer}) {
        std::vector<Entry> entries;
        if (first) entries = sub_directory(*source, *first, tag);
        // Runs for a missing directory too: no entries still give six zero bytes, a valid count of
        // 0 and no next directory.
        const std::uint32_t at = w.directory(entries, source->little);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::size_t slot = static_cast<std::size_t>(first_at + 2 + 12 * k);
            if (View{tiff, true}.get(slot, 2) == tag) w.put(slot + 8, at, 4);
        }
    }
    return true;
}

}  // namespace gleamix
