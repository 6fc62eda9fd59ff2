// Pictures and command-line runs shared by the studio's tests.
#pragma once

#include <string>
#include <vector>

#include "../../tests/support.h"
#include "gleamix/settings.h"
#include "query.h"

namespace studio_support {

using namespace testing_support;

// A dark, noisy sky with `stars` bright points of many hues and strengths.
inline PlanarImage sky(std::uint32_t w, std::uint32_t h, int stars, std::uint64_t seed) {
    Random rnd{seed};
    PlanarImage image = make_image(w, h, [&](std::uint32_t, std::uint32_t) {
        const auto v = static_cast<std::uint8_t>(rnd.below(24));
        return Pixel{v, static_cast<std::uint8_t>(v / 2 + 3), static_cast<std::uint8_t>(v + 4)};
    });
    for (int s = 0; s < stars; ++s) {
        const std::size_t i = rnd.below(w) + std::size_t{rnd.below(h)} * w;
        image.red[i] = static_cast<std::uint8_t>(150 + rnd.below(106));
        image.green[i] = static_cast<std::uint8_t>(150 + rnd.below(106));
        image.blue[i] = static_cast<std::uint8_t>(150 + rnd.below(106));
    }
    return image;
}

// What `gleamix T L I N A input output` writes, output named for its format.
inline std::vector<std::uint8_t> command_line_output(const gleamix::Settings& s, const std::string& input,
                                                     const std::string& output_name = "out.png") {
    TempDir dir;
    std::vector<std::string> args;
    const std::string text = gleamix::studio::positional_arguments(s);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
    }
    args.push_back(input);
    args.push_back(dir.file(output_name));
    const ExeResult r = run_gleamix(args);
    if (r.status != 0) throw std::runtime_error("gleamix failed: " + r.err);
    return read_file(dir.file(output_name));
}

}  // namespace studio_support
