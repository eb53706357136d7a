// The run's memory ceiling: grants never add up past it, a request waits for room while its
// deadline lasts, and one that fits is not held up by a larger one waiting.

#include "probe/memory.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe/response.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void rethrow(const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
}

struct Log {
    std::vector<std::string> granted;  // in the order the grants were made
    std::size_t most = 0;
};

// Grows an account to `bytes`, holds it for `hold`, then gives it back.
asio::awaitable<void> take(std::string name, probe::MemoryBudget& budget, std::size_t bytes,
                           std::chrono::milliseconds hold, Clock::duration patience, Log& log) {
    probe::MemoryBudget::Account account(budget);
    if (!co_await account.grow(bytes, Clock::now() + patience)) {
        log.granted.push_back(name + " starved");
        co_return;
    }
    log.granted.push_back(name);
    log.most = std::max(log.most, budget.held());
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
}

// A budget of 100 bytes and the probes that take from it, in the order they are started.
struct probe_memory : ::testing::Test {
    asio::io_context io;
    probe::MemoryBudget budget{100};
    Log log;
    // Starts a probe that takes `bytes`, holds them for `hold` and gives them back; it waits for
    // its room as long as `patience`.
    void spawn(std::string name, std::size_t bytes, std::chrono::milliseconds hold,
               Clock::duration patience = 1h) {
        asio::co_spawn(io, take(std::move(name), budget, bytes, hold, patience, log), rethrow);
    }
};

TEST_F(probe_memory, grants_stay_under_the_ceiling_and_small_ones_pass_a_large_waiter) {
    spawn("a", 60, 30ms);
    spawn("b", 30, 60ms);
    spawn("large", 90, 1ms);   // waits for a and b
    spawn("c", 10, 1ms);       // fits beside a and b: not held up by the large one
    spawn("alone", 150, 1ms);  // more than the whole ceiling: once nobody else holds anything
    io.run();
    EXPECT_EQ(log.granted, (std::vector<std::string>{"a", "b", "c", "large", "alone"}));
    EXPECT_EQ(log.most, 150u);  // the lone oversized grant; all others stayed within 100
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.starved(), 0u);
}

TEST_F(probe_memory, a_request_that_outwaits_its_deadline_is_counted_and_holds_nothing) {
    spawn("holder", 80, 300ms);
    spawn("late", 50, 1ms, 50ms);
    io.run();
    EXPECT_EQ(log.granted, (std::vector<std::string>{"holder", "late starved"}));
    EXPECT_EQ(log.most, 80u);
    EXPECT_EQ(budget.starved(), 1u);
    EXPECT_EQ(budget.held(), 0u);
}

// The wake-up goes past a waiter that still does not fit to the ones behind it that do: room
// freed by "a" goes to "small" (queued after "large", which needs "b" gone too).
TEST_F(probe_memory, room_freed_goes_to_a_later_waiter_that_fits) {
    spawn("a", 60, 30ms);
    spawn("b", 30, 300ms);
    spawn("large", 80, 1ms);  // 30 + 80 > 100 once a is gone: waits for b
    spawn("small", 20, 1ms);  // 60 + 30 + 20 > 100: waits for a, then fits
    io.run();
    EXPECT_EQ(log.granted, (std::vector<std::string>{"a", "b", "small", "large"}));
    EXPECT_EQ(budget.held(), 0u);
}

// An account that already holds and grows by what fits is served at once, past a waiter that
// does not fit: a body under way never queues behind a larger request.
TEST_F(probe_memory, growth_that_fits_passes_a_waiter) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            probe::MemoryBudget::Account holder(budget);
            co_await holder.grow(50, Clock::now() + 1h);
            log.granted.push_back("holder");
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            co_await timer.async_wait(asio::use_awaitable);
            log.granted.push_back("holder gone");
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            probe::MemoryBudget::Account body(budget);
            co_await body.grow(10, Clock::now() + 1h);
            asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
            co_await timer.async_wait(asio::use_awaitable);  // "large" is waiting by now
            co_await body.grow(30, Clock::now() + 1h);
            log.granted.push_back("body grew");
        },
        rethrow);
    spawn("large", 95, 1ms);
    io.run();
    EXPECT_EQ(log.granted,
              (std::vector<std::string>{"holder", "body grew", "holder gone", "large"}));
    EXPECT_EQ(budget.held(), 0u);
}

// A probe granted its room just before its deadline has lost its turn for memory when the
// deadline then passes (its reply is "not read", not "timed out"); one that never waited has not.
TEST_F(probe_memory, a_grant_just_before_the_deadline_counts_as_a_lost_turn) {
    bool granted = false, lost_before = true, lost_after = false, lost_unwaited = true;
    spawn("holder", 90, 200ms);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            probe::MemoryBudget::Account account(budget);
            const auto deadline = Clock::now() + 300ms;
            granted = co_await account.grow(50, deadline);
            lost_before = account.lost_turn(Clock::now());
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
            co_await timer.async_wait(asio::use_awaitable);
            lost_after = account.lost_turn(Clock::now());
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 250ms);
            co_await timer.async_wait(asio::use_awaitable);  // the holder is gone by now
            probe::MemoryBudget::Account account(budget);
            co_await account.grow(10, Clock::now() + 50ms);
            co_await timer.async_wait(asio::use_awaitable);
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
            lost_unwaited = account.lost_turn(Clock::now());
        },
        rethrow);
    io.run();
    EXPECT_TRUE(granted);
    EXPECT_FALSE(lost_before);
    EXPECT_TRUE(lost_after);
    EXPECT_FALSE(lost_unwaited);
}

