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
// as newer.  Renders of no session (scripts) are never cancelled by others.
// One render draws at a time, on all the threads; the others wait their turn.
// Any render may also be cancelled through the progress its caller gives (a
// client that left, a deadline), waiting or drawing.
//
// Memory: a render takes what its drawing and its PNG need from the budget
// when its turn comes, and is refused (RequestError 503) when the budget,
// after giving up kept renders and old pictures, or the process's own limits
// cannot give it; a kept render holds its PNG.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "base/progress.h"
#include "gleamix/picture.h"
#include "gleamix/settings.h"
#include "memory_budget.h"
#include "picture_store.h"

namespace gleamix::studio {

struct Rendering {
    std::string picture_id;
    Settings settings;
    PercentileLevel level;
    std::uint64_t flares = 0;       // pixels above the level, each the centre of a flare
    std::vector<std::uint8_t> png;  // the output as the command line's PNG file
    MemoryBudget::Hold hold;        // the PNG's bytes
};

// A render's output picture itself, with the source's metadata, as the
// command line writes it.
struct Drawing {
    PercentileLevel level;
    std::uint64_t flares = 0;
    PlanarImage output;
    MemoryBudget::Hold hold;
};

class Renderer {
public:
    // Without a budget, renders are held only to the process's limits.
    explicit Renderer(unsigned threads, std::size_t kept = 3, MemoryBudget* budget = nullptr)
        : threads_(threads), kept_(kept), budget_(budget) {}

    // The render as an 8-bit PNG (the run at its depth, lowered to 8 bits
    // for the page), kept for the next request of the same settings.
    // nullptr when a newer render of the same non-empty session replaced
    // it, or `progress` was cancelled.  Throws Error as the library does.
    std::shared_ptr<const Rendering> render(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                            const std::string& session, std::uint64_t place = 0,
                                            std::shared_ptr<Progress> progress = nullptr);

    // The output picture for a file of `format`, at the depth the command
    // line would write into it, not kept; nullptr when `progress` was
    // cancelled.
    std::unique_ptr<Drawing> draw(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                  std::shared_ptr<Progress> progress = nullptr,
                                  std::optional<FileFormat> format = std::nullopt);

    // Forgets the kept render used least recently; false when none is kept.
    bool drop_one_kept();

    // What drawing over `source` takes, besides the source and its map,
    // and what making its PNG takes on top.
    static std::uint64_t drawing_bytes(const PlanarImage& source, std::uint64_t flares, Depth depth = Depth::u8);
    static std::uint64_t encoding_bytes(const PlanarImage& source);

    // Called by a render once its turn has come, just before it draws, with
    // its progress; tests use it to hold a render while they start another.
    void set_before_drawing(std::function<void(const Progress&)> hook) { before_drawing_ = std::move(hook); }

private:
    std::shared_ptr<const Rendering> cached(const std::string& id, const Settings& settings);
    void remember(std::shared_ptr<const Rendering> rendering);
    std::unique_ptr<Drawing> draw_in_turn(const Picture& picture, const Settings& settings, Progress& progress,
                                          std::uint64_t extra_bytes, std::optional<FileFormat> format);

    unsigned threads_;
    std::size_t kept_;
    MemoryBudget* budget_;
    std::function<void(const Progress&)> before_drawing_;
    struct Session {
        std::uint64_t newest = 0;           // the latest place seen
        std::shared_ptr<Progress> running;  // the render that may still be cancelled
    };
    std::mutex lock_;  // guards sessions_ and results_
    std::map<std::string, Session> sessions_;
    std::list<std::shared_ptr<const Rendering>> results_;  // newest first
    std::mutex turn_lock_;  // guards drawing_
    std::condition_variable turn_free_;
    bool drawing_ = false;  // a render has its turn
};

}  // namespace gleamix::studio
