// What the studio's pictures, uploads and renders may hold together, so that
// a storm of requests is refused rather than grows the process until the
// system ends it.  Figures are bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace gleamix::studio {

class MemoryBudget {
public:
    // Bytes held under the budget, given back when the hold ends.  A hold
    // made by no budget (default-constructed) counts without a limit.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        std::uint64_t bytes() const { return bytes_; }
        // False, and nothing changed, when the budget cannot take it even
        // after the reclaimer has given back all it could.
        bool grow_to(std::uint64_t bytes);
        // The same without calling the reclaimer.
        bool try_grow_to(std::uint64_t bytes);
        void shrink_to(std::uint64_t bytes);

    private:
        friend class MemoryBudget;
        MemoryBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit MemoryBudget(std::uint64_t total) : total_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::uint64_t total() const { return total_; }
    std::uint64_t used() const;

    // A hold of nothing yet.
    Hold hold() {
        Hold h;
        h.budget_ = this;
        return h;
    }

    // Called, without any lock of the budget's, when a hold cannot grow: gives
    // back one thing it may (an old picture, a kept render) and says whether
    // it found one.
    void set_reclaimer(std::function<bool()> reclaim) { reclaim_ = std::move(reclaim); }
    // Has the reclaimer give back one thing; false when it found none.
    bool reclaim_one() { return reclaim_ && reclaim_(); }

private:
    bool change(std::uint64_t from, std::uint64_t to);

    const std::uint64_t total_;
    mutable std::mutex lock_;
    std::uint64_t used_ = 0;
    std::function<bool()> reclaim_;
};

}  // namespace gleamix::studio
