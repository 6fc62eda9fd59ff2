#include "base/run_memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "base/parallel.h"
#include "gleamix/error.h"

namespace gleamix {

namespace {

// The flare pass's buffers, as the pass sizes them.
constexpr std::uint64_t value_entry_bytes = detail::estimate_sizes.value_entry;
constexpr std::uint64_t value_key_bytes = 8;  // the selection's key for each value
constexpr std::uint64_t flare_bytes = detail::estimate_sizes.flare;
constexpr std::uint64_t sample_bytes_each = detail::estimate_sizes.sample;
constexpr std::uint64_t kept_slot_bytes = 32;  // a slot of KeptSpikeWeights
constexpr std::uint64_t step_bytes = detail::estimate_sizes.step;
constexpr std::uint32_t listed_steps = detail::estimate_sizes.listed_steps;
constexpr std::uint32_t min_band_rows = detail::estimate_sizes.min_band_rows;
constexpr std::uint64_t canvas_pixel_bytes = 4;    // R, G, B, unused

// Encoders' working memory, as measured (bench: a noisy 16 MP sky and pure
// noise, quality 100).
// The PNG writer's libdeflate compressor at level 4 (656 KiB) and the
// inflater that finds its blocks' ends, with its window and scratch.
constexpr std::uint64_t png_deflate_state_bytes = 780 << 10;
constexpr std::uint64_t compress_state_bytes = 272 << 10;  // compress2's, memory level 8
constexpr std::uint64_t png_block_bytes = 1 << 20;
constexpr std::uint64_t tga_chunk_pixels = 1 << 18;
constexpr std::uint64_t tiff_strip_bytes = 1 << 16;
constexpr double webp_bytes_per_pixel = 27.0;    // its YUV picture, token pages and the file
constexpr std::uint64_t codec_fixed_bytes = 1 << 20;
// What no stage names: small allocations (a reader's state, a stream's
// buffer, a thread's share of the allocator) and the rounding of the large
// ones to whole pages.
constexpr std::uint64_t run_slack = 256 << 10;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

struct Picture {
    std::uint64_t w, h, pixels, sb;
    std::uint64_t planes() const { return 3 * sb * pixels; }
};

// The most samples a spike of these settings can have: its weights fall to
// the end of the spike within 5 * length * sqrt(ln(20 * intensity)), and no
// spike goes on past the picture's own cap.
std::uint64_t spike_samples(const Settings& s, const Picture& p) {
    const std::uint64_t cap = 5 * (p.w + p.h + 8) + 2;
    const double intensity = std::max(s.intensity, 0.0);
    const double reach = 20 * intensity > 1 ? 5 * std::fabs(s.length) * std::sqrt(std::log(20 * intensity)) + 2 : 2;
    return reach < static_cast<double>(cap) ? static_cast<std::uint64_t>(reach) : cap;
}

std::uint64_t band_rows(const Picture& p, unsigned threads, std::uint64_t canvas_bytes) {
    const std::uint64_t rows = canvas_bytes / (p.w * canvas_pixel_bytes * threads);
    return std::min<std::uint64_t>(std::clamp<std::uint64_t>(rows, min_band_rows, 1 << 16), p.h);
}

// Every thread's canvas, which grows to twice the largest band it has drawn
// when its first was smaller.  At the fewest rows every band has as many but
// the last, and only the thread that starts with that one grows.
std::uint64_t canvases(const Picture& p, unsigned threads, std::uint64_t canvas_bytes) {
    if (p.pixels == 0) return 0;
    const std::uint64_t rows = band_rows(p, threads, canvas_bytes);
    const std::uint64_t used = std::min<std::uint64_t>(threads, ceil_div(p.h, rows));
    const std::uint64_t canvases = rows <= min_band_rows ? used + 1 : 2 * used;
    return canvases * (rows + 2) * (p.w + 2) * canvas_pixel_bytes * p.sb;
}

// The plan: which pixels flare, their colours, what each flaring value
// shares, where the work lies.
std::uint64_t plan_bytes(const RunShape& run, const Picture& p, std::optional<double> level) {
    const std::uint64_t words = ceil_div(p.w, 64) * p.h;
    const double share = std::clamp(run.settings.threshold, 0.0, 1.0);
    const auto flares = static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(p.pixels)));
    // Before the level is known, no value is counted: it is checked again
    // once the picture has been read (fit_flare_pass).
    const std::uint64_t values =
        level ? 65536 - static_cast<std::uint64_t>(std::floor(std::clamp(*level, 0.0, 1.0) * 65535)) : 0;
    // A deep picture's flares take their spike colours besides.
    const std::uint64_t each = flare_bytes + (p.sb > 1 ? detail::estimate_sizes.deep_colour : 0);
    std::uint64_t bytes = 2 * words * 8 + 3 * flares * each + values * (value_entry_bytes + value_key_bytes) +
                          p.h * 16 + run.threads * (p.h + 1) * 8;
    if (run.settings.spikes <= static_cast<int>(listed_steps)) bytes += 2 * std::uint64_t(run.settings.spikes) * step_bytes;
    return bytes;
}

