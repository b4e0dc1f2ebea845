#include "extractor/macos_uninstall_prompt/gtk_backend.h"

#include <iterator>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace macos_uninstall_prompt {

namespace {

// Queued events are handled until none is left; the cap only guards against a source that is
// ready again every time it runs.
constexpr int maxDrainIterations = 10000;
constexpr guint pulseIntervalMs = 100;
// The longest a new panel waits to be mapped by the window manager.
constexpr guint mapWaitLimitMs = 1000;

void drainMainContext()
{
    for (int i = 0; i < maxDrainIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
}

gboolean onWaitLimit(gpointer timedOut)
{
    *static_cast<bool*>(timedOut) = true;
    return G_SOURCE_REMOVE;
}

// Handles events, waiting for new ones, until done is set or limitMs have passed.
void iterateUntil(const bool& done, guint limitMs)
{
    bool timedOut = false;
    guint timer = g_timeout_add(limitMs, onWaitLimit, &timedOut);
    while (!done && !timedOut)
        g_main_context_iteration(nullptr, TRUE);
    if (!timedOut)
        g_source_remove(timer);
}

void setFlag(bool* flag)
{
    *flag = true;
}

class GtkPanel final : public WindowBackend {
public:
    GtkPanel(const PanelContent& content, PanelDelegate& delegate)
        : m_delegate(delegate)
    {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(m_window);
        gtk_window_set_title(GTK_WINDOW(m_window), content.title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(m_window), GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(onDeleteEvent), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_size_request(box, 460, 190);
        gtk_container_add(GTK_CONTAINER(m_window), box);

        // The labels never widen the panel: the instruction is cut at the panel's edge, the
        // phase ends in an ellipsis.
        m_instruction = gtk_label_new(content.instruction.c_str());
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_size_new(17 * PANGO_SCALE));
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
        gtk_label_set_attributes(GTK_LABEL(m_instruction), attributes);
        pango_attr_list_unref(attributes);
        gtk_label_set_xalign(GTK_LABEL(m_instruction), 0);
        GtkWidget* clip = clippingFrame(m_instruction);
        placeFullWidth(clip, 24);
        gtk_box_pack_start(GTK_BOX(box), clip, FALSE, FALSE, 0);

        m_phase = gtk_label_new(content.phase.c_str());
        gtk_style_context_add_class(gtk_widget_get_style_context(m_phase), "dim-label");
        gtk_label_set_xalign(GTK_LABEL(m_phase), 0);
        gtk_label_set_ellipsize(GTK_LABEL(m_phase), PANGO_ELLIPSIZE_END);
        // Asks for no width of its own, so that it takes the width the panel gives it.
        gtk_label_set_max_width_chars(GTK_LABEL(m_phase), 1);
        placeFullWidth(m_phase, 12);
        gtk_box_pack_start(GTK_BOX(box), m_phase, FALSE, FALSE, 0);

        m_bar = gtk_progress_bar_new();
        gtk_widget_set_margin_start(m_bar, 24);
        gtk_widget_set_margin_end(m_bar, 24);
        gtk_widget_set_margin_top(m_bar, 18);
        gtk_box_pack_start(GTK_BOX(box), m_bar, FALSE, FALSE, 0);
        setIndeterminate(true);

        m_closeButton = gtk_button_new_with_label("Close");
        gtk_widget_set_can_default(m_closeButton, TRUE);
        gtk_widget_set_size_request(m_closeButton, 88, -1);
        gtk_widget_set_halign(m_closeButton, GTK_ALIGN_END);
        gtk_widget_set_valign(m_closeButton, GTK_ALIGN_END);
        gtk_widget_set_margin_end(m_closeButton, 24);
        gtk_widget_set_margin_bottom(m_closeButton, 18);
        gtk_widget_set_no_show_all(m_closeButton, TRUE);
        g_signal_connect(m_closeButton, "clicked", G_CALLBACK(onCloseClicked), this);
        gtk_box_pack_end(GTK_BOX(box), m_closeButton, TRUE, TRUE, 0);

        // The panel is on the screen when it is made: its first frame is drawn by the first
        // drain, so the window manager's map comes first.
        bool mapped = false;
        gulong mapHandler = g_signal_connect_swapped(m_window, "map-event", G_CALLBACK(setFlag), &mapped);
        gtk_widget_show_all(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
        iterateUntil(mapped, mapWaitLimitMs);
        g_signal_handler_disconnect(m_window, mapHandler);
    }

    ~GtkPanel() override
    {
        stopPulse();
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_closeButton, this);
        gtk_widget_destroy(m_window);
        g_object_unref(m_window);
    }

    GtkPanel(const GtkPanel&) = delete;
    GtkPanel& operator=(const GtkPanel&) = delete;

    void setInstruction(const std::string& text) override
    {
        gtk_label_set_text(GTK_LABEL(m_instruction), text.c_str());
    }

    void setPhase(const std::string& text) override
    {
        gtk_label_set_text(GTK_LABEL(m_phase), text.c_str());
    }

    void setIndeterminate(bool indeterminate) override
    {
        if (indeterminate) {
            if (m_pulse == 0)
                m_pulse = g_timeout_add(pulseIntervalMs, onPulse, m_bar);
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_bar));
            return;
        }
        stopPulse();
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar), m_value / 100.0);
    }

    void setValue(double value) override
    {
        m_value = value;
        if (m_pulse == 0)
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar), m_value / 100.0);
    }

    void showCloseButton() override
    {
        gtk_widget_show(m_closeButton);
        gtk_window_set_default(GTK_WINDOW(m_window), m_closeButton);
        gtk_widget_grab_focus(m_closeButton);
    }

    // Hidden on the server before it returns, not only queued.
    void orderOut() override
    {
        gtk_widget_hide(m_window);
        gdk_display_sync(gtk_widget_get_display(m_window));
    }

    void closePanel() override
    {
        stopPulse();
        orderOut();
    }

    void drainEvents() override
    {
        drainMainContext();
        paintNow();
    }

    void waitForEvents(double seconds) override
    {
        bool timedOut = false;
        guint timer = g_timeout_add(static_cast<guint>(seconds * 1000), onWaitLimit, &timedOut);
        g_main_context_iteration(nullptr, TRUE);
        if (!timedOut)
            g_source_remove(timer);
        drainEvents();
    }

    void beep() override { gdk_display_beep(gdk_display_get_default()); }

