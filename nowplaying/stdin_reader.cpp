#include "stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text.h"

namespace nowplaying {

StdinReader::StdinReader(std::function<void(Command)> handler, std::function<void()> onClose)
    : m_handler(std::move(handler)), m_onClose(std::move(onClose)) {}

void StdinReader::start() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 0x80000);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, &StdinReader::threadMain, this) == 0) {
        m_thread = thread;
        // The thread names itself; waiting here means anyone who sees the helper's first
        // state line also sees the named thread.
        m_named.acquire();
    }
    pthread_attr_destroy(&attributes);
}

void* StdinReader::threadMain(void* self) {
    auto* reader = static_cast<StdinReader*>(self);
    pthread_setname_np(pthread_self(), "veldra-stdin");
    reader->m_named.release();
    reader->loop();
    return nullptr;
}

void StdinReader::loop() {
    // No valid command comes near this length; a longer line is dropped whole, so that a
    // runaway writer cannot grow the buffer without bound.
    constexpr size_t kMaxLine = 1 << 20;
    std::string pending;
    bool discarding = false;  // inside an over-long line, up to its line feed
    char buffer[4096];
    auto deliver = [&](std::string_view raw) {
        if (auto command = Command::parse(text::decodeLossy(raw)))
            m_handler(std::move(*command));
    };
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            if (discarding)
                discarding = false;
            else
                deliver(std::string_view(pending).substr(start, newline - start));
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLine) {
            pending.clear();
            discarding = true;
        }
    }
    if (!pending.empty() && !discarding)
        deliver(pending);
    m_onClose();
}

}  // namespace nowplaying
