// What a run leaves behind when it is stopped by a signal: the temporary
// files of outputs not yet in place and the folders the run made for them.
//
// Paths are registered while they exist (RemoveOnSignal). When SIGINT,
// SIGTERM or SIGHUP arrives, the handler unlinks every registered file, then
// removes every registered folder that is empty, and ends the process by the
// same signal with its default action, so that the shell sees 128 + N as
// after any program stopped that way.
//
// On Windows the same is done for Ctrl-C, Ctrl-Break, the console window
// being closed and the system shutting down (SetConsoleCtrlHandler), and the
// process ends with STATUS_CONTROL_C_EXIT, as it would without the handler.
//
// The handler does only what is safe in a signal handler: unlink() and
// rmdir() on C strings built when the path was registered, no allocation,
// no locks. The registry is a fixed table of atomic pointers: registering
// publishes a complete string with one atomic store, dropping takes it out
// with one atomic exchange, so a signal arriving in the middle of either, in
// this thread or another, sees a path either whole or not at all.
#pragma once

#include <filesystem>

namespace qvl {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP. A signal that is
// ignored when this is called stays ignored (a job started under nohup or in
// the background of a script is meant to survive it). Call once, early in
// main(); later calls change nothing. Registration works without it, and the
// signals then do what they did before.
void installCleanupHandlers();

enum class CleanupKind {
    File,    // unlinked
    Folder,  // removed when empty, after every file
};

// While this object lives, `path` is removed if the process is stopped by
// one of the signals above. Register a path before creating it, and drop the
// registration after it has been put in place or removed: a signal between
// the two then finds nothing to remove, never something left behind.
// The path is made absolute when registered, so a later change of the
// working directory does not move it.
class RemoveOnSignal {
  public:
    RemoveOnSignal() = default;
    // Throws qvl::Error (ErrorKind::Output) naming `path` when the table is
    // full (kMaxEntries paths registered at once).
    RemoveOnSignal(const std::filesystem::path& path, CleanupKind kind);
    ~RemoveOnSignal();  // drops the registration; removes nothing
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
    RemoveOnSignal(RemoveOnSignal&& other) noexcept;
    RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;

    void drop();  // the same as the destructor, now
    bool registered() const { return slot_ >= 0; }

    // Paths registered at once, over the whole process: a run holds one
    // temporary file per output not yet in place (an export of every layer
    // holds 32) and a folder or two.
    static constexpr int kMaxEntries = 1024;

  private:
    int slot_ = -1;
};

}  // namespace qvl
