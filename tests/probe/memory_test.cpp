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
#include <limits>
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

// Room beyond the ceiling less the headroom goes to one probe at a time, the reserve's holder,
// whose growth to the headroom then always fits: two bodies that both need more than is left
// never wait for each other to their deadlines. Others are granted what leaves free what the
// holder may still need; beyond that they wait, also a newcomer. The reserve passes on once its
// holder's account goes.
TEST(probe_memory_reserve, one_probe_at_a_time_grows_into_the_headroom_and_finishes) {
    asio::io_context io;
    probe::MemoryBudget budget(200, 100);  // ordinary grants up to 100
    Log log;
    const auto step = [&](probe::MemoryBudget::Account& account, const char* name,
                          std::size_t bytes) -> asio::awaitable<void> {
        if (co_await account.grow(bytes, Clock::now() + 1h)) {
            log.granted.push_back(std::string(name) + std::to_string(bytes));
            log.most = std::max(log.most, budget.held());
        }
    };
    const auto pause = [](std::chrono::milliseconds time) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, time);
        co_await timer.async_wait(asio::use_awaitable);
    };
    bool a_held_reserve = false, b_held_reserve = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            probe::MemoryBudget::Account a(budget);
            co_await step(a, "a", 40);
            co_await pause(20ms);       // b holds 50 by now: 90 held
            co_await step(a, "a", 70);  // past 100: into the reserve; others up to 170
            a_held_reserve = a.holds_reserve();
            co_await pause(20ms);        // b and c wait by now
            co_await step(a, "a", 100);  // the reserve's holder: fits, 150 held
            co_await pause(20ms);
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            probe::MemoryBudget::Account b(budget);
            co_await step(b, "b", 50);
            co_await pause(30ms);
            co_await step(b, "b", 110);  // 180: waits, the reserve is a's
            b_held_reserve = b.holds_reserve();
        },
        rethrow);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await pause(35ms);
            probe::MemoryBudget::Account c(budget);
            co_await step(c, "c", 60);  // 180 too: waits
        },
        rethrow);
    io.run();
    // Once a is gone, b takes the reserve (110 held), and c fits beside it.
    EXPECT_EQ(log.granted, (std::vector<std::string>{"a40", "b50", "a70", "a100", "b110", "c60"}));
    EXPECT_TRUE(a_held_reserve);
    EXPECT_TRUE(b_held_reserve);
    EXPECT_EQ(log.most, 170u);
    EXPECT_LE(budget.peak(), 200u);
    EXPECT_EQ(budget.held(), 0u);
}

// What a reply holds follows what its device has sent, never what it declares. The reply
// declares 1,000,000 bytes and sends 100 of them, slowly, never idle: it holds the head, the
// read buffer and room for one read more, and a second probe is granted most of the ceiling at
// once beside it. Its body then grows as its bytes come, to no more than twice what has come (or
// that and a read), and the reply it returns holds only what it was granted.
TEST(probe_memory_follows, a_reply_holds_what_its_device_sent_never_what_it_declares) {
    constexpr std::size_t declared = 1000 * 1000;
    constexpr std::size_t ceiling = 1536 * 1024;
    asio::io_context io;
    probe::MemoryBudget budget(ceiling, probe::most_one_reply_holds(probe::Settings{}));
    boost::beast::test::stream device(io), sender(io);
    device.connect(sender);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
    device.append(head + std::string(100, 'b'));
    probe::MemoryBudget::Account reply_account(budget);
    std::optional<probe::Reply> reply;
    std::size_t granted_at_end = 0;
    bool other_granted = false;
    std::vector<std::pair<std::size_t, std::size_t>> held;          // (body bytes sent, granted)
    const std::size_t beside = probe::reply_read_size + 64 * 1024;  // head, read buffer, one read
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
            const auto pause = [&](std::chrono::milliseconds time) {
                timer.expires_after(time);
                return timer.async_wait(asio::use_awaitable);
            };
            while (reply_account.granted() == 0) co_await pause(5ms);
            std::size_t sent = 100;
            for (int i = 0; i < 5; ++i) {  // a byte every 20 ms
                co_await pause(20ms);
                asio::write(sender, asio::buffer("b", 1));
                ++sent;
            }
            co_await pause(20ms);
            held.emplace_back(sent, reply_account.granted());
            {
                probe::MemoryBudget::Account other(budget);
                other_granted = co_await other.grow(ceiling - 2 * beside, Clock::now());
            }
            for (const std::size_t more : {1000u, 100 * 1000u, 300 * 1000u}) {
                asio::write(sender, asio::buffer(std::string(more, 'b')));
                sent += more;
                co_await pause(20ms);
                held.emplace_back(sent, reply_account.granted());
            }
            asio::write(sender, asio::buffer(std::string(declared - sent, 'b')));
        },
        rethrow);
    io.run();
    EXPECT_TRUE(other_granted);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), declared);
    ASSERT_EQ(held.size(), 4u);
    for (const auto& [sent, granted] : held) {
        SCOPED_TRACE(sent);
        EXPECT_LE(granted, std::max(2 * sent, sent + probe::reply_read_size) + beside);
    }
    EXPECT_GE(granted_at_end, reply->body.capacity());
    EXPECT_LE(budget.peak(), ceiling);
}

// A head's lines are counted at what Beast's field list costs for each besides its bytes: 16,000
// lines of four bytes take 1.5 MB of the budget, not 64 kB.
TEST(probe_memory_follows, a_header_line_costs_its_field_record) {
    asio::io_context io;
    probe::MemoryBudget budget(std::numeric_limits<std::size_t>::max());
    boost::beast::test::stream device(io);
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 16000; ++i) head += "a:\r\n";
    device.append(head + "Content-Length: 2\r\n\r\n{}");
    device.close_remote();
    probe::MemoryBudget::Account account(budget);
    std::optional<probe::Reply> reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            reply =
                co_await probe::read_body(device, probe::Settings{}, Clock::now() + 60s, &account);
        },
        rethrow);
    io.run();
    ASSERT_TRUE(reply);
    // Written out: a bound taken from the constant would pass with any value of it.
    EXPECT_GE(budget.peak(), 16000 * 96 + head.size());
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
