#include "probe/memory.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace probe {

namespace asio = boost::asio;

MemoryBudget::~MemoryBudget() { reserve_ = nullptr; }

// Within the ceiling less the headroom; into the headroom for the reserve's holder, or for the
// first to need it while nobody holds it (past no waiter); beyond the ceiling for a probe that
// holds everything the run holds (it is alone, and nobody else can make room).
bool MemoryBudget::fits(std::size_t more, const Account& account, bool others_wait) const {
    const std::size_t free = ceiling_ - std::min(held_, ceiling_);
    if (more <= free && free - more >= kept_free()) return true;
    if (more <= free && (reserve_ == &account || (reserve_ == nullptr && !others_wait))) {
        return true;
    }
    return held_ == account.granted_;
}

std::size_t MemoryBudget::kept_free() const {
    return reserve_ == nullptr ? headroom_ : headroom_ - std::min(headroom_, reserve_->granted_);
}

void MemoryBudget::take(Account& account, std::size_t more) {
    if (reserve_ == nullptr && held_ + more > ceiling_ - headroom_) reserve_ = &account;
    held_ += more;
    account.granted_ += more;
    peak_ = std::max(peak_, held_);
}

void MemoryBudget::give(std::size_t bytes) {
    held_ -= bytes;
    wake();
}

// Grants every waiter whose request now fits, longest waiter first.
void MemoryBudget::wake() {
    for (auto* waiter = waiters_.front(); waiter != nullptr;) {
        auto& next = *waiter;
        waiter = waiter->next();
        const Room& room = next.request();
        if (!fits(room.more, *room.account, false)) continue;
        take(*room.account, room.more);
        waiters_.grant(next);
    }
}

asio::awaitable<bool> MemoryBudget::Account::grow(std::size_t bytes,
                                                  std::chrono::steady_clock::time_point deadline) {
    if (bytes <= granted_) co_return true;
    MemoryBudget& budget = *budget_;
    const std::size_t more = bytes - granted_;
    if (budget.fits(more, *this, budget.waiters_.front() != nullptr)) {
        budget.take(*this, more);
        co_return true;
    }
    waited_ = true;
    deadline_ = deadline;
    WaitQueue<Room>::Waiter waiter(budget.waiters_, co_await asio::this_coro::executor,
                                   Room{more, this});
    // Room that came back before this wait began (a done() without a shrink) goes out now.
    budget.wake();
    while (!waiter.granted() && std::chrono::steady_clock::now() < deadline) {
        co_await waiter.wait(deadline);
    }
    if (!waiter.granted()) {  // the waiter leaves the queue with this frame
        ++budget.starved_;
        starved_ = true;
        co_return false;
    }
    co_return true;
}

void MemoryBudget::Account::shrink(std::size_t bytes) {
    if (bytes >= granted_) return;
    const std::size_t freed = granted_ - bytes;
    granted_ = bytes;
    budget_->give(freed);
}

void MemoryBudget::Account::done() {
    if (budget_->reserve_ != this) return;
    budget_->reserve_ = nullptr;
    budget_->wake();
}

}  // namespace probe
