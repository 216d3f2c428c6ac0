// The module's two exports and its descriptor.
#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

namespace qvl {
namespace {

constexpr PlugInfo makePlugInfo() {
    PlugInfo info{};
    info.size = sizeof(PlugInfo);
    info.hostValues[0] = 1;
    info.hostValues[1] = 8;
    info.hostValues[2] = 0;
    info.hostValues[3] = 1;
    const char16_t formatText[] = u"Qvl Version 1.0(*.QVL)";
    const char16_t filePattern[] = u"*.QVL";
    // Stops before the terminator; the zeroed info already supplies it.
    for (size_t i = 0; formatText[i] != 0; ++i) info.formatText[i] = formatText[i];
    for (size_t i = 0; filePattern[i] != 0; ++i) info.filePattern[i] = filePattern[i];
    return info;
}

constexpr PlugInfo kPlugInfo = makePlugInfo();

}  // namespace
}  // namespace qvl

extern "C" {

PLUG_EXPORT int32_t PLUGAPI GetPlugInfo(PlugInfo* info) {
    // The caller must set info->size before the call, since it takes part in deciding how many
    // bytes are written.
    kivMemCopy(info, &qvl::kPlugInfo, qvl::copyOutBytes(info->size, sizeof(PlugInfo)));
    return 1;
}

PLUG_EXPORT PlugStruct* PLUGAPI GetPlugStruct(PlugStream* stream, int32_t mode, int32_t variant) {
    if (mode == 1) return nullptr;
    if (variant != 0 && variant != 8) return nullptr;
    // Checked before allocating, so a refused stream leaves nothing to free.
    if (qvl::recognizeFile(stream) != qvl::Reason::None) return nullptr;
    auto* reader = static_cast<PlugStruct*>(PlugAlloc(sizeof(PlugStruct)));
    if (reader == nullptr) return nullptr;
    // A zero errorCode means no failure recorded yet, which GetErrorCode relies on.
    kivMemZero(reader, sizeof(PlugStruct));
    PlugStructHead& head = reader->head;
    qvl::fillOperationTable(head);
    // Only mode 0 sets readMode to 1; mode 2, for example, gives 0.
    head.readMode = mode == 0 ? 1 : 0;
    head.stream = stream;
    reader->state.stream = stream;
    // The caller releases the reader through the table's destroy, which also frees the blocks its
    // state holds.
    return reader;
}

}  // extern "C"
