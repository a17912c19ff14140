// SPDX-License-Identifier: MIT
#pragma once

// Everything is built with hidden visibility. VF_EXPORT marks what leaves the
// shared library it is built into; that library's version script then decides
// under which name set it goes: host/vfhost.map for the host layer (the
// package's private libvfhost.so, used by the support library, the plug-in
// and the programs), support/vfsupport.map for the public interface of
// libvfsupport.so.1. A declaration without it is reachable only from inside
// its own library: a layer above that calls it fails to link. Nothing here
// runs, so nothing fails.
#define VF_EXPORT __attribute__((visibility("default")))
