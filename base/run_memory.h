// The memory a whole run over a picture holds, stage by stage, as the run
// takes it, and the share of what is left that the flare pass's caches may
// have.  An estimate of the buffers themselves, over the picture's size and
// the run's settings: the content decides only the caches, which are sized
// to fit, and the flare list, counted for the flares the threshold asks for.
//
// Figures are in bytes, beside what the process holds when the picture's
// size becomes known (the reader's header, the threads already started).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/memory_limits.h"
#include "gleamix/picture.h"
#include "gleamix/settings.h"

namespace gleamix {

namespace detail {
// The flare pass's sizes the estimate counts with (flare/flare_plan.h),
// which a test holds to the real ones.
struct EstimateSizes {
    std::size_t value_entry = 112;  // a ValueFlares, for each lightness value that may flare
    std::size_t flare = 6;          // a FlarePlan::Flare
    std::size_t sample = 68;        // a SampleLight and its stamp (a 16-bit canvas's DeepLight too)
    std::size_t wide_sample = 100;  // a float picture's DeepLight and its stamp
    std::size_t deep_colour = 24;   // a deep flare's spike colour, beside its FlarePlan::Flare
    std::size_t step = 16;          // a Step
    std::uint32_t min_band_rows = 24;
    std::uint32_t listed_steps = 1u << 16;  // spikes a pass lists its steps for
    std::size_t threshold_tables = 528384;  // a thread's tables of the threshold's count
};
inline constexpr EstimateSizes estimate_sizes{};
}  // namespace detail

struct PassBudgets;
struct RunShape;

// The runs a process makes at once, as the command makes the pictures of a
// batch.  Each run is checked, and its flare pass's caches sized, against
// what this process may take once every other run among them has taken all
// that it may still take.  A run that does not fit beside the others waits,
// its core lent to their work (base/parallel.h), until one of them ends; one
// that does not fit alone is refused as it would be alone.  Runs start one at
// a time, each once the one before it has been admitted or has ended, so
// that a run that waits waits only for runs that are under way and hold all
// that is held besides.
class RunsAtOnce {
public:
    // One run's place among them, which its RunShape points at, from before
    // the run starts until it is over: it waits for its turn to start, and
    // what the run may still take stands reserved from the moment its size
    // is known until the place is destroyed.
    class Place {
    public:
        explicit Place(RunsAtOnce& runs);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        RunsAtOnce& runs() const { return runs_; }

    private:
        friend class RunsAtOnce;
        RunsAtOnce& runs_;
        MemoryNeed reserved_;
        bool admitted_ = false;
        bool waiting_ = false;  // once admitted, for room for its flare pass
    };

    RunsAtOnce() = default;
    RunsAtOnce(const RunsAtOnce&) = delete;
    RunsAtOnce& operator=(const RunsAtOnce&) = delete;

