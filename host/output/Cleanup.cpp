#include "host/output/Cleanup.h"

#include <atomic>
#include <csignal>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "host/base/Error.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;
using NativeChar = fs::path::value_type;

// An entry is the kind's mark, the path and a zero, allocated when the path
// is registered. The table owns it from the store that publishes it to the
// exchange that takes it out again.
constexpr NativeChar kFileMark = 'f';
constexpr NativeChar kFolderMark = 'd';
std::atomic<NativeChar*> gEntries[RemoveOnSignal::kMaxEntries];
static_assert(std::atomic<NativeChar*>::is_always_lock_free, "the handler reads the table");

// Set by the handler before it reads the table. Whoever takes an entry out
// after that leaves its string alone: the handler may be reading it, and the
// process is ending anyway. Before it, every load of the handler's comes
// after the exchange (all of this is sequentially consistent), so the
// handler cannot see a string that is being freed.
std::atomic<bool> gStopping{false};
std::atomic<bool> gInstalled{false};

#if defined(_WIN32)
int removeFile(const NativeChar* p) { return DeleteFileW(p) ? 0 : -1; }
int removeFolder(const NativeChar* p) { return RemoveDirectoryW(p) ? 0 : -1; }
#else
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
int removeFile(const NativeChar* p) { return ::unlink(p); }
int removeFolder(const NativeChar* p) { return ::rmdir(p); }
#endif

// Files first, then folders, which are empty only once their files are
// gone. A folder made inside another comes out before it; the table's order
// is not the order of making, so the folders are passed over again while
// one of them was removed.
void removeRegistered() {
    gStopping.store(true);
    for (auto& slot : gEntries) {
        const NativeChar* entry = slot.load();
        if (entry != nullptr && entry[0] == kFileMark) removeFile(entry + 1);
    }
    for (bool removedOne = true; removedOne;) {
        removedOne = false;
        for (auto& slot : gEntries) {
            const NativeChar* entry = slot.load();
            if (entry != nullptr && entry[0] == kFolderMark && removeFolder(entry + 1) == 0)
                removedOne = true;
        }
    }
}

#if defined(_WIN32)
// Ctrl-C, Ctrl-Break, the console window closed, the system shutting down:
// the system runs this on a thread of its own. The process then ends as
// the system's default handler ends it, with STATUS_CONTROL_C_EXIT, and at
// once, so that no other thread makes anything more. A temporary file is
// open for deletion (FILE_SHARE_DELETE), so it goes even while the thread
// writing it still holds it.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;  // the next handler's, or the system's
    }
    removeRegistered();
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}
#else
void onStopSignal(int sig) {
    removeRegistered();
    // The default action, by the same signal: it is blocked while its handler
    // runs, so it stays pending until unblocked here, and ends the process
    // there as if no handler had been installed.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(sig, &byDefault, nullptr);
    raise(sig);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    _exit(128 + sig);  // not reached
}
#endif

}  // namespace

void installCleanupHandlers() {
    if (gInstalled.exchange(true)) return;
#if defined(_WIN32)
    // A process started with Ctrl-C ignored (a new process group) keeps it
    // ignored: the system does not call handlers for it then.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    for (int sig : kStopSignals) {
        // Only where nothing was decided: an ignored signal stays ignored,
        // and a handler the host installed stays its own.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) != 0) continue;
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = onStopSignal;
        sigemptyset(&cleanup.sa_mask);
        for (int other : kStopSignals) sigaddset(&cleanup.sa_mask, other);  // one handler at a time
        sigaction(sig, &cleanup, nullptr);
    }
#endif
}

RemoveOnSignal::RemoveOnSignal(const fs::path& path, CleanupKind kind) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    const fs::path::string_type& native = ec ? path.native() : absolute.native();
    auto* entry = new NativeChar[native.size() + 2];
    entry[0] = kind == CleanupKind::File ? kFileMark : kFolderMark;
    native.copy(entry + 1, native.size());
    entry[native.size() + 1] = 0;
    for (int i = 0; i < kMaxEntries; ++i) {
        NativeChar* empty = nullptr;
        if (gEntries[i].compare_exchange_strong(empty, entry)) {
            slot_ = i;
            return;
        }
    }
    delete[] entry;
    fail(path.string(),
         "cannot register for removal on a signal: " + std::to_string(kMaxEntries) + " paths are registered",
         ErrorKind::Output);
}

RemoveOnSignal::~RemoveOnSignal() { drop(); }

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

RemoveOnSignal& RemoveOnSignal::operator=(RemoveOnSignal&& other) noexcept {
    if (this != &other) {
        drop();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void RemoveOnSignal::drop() {
    if (slot_ < 0) return;
    NativeChar* entry = gEntries[slot_].exchange(nullptr);
    slot_ = -1;
    if (!gStopping.load()) delete[] entry;
}

}  // namespace qvl
