#include "core/compute_control.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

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
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 8000; ++i) control.add_completed();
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
