// One run of the filter over one picture, in the steps every caller takes:
// the picture and the count of its lightness, the level its threshold picks,
// the plan of its flares, and their drawing, with progress and a sink for the
// rows as they are finished.  The command line, the library's calls (and so
// the Python module) and the studio all run through it, so that they give
// the same bytes by construction and not only by their tests.  Internal to
// the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "analysis/analysis.h"
#include "base/progress.h"
#include "flare/flare_plan.h"
#include "gleamix/settings.h"
#include "image/image.h"

namespace gleamix {

class AtomicOutput;

class PreparedRun {
public:
    // Reads the picture at `path` ("-": standard input) for the run, counting
    // its lightness as the reader places its rows; it is refused as soon as
    // its size shows that the run cannot fit in memory.  The picture is the
    // run's own, and the flares are drawn over it.
    PreparedRun(const std::string& path, const Settings& settings, unsigned threads);
    // A picture that the caller keeps and the run only reads, and its
    // lightness map where the caller holds one (the studio, which renders one
    // picture again and again); `picture` and `map` must outlive the run.
    PreparedRun(const PlanarImage& picture, const Settings& settings, unsigned threads,
                std::span<const std::uint16_t> map = {});
    // The plan points into the picture, which a move would leave behind.
    PreparedRun(const PreparedRun&) = delete;
    PreparedRun& operator=(const PreparedRun&) = delete;
    ~PreparedRun();

    const PlanarImage& picture() const { return *picture_; }
    const Settings& settings() const { return settings_; }
    unsigned threads() const { return threads_; }

    // The level the threshold picks and the picture's lightness range,
    // counted the first time they are asked for.
    const PercentileLevel& level();
    // Which pixels flare and how: made the first time it is needed, once the
    // level is known, from the picture as it is before any drawing.
    const FlarePlan& plan();
    // The pixels whose lightness lies above the level, each the centre of a
    // flare where the settings draw any: the plan's, or counted from the
    // picture's values while there is none (to size the run before it takes
    // the plan's memory).
    std::uint64_t pixels_above_level();
    // The number of pixels that get a flare: those, or 0 when the settings
    // draw none.
    std::uint64_t flares() { return settings_.spikes > 0 ? pixels_above_level() : 0; }

    // Draws the flares over the run's own picture (read by the run) and
    // returns it, telling `rows_done` of its rows as they hold their final
    // bytes.  Cancelled through `progress`, it stops early, the picture
    // incomplete.
    PlanarImage& draw_over(Progress* progress = nullptr, const RowsDone& rows_done = {});
    // Draws them into a new picture, with the source's metadata.  Throws
    // Error "Could not allocate N bytes for image.\n" when it cannot be had.
    PlanarImage draw_copy(Progress* progress = nullptr);
    // The run's own picture, given up: the run has none afterwards.
    PlanarImage take_picture();

    // The pass's tuning, for the tests, which run it at its extremes.
    void set_tuning(const FlareTuning& tuning) { tuning_ = tuning; }

private:
    std::optional<PlanarImage> own_;  // a picture read for the run
    const PlanarImage* picture_;
    std::span<const std::uint16_t> map_;
    Settings settings_;
    unsigned threads_;
    std::unique_ptr<PercentileCount> count_;  // made while the picture was read
    std::optional<PercentileLevel> level_;
    std::optional<FlarePlan> plan_;
    FlareTuning tuning_;
};

// What the caller of draw_to_file is told as the run goes: `drawn` once the
// flares are drawn, before the file is written; `threads_done` once no more
// work of the run needs its threads.
struct FileSteps {
    std::function<void()> drawn;
    std::function<void()> threads_done;
};

// Draws the run over its own picture into `out`, opened beforehand so that an
// output that cannot be created costs no work, in `format`, and commits it.
// A TGA file that replaces its output gets its rows at their places as soon
// as they are drawn, while the rest are drawn, and is complete when the last
// is; any other is written once the drawing is done.  False, with nothing
// committed, when cancelled through `progress`.
bool draw_to_file(PreparedRun& run, AtomicOutput& out, FileFormat format, const WriteOptions& options,
                  Progress* progress = nullptr, const FileSteps& steps = {});

}  // namespace gleamix