private:
    static void placeFullWidth(GtkWidget* widget, int top)
    {
        gtk_widget_set_margin_start(widget, 24);
        gtk_widget_set_margin_end(widget, 24);
        gtk_widget_set_margin_top(widget, top);
    }

    // Shows the start of a label as wide as it is given, cutting off the rest: the frame asks
    // for no width of its own, never scrolls and draws nothing besides the label.
    static GtkWidget* clippingFrame(GtkWidget* label)
    {
        GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(frame), FALSE);
        g_signal_connect(frame, "scroll-event", G_CALLBACK(gtk_true), nullptr);
        GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
        gtk_container_add(GTK_CONTAINER(viewport), label);
        gtk_container_add(GTK_CONTAINER(frame), viewport);
        return frame;
    }

    // Lays out and draws everything changed so far, now, and waits until the X server has drawn
    // it: nothing handles the panel's events between two calls, so a change left to GTK's frame
    // clock would only appear during the next call.
    void paintNow()
    {
        GdkWindow* window = gtk_widget_get_window(m_window);
        if (window != nullptr && gtk_widget_get_mapped(m_window)) {
            gtk_container_check_resize(GTK_CONTAINER(m_window));
            // The one synchronous way to draw in GTK 3; its replacement is the frame clock.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gdk_window_process_updates(window, TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
        }
        gdk_display_sync(gtk_widget_get_display(m_window));
    }

    void stopPulse()
    {
        if (m_pulse != 0)
            g_source_remove(m_pulse);
        m_pulse = 0;
    }

    static gboolean onPulse(gpointer bar)
    {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
        return G_SOURCE_CONTINUE;
    }

    // The panel is never destroyed by its close box: it is only hidden, and only when allowed.
    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self)
    {
        static_cast<GtkPanel*>(self)->m_delegate.windowShouldClose();
        return TRUE;
    }

    static void onCloseClicked(GtkButton*, gpointer self)
    {
        static_cast<GtkPanel*>(self)->m_delegate.dismiss();
    }

    PanelDelegate& m_delegate;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_instruction = nullptr;
    GtkWidget* m_phase = nullptr;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_closeButton = nullptr;
    guint m_pulse = 0;
    double m_value = 0;
};

gboolean runQueuedWork(gpointer data)
{
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
    (*work)();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool isMainThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

namespace {

// Puts back the dispositions of SIGPIPE and SIGIO that were in place when it was made.
class KeptSignalDispositions {
public:
    KeptSignalDispositions()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            m_saved[i] = ::sigaction(kSignals[i], nullptr, &m_actions[i]) == 0;
    }
    ~KeptSignalDispositions()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (m_saved[i])
                ::sigaction(kSignals[i], &m_actions[i], nullptr);
        }
    }
    KeptSignalDispositions(const KeptSignalDispositions&) = delete;
    KeptSignalDispositions& operator=(const KeptSignalDispositions&) = delete;

private:
    static constexpr int kSignals[] = {SIGPIPE, SIGIO};
    struct sigaction m_actions[std::size(kSignals)] {};
    bool m_saved[std::size(kSignals)] {};
};

bool openDisplay()
{
    // Only the desktop backends. GDK's default list ends with its web backend, whose socket
    // lookup creates the user's cache folder when no other backend can open a display; a window
    // attempt must leave the user's files alone.
    gdk_set_allowed_backends("wayland,x11");
    // GTK's start-up sets SIGPIPE to ignored, and an ignored signal is inherited by every child
    // the program starts afterwards: the program's own handlers are put back.
    KeptSignalDispositions kept;
    return gtk_init_check(nullptr, nullptr);
}

}  // namespace

bool ensureGtk()
{
    static bool const opened = openDisplay();
    return opened;
}

std::unique_ptr<WindowBackend> makeGtkPanel(const PanelContent& content, PanelDelegate& delegate)
{
    if (!ensureGtk())
        return nullptr;
    return std::make_unique<GtkPanel>(content, delegate);
}

int runGtkQuestion(const Question& question)
{
    if (!ensureGtk())
        return -1;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", question.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             question.informative.c_str());
    int response = firstButtonResponse;
    for (auto const& label : question.buttons) {
        // Labels are shown as they are; an underscore would otherwise mark a mnemonic.
        GtkWidget* button = gtk_button_new_with_label(label.c_str());
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response++);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), firstButtonResponse);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_present(GTK_WINDOW(dialog));
    int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    drainMainContext();
    return answer;
}

void runOnMainThread(std::function<void()> work)
{
    g_idle_add(runQueuedWork, new std::function<void()>(std::move(work)));
}

}  // namespace macos_uninstall_prompt
