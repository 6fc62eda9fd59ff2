/*
 * Hands out shares of one fixed total, each tracked by a Hold that gives its bytes back on
 * destruction. Growth goes through MemoryBudget::change, which checks and counts under one lock;
 * when refused, grow_to has the reclaimer give something back and tries again until it finds
 * nothing more.
 */
#include "memory_budget.h"

#include <algorithm>
#include <utility>

namespace gleamix::studio {

MemoryBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        shrink_to(0);
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Hold::~Hold() { shrink_to(0); }

bool MemoryBudget::Hold::try_grow_to(std::uint64_t bytes) {
    if (!budget_ || bytes <= bytes_) {
        if (!budget_) bytes_ = std::max(bytes_, bytes);
        return true;
    }
    if (!budget_->change(bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
}

bool MemoryBudget::Hold::grow_to(std::uint64_t bytes) {
    for (;;) {
        if (try_grow_to(bytes)) return true;
        // budget_ is set here: a hold without one has already succeeded above.
        if (!budget_->reclaim_one()) return false;
    }
}

void MemoryBudget::Hold::shrink_to(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    if (budget_) budget_->change(bytes_, bytes);
    bytes_ = bytes;
}

std::uint64_t MemoryBudget::used() const {
    std::lock_guard lock(lock_);
    return used_;
}

bool MemoryBudget::change(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(lock_);
    const std::uint64_t others = used_ - from;
    // Subtracting avoids overflow. With total_ 100, used_ 70 and a hold going from 20 to 60,
    // others is 50, above 100 - 60, so it is refused.
    if (to > from && (to > total_ || others > total_ - to)) return false;
    used_ = others + to;
    return true;
}

}  // namespace gleamix::studio
