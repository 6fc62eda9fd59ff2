/*
 * Settles the sample depth a run works at: a named depth wins outright, so check_run_depth must
 * first refuse one the written format cannot hold; otherwise the picture's depth stands, capped by
 * that format.
 */
#include "run/run_depth.h"

#include <algorithm>

#include "gleamix/error.h"
#include "image/file_formats.h"

namespace gleamix {

std::optional<Depth> named_depth(RunDepth chosen) {
    switch (chosen) {
        case RunDepth::u8: return Depth::u8;
        case RunDepth::u16: return Depth::u16;
        case RunDepth::f32: return Depth::f32;
        case RunDepth::input: break;
    }
    return std::nullopt;
}

const char* depth_word(Depth depth) { return depth == Depth::u8 ? "8" : depth == Depth::u16 ? "16" : "float"; }

void check_run_depth(RunDepth chosen, std::optional<FileFormat> output) {
    const std::optional<Depth> named = named_depth(chosen);
    if (!named || !output || *named <= deepest_depth(*output)) return;
    const Depth deepest = deepest_depth(*output);
    // Two words are enough: with f32 the deepest, no named depth exceeds it and the return above
    // is taken.
    throw Error(format_message("--depth %s: %s files hold %s samples at most.\n", depth_word(*named),
                               format_info(*output).title, deepest == Depth::u8 ? "8-bit" : "16-bit"));
}

Depth reading_cap(RunDepth chosen, std::optional<FileFormat> output) {
    if (const std::optional<Depth> named = named_depth(chosen)) return *named;
    return output ? deepest_depth(*output) : Depth::f32;
}

Depth run_depth(RunDepth chosen, Depth picture, std::optional<FileFormat> output) {
    if (const std::optional<Depth> named = named_depth(chosen)) return *named;
    // An f32 picture for a 16-bit format runs at u16, while a u8 one stays u8.
    return std::min(picture, reading_cap(chosen, output));
}

}  // namespace gleamix
