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
#include "analysis/stars.h"
#include "base/progress.h"
#include "base/run_memory.h"
#include "flare/flare_plan.h"
#include "gleamix/settings.h"
#include "image/image.h"

namespace gleamix {

class AtomicOutput;

class PreparedRun {
public:
    // Reads the picture at `path` ("-": standard input) for the run `shape`
    // (of the command's kind: its settings, threads and output), counting
    // its lightness as the reader places its rows; it is refused as soon as
    // its size shows that the run cannot fit in memory.  The picture is the
    // run's own, read at the run's depth (or raised to it), and the flares
    // are drawn over it.  A depth named that the output cannot hold is
    // refused before anything is read.
    PreparedRun(const std::string& path, const RunShape& shape);
    // A picture that the caller keeps and the run only reads (a render's),
    // and its lightness map where the caller holds one (the studio's, which
    // renders one picture again and again); `picture` and `map` must outlive
    // the run.  A picture of another depth than the run's is converted into
    // one of the run's own, which the map is not of.
    PreparedRun(const PlanarImage& picture, const RunShape& shape, std::span<const std::uint16_t> map = {});
    // The plan points into the picture, which a move would leave behind.
    PreparedRun(const PreparedRun&) = delete;
    PreparedRun& operator=(const PreparedRun&) = delete;
    ~PreparedRun();

    const PlanarImage& picture() const { return *picture_; }
    const RunShape& shape() const { return shape_; }
    const Settings& settings() const { return shape_.settings; }
    unsigned threads() const { return shape_.threads; }

    // The level the threshold picks and the picture's lightness range,
    // counted the first time they are asked for.
    const PercentileLevel& level();
    // Once the level is known: refuses, with the output's allocation
    // message, a run whose flare pass cannot fit in what this process may
    // take now, the threshold's tables let go first where they stand in the
    // way, and sizes the pass's caches to the room that is left (they change
    // only the speed).  The command line and the library's calls take this
    // step; the studio, which keeps a budget of its own, does not.
    void fit_flare_pass();
    // Which pixels flare and how: made the first time it is needed, once the
    // level is known, from the picture as it is before any drawing, and let
    // go once the flares are drawn.
    const FlarePlan& plan();
    // The pixels whose lightness lies above the level, each the centre of a
    // flare where the settings draw any: the plan's, or counted from the
    // picture's values while there is none (to size the run before it takes
    // the plan's memory).
    std::uint64_t pixels_above_level();
    // The number of pixels that get a flare: those, or 0 when the settings
    // draw none.
    std::uint64_t flares() {
        if (listed()) return settings().spikes > 0 ? flare_list().flares.size() : 0;
        return settings().spikes > 0 ? pixels_above_level() : 0;
    }

    // A mask: the lightness map of a picture of the run's size, which the
    // caller keeps, set before the flares are planned.  Its value at a
    // flare's centre pixel / 65535.0 scales the flare's strength.
    void set_mask(std::span<const std::uint16_t> mask) { mask_ = mask; }
    // Whether the flares are a list (star mode, or a mask) rather than
    // every selected pixel's of its value.
    bool listed() const { return settings().stars || !mask_.empty(); }
    // The listed flares, made the first time they are asked for, once the
    // level is known: the stars' (stars found, and the flares of those that
    // get one) or the masked pixels' (pixels selected, and their flares).
    const StarField& flare_list();

    // Draws the flares over the run's own picture (read by the run) and
    // returns it, telling `rows_done` of its rows as they hold their final
    // bytes.  Cancelled through `progress`, it stops early, the picture
    // incomplete.  Where the shape asks for the layer alone, the picture is
    // the layer (its rows are not told of, since a darkening layer is turned
    // over once drawn); beside the result, layer() holds it afterwards.
    PlanarImage& draw_over(Progress* progress = nullptr, const RowsDone& rows_done = {});
    // Draws them into a new picture, with the source's metadata, or the
    // layer alone into it, as the shape asks.  Throws Error "Could not
    // allocate N bytes for image.\n" when it cannot be had.
    PlanarImage draw_copy(Progress* progress = nullptr);
    // The run's own picture, given up: the run has none afterwards.
    PlanarImage take_picture();
    // The light alone beside the result, once drawn, with the source's
    // metadata; none where the shape asks for none.
    std::optional<PlanarImage>& layer() { return layer_; }

    // The pass's tuning, for the tests, which run it at its extremes; the
    // budgets fit_flare_pass gives lower it further.
    void set_tuning(const FlareTuning& tuning) { tuning_ = tuning; }

private:
    // Brings the picture to the run's depth (see run/run_depth.h).
    void to_run_depth();
    void draw_into(PlanarImage& output, Progress* progress, const RowsDone& rows_done);

    std::optional<PlanarImage> own_;  // a picture read for the run
    const PlanarImage* picture_;
    std::span<const std::uint16_t> map_;
    std::span<const std::uint16_t> mask_;
    LightnessMap own_map_;  // made for the listed flares where the caller holds no map
    std::optional<StarField> list_;
    RunShape shape_;
    std::unique_ptr<PercentileCount> count_;  // made while the picture was read
    std::optional<PercentileLevel> level_;
    std::optional<FlarePlan> plan_;
    std::optional<std::uint64_t> planned_;  // the plan's flares, once it was made
    std::optional<PlanarImage> layer_;
    FlareTuning tuning_;
};

// What the caller of draw_to_file is told as the run goes: `drawn` once the
// flares are drawn, before the file is written; `threads_done` once no more
// work of the run needs its threads.
struct FileSteps {
    std::function<void()> drawn;
    std::function<void()> threads_done;
};

// Whether a TGA file written to `path` takes its rows as they are drawn: a
// regular file, or none yet, that the run replaces or creates (see
// draw_to_file).
bool rows_as_drawn(FileFormat format, const std::string& path);

// Draws the run over its own picture into `out`, opened beforehand so that an
// output that cannot be created costs no work, in `format`, and commits it.
// A TGA file that replaces its output gets its rows at their places as soon
// as they are drawn, while the rest are drawn, and is complete when the last
// is; any other is written once the drawing is done.  False, with nothing
// committed, when cancelled through `progress`.
//
// The file of the light alone drawn beside the result (RunShape::Layer::beside).
struct LayerFile {
    AtomicOutput& out;
    FileFormat format;
    WriteOptions options;
};

// Where `layer` is given, the layer is written and committed before the
// output is: a layer that cannot be written leaves the output as it was.
bool draw_to_file(PreparedRun& run, AtomicOutput& out, FileFormat format, const WriteOptions& options,
                  Progress* progress = nullptr, const FileSteps& steps = {}, const LayerFile* layer = nullptr);

}  // namespace gleamix
