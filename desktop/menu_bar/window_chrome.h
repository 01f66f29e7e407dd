// The title bar of the window `main`: a 56-point title-bar area with the three window buttons 16 points from
// the left edge, keeping the system's spacing between them and centred in that area. `layout` is the
// geometry alone (window coordinates in points, origin at the bottom left, y upwards); where the window
// system draws its own decorations (GTK) there is nothing to move and `schedule` does nothing.
#pragma once

#include <array>
#include <optional>
#include <utility>

#include "platform/desktop/app.h"

namespace vel::velmora::window_chrome {

inline constexpr double kTitleBarHeight = 56;  // points
inline constexpr double kButtonCentre = 28;    // points below the window's top edge
inline constexpr double kButtonInset = 16;     // points from the left edge to the first button

struct Layout {
  double container_y = 0;
  double container_height = 0;
  std::array<std::pair<double, double>, 3> origins{};  // close, minimise, zoom
};

// The title bar of a window `height` points tall whose minimise button sits `spacing` points right of its
// close button, for buttons `button_height` points tall; none in full screen or for a spacing that is not a
// finite number above 0 (then the window stays as the system laid it out).
std::optional<Layout> layout(double height, double spacing, double button_height, bool full_screen);

// Lays out the title bar of `main` on the loop thread; nothing when `main` does not exist or the window
// backend draws the system's own decorations.
void schedule(desktop::App& app);

}  // namespace vel::velmora::window_chrome
