/*
 * Produces a rendering, or finds it among those kept. render claims its place in the session under
 * lock_, cancelling the one before it, then tries the kept results, and otherwise waits for turn_
 * to draw. lock_ is held briefly for bookkeeping and turn_ for a whole drawing, and render itself
 * never holds both. Cancelling only sets a flag, which render looks at between its steps.
 */
#include "renderer.h"

#include <bit>

#include "flare/flare.h"
#include "image/image.h"

namespace gleamix::studio {

// Finds the smallest map value above the level, so that the pixel loop compares whole numbers:
// level 0.5 gives 32768. At level 1 or more the search ends at 65536, which no 16-bit value
// reaches, and the count is 0.
std::uint64_t count_flares(std::span<const std::uint16_t> map, double level) {
    std::uint32_t first = 0;
    while (first < 65536 && !(first / 65535.0 > level)) ++first;
    std::uint64_t n = 0;
    for (std::uint16_t v : map) n += v >= first;
    return n;
}

namespace {

// Bit for bit, so that 0 and -0 (which may draw differently) stay apart.
bool same_settings(const Settings& a, const Settings& b) {
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    return bits(a.threshold) == bits(b.threshold) && bits(a.length) == bits(b.length) &&
           bits(a.intensity) == bits(b.intensity) && a.spikes == b.spikes && bits(a.angle) == bits(b.angle);
}

}  // namespace

// Call with lock_ held. A hit moves to the front without copying, so the results dropped by
// remember are those unused for longest.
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

std::shared_ptr<const Rendering> Renderer::render(const std::shared_ptr<const Picture>& picture,
                                                  const Settings& settings, const std::string& session,
                                                  std::uint64_t place) {
    // Sessions are pages; a few hundred of them are remembered, idle ones
    // forgotten first.
    constexpr std::size_t kept_sessions = 256;
    auto progress = std::make_shared<Progress>();
    {
        std::lock_guard lock(lock_);
        Session* own = nullptr;
        if (!session.empty()) {
            if (sessions_.size() >= kept_sessions && !sessions_.contains(session)) {
                // Sessions with a render still running are kept, so the map can grow past the
                // limit. A forgotten session starts again from place 0.
                std::erase_if(sessions_, [](const auto& entry) { return !entry.second.running; });
            }
            own = &sessions_[session];
            // Refused before anything is cancelled, so a late, older request leaves the newer
            // render alone.
            if (place < own->newest) return nullptr;
            own->newest = place;
            if (own->running) own->running->cancel = true;
            own->running = nullptr;
        }
        // Looked up only after the older render has been cancelled, so that one stops even when
        // this answer is ready at once.
        if (auto done = cached(picture->id, settings)) return done;
        if (own) own->running = progress;
    }
    struct Leave {
        Renderer& r;
        const std::string& session;
        const std::shared_ptr<Progress>& progress;
        // Runs on each way out, exceptions included, and clears the entry only if a newer render
        // has not taken it over. It takes lock_ itself, so that lock must be free by then: the
        // guard at the end of render is declared later and is therefore released first.
        ~Leave() {
            std::lock_guard lock(r.lock_);
            auto it = r.sessions_.find(session);
            if (it != r.sessions_.end() && it->second.running == progress) it->second.running = nullptr;
        }
    } leave{*this, session, progress};

    auto result = std::make_shared<Rendering>();
    {
        std::lock_guard turn(turn_);
        if (before_drawing_) before_drawing_(*progress);
        // The wait for the turn may have been long, so a render replaced meanwhile stops before
        // allocating its output.
        if (progress->cancel) return nullptr;
        // What the command line's run does, step by step.
        const PlanarImage& source = picture->source;
        result->picture_id = picture->id;
        result->settings = settings;
        result->level = percentile_level(picture->map, source.width, source.height, settings.threshold);
        result->flares = count_flares(picture->map, result->level.level);
        result->output = allocate_output(source);
        result->output.metadata = source.metadata;
        add_flares(source, result->output, picture->map, result->level.level, settings, threads_, progress.get());
        // A cancelled drawing may be incomplete, so it must not be encoded or kept.
        if (progress->cancel) return nullptr;
    }
    // Encoding takes as long as drawing on a large picture; a render replaced
    // by now is not worth it.
    if (progress->cancel) return nullptr;
    // Done after turn_ is released, so the next render can draw meanwhile. From here on a cancel
    // has no effect: the result is complete, kept and returned.
    result->png = encode_image(result->output, FileFormat::png, {}, threads_, picture->name);
    std::lock_guard lock(lock_);
    remember(result);
    return result;
}

}  // namespace gleamix::studio
