#pragma once

// Coroutines of one io_context suspended until their owner grants them what they wait for (a
// slot of the probe semaphore, room of the memory budget). The queue is the mechanism only: who
// is granted and when is each owner's own rule. One thread, no locking, nothing allocated: a
// waiter lives in the frame of the coroutine that waits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace probe {

// Request: what a waiter asks for, for the owner's rule to read.
//
// Teardown: nothing here resumes a coroutine while its frame is being destroyed. A waiter's
// pending wait is an operation of the io_context, which owns the frame through it: when the
// io_context is stopped and destroyed, the frames go with it and each waiter leaves its queue.
// A queue destroyed first lets its waiters go without their touching it again.
template <typename Request>
class WaitQueue {
  public:
    class Waiter {
      public:
        // Joins the back of queue; leaves it when granted or destroyed.
        Waiter(WaitQueue& queue, const boost::asio::any_io_executor& executor, Request request)
            : queue_(&queue), timer_(executor), request_(request) {
            prev_ = queue.tail_;
            (queue.tail_ != nullptr ? queue.tail_->next_ : queue.head_) = this;
            queue.tail_ = this;
            ++queue.size_;
        }
        ~Waiter() {
            if (queue_ != nullptr) queue_->remove(*this);
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        // Suspends until the owner grants this waiter or until `until`, whichever comes first;
        // the coroutine resumes through the io_context. A grant made before the wait began does
        // not end it: check granted() first.
        auto wait(std::chrono::steady_clock::time_point until =
                      std::chrono::steady_clock::time_point::max()) {
            timer_.expires_at(until);
            return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        bool granted() const { return granted_; }
        const Request& request() const { return request_; }
        // The waiter behind this one, if any.
        Waiter* next() const { return next_; }

      private:
        friend class WaitQueue;

        WaitQueue* queue_;  // null once off the queue
        Waiter* prev_ = nullptr;
        Waiter* next_ = nullptr;
        bool granted_ = false;
        boost::asio::steady_timer timer_;
        Request request_;
    };

    WaitQueue() = default;
    ~WaitQueue() {
        while (head_ != nullptr) remove(*head_);
    }
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // The longest waiter, if any.
    Waiter* front() const { return head_; }
    bool empty() const { return head_ == nullptr; }
    std::size_t size() const { return size_; }

    // Takes waiter off the queue and wakes it, granted. It resumes later through the io_context,
    // never inside this call.
    void grant(Waiter& waiter) {
        remove(waiter);
        waiter.granted_ = true;
        waiter.timer_.cancel();
    }

  private:
    void remove(Waiter& waiter) {
        (waiter.prev_ != nullptr ? waiter.prev_->next_ : head_) = waiter.next_;
        (waiter.next_ != nullptr ? waiter.next_->prev_ : tail_) = waiter.prev_;
        waiter.prev_ = waiter.next_ = nullptr;
        waiter.queue_ = nullptr;
        --size_;
    }

    Waiter* head_ = nullptr;  // the longest waiter
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace probe
