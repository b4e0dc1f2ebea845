/*
 * Prepares signal handling and reads the environment. A thread calls installAlternateSignalStack
 * for itself, since the kernel keeps that setting per thread; the handlers set by
 * installQuietSignalHandlers hold for the whole process and run on that stack where one is
 * installed. EnvironmentMap copies an envp array into a lookup table and shares no state with the
 * signal code.
 */
#include "platform/process_startup.h"

#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "platform/errno_map.h"

namespace platform {

namespace {

// Owns the calling thread's alternate signal stack; the destructor runs at thread exit.
class ThreadSignalStack {
public:
    ThreadSignalStack() = default;
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    ~ThreadSignalStack() {
        if (m_memory == nullptr)
            return;
        // The stack must no longer be in use by the kernel before its memory goes away.
        if (::sigaltstack(&m_previous, nullptr) != 0) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            ::sigaltstack(&disable, nullptr);
        }
        ::munmap(m_memory, kAlternateSignalStackBytes);
    }

    base::Result<void> install() {
        if (m_memory != nullptr)
            return base::ok();
        void* memory = ::mmap(nullptr, kAlternateSignalStackBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return base::fail(errorFromErrno(errno));
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kAlternateSignalStackBytes;
        stack.ss_flags = 0;
        if (::sigaltstack(&stack, &m_previous) != 0) {
            // munmap may overwrite errno, so the sigaltstack error is saved first.
            int saved = errno;
            ::munmap(memory, kAlternateSignalStackBytes);
            return base::fail(errorFromErrno(saved));
        }
        // Set only after success: after a failure the destructor has nothing to undo and a later
        // call tries again.
        m_memory = memory;
        return base::ok();
    }

private:
    void* m_memory = nullptr;
    stack_t m_previous{};
};

// An empty handler rather than SIG_IGN: exec resets it to the default, while an ignored signal
// would stay ignored in the new program. A write to a broken pipe then fails with EPIPE instead of
// ending the process.
void doNothing(int) {}

}  // namespace

base::Result<void> installAlternateSignalStack() {
    thread_local ThreadSignalStack stack;
    return stack.install();
}

base::Result<void> installQuietSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = &doNothing;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGIO, SIGPIPE}) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return base::fail(errorFromErrno(errno));
    }
    return base::ok();
}

EnvironmentMap EnvironmentMap::fromEnvp(char** envp) {
    EnvironmentMap map;
    if (envp == nullptr)
        return map;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". try_emplace keeps the first
        // of duplicate names.
        map.m_values.try_emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return map;
}

std::optional<std::string_view> EnvironmentMap::get(std::string_view name) const {
    auto it = m_values.find(name);
    if (it == m_values.end())
        return std::nullopt;
    // The view points into the map's own string and must not outlive it.
    return std::string_view(it->second);
}

}  // namespace platform
