#include "core/compute_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace orbiquant {
namespace {

static_assert(std::is_base_of<std::runtime_error, CancelledError>::value,
              "a handler for std::runtime_error must also catch a cancel");
static_assert(std::is_default_constructible<CancelledError>::value, "the message is fixed");

TEST(ComputeControl, FreshControlIsClear) {
    const ComputeControl control;
    EXPECT_FALSE(control.is_cancelled());
    EXPECT_EQ(control.completed_count(), 0);
    EXPECT_EQ(control.total_count(), 0);
}

TEST(ComputeControl, ResetForgetsCancelAndProgress) {
    ComputeControl control;
    control.add_completed();
    control.add_completed(3);
    EXPECT_EQ(control.completed_count(), 4);
    control.cancel();
    EXPECT_TRUE(control.is_cancelled());
    control.cancel();  // idempotent
    EXPECT_TRUE(control.is_cancelled());
    control.reset(5);
    EXPECT_FALSE(control.is_cancelled());
    EXPECT_EQ(control.completed_count(), 0);
    EXPECT_EQ(control.total_count(), 5);
}

TEST(ComputeControl, ResetStoresAnyTotalUnchanged) {
    const std::int64_t totals[] = {0, -1, -42, 1, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
    ComputeControl control;
    for (const std::int64_t total : totals) {
        SCOPED_TRACE(total);
        control.reset(total);
        EXPECT_EQ(control.total_count(), total);
        EXPECT_EQ(control.completed_count(), 0);
        EXPECT_FALSE(control.is_cancelled());
    }
}

TEST(ComputeControl, CompletedCountsFromManyThreads) {
    ComputeControl control;
    control.reset(8000);
    // Plain threads, all started before any adds: the adds really overlap.
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            started.fetch_add(1);
            while (started.load() < 4) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) control.add_completed();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(control.completed_count(), 8000);
    EXPECT_EQ(control.total_count(), 8000);
}

TEST(ComputeControl, ThrowIfCancelled) {
    EXPECT_NO_THROW(throw_if_cancelled(ControlPtr()));
    const ControlPtr control = std::make_shared<ComputeControl>();
    EXPECT_NO_THROW(throw_if_cancelled(control));
    control->cancel();
    EXPECT_THROW(throw_if_cancelled(control), CancelledError);
    try {
        throw_if_cancelled(control);
        ADD_FAILURE() << "a cancelled control did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(dynamic_cast<const CancelledError*>(&e), nullptr);
        EXPECT_EQ(std::string(e.what()), "descriptor computation cancelled");
    }
    control->reset(1);
    EXPECT_NO_THROW(throw_if_cancelled(control));

    EXPECT_FALSE(is_cancelled(ControlPtr()));
    EXPECT_FALSE(is_cancelled(control));
    control->cancel();
    EXPECT_TRUE(is_cancelled(control));
}

// A call's own reset forgets a cancel made before the call began and keeps every one made since,
// on the calling thread of the call on that control only; a plain reset forgets them all.
TEST(ComputeControl, ResetInCallKeepsCancelsSinceTheCallBegan) {
    struct Case {
        const char* name;
        bool cancel_before;  // before the ComputeCall is made
        bool cancel_during;  // after it, before the reset
        bool in_call;        // the reset made inside the call (else with no call running)
        bool cancelled_after;
    };
    const Case cases[] = {
        {"nothing", false, false, true, false},
        {"before only: forgotten", true, false, true, false},
        {"during: kept", false, true, true, true},
        {"before and during: kept", true, true, true, true},
        {"no call: the reset begins it", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputeControl control;
        control.add_completed(7);
        if (c.cancel_before) control.cancel();
        {
            const ComputeCall call(control);
            if (c.cancel_during) control.cancel();
            if (c.in_call) control.reset_in_call(4);
        }
        if (!c.in_call) control.reset_in_call(4);
        EXPECT_EQ(control.is_cancelled(), c.cancelled_after);
        EXPECT_EQ(control.completed_count(), 0);
        EXPECT_EQ(control.total_count(), 4);
        control.reset(0);  // Python's reset keeps its plain meaning
        EXPECT_FALSE(control.is_cancelled());
    }
}

TEST(ComputeControl, CancelCountsEveryCancel) {
    ComputeControl control;
    EXPECT_EQ(control.cancel_count(), 0u);
    control.cancel();
    control.cancel();
    control.reset(1);
    control.cancel();
    EXPECT_EQ(control.cancel_count(), 3u);
    EXPECT_TRUE(control.is_cancelled());
}

TEST(ComputeControl, CallScopesBelongToTheirControlAndThread) {
    ComputeControl mine, other;
    const ComputeCall call(mine);
    EXPECT_EQ(ComputeCall::current(mine), &call);
    EXPECT_EQ(ComputeCall::current(other), nullptr);
    other.cancel();
    other.reset_in_call(1);  // no call of `other` runs here: a plain reset
    EXPECT_FALSE(other.is_cancelled());
    {
        // An inner call on the same control begins later: a cancel between the two is the
        // outer call's, before the inner one began.
        mine.cancel();
        const ComputeCall inner(mine);
        EXPECT_EQ(ComputeCall::current(mine), &inner);
        mine.reset_in_call(1);
        EXPECT_FALSE(mine.is_cancelled());
    }
    EXPECT_EQ(ComputeCall::current(mine), &call);
    // Another thread runs no call: its reset is plain, while this thread's call still keeps a
    // cancel that came after it began.
    mine.cancel();
    bool other_thread_saw_call = true;
    std::thread([&] { other_thread_saw_call = ComputeCall::current(mine) != nullptr; }).join();
    EXPECT_FALSE(other_thread_saw_call);
    mine.reset_in_call(2);
    EXPECT_TRUE(mine.is_cancelled());
}

// Cancels racing the call's reset from another thread: whatever the interleaving, a cancel made
// after the call began is never lost.
TEST(ComputeControl, CancelRacingTheResetIsNeverLost) {
    for (int round = 0; round < 2000; ++round) {
        ComputeControl control;
        control.cancel();  // before the call: may be forgotten
        std::atomic<bool> go{false};
        const ComputeCall call(control);
        std::thread canceller([&] {
            while (!go.load()) {
            }
            control.cancel();
        });
        go.store(true);
        control.reset_in_call(1);
        canceller.join();
        ASSERT_TRUE(control.is_cancelled()) << "round " << round;
    }
}

TEST(ComputeControl, CancelledErrorMessage) {
    EXPECT_EQ(std::string(CancelledError().what()), "descriptor computation cancelled");
}

TEST(ComputeControl, EnsureComputeControl) {
    const ControlPtr made = ensure_compute_control(ControlPtr());
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->is_cancelled());
    EXPECT_EQ(made->completed_count(), 0);
    EXPECT_EQ(made->total_count(), 0);
    EXPECT_EQ(made.use_count(), 1);  // private to the computation

    const ControlPtr other = ensure_compute_control(ControlPtr());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), made.get());
    made->cancel();
    EXPECT_FALSE(other->is_cancelled());

    const ControlPtr callers = std::make_shared<ComputeControl>();
    callers->reset(3);
    const ControlPtr shared = ensure_compute_control(callers);
    EXPECT_EQ(shared.get(), callers.get());
    EXPECT_EQ(callers.use_count(), 2);
    callers->cancel();
    EXPECT_TRUE(shared->is_cancelled());
    EXPECT_EQ(shared->total_count(), 3);
}

}  // namespace
}  // namespace orbiquant
