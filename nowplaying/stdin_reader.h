// Reads standard input line by line on its own thread ("veldra-stdin", 512 KiB stack), parses
// each line as a command and hands valid ones to `handler`; calls `onClose` once at the end
// of input or on a read failure. Lines longer than 1 MiB are dropped. The thread is never
// joined; it ends with the process.
#pragma once

#include <functional>
#include <optional>
#include <semaphore>

#include <pthread.h>

#include "model.h"

namespace nowplaying {

class StdinReader {
public:
    StdinReader(std::function<void(Command)> handler, std::function<void()> onClose);
    // Starts the reading thread and returns once it carries its name; call once.
    void start();

private:
    static void* threadMain(void* self);
    void loop();

    std::function<void(Command)> m_handler;
    std::function<void()> m_onClose;
    std::optional<pthread_t> m_thread;
    std::binary_semaphore m_named{0};
};

}  // namespace nowplaying
