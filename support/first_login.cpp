// SPDX-License-Identifier: MIT
#include "support/first_login.h"

// Anchors each interface's vtable and type information in this library by defining its destructor
// here.
VFFirstLoginConfiguration::~VFFirstLoginConfiguration() = default;
VFFirstLoginOptional::~VFFirstLoginOptional() = default;
VFFirstLoginOutcome::~VFFirstLoginOutcome() = default;
VFFirstLoginProgress::~VFFirstLoginProgress() = default;
