// SPDX-License-Identifier: MIT
#pragma once

// Failure rule: nothing fails that a caller could act on; a module that
// cannot be pinned stays as loaded as it was.
namespace vfhost {

// Pins the module that holds this code (the support library, or the program
// it is linked into) for the life of the process. Called before a thread of
// ours that outlives its caller starts: those threads run code of this module
// until exit, so an unload would pull the code from under them. Any thread;
// the first call does the work.
void keepLoaded();

}  // namespace vfhost
