#include "image/tiff_exif.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "image/tiff_directory.h"

namespace gleamix {

namespace {

constexpr std::uint16_t exif_pointer = 34665, gps_pointer = 34853, interop_pointer = 40965;
constexpr std::uint16_t orientation_tag = 0x0112;
// Descriptive tags of a first directory that belong with the Exif data.
constexpr std::uint16_t descriptive[] = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};

int swap_unit(unsigned type) { return type == 5 || type == 10 ? 4 : tiff_type_bytes(type); }

// A directory entry with its value bytes, wherever they were stored.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    // Still in the source's byte order, which is why Writer::directory has to be told that order.
    std::vector<std::uint8_t> value;
};

// The entries of the directory at `at` whose tags `wanted` takes, values
// copied out while they add up to no more than `budget`, which they use up;
// those of 64-bit types, which classic TIFF cannot hold, are left out.  Null
// when the directory cannot be read or its values would overrun the budget.
template <class Wanted>
std::optional<std::vector<Entry>> read_directory(const TiffBytes& v, std::uint64_t at, Wanted wanted,
                                                 std::uint64_t& budget) {
    const auto raw = v.entries(at, 4096);
    if (!raw) return std::nullopt;
    std::vector<Entry> entries;
    for (const TiffEntry& e : *raw) {
        if (!wanted(e.tag) || e.type >= 16 || e.count > (1u << 24) || !v.holds_value(e)) continue;
        if (e.value_bytes > budget) return std::nullopt;
        budget -= e.value_bytes;
        std::vector<std::uint8_t> value(static_cast<std::size_t>(e.value_bytes));
        v.copy(e.value_at, value.data(), value.size());
        entries.push_back({e.tag, e.type, static_cast<std::uint32_t>(e.count), std::move(value)});
    }
    return entries;
}

bool first_directory_tag(std::uint16_t tag) {
    return tag == exif_pointer || tag == gps_pointer ||
           std::find(std::begin(descriptive), std::end(descriptive), tag) != std::end(descriptive);
}

// The first match wins when a tag occurs twice. The pointer is good only while `entries` stays
// unchanged.
const Entry* find(const std::vector<Entry>& entries, std::uint16_t tag) {
    for (const Entry& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

std::uint64_t get(std::span<const std::uint8_t> b, std::size_t at, int n, bool little) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{b[at + (little ? i : n - 1 - i)]} << (8 * i);
    return v;
}

// The offset an IFD-pointer entry holds.
std::optional<std::uint64_t> pointer_of(const TiffBytes& v, const Entry* e) {
    if (!e || e->count != 1 || (e->type != 4 && e->type != 13 && e->type != 16 && e->type != 18)) return std::nullopt;
    return get(e->value, 0, static_cast<int>(e->value.size()), v.little());
}

// ---- Values from one type to another ----------------------------------------

bool integral(unsigned type) { return type == 1 || type == 3 || type == 4 || type == 6 || type == 8 || type == 9; }
bool bytes_alike(unsigned type) { return type == 1 || type == 2 || type == 6 || type == 7; }
bool rational(unsigned type) { return type == 5 || type == 10; }

std::int64_t element(const Entry& e, std::size_t i, bool little) {
    const int n = tiff_type_bytes(e.type);
    const std::uint64_t u = get(e.value, i * n, n, little);
    switch (e.type) {
        case 6: return static_cast<std::int8_t>(u);
        case 8: return static_cast<std::int16_t>(u);
        case 9: return static_cast<std::int32_t>(u);
        default: return static_cast<std::int64_t>(u);
    }
}

bool fits(std::int64_t v, unsigned type) {
    switch (type) {
        case 1: return v >= 0 && v <= 0xff;
        case 3: return v >= 0 && v <= 0xffff;
        case 4: case 5: return v >= 0 && v <= 0xffffffff;
        case 6: return v >= -128 && v <= 127;
        case 8: return v >= -32768 && v <= 32767;
        default: return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    }
}

// The numbers of `e`'s value, integers or rationals' halves as pairs.
std::optional<std::vector<std::int64_t>> numbers(const Entry& e, bool little, bool as_rationals) {
    std::vector<std::int64_t> out;
    if (rational(e.type)) {
        if (!as_rationals) return std::nullopt;
        for (std::size_t i = 0; i < 2 * std::size_t{e.count}; ++i) {
            const std::uint64_t u = get(e.value, 4 * i, 4, little);
            out.push_back(e.type == 10 ? std::int64_t{static_cast<std::int32_t>(u)} : static_cast<std::int64_t>(u));
        }
        return out;
    }
    if (!integral(e.type)) return std::nullopt;
    for (std::size_t i = 0; i < e.count; ++i) {
        out.push_back(element(e, i, little));
        if (as_rationals) out.push_back(1);
    }
    return out;
}

// `e` with its value as `type` holds it, in byte order `little`; null when
// that type cannot hold every value.
std::optional<Entry> with_type(const Entry& e, std::uint16_t type, bool little) {
    if (type == e.type) return e;
    if (bytes_alike(type) && bytes_alike(e.type)) return Entry{e.tag, type, e.count, e.value};
    if (!integral(type) && !rational(type)) return std::nullopt;
    const auto values = numbers(e, little, rational(type));
    if (!values) return std::nullopt;
    const int n = rational(type) ? 4 : tiff_type_bytes(type);
    Entry out{e.tag, type, e.count, std::vector<std::uint8_t>(values->size() * n)};
    for (std::size_t i = 0; i < values->size(); ++i) {
        const std::int64_t v = (*values)[i];
        if (!fits(v, type)) return std::nullopt;
        for (int b = 0; b < n; ++b) {
            const auto byte = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * b));
            out.value[i * n + (little ? b : n - 1 - b)] = byte;
        }
    }
    return out;
}

