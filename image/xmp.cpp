/*
 * Finds tiff:Orientation values in a copy of the XMP text and overwrites the digit in place, so
 * the copy keeps its length and `text` stays a valid view of `out`.
 */
#include "image/xmp.h"

#include <algorithm>
#include <string_view>

namespace gleamix {

std::vector<std::uint8_t> xmp_upright(std::span<const std::uint8_t> xmp) {
    std::vector<std::uint8_t> out(xmp.begin(), std::find(xmp.begin(), xmp.end(), std::uint8_t{0}));
    const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
    constexpr std::string_view name = "tiff:Orientation";
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        // The value follows `="`, `='` or `>`, with no space between: one digit.
        std::size_t v = at + name.size();
        if (v < text.size() && text[v] == '=') v += 2;
        else if (v < text.size() && text[v] == '>') v += 1;
        else continue;
        // `="6"` becomes `="1"`, while `="65"` is left alone because a quote or `<` must follow
        // the digit.
        if (v < text.size() && text[v] >= '2' && text[v] <= '8' && v + 1 < text.size() &&
            (text[v + 1] == '"' || text[v + 1] == '\'' || text[v + 1] == '<')) {
            out[v] = '1';
        }
    }
    return out;
}

}  // namespace gleamix
