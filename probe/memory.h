#pragma once

// The memory one run's probes may hold in the replies they are reading: a ceiling over the bytes
// of every probe's read buffer and body at once, so that 500 probes at their caps (64 KiB of
// header, 1 MiB of body each) cannot make a run of 500 MiB. Engine only; one thread, no locking.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "probe/wait_queue.h"

namespace probe {

// The run's side: how many bytes its probes hold (their grants) and who waits for room.
//
// A probe asks for the most its next step can hold (a read, a body that grows) before it takes
// that step, and waits while the run has no room for it; its deadline still counts, and a probe
// whose deadline passes while it waits ends without a reply, counted in starved(). A request
// that fits is granted at once, past longer waiters if need be (first fit): one large body that
// waits must not hold up the small replies of a whole fleet, and it waits no longer than its
// deadline.
//
// What a probe holds follows what its device has sent, never what it declares: a reply's read
// asks for room only for bytes that have arrived and one read more (see ReplyReader), so a device
// that declares a large body and sends little, slowly or not, holds little, and nothing it does
// with its declared length or its timing takes room from another. A body whose bytes do come
// grows as they come, and may wait for room half-way; so that such waits always end, the run keeps
// `headroom` (the most one probe's reply may hold, at most half the ceiling) free of ordinary
// grants. Only one probe at a time may grow into it, the reserve's holder: the first to find
// the ordinary room full while no other holds the reserve (the longest waiter, when some wait).
// Ordinary grants then leave free what it may still need (the headroom less what it holds), so
// its growth always fits and it finishes; the reserve passes on when its account goes
// (Account::done). Room held by probes that wait for more thus always comes back: from the
// reserve's holder, which cannot be kept waiting, and from every probe that finishes.
//
// Teardown as for WaitQueue: the frames of waiting probes go with a destroyed io_context and
// unhook themselves; nothing here resumes a frame that is being destroyed.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t ceiling, std::size_t headroom = 0)
        : ceiling_(ceiling), headroom_(std::min(headroom, ceiling / 2)) {}
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // One probe's grant: what it may hold now. Destroying it gives the grant back.
    class Account {
      public:
        explicit Account(MemoryBudget& budget) : budget_(&budget) {}
        ~Account() {
            done();
            shrink(0);
        }
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        std::size_t granted() const { return granted_; }
        // Whether a grow() of this account ran into its deadline.
        bool starved() const { return starved_; }
        // Whether this probe lost its turn for memory: starved, or made to wait for room and then
        // out of time (the wait took its time from the device).
        bool lost_turn(std::chrono::steady_clock::time_point now) const {
            return starved_ || (waited_ && now >= deadline_);
        }
        // The io_context's thread: raises the grant to bytes, waiting for room until deadline.
        // True once granted; false when the deadline passed first. A request larger than the
        // whole ceiling is granted once the probe is alone in the run (it would wait forever
        // otherwise), so the ceiling is exceeded only by a single probe's own caps.
        boost::asio::awaitable<bool> grow(std::size_t bytes,
                                          std::chrono::steady_clock::time_point deadline);
        // Lowers the grant to bytes (never raises it), handing the room to waiters.
        void shrink(std::size_t bytes);
        // The probe's read is over, it grows no more: the reserve, if it held it, passes on.
        void done();
        // Whether this account holds the run's reserve.
        bool holds_reserve() const { return budget_->reserve_ == this; }

      private:
        friend class MemoryBudget;

        MemoryBudget* budget_;
        std::size_t granted_ = 0;
        bool starved_ = false;
        bool waited_ = false;
        // The deadline of the last wait for room.
        std::chrono::steady_clock::time_point deadline_ =
            std::chrono::steady_clock::time_point::max();
    };

    std::size_t ceiling() const { return ceiling_; }
    std::size_t headroom() const { return headroom_; }
    // Bytes granted to the run's probes right now, and the most ever granted at once.
    std::size_t held() const { return held_; }
    std::size_t peak() const { return peak_; }
    // Probes whose deadline passed while they waited for room.
    std::size_t starved() const { return starved_; }

  private:
    // What a waiter asks for: the bytes it wants beyond its account's grant, and the account.
    struct Room {
        std::size_t more = 0;
        Account* account = nullptr;
    };
    // Whether `more` bytes for `account` may be granted now; `others_wait`: whether a grant
    // into the reserve would pass a waiter.
    bool fits(std::size_t more, const Account& account, bool others_wait) const;
    // What ordinary grants leave free: the headroom, or what the reserve's holder may still need
    // of it (one probe never holds more than the headroom).
    std::size_t kept_free() const;
    void take(Account& account, std::size_t more);
    void give(std::size_t bytes);
    void wake();

    const std::size_t ceiling_;
    const std::size_t headroom_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t starved_ = 0;
    WaitQueue<Room> waiters_;
    const Account* reserve_ = nullptr;  // the account that may grow into the headroom
};

}  // namespace probe
