// Placement at launch: the application runs from an Applications folder ("/Applications" or "Applications"
// in the home folder) as a bundle `X.app/Contents/MacOS/Velmora`; started elsewhere it hands over to a copy
// installed there or, when the person agrees, moves itself there and reopens the moved copy.
#pragma once

#include "platform/desktop/dialogs.h"

namespace vel::velmora::placement {

// Returns when this copy may start; otherwise ends the process (0 after a hand-over or when the person
// quits, 1 when the move failed).
void relocate_at_launch(desktop::Dialogs& dialogs);

}  // namespace vel::velmora::placement
