#include "renderer.h"

#include <bit>

#include "base/memory_limits.h"
#include "gleamix/gleamix.h"
#include "image/image.h"
#include "query.h"
#include "run/prepared_run.h"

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

}  // namespace

std::shared_ptr<const Rendering> Renderer::cached(const std::string& id, const Settings& settings) {
    for (auto it = results_.begin(); it != results_.end(); ++it) {
        if ((*it)->picture_id == id && same_settings((*it)->settings, settings)) {
            results_.splice(results_.begin(), results_, it);
            return results_.front();
        }
    }
    return nullptr;
}

void Renderer::remember(std::shared_ptr<const Rendering> rendering) {
    results_.push_front(std::move(rendering));
    while (results_.size() > kept_) results_.pop_back();
}


bool Renderer::drop_one_kept() {
    std::shared_ptr<const Rendering> dropped;  // let go of outside the lock
    std::lock_guard lock(lock_);
    if (results_.empty()) return false;
    dropped = std::move(results_.back());
    results_.pop_back();
    return true;
}

std::uint64_t Renderer::drawing_bytes(const PlanarImage& source, std::uint64_t flares, Depth depth) {
    // The output's planes (and a copy of the source at another depth), the
    // flare plan's list of flares and its rows' costs and marks, and the
    // threads' scratch, most of it the same whatever the picture.
    const std::uint64_t planes = source.pixel_count() * 3 * sample_bytes(depth);
    const std::uint64_t converted = depth == source.depth ? 0 : planes;
    return planes + converted + flares * 48 + source.pixel_count() / 4 + (std::uint64_t{8} << 20);
}

std::uint64_t Renderer::encoding_bytes(const PlanarImage& source) {
    // A PNG is at most a little more than the raw picture; it is made in a
    // growing stream and then copied.
    return 3 * (source.pixel_count() * 3 + source.height + 4096);
}

std::unique_ptr<Drawing> Renderer::draw_in_turn(const Picture& picture, const Settings& settings,
                                                Progress& progress, std::uint64_t extra_bytes,
                                                std::optional<FileFormat> format) {
    {
        std::unique_lock lock(turn_lock_);
        while (drawing_ && !progress.cancel) turn_free_.wait_for(lock, std::chrono::milliseconds(20));
        if (progress.cancel) return nullptr;
        drawing_ = true;
    }
    struct Release {
        Renderer& r;
        ~Release() {
            {
                std::lock_guard lock(r.turn_lock_);
                r.drawing_ = false;
            }
            r.turn_free_.notify_one();
        }
    } release{*this};
    if (before_drawing_) before_drawing_(progress);
    if (progress.cancel) return nullptr;
    // The command line's own run, over the picture and its map.
    const PlanarImage& source = picture.source;
    RunShape shape;
    shape.kind = RunShape::Kind::studio;
    shape.settings = settings;
    shape.threads = threads_;
    // The page's preview runs at the picture's own depth (or the one
    // named), a save at the one its file takes.
    shape.output = format;
    shape.output_in_memory = !format;
    PreparedRun run(source, shape, picture.map);
    auto d = std::make_unique<Drawing>();
    d->level = run.level();
    d->flares = run.pixels_above_level();
    const std::uint64_t needed = drawing_bytes(source, d->flares, run.picture().depth) + extra_bytes;
    if (needed > bytes_available(read_memory_figures())) {
        throw RequestError(503, format_message("Could not allocate %llu bytes for image.\n",
                                               static_cast<unsigned long long>(needed)));
    }
    if (budget_) d->hold = budget_->hold();
    if (!d->hold.grow_to(needed)) {
        throw RequestError(
            503, format_message("A render of this picture needs %llu MiB of the %llu MiB the studio keeps for "
                                "pictures and renders (--memory), and other renders hold the rest; ask again "
                                "shortly.\n",
                                static_cast<unsigned long long>(needed >> 20),
                                static_cast<unsigned long long>(budget_->total() >> 20)));
    }
    d->output = run.draw_copy(&progress);
    if (progress.cancel) return nullptr;
    return d;
}

std::shared_ptr<const Rendering> Renderer::render(const std::shared_ptr<const Picture>& picture,
                                                  const Settings& settings, const std::string& session,
                                                  std::uint64_t place, std::shared_ptr<Progress> progress) {
    // Sessions are pages; a few hundred of them are remembered, idle ones
    // forgotten first.
    constexpr std::size_t kept_sessions = 256;
    if (!progress) progress = std::make_shared<Progress>();
    {
        std::lock_guard lock(lock_);
        Session* own = nullptr;
        if (!session.empty()) {
            if (sessions_.size() >= kept_sessions && !sessions_.contains(session)) {
                std::erase_if(sessions_, [](const auto& entry) { return !entry.second.running; });
            }
            own = &sessions_[session];
            if (place < own->newest) return nullptr;
            own->newest = place;
            if (own->running) own->running->cancel = true;
            own->running = nullptr;
        }
        if (auto done = cached(picture->id, settings)) return done;
        if (own) own->running = progress;
    }
    struct Leave {
        Renderer& r;
        const std::string& session;
        const std::shared_ptr<Progress>& progress;
        ~Leave() {
            std::lock_guard lock(r.lock_);
            auto it = r.sessions_.find(session);
            if (it != r.sessions_.end() && it->second.running == progress) it->second.running = nullptr;
        }
    } leave{*this, session, progress};

    std::unique_ptr<Drawing> drawn =
        draw_in_turn(*picture, settings, *progress, encoding_bytes(picture->source), std::nullopt);
    // Encoding takes as long as drawing on a large picture; a render replaced
    // by now is not worth it.
    if (!drawn || progress->cancel) return nullptr;
    auto result = std::make_shared<Rendering>();
    result->picture_id = picture->id;
    result->settings = settings;
    result->level = drawn->level;
    result->flares = drawn->flares;
    if (drawn->output.depth != Depth::u8) drawn->output = convert_depth(drawn->output, Depth::u8, threads_);
    result->png = encode_image(drawn->output, FileFormat::png, {}, threads_, picture->name);
    drawn->output = PlanarImage{};
    result->hold = std::move(drawn->hold);
    result->hold.shrink_to(result->png.capacity());
    std::lock_guard lock(lock_);
    remember(result);
    return result;
}

std::unique_ptr<Drawing> Renderer::draw(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                        std::shared_ptr<Progress> progress, std::optional<FileFormat> format) {
    if (!progress) progress = std::make_shared<Progress>();
    return draw_in_turn(*picture, settings, *progress, 0, format);
}

}  // namespace gleamix::studio