// A grant whose device sends nothing while others wait gives back what it booked beyond a fair
// share (the ceiling among the probes that hold or wait, never less than fair_share_floor),
// never what it allocated, and is not ended: it asks for that room again and gets it once the
// room is free. The waiters do not fit beside the idle grant until it has given back.
TEST(probe_memory_idle, an_idle_grant_gives_back_what_it_holds_beyond_a_fair_share) {
    constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
    const struct {
        const char* what;
        std::size_t ceiling, granted, allocated;
        std::size_t waiters, wanted;  // how many wait beside it, and for how much each
        std::size_t kept;
    } cases[] = {
        {"two sharers: half the ceiling each", 4 * MiB, 3 * MiB, 16 * KiB, 1, 2 * MiB, 2 * MiB},
        // A quarter of the ceiling is less than the floor: a reply of up to the floor's size keeps
        // all it booked, however many share the run.
        {"never less than the floor", 1000 * 1000, 900 * 1000, 16 * KiB, 3, 200 * 1000,
         probe::fair_share_floor},
        {"never what it allocated", 4 * MiB, 3 * MiB, 2560 * KiB, 1, 1200 * KiB, 2560 * KiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        probe::MemoryBudget budget(c.ceiling);
        std::size_t kept = 0, granted = 0, done = 0;
        bool regrown = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                probe::MemoryBudget::Account idler(budget);
                co_await idler.grow(c.granted, Clock::now() + 1h);
                idler.use(Clock::now());
                idler.set_spare(c.granted - c.allocated);
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (done < c.waiters) {  // until the waiters have their room (or gave up)
                    timer.expires_after(10ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                kept = idler.granted();
                regrown = co_await idler.grow(c.granted, Clock::now() + 1h);
            },
            rethrow);
        for (std::size_t i = 0; i < c.waiters; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    probe::MemoryBudget::Account waiter(budget);
                    // Patience for a loaded machine: the room comes back after about a second.
                    if (co_await waiter.grow(c.wanted, Clock::now() + 20s)) ++granted;
                    ++done;
                    EXPECT_FALSE(waiter.lost_turn(Clock::now()));
                    // Held until every waiter is served: they all fit at once.
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    while (done < c.waiters) {
                        timer.expires_after(10ms);
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                },
                rethrow);
        }
        io.run();
        EXPECT_EQ(granted, c.waiters);
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(regrown);
        EXPECT_EQ(budget.held(), 0u);
        EXPECT_LE(budget.peak(), c.ceiling);
    }
}

// A reply whose idle grant was taken back asks for that room again before its body grows past
// what it kept: it waits while another holds the room, and the reply it returns never holds more
// than it was granted. The reply declares 1,000,000 bytes and sends 100 of them; a second probe
// then waits for more room than is free, and gets it from the idle reply once a second has gone
// by without a byte; only then does the rest of the body come.
TEST(probe_memory_idle, a_reply_trimmed_while_idle_asks_for_its_room_again_before_its_body_grows) {
    constexpr std::size_t declared = 1000 * 1000;
    constexpr std::size_t ceiling = 1536 * 1024;  // two sharers: 768 KiB each
    asio::io_context io;
    probe::MemoryBudget budget(ceiling);
    boost::beast::test::stream device(io), sender(io);
    device.connect(sender);
    device.append("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                  std::string(100, 'b'));
    probe::MemoryBudget::Account reply_account(budget);
    std::optional<probe::Reply> reply;
    std::size_t granted_at_end = 0;
    bool other_granted = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            reply = co_await probe::read_body(device, probe::Settings{}, Clock::now() + 60s,
                                              &reply_account);
            granted_at_end = reply_account.granted();
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (budget.held() < declared) {  // until the reply has booked its body
                timer.expires_after(5ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            probe::MemoryBudget::Account other(budget);
            // Patience for a loaded machine: the room comes back after about a second.
            other_granted = co_await other.grow(700 * 1024, Clock::now() + 30s);
            if (!other_granted) {
                sender.close();
                co_return;
            }
            const std::string rest(declared - 100, 'b');
            asio::write(sender, asio::buffer(rest));
            // Holds its room a while: the reply's body must not grow into it meanwhile.
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        },
        rethrow);
    io.run();
    ASSERT_TRUE(other_granted);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), declared);
    // What the returned reply holds was granted to it: the body grew only after its room did.
    EXPECT_GE(granted_at_end, reply->body.capacity());
    EXPECT_LE(budget.peak(), ceiling);
}

// A loop torn down while probes hold and wait: nothing touched after it is gone, in either order.
TEST(probe_memory_teardown, survives_teardown_with_holders_and_waiters) {
    for (const bool budget_first : {false, true}) {
        auto budget = std::make_unique<probe::MemoryBudget>(100);
        auto io = std::make_unique<asio::io_context>();
        Log log;
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(*io, take(std::to_string(i), *budget, 60, 1h, 1h, log), rethrow);
        }
        io->run_for(20ms);
        EXPECT_EQ(log.granted.size(), 1u);
        if (budget_first) {
            io->stop();
            io.reset();  // frames go first: their accounts give back to the live budget
            EXPECT_EQ(budget->held(), 0u);
            budget.reset();
        } else {
            io->stop();
            io.reset();
            budget.reset();
        }
    }
}

}  // namespace
