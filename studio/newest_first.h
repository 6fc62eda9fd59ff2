// Turns at work that only a few may do at once, each given to the newest of
// those waiting: a crowd of requests sent together is answered from the
// last one sent, which is the one a page shows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace gleamix::studio {

class NewestFirst {
public:
    explicit NewestFirst(unsigned slots) : slots_(slots ? slots : 1) {}
    NewestFirst(const NewestFirst&) = delete;
    NewestFirst& operator=(const NewestFirst&) = delete;

    // A turn held until it ends.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class NewestFirst;
        explicit Turn(NewestFirst* owner) : owner_(owner) {}
        NewestFirst* owner_ = nullptr;
    };

    // Waits for a turn; an empty one when `cancel` is set first.  `place` is
    // the asker's on a clock of the caller's, larger for newer.
    Turn wait(std::uint64_t place, const std::atomic<bool>& cancel);

    // Those holding or waiting for a turn now.
    unsigned sharing() const;
    unsigned slots() const { return slots_; }

private:
    void end_turn();

    const unsigned slots_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    unsigned busy_ = 0;
    std::multiset<std::uint64_t> waiting_;  // the places of those waiting
};

}  // namespace gleamix::studio
