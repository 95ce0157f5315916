// Centring of the 640 x 480 client area on the primary monitor's mode.
#include "window_position.h"

#include <gtest/gtest.h>

TEST(WindowPosition, CentresTheClientAreaTruncatingEachHalf)
{
    const struct {
        int width, height, x, y;
    } cases[] = {
        {1920, 1080, 640, 300}, {1366, 768, 363, 144},
        {1365, 767, 362, 143},  {600, 400, -20, -40},  // smaller than the window: not clamped
        {640, 480, 0, 0},
    };
    for (const auto& c : cases) {
        window_position p = centred_window_position(c.width, c.height);
        EXPECT_EQ(p.x, c.x) << c.width << "x" << c.height;
        EXPECT_EQ(p.y, c.y) << c.width << "x" << c.height;
    }
}
