// Renders a picture with given settings, exactly as the command line does,
// keeping the last few results.
//
// Renders of one session replace each other: a new one cancels the one still
// drawing or waiting, which then gives nullptr, so that a page moving a slider
// never waits behind renders of settings it no longer shows.  (One already
// encoding its PNG finishes that beside the new one's drawing.)  Requests may
// arrive out of the order they were sent in (a browser uses several
// connections), so each carries its place in the session's order: one whose
// place is before the newest seen is refused at once, and equal places count
// as newer.  Renders of no session (scripts) are never cancelled.  One render
// draws at a time, on all the threads; the others wait their turn.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "base/progress.h"
#include "gleamix/picture.h"
#include "gleamix/settings.h"
#include "picture_store.h"

namespace gleamix::studio {

struct Rendering {
    std::string picture_id;
    Settings settings;
    PercentileLevel level;
    std::uint64_t flares = 0;       // pixels above the level, each the centre of a flare
    PlanarImage output;             // with the source's metadata, as the command line writes it
    std::vector<std::uint8_t> png;  // output as the command line's PNG file
};

// The number of pixels whose map value lies strictly above `level`, as the
// flare pass selects them.
std::uint64_t count_flares(std::span<const std::uint16_t> map, double level);

class Renderer {
public:
    explicit Renderer(unsigned threads, std::size_t kept = 3) : threads_(threads), kept_(kept) {}

    // nullptr when a newer render of the same non-empty session replaced it.
    // Throws Error as the library does.
    std::shared_ptr<const Rendering> render(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                            const std::string& session, std::uint64_t place = 0);

    // Called by a render once its turn has come, just before it draws, with
    // its progress; tests use it to hold a render while they start another.
    void set_before_drawing(std::function<void(const Progress&)> hook) { before_drawing_ = std::move(hook); }

private:
    std::shared_ptr<const Rendering> cached(const std::string& id, const Settings& settings);
    void remember(std::shared_ptr<const Rendering> rendering);

    unsigned threads_;
    std::size_t kept_;
    std::function<void(const Progress&)> before_drawing_;
    struct Session {
        std::uint64_t newest = 0;           // the latest place seen
        std::shared_ptr<Progress> running;  // the render that may still be cancelled
    };
    std::mutex lock_;  // guards sessions_ and results_
    std::map<std::string, Session> sessions_;
    std::list<std::shared_ptr<const Rendering>> results_;  // newest first
    std::mutex turn_;  // held by the render that is drawing
};

}  // namespace gleamix::studio
