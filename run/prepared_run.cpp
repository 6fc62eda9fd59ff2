#include "run/prepared_run.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "base/parallel.h"

namespace gleamix {

PreparedRun::PreparedRun(const std::string& path, const Settings& settings, unsigned threads)
    : settings_(settings), threads_(threads), count_(std::make_unique<PercentileCount>(threads)) {
    // The count is made as the rows are read, while they are still in the
    // cache; no lightness map is held.
    own_ = read_image(path, threads, ReadFor::run, count_.get());
    picture_ = &*own_;
}

PreparedRun::PreparedRun(const PlanarImage& picture, const Settings& settings, unsigned threads,
                         std::span<const std::uint16_t> map)
    : picture_(&picture), map_(map), settings_(settings), threads_(threads) {}

PreparedRun::~PreparedRun() = default;

const PercentileLevel& PreparedRun::level() {
    if (!level_) {
        const PlanarImage& p = *picture_;
        if (!map_.empty()) {
            level_ = percentile_level(map_, p.width, p.height, settings_.threshold, threads_);
        } else if (count_) {
            level_ = count_->level(p, settings_.threshold, threads_);
        } else {
            level_ = percentile_level(p, settings_.threshold, threads_);
        }
    }
    return *level_;
}

const FlarePlan& PreparedRun::plan() {
    if (!plan_) plan_ = make_flare_plan(*picture_, map_, level().level, settings_, threads_, tuning_);
    return *plan_;
}

std::uint64_t PreparedRun::pixels_above_level() {
    if (plan_ && settings_.spikes > 0) return plan_->flares.size();
    const std::uint32_t first = first_value_above(level().level);
    const PlanarImage& p = *picture_;
    const auto table = lightness_table();
    constexpr std::size_t chunk = std::size_t{1} << 18;
    const std::size_t pixels = p.pixel_count(), chunks = (pixels + chunk - 1) / chunk;
    std::vector<std::uint64_t> counted(chunks);
    parallel_for(threads_, chunks, [&](std::size_t k, unsigned) {
        std::uint64_t n = 0;
        for (std::size_t i = k * chunk; i < std::min(pixels, (k + 1) * chunk); ++i) {
            n += (map_.empty() ? lightness_value(table, p.red[i], p.green[i], p.blue[i]) : map_[i]) >= first;
        }
        counted[k] = n;
    });
    std::uint64_t n = 0;
    for (std::uint64_t c : counted) n += c;
    return n;
}

PlanarImage& PreparedRun::draw_over(Progress* progress, const RowsDone& rows_done) {
    assert(own_ && picture_ == &*own_);
    plan();
    draw_flares(*plan_, *own_, *own_, threads_, progress, rows_done, tuning_);
    return *own_;
}

PlanarImage PreparedRun::draw_copy(Progress* progress) {
    PlanarImage output = allocate_output(*picture_);
    output.metadata = picture_->metadata;
    plan();
    draw_flares(*plan_, *picture_, output, threads_, progress, {}, tuning_);
    return output;
}

PlanarImage PreparedRun::take_picture() {
    assert(own_);
    PlanarImage taken = std::move(*own_);
    own_.reset();
    plan_.reset();
    picture_ = nullptr;
    return taken;
}

}  // namespace gleamix
