// The host's stream record, as the module calls it.
//
// The host owns the record and everything behind it; the module only calls
// slot 0 (Read) and slot 2 (Seek). Slot 1 belongs to the host. A host may put
// more behind the three slots: a stream object that begins with this record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlugCall.h"

extern "C" {

struct PlugStream;

// Fills buffer with up to count bytes from the current position, advances the
// position by the number delivered and returns that number.
typedef int32_t(PLUGAPI* PlugStreamRead)(PlugStream* stream, void* buffer, int32_t count);

// Origin 0: from the start; origin 1: from the current position (offset never
// negative then). Returns the resulting absolute position.
typedef uint32_t(PLUGAPI* PlugStreamSeek)(PlugStream* stream, uint32_t offset, int32_t origin);

enum : int32_t { PLUG_SEEK_SET = 0, PLUG_SEEK_CUR = 1 };

struct PlugStream {
    PlugStreamRead read;  // slot 0
    void* hostOwn;        // slot 1: the host's own, never called
    PlugStreamSeek seek;  // slot 2
};

}  // extern "C"

static_assert(offsetof(PlugStream, read) == 0 * sizeof(void*));
static_assert(offsetof(PlugStream, hostOwn) == 1 * sizeof(void*));
static_assert(offsetof(PlugStream, seek) == 2 * sizeof(void*));
static_assert(sizeof(PlugStream) == 3 * sizeof(void*));
