// SPDX-License-Identifier: MIT
/* The plug-in module's exported C functions, usable from C. */
#ifndef QAZU_H
#define QAZU_H

#if defined(__GNUC__)
#define QAZU_EXPORT __attribute__((visibility("default")))
#else
#define QAZU_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The startup cleanup folder, "Cleanup At Startup" beside the user's
 * per-user private folder, or the user's temporary folder when that folder
 * cannot be had. The text is malloc'd and belongs to the caller, who frees it
 * with free(); NULL when it cannot be allocated. An empty text means that
 * neither folder could be had. */
QAZU_EXPORT char *_cleanupAtStartupPath(void);

/* The status callback of the deferred removal: counts removed items across
 * the process and pauses 0.2 seconds after every hundredth. Looks at none of
 * its arguments and always answers 0 (go on). */
QAZU_EXPORT int tarpit(void *state, const char *path, void *context);

#ifdef __cplusplus
}
#endif

#endif
