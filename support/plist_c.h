// SPDX-License-Identifier: MIT
#pragma once

// The bridge between the C interface's VFPlistRef and the C++ value type.

#include "host/base/export.h"
#include "host/prefs/plist.h"
#include "support/vfsupport.h"

// A new reference holding the value, to be given back with VFPlistRelease;
// NULL for a null value (or when no memory is left).
VF_EXPORT VFPlistRef VFPlistWrap(vfhost::plist::Value value);
// The value a reference holds (a copy sharing its node); null for NULL.
VF_EXPORT vfhost::plist::Value VFPlistUnwrap(VFPlistRef ref);