// ---- Writing ---------------------------------------------------------------------

// Writes classic TIFF directories in one byte order, values swapped into it.
// `out` holds the file from its byte `origin` on: offsets written are the
// file's.
struct Writer {
    std::vector<std::uint8_t>& out;
    bool little;
    std::uint64_t origin = 0;

    void put(std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out[at + (little ? i : n - 1 - i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint64_t end() const { return origin + out.size(); }
    void align() {
        if (end() % 2) out.push_back(0);
    }
    // The directory at the end of `out`, then its long values; returns where
    // it starts in the file.  `from_little` is the byte order the values are in.
    std::uint32_t directory(std::vector<Entry> entries, bool from_little) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
        align();
        const std::size_t at = out.size();
        out.resize(at + 2 + 12 * entries.size() + 4, 0);
        put(at, entries.size(), 2);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            Entry& e = entries[k];
            const int unit = swap_unit(e.type);
            if (from_little != little && unit > 1) {
                for (std::size_t i = 0; i + unit <= e.value.size(); i += unit)
                    std::reverse(e.value.begin() + i, e.value.begin() + i + unit);
            }
            const std::size_t slot = at + 2 + 12 * k;
            put(slot, e.tag, 2);
            put(slot + 2, e.type, 2);
            put(slot + 4, e.count, 4);
            if (e.value.size() <= 4) {
                std::copy(e.value.begin(), e.value.end(), out.begin() + slot + 8);
            } else {
                align();
                put(slot + 8, end(), 4);
                out.insert(out.end(), e.value.begin(), e.value.end());
            }
        }
        return static_cast<std::uint32_t>(origin + at);
    }
};

// The Exif and GPS directories a first directory points to, nested pointers
// left out (their directories are not copied).
std::vector<Entry> sub_directory(const TiffBytes& v, const std::vector<Entry>& first, std::uint16_t tag,
                                 std::uint64_t& budget) {
    const auto at = pointer_of(v, find(first, tag));
    if (!at) return {};
    auto entries = read_directory(v, *at, [](std::uint16_t t) { return t != interop_pointer; }, budget);
    if (!entries) return {};
    return *entries;
}

// One LONG fits inside its entry, so the target can be patched in at slot + 8 without moving
// anything.
Entry pointer_entry(std::uint16_t tag) { return {tag, 4, 1, {0, 0, 0, 0}}; }

struct ExifParts {
    std::vector<Entry> first, exif, gps;
};

// The first directory's entries of the Exif data and the two sub-directories;
// null when there is no first directory or more than the budget to copy.
std::optional<ExifParts> exif_parts(const TiffBytes& v, std::uint64_t budget) {
    auto first = read_directory(v, v.first_directory(), first_directory_tag, budget);
    if (!first) return std::nullopt;
    ExifParts parts{std::move(*first), {}, {}};
    parts.exif = sub_directory(v, parts.first, exif_pointer, budget);
    parts.gps = sub_directory(v, parts.first, gps_pointer, budget);
    return parts;
}

// Where an entry of `tag` lies in the directory at `at` of `b`.
std::optional<std::size_t> slot_of(std::span<const std::uint8_t> b, std::size_t at, std::uint16_t tag, bool little) {
    const std::uint64_t n = get(b, at, 2, little);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::size_t slot = at + 2 + 12 * k;
        if (get(b, slot, 2, little) == tag) return slot;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> exif_of_tiff_file(std::span<const std::uint8_t> file) {
    const auto v = TiffBytes::of(file);
    return v ? exif_of_tiff_file(*v) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> exif_of_tiff_file(const TiffBytes& file) {
    const TiffBytes* v = &file;
    const auto parts = exif_parts(*v, std::min<std::uint64_t>(file.size(), max_tiff_exif_bytes));
    if (!parts || (parts->exif.empty() && parts->gps.empty())) return {};

    std::vector<Entry> top;
    for (std::uint16_t tag : descriptive) {
        if (const Entry* e = find(parts->first, tag)) top.push_back(*e);
    }
    Entry orientation{orientation_tag, 3, 1, {0, 0}};
    orientation.value[v->little() ? 0 : 1] = 1;
    top.push_back(orientation);
    if (!parts->exif.empty()) top.push_back(pointer_entry(exif_pointer));
    if (!parts->gps.empty()) top.push_back(pointer_entry(gps_pointer));

    const std::uint8_t order = v->little() ? 'I' : 'M';
    std::vector<std::uint8_t> out = {order, order, 0, 0, 0, 0, 0, 0};
    Writer w{out, v->little()};
    w.put(2, 42, 2);
    w.put(4, 8, 4);
    const std::uint32_t first_at = w.directory(top, v->little());
    // The pointers, found again in the sorted directory written, get their targets.
    auto point = [&](std::uint16_t tag, const std::vector<Entry>& entries) {
        if (entries.empty()) return;
        const std::uint32_t at = w.directory(entries, v->little());
        if (const auto slot = slot_of(out, first_at, tag, v->little())) w.put(*slot + 8, at, 4);
    };
    point(exif_pointer, parts->exif);
    point(gps_pointer, parts->gps);
    return out;
}

std::vector<ExifText> exif_text_tags(std::span<const std::uint8_t> exif) {
    const auto v = TiffBytes::of(exif);
    if (!v || v->big()) return {};
    std::uint64_t budget = exif.size();
    const auto first = read_directory(*v, v->first_directory(), first_directory_tag, budget);
    if (!first) return {};
    std::vector<ExifText> texts;
    for (std::uint16_t tag : descriptive) {
        const Entry* e = find(*first, tag);
        if (!e || e->type != 2 || e->value.empty()) continue;
        std::vector<char> text(e->value.begin(), e->value.end());
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        text.push_back('\0');
        texts.push_back({tag, std::move(text)});
    }
    return texts;
}

unsigned exif_directories(std::span<const std::uint8_t> exif) {
    const auto v = TiffBytes::of(exif);
    if (!v || v->big()) return 0;
    const auto parts = exif_parts(*v, exif.size());
    if (!parts) return 0;
    return (parts->exif.empty() ? 0u : 1u) | (parts->gps.empty() ? 0u : 2u);
}

bool append_exif_directories(const TiffTail& tail, std::span<const std::uint8_t> exif, const ExifEntryType& type_of) {
    const auto source = TiffBytes::of(exif);
    std::vector<std::uint8_t>& bytes = tail.bytes;
    if (!source || source->big() || tail.first_directory < tail.origin) return false;
    // The first directory must lie whole in the bytes held.
    const std::uint64_t first_at = tail.first_directory - tail.origin;
    if (first_at > bytes.size() || bytes.size() - first_at < 2) return false;
    const std::uint64_t count = get(bytes, static_cast<std::size_t>(first_at), 2, true);
    if (bytes.size() - first_at - 2 < 12 * count + 4) return false;
    const auto parts = exif_parts(*source, exif.size());
    Writer w{bytes, true, tail.origin};
    for (std::uint16_t tag : {exif_pointer, gps_pointer}) {
        std::vector<Entry> entries;
        for (const Entry& e : !parts ? std::vector<Entry>{} : tag == exif_pointer ? parts->exif : parts->gps) {
            const std::uint16_t type = type_of(tag == gps_pointer, e.tag, e.type);
            if (auto converted = with_type(e, type, source->little())) entries.push_back(std::move(*converted));
        }
        const std::uint32_t at = w.directory(std::move(entries), source->little());
        if (const auto slot = slot_of(bytes, static_cast<std::size_t>(first_at), tag, true)) w.put(*slot + 8, at, 4);
    }
    return true;
}

}  // namespace gleamix
