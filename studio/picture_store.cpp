/*
 * Holds the studio's pictures in memory and hands them out as shared pointers, so one dropped from
 * the store lives on while a request still uses it. One mutex guards the pinned picture, the
 * uploads and the id counter; a picture's PNG is guarded by its own once_flag, so encoding does
 * not block the store.
 */
#include "picture_store.h"

#include "image/image.h"

namespace gleamix::studio {

std::shared_ptr<const Picture> PictureStore::add(PlanarImage source, const std::string& name, bool pinned,
                                                 unsigned threads) {
    auto picture = std::make_shared<Picture>();
    picture->name = name;
    // Made before the source is moved away, and before the lock is taken, so that a large picture
    // does not hold up lookups.
    picture->map = make_lightness_map(source, threads);
    picture->source = std::move(source);

    std::lock_guard lock(lock_);
    picture->id = std::to_string(next_id_++);
    if (pinned) {
        // A second pinned picture replaces the first and does not join the uploads.
        pinned_ = picture;
    } else {
        uploads_.push_back(picture);
        while (uploads_.size() > kept_uploads_) uploads_.pop_front();
    }
    return picture;
}

const std::vector<std::uint8_t>& Picture::png(unsigned threads) const {
    // Simultaneous callers wait for one encoding. If it throws, the flag stays unset and the next
    // call tries again.
    std::call_once(png_made_, [&] { png_ = encode_image(source, FileFormat::png, {}, threads, name); });
    return png_;
}

std::shared_ptr<const Picture> PictureStore::find(const std::string& id) const {
    std::lock_guard lock(lock_);
    if (pinned_ && pinned_->id == id) return pinned_;
    for (const auto& p : uploads_) {
        if (p->id == id) return p;
    }
    return nullptr;
}

std::shared_ptr<const Picture> PictureStore::preferred() const {
    std::lock_guard lock(lock_);
    if (pinned_) return pinned_;
    return uploads_.empty() ? nullptr : uploads_.back();
}

std::vector<std::shared_ptr<const Picture>> PictureStore::all() const {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<const Picture>> list;
    if (pinned_) list.push_back(pinned_);
    list.insert(list.end(), uploads_.begin(), uploads_.end());
    return list;
}

std::string upload_name(const std::string& given) {
    // Both separators are cut at, since a name may come from Windows: "C:\pics\a.png" gives
    // "a.png".
    const std::size_t slash = given.find_last_of("/\\");
    std::string name;
    for (char c : slash == std::string::npos ? given : given.substr(slash + 1)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    }
    if (name.size() > 200) {
        // Steps back while the first dropped byte is a continuation byte: a two-byte character at
        // offsets 199 and 200 moves the cut to 199, dropping it whole.
        std::size_t cut = 200;  // not inside a UTF-8 sequence
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    if (name.empty() || name == "." || name == "..") name = "upload";
    return name;
}

}  // namespace gleamix::studio
