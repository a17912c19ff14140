#pragma once

// Everything is built with hidden visibility; what the support library hands
// to the plug-in, the tools and the setup program's other components is
// marked here and listed again in support/vfsupport.map.
#define VF_EXPORT __attribute__((visibility("default")))
