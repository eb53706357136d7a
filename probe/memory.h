#pragma once

// The memory one run's probes may hold in the replies they are reading: a ceiling over the bytes
// of every probe's read buffer and body at once, so that 500 probes at their caps (64 KiB of
// header, 1 MiB of body each) cannot make a run of 500 MiB. Engine only; one thread, no locking.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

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
// Teardown as for Semaphore: the frames of waiting probes go with a destroyed io_context and
// unhook themselves; nothing here resumes a frame that is being destroyed.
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
        // The io_context's thread: raises the grant to bytes, waiting for room until deadline.
        // True once granted; false when the deadline passed first. A request larger than the
        // whole ceiling is granted once the probe is alone in the run (it would wait forever
        // otherwise), so the ceiling is exceeded only by a single probe's own caps.
        boost::asio::awaitable<bool> grow(std::size_t bytes,
                                          std::chrono::steady_clock::time_point deadline);
        // Lowers the grant to bytes (never raises it), handing the room to waiters.
        void shrink(std::size_t bytes);

      private:
        MemoryBudget* budget_;
        std::size_t granted_ = 0;
        bool starved_ = false;
    };

    std::size_t ceiling() const { return ceiling_; }
    // Bytes granted to the run's probes right now, and the most ever granted at once.
    std::size_t held() const { return held_; }
    std::size_t peak() const { return peak_; }
    // Probes whose deadline passed while they waited for room.
    std::size_t starved() const { return starved_; }

  private:
    struct Waiter;
    bool fits(std::size_t more) const;
    void take(std::size_t bytes);
    void give(std::size_t bytes);
    void wake();
    void unlink(Waiter& waiter);

    const std::size_t ceiling_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t holders_ = 0;  // accounts with a grant
    std::size_t starved_ = 0;
    Waiter* head_ = nullptr;  // the longest waiter
    Waiter* tail_ = nullptr;
};

}  // namespace probe
