// Calling convention and export marker for everything that crosses the
// module boundary: the two exports, every operation of the reader's table and
// the host stream's Read and Seek.
//
// The host is a 32-bit Windows program that calls with __stdcall; everywhere
// else the platform's default convention is used.
#pragma once

#if defined(_WIN32) && !defined(_WIN64)
#define PLUGAPI __stdcall
#else
#define PLUGAPI
#endif

#if defined(_WIN32)
#define PLUG_EXPORT
#else
#define PLUG_EXPORT __attribute__((visibility("default")))
#endif
