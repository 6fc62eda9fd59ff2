// Every file of the fuzz corpus and every regression fixture, through the fuzz
// targets' own bodies.

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "targets.h"

namespace {

std::vector<std::filesystem::path> files_in(const std::string& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(GLEAMIX_SOURCE_DIR) + "/fuzz/" + dir)) {
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, ReadImageCorpusAndRegressions) {
    auto files = files_in("corpus/read");
    for (const auto& f : files_in("regressions/read")) files.push_back(f);
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
        const auto bytes = testing_support::read_file(f);
        EXPECT_TRUE(gleamix_fuzz::read_image(bytes.data(), bytes.size())) << f;
    }
}

TEST(FuzzReplay, WholeRunCorpusAndRegressions) {
    auto files = files_in("corpus/run");
    for (const auto& f : files_in("regressions/run")) files.push_back(f);
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
        const auto bytes = testing_support::read_file(f);
        EXPECT_TRUE(gleamix_fuzz::whole_run(bytes.data(), bytes.size())) << f;
    }
}

}  // namespace