// The pass at its least: canvases of the fewest rows, no caches.
std::uint64_t pass_bytes(const RunShape& run, const Picture& p) {
    const std::uint64_t samples = spike_samples(run.settings, p);
    const std::uint64_t sample = p.sb == 4 ? detail::estimate_sizes.wide_sample : sample_bytes_each;
    std::uint64_t bytes = run.threads * samples * (8 + 2 * sample) + canvases(p, run.threads, 0);
    if (run.settings.spikes <= static_cast<int>(listed_steps)) {
        bytes += 2 * std::uint64_t(run.settings.spikes) * 256 * kept_slot_bytes;
    }
    return bytes;
}

// A whole file's bytes at most.
std::uint64_t file_bound(FileFormat format, const Picture& p) {
    const std::uint64_t raw = p.planes();
    switch (format) {
        case FileFormat::webp:
            return raw / 2 + codec_fixed_bytes;
        case FileFormat::jpeg:
            return raw + raw / 2 + codec_fixed_bytes;
        default:
            return raw + raw / 500 + codec_fixed_bytes;
    }
}

// What an encoder holds beside the picture while it writes.
std::uint64_t encoder_bytes(const RunShape& run, FileFormat format, const Picture& p) {
    const std::uint64_t row = 3 * p.w * p.sb;
    switch (format) {
        case FileFormat::png: {
            const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, png_block_bytes / (row + 1));
            const std::uint64_t blocks = ceil_div(p.h, rows_per_block);
            const std::uint64_t workers = std::min<std::uint64_t>(run.threads, blocks);
            const std::uint64_t block = rows_per_block * (row + 1);
            // Two blocks more than the threads wait to be written, and no
            // slot is filled that no block takes.
            const std::uint64_t slots = workers > 1 ? std::min(workers + 2, blocks) : 1;
            // Each block's room is deflate's bound for a raw stream of its size.
            const std::uint64_t chunk = block + block / 8 + block / 64 + 64;
            return workers * (block + 6 * row + png_deflate_state_bytes) + slots * chunk;
        }
        case FileFormat::jpeg:
            // The codec's rows, and two batches of RGB rows (as jpeg_batch_rows).
            return 96 * p.w * p.sb + codec_fixed_bytes +
                   2 * std::min<std::uint64_t>(std::max<std::uint64_t>(1, (1 << 20) / (3 * p.w + 1)), p.h) * 3 * p.w;
        case FileFormat::tiff: {
            // Strips of about 64 KiB, deflated four a thread at a time.
            const std::uint64_t strip_rows = std::max<std::uint64_t>(1, tiff_strip_bytes / (row + 1));
            const std::uint64_t strips = ceil_div(p.h, strip_rows), strip = strip_rows * row;
            const std::uint64_t in_flight = std::min<std::uint64_t>(4 * run.threads, strips);
            const std::uint64_t workers = std::min<std::uint64_t>(run.threads, strips);
            const std::uint64_t packed = in_flight * (strip + strip / 500 + 64);
            // Into a file that seeks, a group of strips held again on its way
            // out, then the directory, with the strips' offsets and sizes as
            // libtiff keeps them and as the file has them; else the whole file.
            const std::uint64_t file =
                run.output_seeks ? packed + 32 * strips + codec_fixed_bytes : file_bound(format, p);
            return file + packed + workers * (strip + compress_state_bytes);
        }
        case FileFormat::webp:
            return static_cast<std::uint64_t>(webp_bytes_per_pixel * static_cast<double>(p.pixels)) + codec_fixed_bytes;
        case FileFormat::pnm:
        case FileFormat::pam:
        case FileFormat::pgm:
            // A batch of 2 MiB of rows, or one (as pnm_write_batch_rows).
            return std::min<std::uint64_t>(std::max<std::uint64_t>(row, 2 << 20) / row * row, p.h * row);
        case FileFormat::pfm:
            return 3 * p.w * 4;
        case FileFormat::fits:
            // A plane's row, and the header the input's cards make.
            return p.w * p.sb + codec_fixed_bytes;
        case FileFormat::tga:
            break;
    }
    // Rows written as they are drawn need no writer afterwards.
    if (run.rows_as_drawn) return 0;
    const std::uint64_t chunks = ceil_div(p.pixels, tga_chunk_pixels);
    return std::min<std::uint64_t>(run.threads, chunks) * tga_chunk_pixels * 3 * p.sb;
}

