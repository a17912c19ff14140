/* SPDX-License-Identifier: MIT */
/* A client of the installed library: builds against <ambrel/vfsupport.h>
 * through pkg-config or the CMake package, and prints "ok" when a value
 * makes the round trip through the library. */
#include <ambrel/vfsupport.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  VFPlistRef value = VFPlistCreateString("vfsupport");
  const char *text = VFPlistGetString(value);
  int ok = value && text && strcmp(text, "vfsupport") == 0 &&
           VFPlistGetKind(value) == kVFPlistString;
  VFPlistRelease(value);
  puts(ok ? "ok" : "wrong value");
  return ok ? 0 : 1;
}
