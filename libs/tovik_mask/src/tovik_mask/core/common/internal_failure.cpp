/*
 * Reports internal failures on stderr and then either throws them or ends the process. A new
 * failure is written out first and thrown second, while a resumed one is thrown with no output.
 * Reports and the final stop message share one mutex, so the lines of two threads do not mix. A
 * report also carries either a backtrace or, once per process, a hint on how to get one.
 */
#include "tovik_mask/core/common/internal_failure.hpp"

#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovik_mask {
namespace {

std::mutex report_lock;
std::atomic<bool> hint_pending{true};

bool backtraces_on() noexcept {
    const char* v = std::getenv(backtrace_variable);
    // Unset, empty and exactly "0" mean off; any other text, even "00" or "false", means on.
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The thread's own name; a thread that was never named (it still carries the name the
// process started with) is "<unnamed>", and the process's first thread is "main".
std::string thread_name() {
    // On Linux the first thread's id equals the process id, so this test needs no name.
    if (syscall(SYS_gettid) == getpid()) return "main";
    char own[64] = {};
    char inherited[64] = {};
    // prctl rather than pthread_getname_np, whose symbol needs glibc 2.34; both read the
    // calling thread's name.
    if (prctl(PR_GET_NAME, own) != 0 || own[0] == '\0') {
        return "<unnamed>";
    }
    std::FILE* comm = std::fopen("/proc/self/comm", "r");
    if (comm != nullptr) {
        // A failed read leaves this empty; it then cannot equal the non-empty own name, and the
        // own name is reported.
        if (std::fgets(inherited, sizeof inherited, comm) == nullptr) inherited[0] = '\0';
        std::fclose(comm);
        inherited[std::strcspn(inherited, "\n")] = '\0';
    }
    if (std::strcmp(own, inherited) == 0) return "<unnamed>";
    return own;
}

// Source paths are shown from the module's source root on.
const char* short_path(const char* file) noexcept {
    const char* marker = std::strstr(file, "/src/");
    // Skips the five characters of the marker: "libs/x/src/core/a.cpp" becomes "core/a.cpp". A
    // path without the marker is shown whole.
    return marker != nullptr ? marker + 5 : file;
}

void write_report(std::string_view message, std::source_location where) {
    // Looked up before locking, so the file read and the allocation do not hold up other reports.
    const std::string name = thread_name();
    std::lock_guard guard{report_lock};
    std::fprintf(stderr, "thread '%s' hit an internal failure at %s:%u:%u:\n%.*s\n",
                 name.c_str(), short_path(where.file_name()),
                 static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
                 static_cast<int>(message.size()), message.data());
    if (backtraces_on()) {
        void* frames[64];
        const int depth = backtrace(frames, 64);
        std::fputs("backtrace:\n", stderr);
        // The symbols go straight to the descriptor, past stdio's buffer; without this flush they
        // could appear ahead of the text above.
        std::fflush(stderr);
        backtrace_symbols_fd(frames, depth, fileno(stderr));
    } else if (hint_pending.exchange(false)) {
        // The exchange lets a single thread through, and it is not reached while backtraces are
        // on, so the hint stays pending until then.
        std::fprintf(stderr, "note: set %s=1 in the environment to print a backtrace\n",
                     backtrace_variable);
    }
    std::fflush(stderr);
}

}  // namespace

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_{std::move(message)}, where_{where} {}

void fail(std::string_view message, std::source_location where) {
    write_report(message, where);
    throw InternalFailure{std::string{message}, where};
}

void resume_failure(std::string message, std::source_location where) {
    throw InternalFailure{std::move(message), where};
}

void stop_process(std::string_view why) noexcept {
    {
        // The inner block gives the lock back before the abort, which runs no destructors.
        std::lock_guard guard{report_lock};
        std::fprintf(stderr,
                     "fatal: an uncaught internal failure reached the boundary of native code "
                     "(%.*s); stopping the process\n",
                     static_cast<int>(why.size()), why.data());
        std::fflush(stderr);
    }
    std::abort();
}

}  // namespace tovik_mask
