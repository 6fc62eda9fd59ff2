// Renders a picture with given settings, exactly as the command line does,
// once for all who ask: requests of the same picture and settings share one
// drawing and its result, which stays kept for later ones while the memory
// budget has room (the renders used least recently are given up first).
//
// Drawing is done by the renderer's own drawers, a few renders at once on a
// share of the threads each (a render alone has them all); a drawer free to
// take one takes the render whose latest request came last, so that a crowd
// of requests sent at once is answered from the newest, which is the one a
// page shows.  Encoding a kept render's PNG takes turns the same way.
//
// Requests wait for their render, each cancellable through the progress its
// caller gives (a client that left, a deadline): it then gives nullptr.
// Renders of one session replace each other: a new request cancels the one
// of its session still waiting, so that a page moving a slider never waits
// behind renders of settings it no longer shows.  Requests may arrive out of
// the order they were sent in (a browser uses several connections), so each
// carries its place in the session's order: one whose place is before the
// newest seen is refused at once, and equal places count as newer.  Requests
// of no session (scripts) are never cancelled by others.  A render that no
// request waits for any more is given up, its drawing cancelled.
//
// Memory: a render takes what its drawing needs from the budget when a
// drawer takes it, and its PNG what making it needs, giving up kept renders
// and old pictures for it, and waits while other drawings and encodings,
// which give their memory back, are under way; it is refused (RequestError
// 503) when the budget, with none under way, or the process's own limits
// cannot give it.  A kept render holds its output's planes and, once made,
// its PNG.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "base/progress.h"
#include "gleamix/picture.h"
#include "gleamix/settings.h"
#include "memory_budget.h"
#include "newest_first.h"
#include "picture_store.h"

namespace gleamix::studio {

// One picture rendered with one set of settings.
class Rendering {
public:
    std::string picture_id;
    std::string picture_name;
    std::string mask_id;  // the mask picture's; empty for none
    Settings settings;
    Depth depth = Depth::u8;  // the run's
    bool layer = false;       // the flares' light alone (--layer-only), not the picture
    PercentileLevel level;
    std::uint64_t flares = 0;  // pixels above the level, each the centre of a flare

    // The output picture at the run's depth, with the source's metadata, as
    // the command line writes it.
    const PlanarImage& output() const { return output_; }

private:
    friend class Renderer;
    enum class State { waiting, drawing, drawn, failed, given_up };
    enum class Png { none, making, made };

    PlanarImage output_;
    mutable MemoryBudget::Hold hold_;  // the planes, the PNG and its making
    // Guarded by the renderer's lock:
    std::shared_ptr<const Picture> picture_;  // while it is to be drawn
    std::shared_ptr<const Picture> mask_;     // likewise, where there is a mask
    State state_ = State::waiting;
    bool holds_scratch_ = false;  // what drawing it takes, from the budget
    unsigned wanted_ = 0;       // requests waiting for it
    std::uint64_t newest_ = 0;  // the place of the latest, on the renderer's clock
    std::exception_ptr failure_;
    Png png_state_ = Png::none;
    std::vector<std::uint8_t> png_;  // written once, then only read
    // Set when no request waits for it any more.
    Progress progress_;
};

class Renderer {
public:
    // Without a budget, renders are held only to the process's limits.
    // `drawers` renders are drawn at once (0: one for every four threads, up
    // to four).
    explicit Renderer(unsigned threads, MemoryBudget* budget = nullptr, unsigned drawers = 0);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // The render once drawn, kept for the next request of the same picture
    // and settings whose run takes the same depth: the run's for a file of
    // `format`, or for none the page's (the picture's own depth, or the one
    // named).  nullptr when a newer request of the same non-empty session
    // replaced it, or `progress` was cancelled.  Throws Error as the library
    // does.
    std::shared_ptr<const Rendering> render(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                            const std::string& session, std::uint64_t place = 0,
                                            std::shared_ptr<Progress> progress = nullptr,
                                            std::optional<FileFormat> format = std::nullopt,
                                            const std::shared_ptr<const Picture>& mask = nullptr, bool layer = false);

    // The render lowered to 8 bits as the command line's PNG file of it (an
    // 8-bit run's own file), made the first time it is
    // asked for and kept with it; nullptr when `progress` was cancelled
    // before its making began.  Throws Error as encode_image does, and
    // RequestError 503 when the budget cannot hold its making.
    const std::vector<std::uint8_t>* png(const Rendering& rendering, Progress& progress);

    // Forgets the kept render used least recently; false when none is kept.
    bool drop_one_kept();

    // Requests waiting for renders that are not drawn yet.
    std::size_t requests_waiting() const;

    // What drawing over `source` takes, besides the source and its map, and
    // what making its PNG takes on top.
    static std::uint64_t drawing_bytes(const PlanarImage& source, std::uint64_t flares, Depth depth);
    static std::uint64_t encoding_bytes(const PlanarImage& output, unsigned threads);

    // Called by a drawer just before it draws a render, with the progress
    // that is cancelled once no request waits for it and the render's
    // settings; tests use it to hold a render while they start another.
    using BeforeDrawing = std::function<void(const Progress&, const Settings&)>;
    void set_before_drawing(BeforeDrawing hook) { before_drawing_ = std::move(hook); }

private:
    struct Session {
        std::uint64_t newest = 0;           // the latest place seen
        std::shared_ptr<Progress> running;  // the request that may still be cancelled
    };

    std::shared_ptr<Rendering> want(const std::shared_ptr<const Picture>& picture, const Settings& settings,
                                    Depth depth, const std::shared_ptr<const Picture>& mask, bool layer);
    void leave(Rendering& r);
    std::shared_ptr<const Rendering> wait_for(std::shared_ptr<Rendering> r, const std::shared_ptr<const Picture>& picture,
                                              const std::shared_ptr<const Picture>& mask, Progress& progress,
                                              std::unique_lock<std::mutex>& lock);
    void start_drawers(unsigned n);
    void draw_in_turn();
    std::shared_ptr<Rendering> newest_waiting() const;
    void draw(Rendering& r, unsigned threads, Progress& progress);
    void finish(Rendering& r);
    void make_png(const Rendering& r, std::uint64_t place, Progress& progress);
    bool take_passing(MemoryBudget::Hold& hold, std::uint64_t bytes, const Progress& progress);
    void end_passing();

    const unsigned threads_;
    MemoryBudget* const budget_;
    const unsigned drawer_count_;
    BeforeDrawing before_drawing_;
    NewestFirst encoding_;
    mutable std::mutex lock_;  // guards what follows, and the renders' own fields that say so
    std::condition_variable changed_;  // a render was asked for or changed its state
    std::list<std::shared_ptr<Rendering>> renders_;  // waiting, drawing or kept; the most recently used first
    std::map<std::string, Session> sessions_;
    std::uint64_t clock_ = 0;  // counts requests
    unsigned drawing_ = 0;
    // Drawings and encodings under way that hold memory they give back when
    // done: while there are any, work short of memory waits for them.
    unsigned passing_ = 0;
    std::uint64_t passing_ended_ = 0;  // counts them as they end
    bool quitting_ = false;
    std::vector<std::thread> drawers_;
};

}  // namespace gleamix::studio
