// The Runner binds the now-playing source, writes the hello line, starts what the run mode
// needs (signals, the standard-input reader, the periodic resync, or a one-shot end), turns
// the source's reports into protocol lines (change detection and the seek anchor), carries
// out commands and ends the process. Its fields live on its queue; everything it hands to
// other threads holds it weakly.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "model.h"
#include "platform/dispatch.h"
#include "stdin_reader.h"

namespace nowplaying {

class Runner : public std::enable_shared_from_this<Runner> {
public:
    static constexpr double resyncSeconds = 2.0;
    static constexpr double seekToleranceS = 0.25;

    explicit Runner(RunMode mode);
    // Binds the source and starts the mode; on the entry thread, once. Exits with status 1
    // when no source can be bound.
    void run();

    static RunMode fromArguments(const std::vector<std::string>& arguments);
    static RunMode fromEnvironment();

private:
    void installSignals();
    void startResync();
    void finishOneShot(double seconds);
    void stop();
    void adopt(NowPlayingSource& source);
    void detectChange(std::optional<NowPlaying> state);
    // `at` is when the seek was issued: the refresh the seek starts is composed after it, so
    // that report is compared against an anchor that does not lie in its future.
    void anchor(double position, Date at = std::chrono::system_clock::now());
    void execute(const Command& command);
    void writeState(const NowPlaying& state);
    static SessionItem sessionItem(const NowPlaying& state);

    const RunMode m_mode;
    dispatch::Queue m_queue;
    std::shared_ptr<NowPlayingSource> m_source;
    std::unique_ptr<StdinReader> m_reader;
    std::shared_ptr<dispatch::TimerSource> m_resync;  // guarded by m_queue
    std::vector<std::unique_ptr<dispatch::SignalSource>> m_signals;
    // Guarded by m_queue.
    std::optional<NowPlaying> m_last;
    bool m_idle = true;
    bool m_stopping = false;
};

// Whether a report adds nothing a reader could notice over the one before it: same item,
// status, rate, source, track and artwork presence and size, and a position that follows
// from the earlier anchor within `tolerance` seconds.
bool isQuiet(const NowPlaying& prev, const NowPlaying& now, double tolerance);

// The one running runner of the process, set by the entry points and never cleared (nor
// destroyed: exit handlers must not tear it down under running queues).
extern std::shared_ptr<Runner>* activeRunner;

// Creates the runner, keeps it for the life of the process, runs it and then the main run loop.
void runHelper(RunMode mode);

}  // namespace nowplaying
