/*
 * Keeps the pinned picture and a few uploads in memory, and drops uploads by a use counter rather
 * than by age. Pictures are handed out as shared pointers, so one that is dropped lives on, with
 * its share of the budget, until its last user lets go. The list and the counter share the store's
 * lock; each picture has a lock of its own for its PNG, so a slow encoding does not hold up
 * lookups.
 */
#include "picture_store.h"

#include "gleamix/gleamix.h"

#include <algorithm>

#include "image/image.h"
#include "png_in_place.h"
#include "query.h"

namespace gleamix::studio {

std::uint64_t Picture::bytes_for(const PlanarImage& source) {
    const Metadata& m = source.metadata;
    // Three samples and a 16-bit map entry for each pixel: 5 bytes a pixel at 8 bits.
    return source.pixel_count() * (3 * sample_bytes(source.depth) + sizeof(std::uint16_t)) + m.icc.size() +
           m.exif.size() + m.xmp.size();
}

std::shared_ptr<const Picture> PictureStore::add(PlanarImage source, const std::string& name, bool pinned,
                                                 unsigned threads, MemoryBudget::Hold hold) {
    auto picture = std::make_shared<Picture>();
    picture->name = name;
    // Before the source is moved from below, and before the lock, since it walks the whole
    // picture.
    picture->map = make_lightness_map(source, threads);
    picture->source = std::move(source);
    picture->hold = std::move(hold);

    std::lock_guard lock(lock_);
    picture->id = std::to_string(next_id_++);
    if (pinned) {
        pinned_ = picture;
    } else {
        uploads_.push_back({picture, ++clock_});
        while (uploads_.size() > kept_uploads_) {
            // The newcomer has the highest count, so it goes only when no uploads are kept at all;
            // the caller still gets it.
            uploads_.erase(std::min_element(uploads_.begin(), uploads_.end(),
                                            [](const Kept& a, const Kept& b) { return a.used < b.used; }));
        }
    }
    return picture;
}

const std::vector<std::uint8_t>& Picture::png(unsigned threads) const {
    // Held while encoding: a second request for the same PNG waits and then finds it made.
    std::lock_guard lock(png_lock_);
    if (png_made_) return png_;
    // The page shows 8 bits a sample, whatever the picture's depth.
    const std::uint64_t lowered = source.depth == Depth::u8 ? 0 : source.pixel_count() * 3;
    const std::uint64_t before = hold.bytes();
    // Room for the worst case is taken first; once the PNG is made, only its real size stays
    // counted.
    if (!hold.grow_to(before + png_bound(source) + png_scratch(threads) + lowered)) {
        throw RequestError(503, "The studio's memory is taken by other pictures and renders; ask again shortly.\n");
    }
    try {
        png_ = source.depth == Depth::u8 ? png_in_place(source, threads, name)
                                         : png_in_place(convert_depth(source, Depth::u8, threads), threads, name);
    } catch (...) {
        // png_made_ is still false, so the next request tries again from the same count.
        hold.shrink_to(before);
        throw;
    }
    hold.shrink_to(before + png_.size());
    png_made_ = true;
    return png_;
}

std::shared_ptr<const Picture> PictureStore::find(const std::string& id) const {
    std::lock_guard lock(lock_);
    if (pinned_ && pinned_->id == id) return pinned_;
    for (const Kept& k : uploads_) {
        if (k.picture->id == id) {
            k.used = ++clock_;
            return k.picture;
        }
    }
    return nullptr;
}

std::shared_ptr<const Picture> PictureStore::preferred() const {
    std::lock_guard lock(lock_);
    if (pinned_) return pinned_;
    if (uploads_.empty()) return nullptr;
    uploads_.back().used = ++clock_;
    return uploads_.back().picture;
}

std::vector<std::shared_ptr<const Picture>> PictureStore::all() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<const Picture>> list;
    if (pinned_) list.push_back(pinned_);
    for (const Kept& k : uploads_) list.push_back(k.picture);
    return list;
}

bool PictureStore::drop_least_used(const Picture* keep) {
    std::shared_ptr<const Picture> dropped;  // let go of outside the lock
    // Declared after `dropped`, so unlocked before the picture is freed.
    std::lock_guard lock(lock_);
    auto least = uploads_.end();
    for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
        // With counts 5, 3 and 8 and `keep` at 3, the one at 5 goes.
        if (it->picture.get() != keep && (least == uploads_.end() || it->used < least->used)) least = it;
    }
    if (least == uploads_.end()) return false;
    dropped = std::move(least->picture);
    uploads_.erase(least);
    return true;
}

std::string upload_name(const std::string& given) {
    const std::size_t slash = given.find_last_of("/\\");
    std::string name;
    for (char c : slash == std::string::npos ? given : given.substr(slash + 1)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    }
    if (name.size() > 200) {
        std::size_t cut = 200;  // not inside a UTF-8 sequence
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        // A three-byte character starting at byte 199 would be split at 200; the cut steps back to
        // 199 and drops it whole.
        name.resize(cut);
    }
    if (name.empty() || name == "." || name == "..") name = "upload";
    return name;
}

}  // namespace gleamix::studio
