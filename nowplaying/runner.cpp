/*
 * Runs the helper from start to exit in one of three modes. Source reports, commands from standard
 * input, signals and timers are funnelled onto one serial queue, which is why the change-detection
 * state needs no lock. A report is compared with the one before it, and lines go out through the
 * shared Emitter when something noticeable changed. End of input, a signal and the one-shot delay
 * all lead to the same stop block, which ends the process from a pool thread while the entry
 * thread waits.
 */
#include "runner.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cmath>

#include "emitter.h"
#include "media_remote_source.h"

namespace nowplaying {
namespace {

dispatch::Duration seconds(double s) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

// Set by the stop block before it stops the run loop and exits. The entry thread, woken by the
// run loop's stop, must then not return into its caller: `main` returning would call `exit` a
// second time, concurrently with the stop block's, and exit handlers would run twice.
std::atomic<bool> exiting{false};

}  // namespace

std::shared_ptr<Runner>* activeRunner = nullptr;

Runner::Runner(RunMode mode) : m_mode(mode), m_queue("com.morvent.tessaline.runner") {}

// `--list` wins over `--once` whatever their order, because it returns at once while `--once` is
// only remembered. Other arguments are ignored.
RunMode Runner::fromArguments(const std::vector<std::string>& arguments) {
    bool once = false;
    for (const auto& argument : arguments) {
        if (textEqual(argument, "--list"))
            return RunMode::list;
        if (textEqual(argument, "--once"))
            once = true;
    }
    return once ? RunMode::once : RunMode::stream;
}

RunMode Runner::fromEnvironment() {
    const char* value = std::getenv("VELDRA_NOWPLAYING_MODE");
    if (value == nullptr)
        return RunMode::stream;
    if (textEqual(value, "list"))
        return RunMode::list;
    if (textEqual(value, "once"))
        return RunMode::once;
    return RunMode::stream;
}

void Runner::run() {
    auto source = MediaRemoteSource::create();
    if (!source) {
        Emitter::shared().log("error", "MediaRemote is unavailable on this system");
        std::exit(1);
    }
    m_source = source;
    // The update callback is set and the hello line written before the source is started or
    // refreshed below, so reports from that start find a receiver.
    adopt(*m_source);
    Emitter::shared().hello(m_source->backend());
    std::weak_ptr<Runner> weak = weak_from_this();
    switch (m_mode) {
    case RunMode::stream:
        installSignals();
        // The reader calls these from its own thread, so a command is queued rather than carried
        // out there. The queued block locks the weak pointer again instead of carrying a strong
        // one.
        m_reader = std::make_unique<StdinReader>(
            [weak](Command command) {
                if (auto self = weak.lock())
                    self->m_queue.async([weak, command = std::move(command)] {
                        if (auto runner = weak.lock())
                            runner->execute(command);
                    });
            },
            [weak] {
                if (auto self = weak.lock())
                    self->stop();
            });
        m_reader->start();
        m_source->start();
        startResync();
        break;
    case RunMode::once:
        m_source->start();
        finishOneShot(2.5);
        break;
    case RunMode::list:
        m_source->refresh();
        finishOneShot(2.0);
        break;
    }
}

void Runner::installSignals() {
    std::weak_ptr<Runner> weak = weak_from_this();
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        // Until the source's catcher is in place, the signal is ignored instead of ending the
        // process by its default action.
        std::signal(signalNumber, SIG_IGN);
        auto source = std::make_unique<dispatch::SignalSource>(m_queue, signalNumber, [weak] {
            if (auto self = weak.lock())
                self->stop();
        });
        source->resume();
        // The catcher lasts only as long as its source, so the runner has to keep the sources.
        m_signals.push_back(std::move(source));
    }
    // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

void Runner::startResync() {
    std::weak_ptr<Runner> weak = weak_from_this();
    auto timer = std::make_shared<dispatch::TimerSource>(m_queue, seconds(resyncSeconds), seconds(resyncSeconds), [weak] {
        if (auto self = weak.lock(); self && self->m_source)
            self->m_source->refresh();
    });
    timer->resume();
    // The end of input may already have queued the stop block, which reads `resync`; so the
    // field is written on the runner queue, where that block runs.
    m_queue.async([weak, timer] {
        auto self = weak.lock();
        if (!self)
            return;
        // A stop block that ran earlier found no timer in the field to cancel, so it is cancelled
        // here.
        if (self->m_stopping) {
            timer->cancel();
            return;
        }
        self->m_resync = timer;
    });
}

void Runner::finishOneShot(double delay) {
    std::weak_ptr<Runner> weak = weak_from_this();
    m_queue.asyncAfter(seconds(delay), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // `m_idle` starts true, so an empty first report writes nothing; a one-shot run without a
        // state therefore writes its idle line here.
        if (self->m_mode == RunMode::once && !self->m_last)
            Emitter::shared().idle();
        self->stop();
    });
}

