// Export marker for the functions and classes that libZelPlatform.so offers to the other targets.
#pragma once

// The library is built with hidden visibility; only what carries this marker is exported.
#define ZEL_EXPORT __attribute__((visibility("default")))
