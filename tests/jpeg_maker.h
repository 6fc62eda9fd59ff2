// JPEG files made in memory with libjpeg, for the reader's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace testing_support {

struct JpegLayout {
    std::uint32_t width, height;
    int components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    int quality = 0;  // 0: libjpeg's default
    bool arithmetic = false;
    bool progressive = false;
    std::vector<jpeg_scan_info> scans;  // sequential scans of their own; empty: one scan of all
    int restart_rows = 0;               // a restart marker every so many MCU rows; 0: none
};

// sample(x, y, c) is component c of the pixel at (x, y).
std::vector<std::uint8_t> jpeg_bytes(const JpegLayout& layout,
                                     const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& sample);

}  // namespace testing_support
