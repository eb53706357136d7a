#include "probe/memory.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace probe {

namespace asio = boost::asio;

MemoryBudget::~MemoryBudget() {
    while (holders_ != nullptr) holders_->unlink();
}

void MemoryBudget::Account::link() {
    if (linked_) return;
    next_ = budget_->holders_;
    if (next_ != nullptr) next_->prev_ = this;
    budget_->holders_ = this;
    linked_ = true;
}

void MemoryBudget::Account::unlink() {
    if (!linked_) return;
    (prev_ != nullptr ? prev_->next_ : budget_->holders_) = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    linked_ = false;
}

bool MemoryBudget::reclaim_idle(const Account* except, std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::time_point& next) {
    // Only while the run's room stands still: as long as some probe that holds room is still
    // being sent its reply, that room comes back by itself, and a slow device keeps its turn.
    auto latest = std::chrono::steady_clock::time_point::min();
    for (const Account* account = holders_; account != nullptr; account = account->next_) {
        if (account != except && !account->waiting_)
            latest = std::max(latest, account->last_active_);
    }
    if (latest != std::chrono::steady_clock::time_point::min() && now < latest + idle_grant_limit) {
        next = std::min(next, latest + idle_grant_limit);
        return false;
    }
    // The fair share: the ceiling divided among the probes that hold room or wait for it.
    std::size_t sharers = 0;
    for (const Account* account = holders_; account != nullptr; account = account->next_) ++sharers;
    for (const auto* waiter = waiters_.front(); waiter != nullptr; waiter = waiter->next()) {
        if (waiter->request().own == 0)
            ++sharers;  // one that holds room is counted among the holders
    }
    const std::size_t share =
        std::max(ceiling_ / std::max<std::size_t>(sharers, 1), fair_share_floor);
    bool freed = false;
    for (Account* account = holders_; account != nullptr; account = account->next_) {
        if (account == except || account->waiting_ || account->spare_ == 0) continue;
        const auto idle_until = account->last_active_ + idle_grant_limit;
        if (now < idle_until) {
            next = std::min(next, idle_until);
            continue;
        }
        const std::size_t allocated = account->granted_ - account->spare_;
        const std::size_t keep = std::max(allocated, std::min(account->granted_, share));
        const std::size_t back = account->granted_ - keep;
        if (back == 0) continue;
        held_ -= back;
        account->granted_ = keep;
        account->spare_ -= back;
        freed = true;
    }
    return freed;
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
    for (auto* waiter = waiters_.front(); waiter != nullptr;) {
        auto& next = *waiter;
        waiter = waiter->next();
        const Room& room = next.request();
        if (!fits(room.more) && held_ != room.own) continue;
        take(room.more);
        waiters_.grant(next);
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
        link();
        co_return true;
    }
    waited_ = true;
    waiting_ = true;
    deadline_ = deadline;
    WaitQueue<Room>::Waiter waiter(budget.waiters_, co_await asio::this_coro::executor,
                                   Room{more, granted_});
    for (;;) {
        // Room held by probes whose devices send nothing goes to those that wait.
        auto now = std::chrono::steady_clock::now();
        auto next = deadline;
        if (budget.reclaim_idle(this, now, next)) budget.wake();
        if (waiter.granted() || now >= deadline) break;
        co_await waiter.wait(next);
        if (waiter.granted()) break;
    }
    waiting_ = false;
    last_active_ = std::chrono::steady_clock::now();  // idle from the grant on, not the wait
    if (!waiter.granted()) {                          // the waiter leaves the queue with this frame
        ++budget.starved_;
        starved_ = true;
        co_return false;
    }
    granted_ = bytes;
    link();
    co_return true;
}

void MemoryBudget::Account::shrink(std::size_t bytes) {
    if (bytes >= granted_) return;
    const std::size_t freed = granted_ - bytes;
    granted_ = bytes;
    if (granted_ == 0) unlink();
    budget_->give(freed);
}

}  // namespace probe
