#include "desktop/menu_bar/window_chrome.h"

#include <cmath>

namespace vel::velmora::window_chrome {

std::optional<Layout> layout(double height, double spacing, double button_height, bool full_screen) {
  if (full_screen) return std::nullopt;
  if (!std::isfinite(spacing) || spacing <= 0) return std::nullopt;
  Layout l;
  l.container_y = height - kTitleBarHeight;
  l.container_height = kTitleBarHeight;
  for (size_t i = 0; i < l.origins.size(); ++i) {
    l.origins[i] = {kButtonInset + static_cast<double>(i) * spacing,
                    (height - kButtonCentre) - button_height / 2};
  }
  return l;
}

void schedule(desktop::App& app) {
  // Both window backends of this system leave the title bar to the window system (GTK's decorations, or a
  // simulated window): no native buttons to move.
  (void)app;
}

}  // namespace vel::velmora::window_chrome
