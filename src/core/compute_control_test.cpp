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
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&control] {
            for (int i = 0; i < 2000; ++i) control.add_completed();
        });
    }
    for (std::thread& t : threads) t.join();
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

// A call's own reset forgets a cancel made before the call began and keeps every one made since;
// a plain reset forgets them all, for the caller, never for a call already running.
TEST(ComputeControl, ACallKeepsEveryCancelSinceItBegan) {
    struct Case {
        const char* name;
        bool cancel_before;   // before the call begins
        bool cancel_during;   // after it began, before its own reset
        bool cancel_after;    // after its own reset
        bool plain_reset;     // the caller's reset() after all that (another thread, another call)
        bool call_cancelled;  // what the call sees at its end
        bool caller_cancelled;
    };
    const Case cases[] = {
        {"nothing", false, false, false, false, false, false},
        {"before only: forgotten by the call's reset", true, false, false, false, false, false},
        {"during: kept", false, true, false, false, true, true},
        {"before and during: kept", true, true, false, false, true, true},
        {"after the call's reset", false, false, true, false, true, true},
        {"during, then a plain reset: the call still cancelled", false, true, false, true, true, false},
        {"after, then a plain reset", false, false, true, true, true, false},
        {"before only, then a plain reset", true, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlPtr caller = std::make_shared<ComputeControl>();
        caller->add_completed(7);
        if (c.cancel_before) caller->cancel();
        const ControlPtr call = ComputeControl::for_call(caller);
        EXPECT_EQ(call->is_cancelled(), c.cancel_before);  // a rule without reset raises for it
        if (c.cancel_during) caller->cancel();
        call->reset_in_call(4);
        if (c.cancel_after) caller->cancel();
        if (c.plain_reset) caller->reset(9);
        EXPECT_EQ(call->is_cancelled(), c.call_cancelled);
        EXPECT_EQ(caller->is_cancelled(), c.caller_cancelled);
        // Progress is the caller's.
        call->add_completed(2);
        EXPECT_EQ(caller->completed_count(), 2);
        EXPECT_EQ(call->completed_count(), 2);
        EXPECT_EQ(call->total_count(), c.plain_reset ? 9 : 4);
    }
}

// Two calls on one control: a cancel while both run ends both, whatever either's reset does; a
// call that begins after the cancel forgets it with its own reset and runs.
TEST(ComputeControl, CallsSharingAControlEachKeepTheirCancels) {
    const ControlPtr shared = std::make_shared<ComputeControl>();
    const ControlPtr first = ComputeControl::for_call(shared);
    first->reset_in_call(3);
    const ControlPtr second = ComputeControl::for_call(shared);
    shared->cancel();
    second->reset_in_call(3);  // the second call's reset: the first must still see the cancel
    const ControlPtr third = ComputeControl::for_call(shared);
    third->reset_in_call(3);
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_FALSE(third->is_cancelled());
    EXPECT_FALSE(shared->is_cancelled());  // the third call's reset cleared the caller's flag
    // A call without a caller's control has one of its own, which nobody else cancels.
    const ControlPtr alone = ComputeControl::for_call(nullptr);
    shared->cancel();
    EXPECT_FALSE(alone->is_cancelled());
    EXPECT_TRUE(third->is_cancelled());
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

// Cancels racing the call's reset from another thread: whatever the interleaving, a cancel made
// after the call began is never lost, for the call nor for the caller's flag.
TEST(ComputeControl, CancelRacingTheResetIsNeverLost) {
    for (int round = 0; round < 2000; ++round) {
        const ControlPtr caller = std::make_shared<ComputeControl>();
        caller->cancel();  // before the call: may be forgotten
        std::atomic<bool> go{false};
        const ControlPtr call = ComputeControl::for_call(caller);
        std::thread canceller([&] {
            while (!go.load()) {
            }
            caller->cancel();
        });
        go.store(true);
        call->reset_in_call(1);
        canceller.join();
        ASSERT_TRUE(call->is_cancelled()) << "round " << round;
        ASSERT_TRUE(caller->is_cancelled()) << "round " << round;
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
