#include "diagnostics/faultline/thread_signal_stack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace vardel {

namespace {

// Owns the alternate stack that this file gave its thread; at the thread's end the stack is switched
// off before its memory goes.
class ThreadSignalStack {
public:
    ~ThreadSignalStack() {
        if (!memory_) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        std::free(memory_);
    }

    bool ensure() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0) return false;
        if (!(current.ss_flags & SS_DISABLE)) return true;
        void* memory = std::malloc(threadSignalStackSize());
        if (!memory) return false;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = threadSignalStackSize();
        if (::sigaltstack(&stack, nullptr) != 0) {
            std::free(memory);
            return false;
        }
        std::free(memory_);
        memory_ = memory;
        return true;
    }

private:
    void* memory_ = nullptr;
};

thread_local ThreadSignalStack threadStack;

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* startWithSignalStack(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    ensureThreadSignalStack();
    return start.routine(start.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate nextPthreadCreate() {
    static const PthreadCreate next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

std::size_t threadSignalStackSize() { return std::max<std::size_t>(static_cast<std::size_t>(SIGSTKSZ), 64 * 1024); }

bool ensureThreadSignalStack() { return threadStack.ensure(); }

}  // namespace vardel

// Every thread the program starts goes through here, whoever starts it (this definition in the
// program comes before the C library's for every library it loads): the thread begins by taking its
// alternate signal stack, then runs what it was started for. A thread whose start fails leaves nothing.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    const auto next = vardel::nextPthreadCreate();
    if (!next) return EAGAIN;
    auto* start = new (std::nothrow) vardel::ThreadStart{routine, argument};
    if (!start) return next(thread, attributes, routine, argument);
    const int result = next(thread, attributes, vardel::startWithSignalStack, start);
    if (result != 0) delete start;
    return result;
}
