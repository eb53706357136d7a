#include "probe/memory.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace probe {

namespace asio = boost::asio;

// A waiter lives in the frame of its grow() call; its timer runs to the waiter's deadline, and
// wake() cancels it once the grant is made.
struct MemoryBudget::Waiter {
    Waiter(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
        : timer(executor, deadline) {}
    ~Waiter() {
        if (owner != nullptr) owner->unlink(*this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    MemoryBudget* owner = nullptr;  // set while queued
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::size_t more = 0;  // bytes wanted beyond the account's grant
    std::size_t own = 0;   // the account's grant while it waits
    bool granted = false;
    asio::steady_timer timer;
};

MemoryBudget::~MemoryBudget() {
    while (head_ != nullptr) unlink(*head_);
}

void MemoryBudget::unlink(Waiter& waiter) {
    (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiter.owner = nullptr;
}

bool MemoryBudget::fits(std::size_t more) const {
    return more <= ceiling_ - std::min(held_, ceiling_);
}

void MemoryBudget::take(std::size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
}

void MemoryBudget::give(std::size_t bytes) {
    held_ -= bytes;
    wake();
}

// Grants every waiter whose request now fits, longest waiter first; a waiter that holds
// everything the run holds is served even beyond the ceiling (it is alone, and nobody else can
// make room).
void MemoryBudget::wake() {
    for (Waiter* waiter = head_; waiter != nullptr;) {
        Waiter& next = *waiter;
        waiter = waiter->next;
        if (!fits(next.more) && held_ != next.own) continue;
        unlink(next);
        take(next.more);
        next.granted = true;
        next.timer.cancel();  // completes through the io_context, not here
    }
}

asio::awaitable<bool> MemoryBudget::Account::grow(std::size_t bytes,
                                                  std::chrono::steady_clock::time_point deadline) {
    if (bytes <= granted_) co_return true;
    MemoryBudget& budget = *budget_;
    const std::size_t more = bytes - granted_;
    if (budget.fits(more) || budget.held_ == granted_) {
        budget.take(more);
        granted_ = bytes;
        co_return true;
    }
    Waiter waiter(co_await asio::this_coro::executor, deadline);
    waiter.owner = &budget;
    waiter.more = more;
    waiter.own = granted_;
    waiter.prev = budget.tail_;
    (budget.tail_ != nullptr ? budget.tail_->next : budget.head_) = &waiter;
    budget.tail_ = &waiter;
    while (!waiter.granted && std::chrono::steady_clock::now() < deadline) {
        auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    if (!waiter.granted) {
        budget.unlink(waiter);
        ++budget.starved_;
        starved_ = true;
        co_return false;
    }
    granted_ = bytes;
    co_return true;
}

void MemoryBudget::Account::shrink(std::size_t bytes) {
    if (bytes >= granted_) return;
    const std::size_t freed = granted_ - bytes;
    granted_ = bytes;
    budget_->give(freed);
}

}  // namespace probe
