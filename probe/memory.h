#pragma once

// The memory one run's probes may hold in the replies they are reading: a ceiling over the bytes
// of every probe's read buffer and body at once, so that 500 probes at their caps (64 KiB of
// header, 1 MiB of body each) cannot make a run of 500 MiB. Engine only; one thread, no locking.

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
// A grant must be used: while others wait and no probe that holds room has been sent anything
// for idle_grant_limit (the run's room stands still), a probe whose device has sent nothing for
// that long gives back what it holds beyond a fair share (the ceiling divided among the probes
// that hold or wait, never less than fair_share_floor), out of what it was granted and has not
// allocated (Account::set_spare). It is not ended: it reads on, and asks for that room again
// once its bytes need it, waiting like any other. A device that declares a large body, sends a
// little and holds the connection thus keeps no more than its share from the others, and a good
// device that a loaded machine leaves unfed for a while loses time, never its reply. A probe
// waiting for room is not idle.
//
// Teardown as for WaitQueue: the frames of waiting probes go with a destroyed io_context and
// unhook themselves; nothing here resumes a frame that is being destroyed.
inline constexpr std::chrono::milliseconds idle_grant_limit{1000};
inline constexpr std::size_t fair_share_floor = 256 * 1024;

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t ceiling) : ceiling_(ceiling) {}
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // One probe's grant: what it may hold now. Destroying it gives the grant back.
    class Account {
      public:
        explicit Account(MemoryBudget& budget) : budget_(&budget) {}
        ~Account() { shrink(0); }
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
        // The device has just sent bytes.
        void use(std::chrono::steady_clock::time_point now) { last_active_ = now; }
        // How much of the grant is booked but not yet allocated (a body's room, allocated as its
        // bytes come): what an idle probe gives back beyond its fair share.
        void set_spare(std::size_t spare) { spare_ = std::min(spare, granted_); }

      private:
        friend class MemoryBudget;
        void link();
        void unlink();

        MemoryBudget* budget_;
        Account* prev_ = nullptr;  // in the budget's list of accounts with a grant
        Account* next_ = nullptr;
        bool linked_ = false;
        std::size_t granted_ = 0;
        std::size_t spare_ = 0;
        bool waiting_ = false;
        std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
        bool starved_ = false;
        bool waited_ = false;
        // The deadline of the last wait for room.
        std::chrono::steady_clock::time_point deadline_ =
            std::chrono::steady_clock::time_point::max();
    };

    std::size_t ceiling() const { return ceiling_; }
    // Bytes granted to the run's probes right now, and the most ever granted at once.
    std::size_t held() const { return held_; }
    std::size_t peak() const { return peak_; }
    // Probes whose deadline passed while they waited for room.
    std::size_t starved() const { return starved_; }

  private:
    // What a waiter asks for: the bytes it wants beyond its account's grant, and that grant.
    struct Room {
        std::size_t more = 0;
        std::size_t own = 0;
    };
    bool fits(std::size_t more) const;
    void take(std::size_t bytes);
    void give(std::size_t bytes);
    void wake();
    // Takes back the unused part beyond the fair share of every grant idle for idle_grant_limit
    // but that of `except`; true when something came back. When none is idle yet, `next` is when
    // one may be.
    bool reclaim_idle(const Account* except, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point& next);

    const std::size_t ceiling_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t starved_ = 0;
    WaitQueue<Room> waiters_;
    Account* holders_ = nullptr;  // the accounts with a grant
};

}  // namespace probe
