// Shared libraries that a host may be pointed at by mistake: one that exports
// neither entry point, and one with both whose descriptor names another
// format. The host's Module must refuse both with a clear message.
#include <cstring>

#include "plugin/PlugAbi.h"

#if defined(FAKE_NO_EXPORTS)
extern "C" PLUG_EXPORT int SomethingElse() { return 1; }
#else
extern "C" PLUG_EXPORT int32_t PLUGAPI GetPlugInfo(PlugInfo* info) {
    PlugInfo mine{};
    mine.size = sizeof(PlugInfo);
    const char text[] = "Other Format(*.OTH)";
    for (size_t i = 0; i < sizeof text - 1; ++i) mine.formatText[i] = static_cast<uint8_t>(text[i]);
    mine.filePattern[0] = '*';
    int32_t n = info->size < mine.size ? info->size : mine.size;
    if (n > 0) std::memcpy(info, &mine, static_cast<size_t>(n));
    return 1;
}
extern "C" PLUG_EXPORT PlugStruct* PLUGAPI GetPlugStruct(PlugStream*, int32_t, int32_t) { return nullptr; }
#endif
