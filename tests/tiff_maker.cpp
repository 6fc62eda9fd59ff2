/*
 * Builds a little-endian TIFF in memory: value bytes gather in one buffer that begins with the
 * 8-byte header, while directory entries wait in a list until bytes() copies both into a file.
 * entry() keeps a value of up to 4 bytes in the entry and sends a longer one to the buffer through
 * add(). Counts, offsets and tag order are taken as given, so a test can claim what the data does
 * not bear out.
 */
#include "tiff_maker.h"

namespace testing_support {

namespace {

void put(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Bytes 4 to 7, the directory's offset, stay zero here: bytes() fills them in its copy only.
RawTiff::RawTiff() : data_{'I', 'I', 42, 0, 0, 0, 0, 0} {}

std::uint32_t RawTiff::add(const std::vector<std::uint8_t>& data) {
    if (data_.size() % 2) data_.push_back(0);
    const auto at = static_cast<std::uint32_t>(data_.size());
    data_.insert(data_.end(), data.begin(), data.end());
    return at;
}

void RawTiff::entry(std::uint16_t tag, std::uint16_t type, const std::vector<std::uint32_t>& values) {
    const int size = type == 3 ? 2 : type == 4 ? 4 : 1;
    Entry e{tag, type, static_cast<std::uint32_t>(values.size()), {}, 0};
    for (std::uint32_t v : values) put(e.value, v, size);
    // Two SHORTs fill the 4 bytes; three make 6 and move to the data.
    if (e.value.size() > 4) {
        e.at = add(e.value);
        e.value.clear();
    }
    entries_.push_back(e);
}

void RawTiff::entry_at(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t at) {
    entries_.push_back({tag, type, count, {}, at});
}

std::vector<std::uint8_t> RawTiff::bytes() const {
    std::vector<std::uint8_t> out = data_;
    if (out.size() % 2) out.push_back(0);
    const auto ifd = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(ifd >> (8 * i));
    put(out, entries_.size(), 2);
    for (const Entry& e : entries_) {
        put(out, e.tag, 2);
        put(out, e.type, 2);
        put(out, e.count, 4);
        // A count of zero with no value is written as four zero bytes instead of an offset.
        if (e.value.empty() && e.count > 0) {
            put(out, e.at, 4);
        } else {
            std::vector<std::uint8_t> v = e.value;
            v.resize(4, 0);
            out.insert(out.end(), v.begin(), v.end());
        }
    }
    put(out, 0, 4);
    return out;
}

void picture_entries(RawTiff& t, std::uint32_t width, std::uint32_t height, std::uint16_t samples,
                     std::uint16_t bits, std::uint16_t photometric, std::uint32_t at, std::uint32_t bytes,
                     std::uint16_t compression) {
    t.entry(256, 4, {width});
    t.entry(257, 4, {height});
    t.entry(258, 3, std::vector<std::uint32_t>(samples, bits));
    t.entry(259, 3, {compression});
    if (photometric != 0) t.entry(262, 3, {photometric});
    t.entry(273, 4, {at});
    t.entry(277, 3, {samples});
    t.entry(278, 4, {height});
    t.entry(279, 4, {bytes});
}

}  // namespace testing_support