// Callable from any thread, as the work is queued. Signal, end of input and one-shot delay may
// each ask; `m_stopping` lets the first through.
void Runner::stop() {
    std::weak_ptr<Runner> weak = weak_from_this();
    m_queue.async([weak] {
        auto self = weak.lock();
        if (!self || self->m_stopping)
            return;
        self->m_stopping = true;
        if (self->m_resync) {
            self->m_resync->cancel();
            self->m_resync.reset();
        }
        if (self->m_source)
            self->m_source->stop();
        exiting.store(true);
        dispatch::runLoopStop();
        // `exit` does not return, so this block occupies the queue to the end and blocks queued
        // behind it never run.
        std::exit(0);
    });
}

void Runner::adopt(NowPlayingSource& source) {
    std::weak_ptr<Runner> weak = weak_from_this();
    source.setOnUpdate([weak](std::optional<NowPlaying> state) {
        auto self = weak.lock();
        if (!self)
            return;
        // The report moves onto the runner's queue, whichever thread the source calls from;
        // `mutable` allows it to be moved out again.
        self->m_queue.async([weak, state = std::move(state)]() mutable {
            if (auto runner = weak.lock())
                runner->detectChange(std::move(state));
        });
    });
}

SessionItem Runner::sessionItem(const NowPlaying& state) {
    return SessionItem{state.source.id, state.source.name, state.source.icon, state.playback.status};
}

void Runner::writeState(const NowPlaying& state) {
    std::optional<Emitter::ArtworkRef> reference;
    // The artwork goes to the emitter first because the state line needs the reference it returns.
    if (state.artwork)
        reference = Emitter::shared().artwork(*state.artwork);
    Emitter::shared().state(state, reference);
}

bool isQuiet(const NowPlaying& prev, const NowPlaying& now, double tolerance) {
    if (!textEqual(now.identity, prev.identity))
        return false;
    if (now.playback.status != prev.playback.status)
        return false;
    if (!(now.playback.rate == prev.playback.rate))
        return false;
    if (!(now.source == prev.source))
        return false;
    if (!(now.track == prev.track))
        return false;
    if (now.artwork.has_value() != prev.artwork.has_value())
        return false;
    // Presence already matches at this point, so `prev.artwork` holds a value whenever
    // `now.artwork` does.
    if (now.artwork && now.artwork->data.size() != prev.artwork->data.size())
        return false;
    double elapsed = (now.playback.sampledAt - prev.playback.sampledAt) / 1000.0;
    // A report sampled before the previous one cannot be extrapolated from it, so it counts as a
    // change.
    if (!(elapsed >= 0))
        return false;
    // Playing at rate 1 from position 10, a report 2000 ms later is expected at 12. With a
    // tolerance of 0.25, 12.2 is quiet and 13 is not. Unless playing, the position is expected to
    // stay put.
    double expected =
        prev.playback.position + (prev.playback.status == PlaybackStatus::playing ? prev.playback.rate * elapsed : 0.0);
    // A NaN difference passes: only a difference known to exceed the tolerance counts.
    return !(std::fabs(now.playback.position - expected) > tolerance);
}

void Runner::detectChange(std::optional<NowPlaying> incoming) {
    if (m_stopping)
        return;  // a report that reaches the queue after the stop block writes nothing
    if (!incoming) {
        m_last.reset();
        // Only the first empty report after a state writes an idle line; repeats are silent.
        if (!m_idle) {
            m_idle = true;
            Emitter::shared().idle();
        }
        return;
    }
    m_idle = false;
    std::optional<NowPlaying> prev = std::move(m_last);
    // Stored even when the report turns out quiet, so the next one is measured against the latest
    // report, not the last line written.
    m_last = *incoming;
    const NowPlaying& now = *incoming;
    if (!prev) {
        Emitter::shared().sessions({sessionItem(now)});
        writeState(now);
        return;
    }
    if (!(now.source == prev->source))
        Emitter::shared().sessions({sessionItem(now)});

    if (isQuiet(*prev, now, seekToleranceS))
        return;
    writeState(now);
}

// Writes the new position without waiting for a report and makes it the baseline. After a seek to
// 90 while playing at rate 1, a report sampled 0.1 s later at 90.1 is then quiet. Without a
// current state there is nothing to move.
void Runner::anchor(double position, Date at) {
    if (!m_last)
        return;
    NowPlaying copy = *m_last;
    copy.playback.position = position;
    copy.playback.sampledAt = unixMillis(at);
    m_last = copy;
    writeState(copy);
}

void Runner::execute(const Command& command) {
    if (!m_source)
        return;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Command::TransportCommand>) {
                m_source->send(c.transport);
            } else if constexpr (std::is_same_v<T, Command::Seek>) {
                Date issued = std::chrono::system_clock::now();
                if (m_source->seek(c.position))
                    anchor(c.position, issued);
            } else {
                // Any command other than transport or seek ends up here as a refresh.
                m_source->refresh();
            }
        },
        command.kind);
}

void runHelper(RunMode mode) {
    // The runner must already be owned by a shared pointer when `run` starts, or `weak_from_this`
    // would give empty pointers and its callbacks would do nothing.
    activeRunner = new std::shared_ptr<Runner>(std::make_shared<Runner>(mode));
    (*activeRunner)->run();
    dispatch::runLoopRun();
    while (exiting.load())
        pause();  // the stop block is ending the process
}

}  // namespace nowplaying
