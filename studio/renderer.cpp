#include "renderer.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <system_error>

#include "base/memory_limits.h"
#include "base/parallel.h"
#include "gleamix/gleamix.h"
#include "image/image.h"
#include "png_in_place.h"
#include "query.h"
#include "run/prepared_run.h"
#include "run/run_depth.h"

namespace gleamix::studio {

namespace {

// Every setting of the table, bit for bit, so that 0 and -0 (which may draw
// differently) stay apart.
bool same_settings(const Settings& a, const Settings& b) {
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    for (const SettingInfo* info : all_settings) {
        if (bits(info->get(a)) != bits(info->get(b))) return false;
    }
    return true;
}

// A request's cancel is set from another thread without a word to the
// renderer: waiters look at it this often.
constexpr std::chrono::milliseconds look_again{20};

// Renders kept at most, however small: the list is searched by every request.
constexpr std::size_t most_kept = 256;

unsigned default_drawers(unsigned threads) { return std::clamp(threads / 4, 1u, 4u); }

std::uint64_t planes_bytes(const PlanarImage& p) {
    const Metadata& m = p.metadata;
    return p.red.capacity() + p.green.capacity() + p.blue.capacity() + m.icc.size() + m.exif.size() + m.xmp.size();
}

}  // namespace

Renderer::Renderer(unsigned threads, MemoryBudget* budget, unsigned drawers)
    : threads_(std::max(threads, 1u)),
      budget_(budget),
      drawer_count_(drawers ? drawers : default_drawers(threads_)),
      encoding_(drawer_count_) {
    start_drawers(drawer_count_);
}

Renderer::~Renderer() {
    {
        std::lock_guard lock(lock_);
        quitting_ = true;
        for (const auto& r : renders_) r->progress_.cancel = true;
    }
    changed_.notify_all();
    for (std::thread& t : drawers_) t.join();
}

// As many as can be had, down to none: a process short of threads (a limit
// on them) draws on the requests' own threads.
void Renderer::start_drawers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        try {
            if (!detail::may_start_thread()) break;
            drawers_.emplace_back([this] { draw_in_turn(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

std::uint64_t Renderer::drawing_bytes(const PlanarImage& source, std::uint64_t flares, Depth depth) {
    // The output's planes (and a copy of the source at another depth), the
    // flare plan's list of flares and its rows' costs and marks, and the
    // threads' scratch, most of it the same whatever the picture.
    const std::uint64_t planes = source.pixel_count() * 3 * sample_bytes(depth);
    const std::uint64_t converted = depth == source.depth ? 0 : planes;
    return planes + converted + flares * 48 + source.pixel_count() / 4 + (std::uint64_t{8} << 20);
}

std::uint64_t Renderer::encoding_bytes(const PlanarImage& output, unsigned threads) {
    // A deeper output is lowered to 8 bits first.
    const std::uint64_t lowered = output.depth == Depth::u8 ? 0 : output.pixel_count() * 3;
    return png_bound(output) + png_scratch(threads) + lowered;
}

// The render of these settings, a new one waiting unless one is waiting,
// drawing or kept; counted as wanted by one more request unless drawn.
// Called with the lock held.
std::shared_ptr<Rendering> Renderer::want(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                          Depth depth, const std::shared_ptr<const Picture>& mask, bool layer) {
    const std::string mask_id = mask ? mask->id : "";
    // A drawing being given up is no use to a new request.
    auto it = std::find_if(renders_.begin(), renders_.end(), [&](const auto& r) {
        return r->picture_id == picture->id && r->mask_id == mask_id && r->depth == depth && r->layer == layer &&
               same_settings(r->settings, settings) &&
               !(r->state_ == Rendering::State::drawing && r->progress_.cancel);
    });
    if (it != renders_.end()) {
        renders_.splice(renders_.begin(), renders_, it);
    } else {
        auto r = std::make_shared<Rendering>();
        r->picture_id = picture->id;
        r->picture_name = picture->name;
        r->settings = settings;
        r->depth = depth;
        r->layer = layer;
        r->picture_ = picture;
        r->mask_id = mask_id;
        r->mask_ = mask;
        renders_.push_front(std::move(r));
    }
    Rendering& r = *renders_.front();
    r.newest_ = ++clock_;
    if (r.state_ != Rendering::State::drawn) ++r.wanted_;
    return renders_.front();
}

// A request stops waiting for `r`; with the lock held.
void Renderer::leave(Rendering& r) {
    if (--r.wanted_ > 0) return;
    if (r.state_ == Rendering::State::waiting) {
        r.state_ = Rendering::State::given_up;
        r.picture_ = nullptr;
        r.mask_ = nullptr;
        renders_.remove_if([&](const auto& p) { return p.get() == &r; });
    } else if (r.state_ == Rendering::State::drawing) {
        r.progress_.cancel = true;
    }
}

std::shared_ptr<const Rendering> Renderer::render(const std::shared_ptr<const Picture>& picture,
                                                  const Settings& settings, const std::string& session,
                                                  std::uint64_t place, std::shared_ptr<Progress> progress,
                                                  std::optional<FileFormat> format,
                                                  const std::shared_ptr<const Picture>& mask, bool layer) {
    // Sessions are pages; a few hundred of them are remembered, idle ones
    // forgotten first.
    constexpr std::size_t kept_sessions = 256;
    if (!progress) progress = std::make_shared<Progress>();
    std::unique_lock lock(lock_);
    Session* own = nullptr;
    if (!session.empty()) {
        if (sessions_.size() >= kept_sessions && !sessions_.contains(session)) {
            std::erase_if(sessions_, [](const auto& entry) { return !entry.second.running; });
        }
        own = &sessions_[session];
        if (place < own->newest) return nullptr;
        own->newest = place;
    }
    // Wanted before the session's older request lets go of it: a newer
    // request of the same settings (a page panning) keeps their render.
    std::shared_ptr<Rendering> r =
        want(picture, settings, run_depth(settings.depth, picture->source.depth, format), mask, layer);
    if (own) {
        if (own->running) own->running->cancel = true;
        own->running = r->state_ == Rendering::State::drawn ? nullptr : progress;
    }
    changed_.notify_all();
    struct Leave {
        Renderer& r;
        const std::string& session;
        const std::shared_ptr<Progress>& progress;
        ~Leave() {
            auto it = r.sessions_.find(session);
            if (it != r.sessions_.end() && it->second.running == progress) it->second.running = nullptr;
        }
    } leave_session{*this, session, progress};  // with the lock held
    return wait_for(std::move(r), picture, mask, *progress, lock);
}

// Waits, with the lock held, until `r` is drawn, has failed or `progress`
// is cancelled.
std::shared_ptr<const Rendering> Renderer::wait_for(std::shared_ptr<Rendering> r,
                                                    const std::shared_ptr<const Picture>& picture,
                                                    const std::shared_ptr<const Picture>& mask, Progress& progress,
                                                    std::unique_lock<std::mutex>& lock) {
    for (;;) {
        switch (r->state_) {
            case Rendering::State::drawn: return r;
            case Rendering::State::failed: std::rethrow_exception(r->failure_);
            case Rendering::State::given_up:
                // Given up while this request still wants it, drawn on the
                // thread of another request that was cancelled (see below):
                // asked for again.
                if (progress.cancel) return nullptr;
                r = want(picture, Settings(r->settings), r->depth, mask, r->layer);
                continue;
            default: break;
        }
        if (progress.cancel) {
            leave(*r);
            return nullptr;
        }
        if (drawers_.empty() && r->state_ == Rendering::State::waiting) {
            // No drawer could be started: the request draws its render, and
            // gives it up when it is itself cancelled.
            r->state_ = Rendering::State::drawing;
            ++drawing_;
            lock.unlock();
            draw(*r, threads_, progress);
            lock.lock();
            --r->wanted_;
            finish(*r);
            continue;
        }
        changed_.wait_for(lock, look_again);
    }
}

std::shared_ptr<Rendering> Renderer::newest_waiting() const {
    std::shared_ptr<Rendering> newest;
    for (const auto& r : renders_) {
        if (r->state_ == Rendering::State::waiting && (!newest || r->newest_ > newest->newest_)) newest = r;
    }
    return newest;
}

// A drawer's life: the newest render waiting, drawn on a share of the
// threads fitting the renders drawing and waiting now.
void Renderer::draw_in_turn() {
    std::unique_lock lock(lock_);
    for (;;) {
        std::shared_ptr<Rendering> r;
        changed_.wait(lock, [&] { return quitting_ || (r = newest_waiting()); });
        if (quitting_) return;
        r->state_ = Rendering::State::drawing;
        ++drawing_;
        unsigned sharing = 0;
        for (const auto& other : renders_) {
            sharing += other->state_ == Rendering::State::waiting || other->state_ == Rendering::State::drawing;
        }
        const unsigned threads = std::max(1u, threads_ / std::clamp(sharing, 1u, drawer_count_));
        lock.unlock();
        draw(*r, threads, r->progress_);
        lock.lock();
        finish(*r);
    }
}

// With the lock held, once drawing `r` has ended one way or another.
void Renderer::finish(Rendering& r) {
    --drawing_;
    if (r.holds_scratch_) {
        --passing_;
        ++passing_ended_;
    }
    r.holds_scratch_ = false;
    r.picture_ = nullptr;
    r.mask_ = nullptr;
    if (r.state_ == Rendering::State::drawing) {
        r.state_ = r.failure_ ? Rendering::State::failed : Rendering::State::given_up;
    }
    if (r.state_ != Rendering::State::drawn) {
        r.hold_.shrink_to(0);
        renders_.remove_if([&](const auto& p) { return p.get() == &r; });
    }
    // The least recently used beyond the count go; the budget sees to the rest.
    std::size_t kept = 0;
    for (auto it = renders_.begin(); it != renders_.end();) {
        const bool drawn = (*it)->state_ == Rendering::State::drawn;
        it = drawn && ++kept > most_kept ? renders_.erase(it) : std::next(it);
    }
    changed_.notify_all();
}

void Renderer::draw(Rendering& r, unsigned threads, Progress& progress) {
    try {
        std::shared_ptr<const Picture> picture, mask;
        {
            std::lock_guard lock(lock_);
            picture = r.picture_;
            mask = r.mask_;
        }
        if (before_drawing_) before_drawing_(progress, r.settings);
        if (progress.cancel) return;
        // The command line's own run, over the picture and its map.
        const PlanarImage& source = picture->source;
        RunShape shape;
        shape.kind = RunShape::Kind::studio;
        // The depth chosen for the render, named: the same run as the one a
        // file of that depth gets.
        shape.settings = r.settings;
        shape.settings.depth = static_cast<RunDepth>(8 * sample_bytes(r.depth));
        shape.threads = threads;
        shape.output_in_memory = true;
        if (r.layer) shape.layer = RunShape::Layer::alone;
        PreparedRun run(source, shape, picture->map);
        if (mask) {
            const PlanarImage& m = mask->source;
            if (m.width != source.width || m.height != source.height) {
                throw RequestError(400, format_message("The mask is %u x %u pixels, not the picture's %u x %u.\n",
                                                       m.width, m.height, source.width, source.height));
            }
            run.set_mask(mask->map);
        }
        r.level = run.level();
        r.flares = run.pixels_above_level();
        const std::uint64_t needed = drawing_bytes(source, r.flares, r.depth);
        if (needed > bytes_available(read_memory_figures())) {
            throw RequestError(503, format_message("Could not allocate %llu bytes for image.\n",
                                                   static_cast<unsigned long long>(needed)));
        }
        if (budget_) r.hold_ = budget_->hold();
        if (!take_passing(r.hold_, needed, progress)) {
            if (progress.cancel) return;
            throw RequestError(503, format_message("A render of this picture needs %llu MiB of the %llu MiB the studio "
                                                   "keeps for pictures and renders (--memory), and other renders hold "
                                                   "the rest; ask again shortly.\n",
                                                   static_cast<unsigned long long>(needed >> 20),
                                                   static_cast<unsigned long long>(budget_->total() >> 20)));
        }
        r.holds_scratch_ = true;
        PlanarImage output = run.draw_copy(&progress);
        if (progress.cancel) return;
        r.output_ = std::move(output);
        r.hold_.shrink_to(planes_bytes(r.output_));
        std::lock_guard lock(lock_);
        r.state_ = Rendering::State::drawn;
    } catch (...) {
        std::lock_guard lock(lock_);
        r.failure_ = std::current_exception();
    }
}

bool Renderer::take_passing(MemoryBudget::Hold& hold, std::uint64_t bytes, const Progress& progress) {
    // Tried and counted under the lock, so that a try that fails sees every
    // passing hold that may give its memory back.
    std::unique_lock lock(lock_);
    for (;;) {
        if (hold.try_grow_to(bytes)) {
            ++passing_;
            return true;
        }
        const std::uint64_t ended = passing_ended_;
        lock.unlock();
        const bool reclaimed = budget_ && budget_->reclaim_one();
        lock.lock();
        if (reclaimed || passing_ended_ != ended) continue;
        if (passing_ == 0 || quitting_ || progress.cancel) return false;
        changed_.wait_for(lock, look_again, [&] { return passing_ended_ != ended || quitting_; });
        if (progress.cancel) return false;
    }
}

void Renderer::end_passing() {
    {
        std::lock_guard lock(lock_);
        --passing_;
        ++passing_ended_;
    }
    changed_.notify_all();
}

std::size_t Renderer::requests_waiting() const {
    std::lock_guard lock(lock_);
    std::size_t n = 0;
    for (const auto& r : renders_) n += r->state_ == Rendering::State::drawn ? 0 : r->wanted_;
    return n;
}

bool Renderer::drop_one_kept() {
    std::shared_ptr<Rendering> dropped;  // let go of outside the lock
    std::lock_guard lock(lock_);
    for (auto it = renders_.rbegin(); it != renders_.rend(); ++it) {
        if ((*it)->state_ == Rendering::State::drawn && (*it)->png_state_ != Rendering::Png::making) {
            dropped = std::move(*it);
            renders_.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

const std::vector<std::uint8_t>* Renderer::png(const Rendering& rendering, Progress& progress) {
    std::unique_lock lock(lock_);
    // Its turn is the latest request's for it, as its drawing's was.
    const std::uint64_t place = rendering.newest_;
    for (;;) {
        if (rendering.png_state_ == Rendering::Png::made) return &rendering.png_;
        if (progress.cancel) return nullptr;
        if (rendering.png_state_ == Rendering::Png::none) break;
        changed_.wait_for(lock, look_again);
    }
    auto& r = const_cast<Rendering&>(rendering);
    r.png_state_ = Rendering::Png::making;
    lock.unlock();
    try {
        make_png(r, place, progress);
    } catch (...) {
        lock.lock();
        r.png_state_ = Rendering::Png::none;
        changed_.notify_all();
        throw;
    }
    lock.lock();
    r.png_state_ = r.png_.empty() ? Rendering::Png::none : Rendering::Png::made;
    changed_.notify_all();
    return r.png_state_ == Rendering::Png::made ? &r.png_ : nullptr;
}

// Makes the PNG in its turn; leaves it empty when `progress` was cancelled
// first.
void Renderer::make_png(const Rendering& rendering, std::uint64_t place, Progress& progress) {
    auto& r = const_cast<Rendering&>(rendering);
    const NewestFirst::Turn turn = encoding_.wait(place, progress.cancel);
    if (!turn) return;
    const unsigned threads = std::max(1u, threads_ / std::clamp(encoding_.sharing(), 1u, encoding_.slots()));
    const std::uint64_t before = r.hold_.bytes();
    const std::uint64_t needed = encoding_bytes(r.output_, threads);
    // The output and its PNG, as a run writing the file in memory holds them.
    if (planes_bytes(r.output_) + needed > bytes_available(read_memory_figures())) {
        throw RequestError(503, format_message("Could not allocate %llu bytes for image.\n",
                                               static_cast<unsigned long long>(planes_bytes(r.output_) + needed)));
    }
    if (!take_passing(r.hold_, before + needed, progress)) {
        if (progress.cancel) return;
        throw RequestError(503, "The studio's memory is taken by other pictures and renders; ask again shortly.\n");
    }
    struct Passed {
        Renderer& r;
        ~Passed() { r.end_passing(); }
    } passed{*this};
    std::vector<std::uint8_t> png;
    try {
        png = r.output_.depth == Depth::u8
                  ? png_in_place(r.output_, threads, r.picture_name)
                  : png_in_place(convert_depth(r.output_, Depth::u8, threads), threads, r.picture_name);
    } catch (...) {
        r.hold_.shrink_to(before);
        throw;
    }
    // What is touched of its room.
    r.hold_.shrink_to(before + png.size());
    std::lock_guard lock(lock_);
    r.png_ = std::move(png);
}

}  // namespace gleamix::studio