Picture picture_of(const RunShape& run, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t w = width, h = height;
    return {w, h, w * h, std::max(run.sample_bytes, 1u)};
}

// Threads besides the pool's that a run holds while it draws: the command's
// progress line and the one that gives back the threshold's tables, and the
// one that syncs an output file as it is written.  (The one that gives back
// a replaced file's pages comes once all is written.)
unsigned other_threads(const RunShape& run) {
    const unsigned syncing = run.output && !run.output_in_memory ? 1 : 0;
    if (run.kind != RunShape::Kind::command) return syncing;
    return 1 + (run.progress_line ? 1 : 0) + syncing;
}

// The studio's lightness map, held with its picture.
std::uint64_t map_bytes(const RunShape& run, const Picture& p) {
    return run.kind == RunShape::Kind::studio ? 2 * p.pixels : 0;
}

std::uint64_t flare_extra(const RunShape& run, const Picture& p) {
    std::uint64_t bytes = map_bytes(run, p);
    // Star mode groups its stars on a lightness map of its own where the
    // run holds none (their runs take less than the pixels' flares counted
    // in the plan, which star mode does not make).
    if (run.settings.stars && run.kind != RunShape::Kind::studio) bytes += 2 * p.pixels;
    if (run.kind != RunShape::Kind::command) bytes += p.planes();  // the result beside the source
    if (run.layer == RunShape::Layer::beside) bytes += p.planes();
    if (run.rows_as_drawn) bytes += 3 * std::max<std::uint64_t>(1 << 15, p.w) * p.sb + 16 * p.h;
    return bytes;
}

}  // namespace

RunStages run_stages(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                     std::optional<double> level) {
    const Picture p = picture_of(run, width, height);
    RunStages s;
    s.read = run_slack + p.planes() + reader_bytes;
    // The threshold counts the pixels in tables of its own, while the
    // picture is read (the command's) or once it has been; the studio's
    // counts its map.
    const std::uint64_t tables = run.threads * detail::estimate_sizes.threshold_tables;
    if (run.kind == RunShape::Kind::command) s.read += tables;
    s.level = run_slack + p.planes() + (run.kind == RunShape::Kind::studio ? map_bytes(run, p) : tables);
    s.flare = run_slack + p.planes() + flare_extra(run, p);
    if (run.settings.spikes > 0 && p.pixels > 0) s.flare += plan_bytes(run, p, level) + pass_bytes(run, p);
    // What is written is the result; a render's source stays beside it, and
    // the studio's map.
    std::uint64_t held = p.planes() + map_bytes(run, p);
    if (run.kind != RunShape::Kind::command) held += p.planes();
    // The layer is written while the result is held, and the other way round.
    if (run.layer == RunShape::Layer::beside) held += p.planes();
    s.write = run_slack + held;
    if (run.output) {
        // The layer is written after the result, by an encoder of its own.
        std::uint64_t encoder = encoder_bytes(run, *run.output, p);
        if (run.layer == RunShape::Layer::beside && run.layer_output)
            encoder = std::max(encoder, encoder_bytes(run, *run.layer_output, p));
        s.write += encoder;
        // Written into a growing stream, then copied out of it.
        if (run.output_in_memory) s.write += 3 * file_bound(*run.output, p);
    }
    return s;
}

MemoryNeed run_need(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                    unsigned reader_threads, const MemoryFigures& figures) {
    const RunStages s = run_stages(run, width, height, reader_bytes);
    // The reader starts only the threads it reads on; the count, the pass
    // and the writer all of them.
    const unsigned all = threads_to_start(run.threads, figures);
    const MemoryNeed stages[] = {
        {s.read, threads_to_start(std::min(run.threads, std::max(reader_threads, 1u)), figures), 0},
        {s.level, all, 0},
        {s.flare, all, other_threads(run)},
        {s.write, all, other_threads(run)},
    };
    // The largest as an address-space limit counts it, threads and all.
    const std::uint64_t thread = figures.thread.pool_stack + figures.thread.arena;
    auto weight = [&](const MemoryNeed& n) { return n.bytes + (std::uint64_t{n.pool_threads} + n.other_threads) * thread; };
    return *std::max_element(std::begin(stages), std::end(stages),
                             [&](const MemoryNeed& a, const MemoryNeed& b) { return weight(a) < weight(b); });
}

