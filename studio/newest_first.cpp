#include "newest_first.h"

#include <chrono>

namespace gleamix::studio {

NewestFirst::Turn::~Turn() {
    if (owner_) owner_->end_turn();
}

NewestFirst::Turn NewestFirst::wait(std::uint64_t place, const std::atomic<bool>& cancel) {
    std::unique_lock lock(lock_);
    const auto mine = waiting_.insert(place);
    // A cancel is set from another thread without a word to this one: it is
    // looked at every few milliseconds.
    while (!(busy_ < slots_ && std::next(mine) == waiting_.end())) {
        if (cancel) {
            waiting_.erase(mine);
            lock.unlock();
            changed_.notify_all();  // the next newest may be free to go
            return Turn();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    waiting_.erase(mine);
    ++busy_;
    const bool more = busy_ < slots_ && !waiting_.empty();
    lock.unlock();
    if (more) changed_.notify_all();
    return Turn(this);
}

void NewestFirst::end_turn() {
    {
        std::lock_guard lock(lock_);
        --busy_;
    }
    changed_.notify_all();
}

unsigned NewestFirst::sharing() const {
    std::lock_guard lock(lock_);
    return busy_ + static_cast<unsigned>(waiting_.size());
}

}  // namespace gleamix::studio
