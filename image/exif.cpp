#include "image/exif.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace gleamix {

namespace {

constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint16_t type_short = 3;

struct TiffView {
    std::span<const std::uint8_t> t;
    bool little;

    unsigned u16(std::size_t at) const {
        return little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1];
    }
    std::uint32_t u32(std::size_t at) const {
        return little ? u16(at) | std::uint32_t{u16(at + 2)} << 16 : std::uint32_t{u16(at)} << 16 | u16(at + 2);
    }
};

// The first IFD: where it lies and how many of its entries lie inside the
// data.  `whole` tells whether the header is sound and the IFD all there.
struct FirstIfd {
    TiffView view;
    std::size_t at;
    unsigned entries;
    bool whole;
};

std::optional<FirstIfd> first_ifd(std::span<const std::uint8_t> exif) {
    const auto t = exif_tiff_part(exif);
    if (t.size() < 8) return std::nullopt;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return std::nullopt;
    const TiffView view{t, little};
    const std::uint32_t at = view.u32(4);
    if (at > t.size() || t.size() - at < 2) return std::nullopt;
    const unsigned stated = view.u16(at);
    const unsigned fit = static_cast<unsigned>(std::min<std::size_t>(stated, (t.size() - at - 2) / 12));
    // A whole IFD ends with the offset of the next one.
    const bool whole = view.u16(2) == 42 && at >= 8 && t.size() - at - 2 >= 12 * std::size_t{stated} + 4;
    return FirstIfd{view, at, fit, whole};
}

// Offset of the orientation entry of the first IFD, if it has one.
std::optional<std::size_t> orientation_entry(const FirstIfd& ifd) {
    for (unsigned k = 0; k < ifd.entries; ++k) {
        const std::size_t e = ifd.at + 2 + std::size_t{k} * 12;
        if (ifd.view.u16(e) == orientation_tag) return e;
    }
    return std::nullopt;
}

}  // namespace

std::span<const std::uint8_t> exif_tiff_part(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (bytes.size() >= 6 && std::equal(prefix, prefix + 6, bytes.begin())) return bytes.subspan(6);
    return bytes;
}

int exif_orientation(std::span<const std::uint8_t> exif) {
    const auto ifd = first_ifd(exif);
    if (!ifd) return 1;
    const auto e = orientation_entry(*ifd);
    // Cameras' slips are forgiven here (a truncated IFD, an odd count): the
    // pixels are better turned upright than left lying on their side.
    if (!e || ifd->view.u16(*e + 2) != type_short) return 1;
    const unsigned v = ifd->view.u16(*e + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
}

std::vector<std::uint8_t> exif_upright(std::span<const std::uint8_t> exif) {
    const auto ifd = first_ifd(exif);
    if (!ifd || !ifd->whole) return {};
    std::vector<std::uint8_t> out(ifd->view.t.begin(), ifd->view.t.end());
    if (const auto e = orientation_entry(*ifd)) {
        // The whole entry is rewritten, so that one of an odd type or count
        // also ends up as the single SHORT 1 every reader understands.
        std::uint8_t* p = out.data() + *e + 2;
        const bool little = ifd->view.little;
        const std::uint8_t entry[10] = {
            static_cast<std::uint8_t>(little ? type_short : 0), static_cast<std::uint8_t>(little ? 0 : type_short),
            static_cast<std::uint8_t>(little ? 1 : 0), 0, 0, static_cast<std::uint8_t>(little ? 0 : 1),
            static_cast<std::uint8_t>(little ? 1 : 0), static_cast<std::uint8_t>(little ? 0 : 1), 0, 0};
        std::memcpy(p, entry, sizeof entry);
    }
    // The second IFD is the thumbnail's, which shows the picture as it was
    // read, without its flares and perhaps lying on its side: unlinked.
    std::memset(out.data() + ifd->at + 2 + 12 * std::size_t{ifd->entries}, 0, 4);
    return out;
}

}  // namespace gleamix