namespace {

// What the pass's caches take at their defaults beyond the pass at its least.
std::uint64_t caches_bytes(const RunShape& run, std::uint32_t width, std::uint32_t height) {
    const Picture p = picture_of(run, width, height);
    const PassBudgets full;
    const unsigned threads = std::max(run.threads, 1u);
    const std::uint64_t canvas_more = canvases(p, threads, full.canvas_bytes) - canvases(p, threads, 0);
    return canvas_more + full.memo_bytes + full.weight_memo_bytes + full.weight_budget * 8;
}

}  // namespace

PassBudgets pass_budgets(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t spare) {
    const PassBudgets full;
    const std::uint64_t all = caches_bytes(run, width, height);
    if (spare >= all) return full;
    // Each in proportion: a canvas's need grows no faster than its budget
    // above the fewest rows, so that a share of the budget takes no more
    // than that share of the need.
    const double f = static_cast<double>(spare) / static_cast<double>(all);
    auto part = [f](std::size_t whole) { return static_cast<std::size_t>(f * static_cast<double>(whole)); };
    return {part(full.canvas_bytes), part(full.memo_bytes), part(full.weight_memo_bytes), part(full.weight_budget)};
}

void check_run_fits(const RunShape& run, std::uint32_t width, std::uint32_t height, bool picture_held,
                    std::uint64_t beside) {
    const MemoryFigures figures = read_memory_figures();
    const std::uint64_t held = picture_held ? picture_of(run, width, height).planes() : 0;
    MemoryNeed need = run_need(run, width, height, 0, run.threads, figures);
    need.bytes = need.bytes - std::min(held, need.bytes) + beside;
    if (const std::uint64_t refused = refused_bytes(figures, need)) refuse_memory(refused + held);
}

namespace {

// The need of the pass and the writing now, beside the picture, and the bytes
// a refusal names: the whole run's.
struct PassNeed {
    MemoryNeed need;
    std::uint64_t flare, held;
};

PassNeed pass_need(const RunShape& run, std::uint32_t width, std::uint32_t height, double level,
                   const MemoryFigures& figures) {
    const Picture p = picture_of(run, width, height);
    const RunStages s = run_stages(run, width, height, 0, level);
    // The picture is held already, and the studio's lightness map.
    const std::uint64_t held = p.planes() + map_bytes(run, p);
    const std::uint64_t flare = s.flare - std::min(held, s.flare), write = s.write - std::min(held, s.write);
    return {{std::max(flare, write), threads_to_start(run.threads, figures), other_threads(run)}, flare, held};
}

// The pass's budgets on `figures`, none when not even the pass at its least
// fits, and what the run may then still take, the caches included.
std::optional<PassBudgets> budgets_on(const RunShape& run, std::uint32_t width, std::uint32_t height, double level,
                                      const MemoryFigures& figures, MemoryNeed* taken = nullptr) {
    const PassNeed n = pass_need(run, width, height, level, figures);
    if (refused_bytes(figures, n.need)) return std::nullopt;
    // The caches live while the flares are drawn, not while the picture is
    // written.
    const std::uint64_t spare = bytes_spare(figures, {n.flare, n.need.pool_threads, n.need.other_threads});
    if (taken) *taken = {n.need.bytes + std::min(spare, caches_bytes(run, width, height)), 0, n.need.other_threads};
    return pass_budgets(run, width, height, spare);
}

[[noreturn]] void refuse_pass(const RunShape& run, std::uint32_t width, std::uint32_t height, double level,
                              const MemoryFigures& figures) {
    const PassNeed n = pass_need(run, width, height, level, figures);
    const std::uint64_t refused = std::max<std::uint64_t>(refused_bytes(figures, n.need), n.need.bytes);
    refuse_memory(refused + n.held);
}

}  // namespace

std::optional<PassBudgets> flare_pass_budgets(const RunShape& run, std::uint32_t width, std::uint32_t height,
                                              double level) {
    if (run.at_once) return run.at_once->runs().fit_pass(*run.at_once, run, width, height, level, false);
    return budgets_on(run, width, height, level, read_memory_figures());
}

