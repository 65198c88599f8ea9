// Linked into every executable of a thread-sanitizer build (CMakeLists.txt), and into no other build.
//
// Qt starts a child process (QProcess) with clone(CLONE_VM | CLONE_VFORK): the child runs in the
// parent's memory, on the parent thread's own thread-local state, until it calls exec. The thread
// sanitizer's clone interceptor does its fork bookkeeping in that child, and so in the parent: when
// the process has more than one thread it marks the whole process as forked while multithreaded (new
// threads then end it: "starting new threads after multi-threaded fork is not supported") and leaves
// the starting thread ignoring every lock and hand-over from then on. A test program that had
// started one child then read ordered accesses as races and missed real ones.
//
// This clone sends such a start straight to the C library, as a build without the sanitizer makes
// it: the child only calls exec (or _exit), and the calls it makes on the way return to it as they
// would in the parent. A clone without CLONE_VM is a real fork and keeps the sanitizer's handling.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

namespace {

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction cLibraryClone() {
    static const CloneFunction function = [] {
        void* library = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return library ? reinterpret_cast<CloneFunction>(::dlsym(library, "clone")) : nullptr;
    }();
    return function;
}

CloneFunction sanitizerClone() {
    static const CloneFunction function = reinterpret_cast<CloneFunction>(::dlsym(RTLD_NEXT, "clone"));
    return function;
}

}  // namespace

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    // The three optional arguments are read as the C library's own clone reads them: always, and
    // used only where flags ask for them.
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    CloneFunction next = (flags & CLONE_VM) ? cLibraryClone() : sanitizerClone();
    if (!next) next = sanitizerClone();
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
