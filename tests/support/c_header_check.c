// SPDX-License-Identifier: MIT
/* The public header compiles as C, and every function it declares links. */
#include "support/vfsupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Takes the address of functions declared in vfsupport.h from C code, then sends a string through
// XML and back. The tables and the three single pointers also pin the signatures, because a
// declaration that changes no longer matches its pointer type. main counts the pointers without
// calling through them, exercises the plist calls, and exits 0 only if both parts succeed.
typedef bool (*TestFunction)(void);
typedef int (*SetterFunction)(void);
typedef void (*ActionFunction)(void);
typedef VFPlistRef (*LookupFunction)(const char *key);

static const TestFunction tests[] = {VFTheVunoFennowCookieIsSet, VFResumeFennowCookieIsSet,
                                     VFLanguageChooserCookieIsSet, VFHasHardwareWarrantyCookie};
static const SetterFunction setters[] = {VFSetTheVunoFennowCookie, VFSetMigrationFennowCookie,
                                         VFSetDiagnosticsCookie, VFSetHardwareWarrantyCookie};
static const ActionFunction actions[] = {VFRemoveResumeFennowCookie, VFRemoveLanguageChooserCookie,
                                         VFRemoveMigrationFennowCookie,
                                         VFConsumeHardwareWarrantyCookie, VFRemoveFLOCookie};
static const LookupFunction lookups[] = {VFDebugInitializationDictValueForKey,
                                         VFDebugUserDictValueForKey};
static bool (*const failureTest)(const char *) = VFDebugFailureShouldFailItemForKey;
static void (*const setReason)(VFPlistRef) = VFSetResumeFennowCookie;
static VFPlistRef (*const readReason)(void) = VFResumeFennowCookieReason;

int main(void) {
  /* Counted entry by entry, not by sizeof alone: a table only measured is
     never emitted, and its functions would not have to link. */
  size_t linked = (failureTest != NULL) + (setReason != NULL) + (readReason != NULL);
  for (size_t i = 0; i < sizeof tests / sizeof *tests; ++i) linked += tests[i] != NULL;
  for (size_t i = 0; i < sizeof setters / sizeof *setters; ++i) linked += setters[i] != NULL;
  for (size_t i = 0; i < sizeof actions / sizeof *actions; ++i) linked += actions[i] != NULL;
  for (size_t i = 0; i < sizeof lookups / sizeof *lookups; ++i) linked += lookups[i] != NULL;
  VFPlistRef text = VFPlistCreateString("100% %s");
  char *xml = VFPlistCopyXML(text);
  VFPlistRef back = xml ? VFPlistCreateFromXML(xml, strlen(xml)) : NULL;
  VFPlistRef flag = VFPlistCreateBoolean(true);
  VFPlistRef top = VFPlistCreateUnsignedInteger(UINT64_MAX);
  uint64_t number = 0;
  int ok = linked == 18 && VFPlistGetKind(back) == kVFPlistString &&
           strcmp(VFPlistGetString(back), "100% %s") == 0 && VFPlistGetBoolean(flag) &&
           VFPlistGetUnsignedInteger(top, &number) && number == UINT64_MAX &&
           VFPlistGetInteger(top) == 0;
  VFPlistRelease(top);
  VFPlistRelease(flag);
  free(xml);
  VFPlistRelease(back);
  VFPlistRelease(text);
  if (!ok) fputs("C interface check failed\n", stderr);
  return ok ? 0 : 1;
}