PassBudgets fit_flare_pass(const RunShape& run, std::uint32_t width, std::uint32_t height, double level) {
    if (run.at_once) return *run.at_once->runs().fit_pass(*run.at_once, run, width, height, level, true);
    if (const auto budgets = budgets_on(run, width, height, level, read_memory_figures())) return *budgets;
    refuse_pass(run, width, height, level, read_memory_figures());
}

void check_run_start(const RunShape& run, std::uint32_t width, std::uint32_t height, std::uint64_t reader_bytes,
                     unsigned reader_threads) {
    if (run.at_once) return run.at_once->runs().admit(*run.at_once, run, width, height, reader_bytes, reader_threads);
    const MemoryFigures figures = read_memory_figures();
    const MemoryNeed need = run_need(run, width, height, reader_bytes, reader_threads, figures);
    if (const std::uint64_t refused = refused_bytes(figures, need)) refuse_memory(refused);
}

// ---- Runs at once ---------------------------------------------------------------

RunsAtOnce::Place::Place(RunsAtOnce& runs) : runs_(runs) {
    std::unique_lock held(runs_.lock_);
    while (runs_.starting_) runs_.wait_for_change(held);
    runs_.starting_ = this;
}

RunsAtOnce::Place::~Place() { runs_.leave(*this); }

MemoryNeed RunsAtOnce::beside(const Place& self, bool waiting_too) const {
    MemoryNeed sum;
    for (const Place* place : admitted_) {
        if (place == &self || (place->waiting_ && !waiting_too)) continue;
        sum.bytes += place->reserved_.bytes;
        sum.other_threads += place->reserved_.other_threads;
    }
    return sum;
}

bool RunsAtOnce::others_under_way(const Place& self) const {
    return std::any_of(admitted_.begin(), admitted_.end(), [&](const Place* p) { return p != &self && !p->waiting_; });
}

void RunsAtOnce::reserve(Place& self, const MemoryNeed& need) {
    if (!self.admitted_) admitted_.push_back(&self);
    self.admitted_ = true;
    bool less = need.bytes < self.reserved_.bytes;
    self.reserved_ = need;
    if (starting_ == &self) starting_ = nullptr, less = true;
    if (less) {
        ++changes_;
        changed_.notify_all();
    }
}

void RunsAtOnce::leave(Place& self) {
    std::lock_guard held(lock_);
    if (starting_ == &self) starting_ = nullptr;
    if (self.admitted_) admitted_.erase(std::find(admitted_.begin(), admitted_.end(), &self));
    ++changes_;
    changed_.notify_all();
}

void RunsAtOnce::wait_for_change(std::unique_lock<std::mutex>& held) {
    const std::uint64_t seen = changes_;
    held.unlock();
    {
        const CoreSetAside aside;
        std::unique_lock again(lock_);
        // Other processes may give memory back too: looked at again now and
        // then.
        changed_.wait_for(again, std::chrono::milliseconds(250), [&] { return changes_ != seen; });
    }
    held.lock();
}

void RunsAtOnce::admit(Place& self, const RunShape& run, std::uint32_t width, std::uint32_t height,
                       std::uint64_t reader_bytes, unsigned reader_threads) {
    std::unique_lock held(lock_);
    for (;;) {
        const MemoryFigures now = read_memory_figures();
        const MemoryNeed need = run_need(run, width, height, reader_bytes, reader_threads, now);
        if (!refused_bytes(after_taking(now, beside(self, true)), need)) {
            reserve(self, {need.bytes, 0, need.other_threads});
            return;
        }
        // Alone, as a run alone is.
        if (!std::any_of(admitted_.begin(), admitted_.end(), [&](const Place* p) { return p != &self; })) {
            refuse_memory(refused_bytes(now, need));
        }
        wait_for_change(held);
    }
}

std::optional<PassBudgets> RunsAtOnce::fit_pass(Place& self, const RunShape& run, std::uint32_t width,
                                                std::uint32_t height, double level, bool wait) {
    std::unique_lock held(lock_);
    for (;;) {
        // The runs that wait for room for their own passes take none until
        // they have it: when every other one waits, this one goes first or,
        // not fitting beside what they hold, is refused, so that they can go.
        const MemoryFigures figures = after_taking(read_memory_figures(), beside(self, false));
        MemoryNeed taken;
        if (const auto budgets = budgets_on(run, width, height, level, figures, &taken)) {
            reserve(self, taken);
            return budgets;
        }
        if (!wait) return std::nullopt;
        if (!others_under_way(self)) refuse_pass(run, width, height, level, figures);
        self.waiting_ = true;
        wait_for_change(held);
        self.waiting_ = false;
    }
}

}  // namespace gleamix
