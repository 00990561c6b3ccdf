// SPDX-License-Identifier: MIT
// What the shared library exports, on POSIX: BRELLIND_API marks the class
// Brellind, and nothing else leaves it, since the library is compiled with
// hidden visibility. BRELLIND_NO_EXPORT keeps a name nested in Brellind
// inside, which would otherwise share the class's visibility. The static
// library is compiled with BRELLIND_STATIC_DEFINE, which leaves BRELLIND_API
// empty, so that a shared object linking it exports nothing of it.
#pragma once

#ifdef BRELLIND_STATIC_DEFINE
#define BRELLIND_API
#else
#define BRELLIND_API __attribute__((visibility("default")))
#endif
#define BRELLIND_NO_EXPORT __attribute__((visibility("hidden")))
