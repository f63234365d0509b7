#include "mtp/mlip4_gram.hpp"

#include <gtest/gtest.h>

namespace orbiquant {
namespace {

TEST(Mtp4Gram, PivotBelowTheThresholdMarksADependentNode) {
    struct Case {
        double c0, c1;
        bool dependent;
    };
    const Case cases[] = {
        {5e-21, 0.0, true},      {-5e-21, 0.0, true},    {0.0, 0.0, true},
        {2e-20, 0.0, false},     {-2e-20, 0.0, false},   {1e-20, 0.0, false},  // the threshold itself is kept
        {1e-20, -1e-40, true},   {1e-20, 1e-40, false},  // decided by the quad value, not its lead
        {1.0, 0.0, false},
    };
    for (const Case& k : cases) {
        Mtp4Quad pivot;
        pivot.c[0] = k.c0;
        pivot.c[1] = k.c1;
        EXPECT_EQ(mtp4_pivot_is_dependent(pivot), k.dependent) << k.c0 << " + " << k.c1;
    }
}

}  // namespace
}  // namespace orbiquant