    // check_run_start and the flare pass's budgets below, for a run that has
    // a place among these.
    void admit(Place& self, const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
               unsigned reader_threads);
    std::optional<PassBudgets> fit_pass(Place& self, const RunShape& run, std::uint32_t width, std::uint32_t height,
                                        double level, bool wait);

private:
    // What the admitted places but `self` may still take: all of them, or
    // those that do not wait for room themselves.
    MemoryNeed beside(const Place& self, bool waiting_too) const;
    bool others_under_way(const Place& self) const;
    void reserve(Place& self, const MemoryNeed& need);
    void wait_for_change(std::unique_lock<std::mutex>& held);
    void leave(Place& self);

    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::vector<Place*> admitted_;
    Place* starting_ = nullptr;  // the run whose turn it is to start
};

struct RunShape {
    // How the run holds its pictures (run/prepared_run.h).
    enum class Kind {
        // A picture read for the run (the command line, gleamix::render_file):
        // the threshold's tables while it is read, no lightness map, the
        // flares drawn over the picture.
        command,
        // A picture in memory (gleamix::render): the threshold's tables while
        // it is counted, no lightness map, a second picture for the result.
        render,
        // The same with the picture's lightness map held beside it (the
        // studio, which keeps one for each picture it shows).
        studio,
    };
    Kind kind = Kind::command;
    Settings settings;
    unsigned threads = 1;
    // Bytes a sample, as the run holds the picture: 1 for 8-bit pictures,
    // the only kind today; 2 and 4 for 16-bit and float ones.
    unsigned sample_bytes = 1;
    // The format written, none when the result stays in memory; in memory
    // too (encode_image) when `output_in_memory`.
    std::optional<FileFormat> output;
    bool output_in_memory = false;
    // A TGA file that takes its rows as they are drawn (one the command
    // creates or replaces), where a pipe or a device takes the whole file
    // from a writer once they are.
    bool rows_as_drawn = false;
    // The command's progress line, on a thread of its own.
    bool progress_line = false;
    // The light alone (flare/flare.h): none, a layer in planes of its own
    // beside the result, or the layer alone, drawn in the result's place.
    enum class Layer : std::uint8_t { none, beside, alone };
    Layer layer = Layer::none;
    // The layer's format where it is written beside the result (`output`
    // is the layer's own where it is alone).
    std::optional<FileFormat> layer_output;
    // Its place among runs made at once; none for a run alone.
    RunsAtOnce::Place* at_once = nullptr;
};

// What each stage takes at its peak beside what the process held when the
// size became known: reading, the threshold's count, the flare pass (its
// caches at their least, none), writing.
struct RunStages {
    std::uint64_t read = 0, level = 0, flare = 0, write = 0;
};

// The stages of a run over a width x height picture whose reader holds
// `reader_bytes` beside the planes.  The flare pass's table of the
// lightness values that flare is counted only for a `level` given: the level
// is known once the picture has been read, when fit_flare_pass checks again.
RunStages run_stages(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                     std::optional<double> level = std::nullopt);

// The whole run's need: its largest stage with the threads it has started by
// then, the reader running on `reader_threads`.
MemoryNeed run_need(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                    unsigned reader_threads, const MemoryFigures& figures);

// Once the picture's size is known, before its planes are taken: throws
// Error "Could not allocate N bytes for image.\n" unless the run fits (see
// run_need) what this process may take now; among runs at once, beside what
// the others may still take, waiting for them while it does not.
void check_run_start(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                     unsigned reader_threads);

// Throws Error "Could not allocate N bytes for image.\n" unless the run,
// and `beside` bytes its caller takes besides, fit what this process may
// take now; for a render of a picture in memory, checked before it starts,
// the picture itself may be held already.
void check_run_fits(const RunShape& run, std::uint32_t width, std::uint32_t height, bool picture_held,
                    std::uint64_t beside = 0);

// The flare pass's budgets (FlareTuning's fields of the same names), at
// most their defaults.
struct PassBudgets {
    std::size_t canvas_bytes = std::size_t{16} << 20;
    std::size_t memo_bytes = std::size_t{8} << 20;
    std::size_t weight_memo_bytes = std::size_t{8} << 20;
    std::size_t weight_budget = std::size_t{1} << 20;  // doubles
};

// Once the picture has been read and its level found: the budgets with
// which the flare pass and the writing fit what this process may take now,
// beside the picture it holds, the defaults when all of them do; none when
// not even the pass at its least fits.  No budget changes a byte of the
// output, only the speed.
std::optional<PassBudgets> flare_pass_budgets(const RunShape& run, std::uint32_t width, std::uint32_t height,
                                              double level);
// The same, throwing Error "Could not allocate N bytes for image.\n" for none.
PassBudgets fit_flare_pass(const RunShape& run, std::uint32_t width, std::uint32_t height, double level);

// The budgets for `spare` bytes beyond the pass at its least.
PassBudgets pass_budgets(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t spare);

}  // namespace gleamix
