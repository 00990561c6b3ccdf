// SPDX-License-Identifier: MIT
// BRELLIND_API marks what the shared library exports: the class Brellind,
// and nothing else. The library is compiled with hidden visibility, so every
// other name in it stays inside the file it is linked into.
//
// It is the default visibility on GCC and Clang for the shared library and
// for its users. The static library is compiled with BRELLIND_STATIC_DEFINE,
// which leaves it empty, so that a shared object linking that library
// exports nothing of it. Windows builds make no DLL, so it is empty there.
#pragma once

#if defined(BRELLIND_STATIC_DEFINE) || defined(_WIN32) || defined(__CYGWIN__)
#define BRELLIND_API
#elif defined(__GNUC__)  // GCC and Clang
#define BRELLIND_API __attribute__((visibility("default")))
#else
#define BRELLIND_API
#endif
