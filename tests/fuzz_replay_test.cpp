// Every file of the fuzz corpus and every regression fixture, through the fuzz
// targets' own bodies.

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "targets.h"

namespace {

std::vector<std::filesystem::path> files_in(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    // The iterator throws when the directory does not exist, so both corpus and regressions need a
    // folder for each target, even an empty one.
    for (const auto& e : std::filesystem::directory_iterator(std::string(GLEAMIX_SOURCE_DIR) + "/fuzz/" + dir)) {
        // Files whose names begin with a dot are not inputs.
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    }
    // Directory order is unspecified; sorting keeps the replay order the same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, CorpusAndRegressionsOfEveryTarget) {
    const std::pair<const char*, bool (*)(const std::uint8_t*, std::size_t)> targets[] = {
        {"read", gleamix_fuzz::read_image},
        {"run", gleamix_fuzz::whole_run},
    };
    for (auto [dir, target] : targets) {
        auto files = files_in(std::string("corpus/") + dir);
        // Checked before the regressions are added, since those would hide an empty corpus.
        EXPECT_FALSE(files.empty()) << dir;
        for (const auto& f : files_in(std::string("regressions/") + dir)) files.push_back(f);
        for (const auto& f : files) {
            const auto bytes = testing_support::read_file(f);
            EXPECT_TRUE(target(bytes.data(), bytes.size())) << f;
        }
    }
}

}  // namespace
