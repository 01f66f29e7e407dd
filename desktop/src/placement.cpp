/*
 * relocate_at_launch returns at once and leaves the dialogs untouched.
 */
#include "desktop/src/placement.h"

namespace vel::velmora::placement {

void relocate_at_launch(desktop::Dialogs& dialogs) {
  (void)dialogs;
}

}  // namespace vel::velmora::placement
