// SPDX-License-Identifier: MIT
#pragma once

namespace vfhost {

// Pins the module that holds this code (the support library, or the program
// it is linked into) for the life of the process. Called before a thread of
// ours that outlives its caller starts: those threads run code of this module
// until exit, so an unload would pull the code from under them.
void keepLoaded();

}  // namespace vfhost
