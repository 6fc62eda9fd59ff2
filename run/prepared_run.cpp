#include "run/prepared_run.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "analysis/entered_value.h"
#include "base/memory_limits.h"
#include "base/parallel.h"
#include "gleamix/gleamix.h"
#include "run/run_depth.h"

namespace gleamix {

namespace {

// The written format that holds the shallowest samples: the run works at a
// depth that the layer's file holds as well as the output's.
std::optional<FileFormat> shallowest_written(const RunShape& shape) {
    if (shape.layer != RunShape::Layer::beside || !shape.layer_output) return shape.output;
    if (!shape.output || deepest_depth(*shape.layer_output) < deepest_depth(*shape.output)) return shape.layer_output;
    return shape.output;
}

// The memory check counts the depth named from the start; the input's own
// is counted by its reader.
RunShape at_named_depth(RunShape shape) {
    check_run_depth(shape.settings.depth, shape.output);
    if (shape.layer == RunShape::Layer::beside) check_run_depth(shape.settings.depth, shape.layer_output);
    if (const std::optional<Depth> named = named_depth(shape.settings.depth)) {
        shape.sample_bytes = std::max(shape.sample_bytes, sample_bytes(*named));
    }
    return shape;
}

}  // namespace

PreparedRun::PreparedRun(const std::string& path, const RunShape& shape)
    : shape_(at_named_depth(shape)), count_(std::make_unique<PercentileCount>(shape.threads)) {
    // The count is made as the rows are read, while they are still in the
    // cache; no lightness map is held: the flare pass takes the values of
    // the flaring pixels alone from the picture, two bytes a pixel less.
    own_ = read_image(path, shape_, count_.get(), reading_cap(settings().depth, shallowest_written(shape_)));
    picture_ = &*own_;
    to_run_depth();
}

PreparedRun::PreparedRun(const PlanarImage& picture, const RunShape& shape, std::span<const std::uint16_t> map)
    : picture_(&picture), map_(map), shape_(at_named_depth(shape)) {
    to_run_depth();
}

void PreparedRun::to_run_depth() {
    const Depth depth = run_depth(settings().depth, picture_->depth, shallowest_written(shape_));
    if (depth != picture_->depth) {
        // Raised (or lowered) once, before anything is counted from it: the
        // count and the map made of the samples as they were read are not
        // this picture's.
        try {
            own_ = convert_depth(*picture_, depth, threads());
        } catch (const std::bad_alloc&) {
            refuse_memory(3 * picture_->pixel_count() * sample_bytes(depth));
        }
        picture_ = &*own_;
        count_.reset();
        map_ = {};
    }
    // The pass's budgets and the writer's share count the samples the run
    // holds, whichever depth the reader kept.
    shape_.sample_bytes = sample_bytes(picture_->depth);
}

PreparedRun::~PreparedRun() = default;

const PercentileLevel& PreparedRun::level() {
    if (!level_) {
        const PlanarImage& p = *picture_;
        const double threshold = settings().threshold;
        if (!map_.empty()) {
            level_ = percentile_level(map_, p.width, p.height, threshold, threads());
        } else if (count_) {
            level_ = count_->level(p, threshold, threads());
        } else {
            level_ = percentile_level(p, threshold, threads());
        }
    }
    return *level_;
}

void PreparedRun::fit_flare_pass() {
    const PlanarImage& p = *picture_;
    const double at = level().level;
    std::optional<PassBudgets> budgets = flare_pass_budgets(shape_, p.width, p.height, at);
    if (!budgets) {
        // The threshold's tables may still be on their way back to the
        // system.
        count_.reset();
        budgets = gleamix::fit_flare_pass(shape_, p.width, p.height, at);
    }
    tuning_.canvas_bytes = std::min(tuning_.canvas_bytes, budgets->canvas_bytes);
    tuning_.memo_bytes = std::min(tuning_.memo_bytes, budgets->memo_bytes);
    tuning_.weight_memo_bytes = std::min(tuning_.weight_memo_bytes, budgets->weight_memo_bytes);
    tuning_.weight_budget = std::min(tuning_.weight_budget, budgets->weight_budget);
}

const StarField& PreparedRun::flare_list() {
    if (!list_) {
        const PlanarImage& p = *picture_;
        const double at = level().level;
        if (map_.empty()) {
            own_map_ = make_lightness_map(p, threads());
            map_ = own_map_;
        }
        const Settings& s = settings();
        StarChoice choice{s.length, s.intensity, s.max_stars, mask_};
        if (s.stars) {
            list_ = star_flares(p, map_, at, choice, threads());
        } else {
            list_ = masked_pixel_flares(p, map_, at, s.relative ? level().brightest : 1.0, choice, threads());
        }
    }
    return *list_;
}

const FlarePlan& PreparedRun::plan() {
    if (!plan_) {
        if (listed()) {
            plan_ = make_star_flare_plan(*picture_, flare_list().flares, settings(), threads(), tuning_);
        } else {
            plan_ = make_flare_plan(*picture_, map_, level().level, settings(), threads(), tuning_);
            planned_ = plan_->flares.size();
        }
    }
    return *plan_;
}

void PreparedRun::draw_into(PlanarImage& output, Progress* progress, const RowsDone& rows_done) {
    plan();
    switch (shape_.layer) {
        case RunShape::Layer::none:
            draw_flares(*plan_, *picture_, output, threads(), progress, rows_done, tuning_);
            break;
        case RunShape::Layer::beside:
            layer_ = allocate_output(*picture_);
            layer_->metadata = picture_->metadata;
            start_layer(*layer_, settings(), threads());
            draw_flares(*plan_, *picture_, output, threads(), progress, rows_done, tuning_, &*layer_);
            finish_layer(*layer_, settings(), threads());
            break;
        case RunShape::Layer::alone:
            // The plan holds what it needs of the picture, which may be the
            // output itself: the layer is drawn from its start alone.
            start_layer(output, settings(), threads());
            draw_flares(*plan_, output, output, threads(), progress, {}, tuning_);
            finish_layer(output, settings(), threads());
            if (rows_done) rows_done(0, output.height);
            break;
    }
    // Not held while the picture is written: the writing's share of memory
    // has no room for it.
    plan_.reset();
    if (!own_map_.empty()) {
        map_ = {};
        own_map_ = {};
    }
}

std::uint64_t PreparedRun::pixels_above_level() {
    if (settings().spikes > 0 && planned_) return *planned_;
    const std::uint32_t first = first_value_above(level().level);
    const PlanarImage& p = *picture_;
    const auto table = lightness_table();
    constexpr std::size_t chunk = std::size_t{1} << 18;
    const std::size_t pixels = p.pixel_count(), chunks = (pixels + chunk - 1) / chunk;
    std::vector<std::uint64_t> counted(chunks);
    parallel_for(threads(), chunks, [&](std::size_t k, unsigned) {
        std::uint64_t n = 0;
        const std::size_t begin = k * chunk, end = std::min(pixels, (k + 1) * chunk);
        if (!map_.empty()) {
            for (std::size_t i = begin; i < end; ++i) n += map_[i] >= first;
        } else if (p.depth == Depth::u8) {
            for (std::size_t i = begin; i < end; ++i) n += lightness_value(table, p.red[i], p.green[i], p.blue[i]) >= first;
        } else {
            deep_lightness(p, begin, end, [&](std::uint64_t, std::uint16_t v) { n += v >= first; });
        }
        counted[k] = n;
    });
    std::uint64_t n = 0;
    for (std::uint64_t c : counted) n += c;
    return n;
}

PlanarImage& PreparedRun::draw_over(Progress* progress, const RowsDone& rows_done) {
    assert(own_ && picture_ == &*own_);
    draw_into(*own_, progress, rows_done);
    return *own_;
}

PlanarImage PreparedRun::draw_copy(Progress* progress) {
    PlanarImage output = allocate_output(*picture_);
    output.metadata = picture_->metadata;
    draw_into(output, progress, {});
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
