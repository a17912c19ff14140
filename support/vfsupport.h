// SPDX-License-Identifier: MIT
/* The setup support library's C interface: marker files, debug overrides and
 * the property-list values that they hand out. Usable from C and C++. */
#ifndef VFSUPPORT_H
#define VFSUPPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VF_C_EXPORT __attribute__((visibility("default")))
#else
#define VF_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A property-list value, immutable. A function whose name holds "Copy" or
 * "Create", and every lookup below that returns a VFPlistRef, hands the caller
 * a reference of its own, to be given back with VFPlistRelease. NULL stands
 * for no value. */
typedef struct VFPlist *VFPlistRef;

typedef enum VFPlistKind {
  kVFPlistNull = 0,
  kVFPlistString,
  kVFPlistInteger,
  kVFPlistReal,
  kVFPlistBoolean,
  kVFPlistDate,
  kVFPlistData,
  kVFPlistArray,
  kVFPlistDictionary
} VFPlistKind;

VF_C_EXPORT void VFPlistRelease(VFPlistRef value);
VF_C_EXPORT VFPlistKind VFPlistGetKind(VFPlistRef value);
/* NULL when the text is not valid UTF-8. */
VF_C_EXPORT VFPlistRef VFPlistCreateString(const char *utf8);
VF_C_EXPORT VFPlistRef VFPlistCreateInteger(int64_t number);
/* An integer of 0 .. 2^64-1; up to INT64_MAX the same value as
 * VFPlistCreateInteger gives. */
VF_C_EXPORT VFPlistRef VFPlistCreateUnsignedInteger(uint64_t number);
VF_C_EXPORT VFPlistRef VFPlistCreateBoolean(bool flag);
/* Parses an XML property list (any value at its top); NULL when malformed. */
VF_C_EXPORT VFPlistRef VFPlistCreateFromXML(const char *xml, size_t length);
/* The value as an XML property list, malloc'd, to be freed by the caller;
 * NULL for a value that the XML form cannot carry (a text holding a control
 * character, for instance). */
VF_C_EXPORT char *VFPlistCopyXML(VFPlistRef value);
/* The text of a string value, valid while the value lives; NULL otherwise. */
VF_C_EXPORT const char *VFPlistGetString(VFPlistRef value);
/* The number of an integer value in -2^63 .. 2^63-1 (a boolean gives 0 or 1);
 * 0 otherwise, as for any value the type cannot hold: an integer past
 * INT64_MAX included, which VFPlistGetUnsignedInteger gives. */
VF_C_EXPORT int64_t VFPlistGetInteger(VFPlistRef value);
/* True, with the number in *number, for an integer value in 0 .. 2^64-1;
 * false, *number untouched, for a negative integer and every other kind (a
 * boolean included). A NULL number only asks the question. */
VF_C_EXPORT bool VFPlistGetUnsignedInteger(VFPlistRef value, uint64_t *number);
/* The boolean reading: a boolean itself, a number true when not zero, a text
 * true when it is "true", "yes" or "1" in any case; false otherwise. */
VF_C_EXPORT bool VFPlistGetBoolean(VFPlistRef value);

/* Debug overrides: "/var/db/.OstrelSetupDebugInitialization" and
 * ".OstrelSetupDebugUser" in the home folder, each read afresh on every call.
 * The failure test is the boolean reading of DebugFailures[key]. */
VF_C_EXPORT VFPlistRef VFDebugInitializationDictValueForKey(const char *key);
VF_C_EXPORT VFPlistRef VFDebugUserDictValueForKey(const char *key);
VF_C_EXPORT bool VFDebugFailureShouldFailItemForKey(const char *key);

/* Marker files under "/var/db" and "/private/var/db". The setters return
 * creat's descriptor (mode 0400), owned by the caller, or -1. A NULL reason
 * leaves the resume marker as it is. */
VF_C_EXPORT bool VFTheVunoFennowCookieIsSet(void);
VF_C_EXPORT int VFSetTheVunoFennowCookie(void);
VF_C_EXPORT void VFSetResumeFennowCookie(VFPlistRef reason);
VF_C_EXPORT VFPlistRef VFResumeFennowCookieReason(void);
VF_C_EXPORT bool VFResumeFennowCookieIsSet(void);
VF_C_EXPORT void VFRemoveResumeFennowCookie(void);
VF_C_EXPORT bool VFLanguageChooserCookieIsSet(void);
VF_C_EXPORT void VFRemoveLanguageChooserCookie(void);
VF_C_EXPORT int VFSetMigrationFennowCookie(void);
VF_C_EXPORT void VFRemoveMigrationFennowCookie(void);
VF_C_EXPORT int VFSetDiagnosticsCookie(void);
VF_C_EXPORT bool VFHasHardwareWarrantyCookie(void);
VF_C_EXPORT void VFConsumeHardwareWarrantyCookie(void);
VF_C_EXPORT int VFSetHardwareWarrantyCookie(void);
VF_C_EXPORT void VFRemoveFLOCookie(void);

#ifdef __cplusplus
}
#endif

#endif /* VFSUPPORT_H */
