#include "core/calculator_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace orbiquant {
namespace {

struct Options {
    int value = 7;
};

const char* const kClosed = "test calculator is closed";

// A compute that waits for the mutex while close() lands: returns what it ended with.
std::string compute_waiting_across_close(CloseCheckOrder order, std::chrono::milliseconds settle) {
    CalculatorShell<Options> shell(Options{});
    CalculatorLock running = shell.begin_compute(order, kClosed);
    std::atomic<bool> started{false};
    auto waiting = std::async(std::launch::async, [&] {
        started = true;
        try {
            auto lock = shell.begin_compute(order, kClosed);
            return std::string("completed");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(settle);  // let the second compute reach the mutex
    shell.close();
    running.unlock();
    return waiting.get();
}

TEST(CalculatorShell, LockFirstRefusesAComputeThatWaitedAcrossClose) {
    // Deterministic: the flag is read only once the first compute has released the mutex.
    EXPECT_EQ(compute_waiting_across_close(CloseCheckOrder::lock_then_check, std::chrono::milliseconds(20)), kClosed);
}

TEST(CalculatorShell, CheckFirstCompletesAComputeThatWaitedAcrossClose) {
    // The second compute must have passed its check before close(); a slow start is
    // retried with a longer settle time rather than counted as a failure.
    std::string result;
    for (int ms = 20; ms <= 2000 && result != "completed"; ms *= 4) {
        result = compute_waiting_across_close(CloseCheckOrder::check_then_lock, std::chrono::milliseconds(ms));
    }
    EXPECT_EQ(result, "completed");
}

TEST(CalculatorShell, ClosedStateAndOptionsCopy) {
    Options options;
    CalculatorShell<Options> shell(options);
    options.value = 9;
    EXPECT_EQ(shell.options().value, 7);
    EXPECT_FALSE(shell.closed());
    shell.close();
    shell.close();
    EXPECT_TRUE(shell.closed());
    for (CloseCheckOrder order : {CloseCheckOrder::lock_then_check, CloseCheckOrder::check_then_lock}) {
        try {
            shell.begin_compute(order, kClosed);
            ADD_FAILURE() << "closed shell computed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kClosed);
        }
    }
}

TEST(CalculatorShell, MutexIsReleasedWhenTheClosedTestThrows) {
    CalculatorShell<Options> shell(Options{});
    shell.close();
    EXPECT_THROW(shell.begin_compute(CloseCheckOrder::lock_then_check, kClosed), std::runtime_error);
    // A second refusal would deadlock if the first had kept the mutex.
    EXPECT_THROW(shell.begin_compute(CloseCheckOrder::lock_then_check, kClosed), std::runtime_error);
}

}  // namespace
}  // namespace orbiquant
