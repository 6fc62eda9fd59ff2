// The pictures the studio may show: the one given on the command line and
// the most recent uploads.  No request names a file; a picture is found by
// the id the store gave it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "gleamix/picture.h"
#include "memory_budget.h"

namespace gleamix::studio {

struct Picture {
    std::string id;    // decimal, unique for the life of the store
    std::string name;  // the path given on the command line, or the uploaded file's name
    PlanarImage source;
    LightnessMap map;  // does not depend on the settings, so made once
    // What the picture holds of the studio's memory: source, map and, once
    // made, the PNG.
    mutable MemoryBudget::Hold hold;

    // The bytes a picture of this size holds, its PNG not made.
    static std::uint64_t bytes_for(const PlanarImage& source);

    // The source as an 8-bit PNG, for the page's "before": made when first asked for,
    // since encoding a large picture takes a while.  Throws Error as
    // encode_image does, and RequestError 503 when the budget cannot hold it.
    const std::vector<std::uint8_t>& png(unsigned threads) const;

private:
    mutable std::mutex png_lock_;
    mutable bool png_made_ = false;
    mutable std::vector<std::uint8_t> png_;
};

class PictureStore {
public:
    // Keeps the pinned picture and at most `kept_uploads` others; the
    // uploads used least recently are forgotten first (and then not found).
    explicit PictureStore(std::size_t kept_uploads = 4) : kept_uploads_(kept_uploads) {}

    // Makes the lightness map; throws Error as the library does when it
    // cannot be made.  `hold` is what the picture holds of the budget.
    std::shared_ptr<const Picture> add(PlanarImage source, const std::string& name, bool pinned, unsigned threads,
                                       MemoryBudget::Hold hold = {});

    // nullptr when there is no such picture (any more).  Counts as a use.
    std::shared_ptr<const Picture> find(const std::string& id) const;

    // The pinned picture, else the latest upload, else nullptr.
    std::shared_ptr<const Picture> preferred() const;

    // Pinned first, then uploads from the oldest.
    std::vector<std::shared_ptr<const Picture>> all() const;

    // Forgets the upload used least recently, other than `keep`; false when
    // there is none.
    bool drop_least_used(const Picture* keep = nullptr);

private:
    struct Kept {
        std::shared_ptr<const Picture> picture;
        mutable std::uint64_t used;  // when last found, on the store's own clock
    };
    std::size_t kept_uploads_;
    mutable std::mutex lock_;
    std::uint64_t next_id_ = 1;
    mutable std::uint64_t clock_ = 0;
    std::shared_ptr<const Picture> pinned_;
    std::deque<Kept> uploads_;  // oldest first
};

// The part of an uploaded file's name worth showing: no directories, no
// control characters, at most 200 bytes; "upload" when nothing is left.
std::string upload_name(const std::string& given);

}  // namespace gleamix::studio
