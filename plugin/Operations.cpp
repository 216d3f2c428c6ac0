// The operations that need no document access.
#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

void PLUGAPI NoOp(PlugStruct*, int32_t, int32_t) {}

int32_t PLUGAPI UnsupportedOp(PlugStruct* reader, int32_t) { return failFormat(reader); }

int32_t PLUGAPI ZeroOp(PlugStruct*, int32_t) { return 0; }

int32_t PLUGAPI GetErrorCode(PlugStruct* reader) {
    if (reader->errorCode == 0) reader->errorCode = PLUGERR_UNKNOWN;
    return reader->errorCode;
}

void ReleaseRowBuffer(PlugStruct* reader) {
    if (reader->rowBuffer != nullptr) {
        PlugFree(reader->rowBuffer);
        reader->rowBuffer = nullptr;
    }
}

int32_t PLUGAPI Destroy(PlugStruct* reader) {
    ReleaseRowBuffer(reader);
    if (reader->layerRecords != nullptr) {
        PlugFree(reader->layerRecords);
        reader->layerRecords = nullptr;
    }
    return PlugFree(reader);
}
