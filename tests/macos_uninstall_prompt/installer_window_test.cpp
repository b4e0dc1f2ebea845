// The progress panel drawn by GTK on a private X server, driven through the exported functions
// and by keys and close-box clicks as a person would give them.
#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"
#include "test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// GTK keeps caches for the life of the process; they are not leaks of the code under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using macos_uninstall_prompt::FerrowickInstallerProgressUI;
using ::testing::ElementsAre;

auto* const xvfb = static_cast<window_test::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new window_test::XvfbEnvironment));

constexpr char panelTitle[] = "Example App Setup";

GtkWindow* findPanel(const char* title = panelTitle)
{
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (char const* text = gtk_window_get_title(window); text != nullptr && std::strcmp(text, title) == 0)
            found = window;
    }
    g_list_free(toplevels);
    return found;
}

void collect(GtkWidget* widget, std::vector<GtkWidget*>& widgets)
{
    widgets.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next)
            collect(GTK_WIDGET(child->data), widgets);
        g_list_free(children);
    }
}

// What the panel shows, read back from the widgets themselves.
struct Drawn {
    std::vector<std::string> labels;
    double fraction = -1;
    bool closeVisible = false;
    bool closeHasFocus = false;
    bool visible = false;
    int width = 0;
    int height = 0;
};

Drawn drawn(GtkWindow* panel)
{
    Drawn result;
    std::vector<GtkWidget*> widgets;
    collect(GTK_WIDGET(panel), widgets);
    for (GtkWidget* widget : widgets) {
        if (GTK_IS_LABEL(widget) && gtk_widget_get_ancestor(widget, GTK_TYPE_BUTTON) == nullptr)
            result.labels.push_back(gtk_label_get_text(GTK_LABEL(widget)));
        if (GTK_IS_PROGRESS_BAR(widget))
            result.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(widget));
        if (GTK_IS_BUTTON(widget)) {
            EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget)), "Close");
            result.closeVisible = gtk_widget_get_visible(widget);
            result.closeHasFocus = gtk_widget_is_focus(widget);
        }
    }
    result.visible = gtk_widget_get_visible(GTK_WIDGET(panel));
    gtk_window_get_size(panel, &result.width, &result.height);
    return result;
}


// What the X server shows of a window, read over a connection of the test's own so that nothing
// of the panel's own connection is handled or flushed by looking.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<unsigned long> pixels;

    unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
    // The pixels of a rectangle, row by row.
    std::vector<unsigned long> region(GdkRectangle r) const
    {
        std::vector<unsigned long> out;
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                out.push_back(at(x, y));
        return out;
    }
};

Screenshot capture(Window window)
{
    Screenshot shot;
    Display* display = XOpenDisplay(nullptr);
    EXPECT_NE(display, nullptr);
    if (display == nullptr)
        return shot;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    EXPECT_NE(image, nullptr);
    if (image != nullptr) {
        shot.width = attributes.width;
        shot.height = attributes.height;
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                shot.pixels.push_back(XGetPixel(image, x, y));
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return shot;
}

// Whether the server shows the window (mapped and viewable), asked over a connection of our own.
bool mappedOnServer(Window window)
{
    Display* display = XOpenDisplay(nullptr);
    EXPECT_NE(display, nullptr);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XCloseDisplay(display);
    return attributes.map_state != IsUnmapped;
}

template <class Widget>
Widget* findWidget(GtkWindow* panel, int index = 0)
{
    std::vector<GtkWidget*> widgets;
    collect(GTK_WIDGET(panel), widgets);
    for (GtkWidget* widget : widgets) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, Widget::type()) && index-- == 0)
            return reinterpret_cast<Widget*>(widget);
    }
    return nullptr;
}

struct BarType {
    static GType type() { return GTK_TYPE_PROGRESS_BAR; }
};
struct LabelType {
    static GType type() { return GTK_TYPE_LABEL; }
};

// Where a widget lies inside the panel's window.
GdkRectangle placeOf(GtkWindow* panel, GtkWidget* widget)
{
    GdkRectangle r{};
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(panel), 0, 0, &r.x, &r.y);
    r.width = gtk_widget_get_allocated_width(widget);
    r.height = gtk_widget_get_allocated_height(widget);
    return r;
}

// The share of the bar, from its left end, that the screen shows filled: along the bar's middle
// row, the pixels in the theme's highlight colour (blue) rather than the trough's grey.
double shownFraction(const Screenshot& shot, GdkRectangle bar)
{
    auto filled = [](unsigned long pixel) {
        long red = static_cast<long>((pixel >> 16) & 0xFF);
        long blue = static_cast<long>(pixel & 0xFF);
        return blue - red > 80;
    };
    int y = bar.y + bar.height / 2;
    int first = -1;
    int last = -1;
    for (int x = bar.x; x < bar.x + bar.width; ++x) {
        if (filled(shot.at(x, y))) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    // A bar held at a value fills from its left end; a moving block does not.
    if (first < 0 || first > bar.x + 2)
        return 0;
    return static_cast<double>(last - bar.x + 1) / bar.width;
}

// How many pixels differ between two pictures of the same place.
std::size_t differing(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    if (a.size() != b.size())
        return std::max(a.size(), b.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        count += a[i] != b[i] ? 1 : 0;
    return count;
}

// Lets GTK do all the drawing it wants, the way a program with its own event loop would.
void settle()
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FerrowickInstallerProgressUI& controller(void* handle)
{
    return *static_cast<FerrowickInstallerProgressUI*>(handle);
}

Window xidOf(GtkWindow* panel)
{
    return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(panel)));
}

// What a window manager sends when the user clicks a window's close box.
void clickCloseBox(Window window)
{
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Once the server has handled the request, the event waits on the panel's connection.
    XSync(display, False);
    XCloseDisplay(display);
}

void pressKeys(Window window, const std::string& keys)
{
    EXPECT_EQ(window_test::pressKeys(std::to_string(window), keys), 0);
}

class InstallerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(xvfb->display.empty());
        ::unsetenv("FERROWICK_INSTALLER_UI_AUTOCLOSE");
    }
};

TEST_F(InstallerWindowTest, WholeLifeOfThePanel)
{
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    GtkWindow* panel = findPanel();
    ASSERT_NE(panel, nullptr);
    Drawn shown = drawn(panel);
    EXPECT_TRUE(shown.visible);
    EXPECT_EQ(shown.width, 460);
    EXPECT_EQ(shown.height, 190);
    EXPECT_THAT(shown.labels, ElementsAre("Installing Example App", "Preparing installation..."));
    EXPECT_FALSE(shown.closeVisible);
    EXPECT_FALSE(shown.closeHasFocus);
    EXPECT_TRUE(controller(ui).state().indeterminate);

    ferrowick_macos_installer_ui_set_phase(ui, "Decompressing application...", 0);
    ferrowick_macos_installer_ui_set_progress(ui, 25);
    EXPECT_DOUBLE_EQ(drawn(panel).fraction, 0.25);
    ferrowick_macos_installer_ui_set_progress(ui, 250);
    EXPECT_DOUBLE_EQ(drawn(panel).fraction, 1.0);
    EXPECT_EQ(controller(ui).state().value, 100);

    ferrowick_macos_installer_ui_set_progress(ui, 64);
    ferrowick_macos_installer_ui_set_phase(ui, "Installing application files...", 1);
    EXPECT_TRUE(controller(ui).state().animating);
    ferrowick_macos_installer_ui_set_phase(ui, "Creating shortcuts and integration...", 0);
    EXPECT_FALSE(controller(ui).state().indeterminate);
    EXPECT_DOUBLE_EQ(drawn(panel).fraction, 0.64);
    EXPECT_THAT(drawn(panel).labels,
                ElementsAre("Installing Example App", "Creating shortcuts and integration..."));

    ::setenv("FERROWICK_INSTALLER_UI_AUTOCLOSE", "1", 1);
    ferrowick_macos_installer_ui_complete(ui, 1, "Done installing.");
    shown = drawn(panel);
    EXPECT_THAT(shown.labels, ElementsAre("Installation complete", "Done installing."));
    EXPECT_DOUBLE_EQ(shown.fraction, 1.0);
    EXPECT_TRUE(shown.closeVisible);
    EXPECT_FALSE(shown.visible);
    EXPECT_TRUE(controller(ui).state().dismissed);

    ferrowick_macos_installer_ui_close(ui);
    EXPECT_EQ(findPanel(), nullptr);
}

// Each call leaves its change on the screen when it returns: nothing handles window events
// between two calls, so whatever is still to be drawn then stays undrawn.
TEST_F(InstallerWindowTest, EveryChangeIsOnTheScreenWhenTheCallReturns)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    GtkWindow* panel = findPanel();
    Window xid = xidOf(panel);
    GdkRectangle bar = placeOf(panel, GTK_WIDGET(findWidget<BarType>(panel)));
    GdkRectangle phase = placeOf(panel, GTK_WIDGET(findWidget<LabelType>(panel, 1)));
    Screenshot atStart = capture(xid);

    // Calls straight after the start, as the install makes them on a phase with counts.
    ferrowick_macos_installer_ui_set_phase(ui, "Decompressing application...", 0);
    ferrowick_macos_installer_ui_set_progress(ui, 10);
    ferrowick_macos_installer_ui_set_progress(ui, 25);
    ferrowick_macos_installer_ui_set_progress(ui, 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Screenshot shown = capture(xid);
    EXPECT_NEAR(shownFraction(shown, bar), 0.40, 0.03);
    EXPECT_GT(differing(shown.region(phase), atStart.region(phase)), 0u);
    settle();
    Screenshot settled = capture(xid);
    EXPECT_EQ(differing(shown.region(phase), settled.region(phase)), 0u);
    EXPECT_EQ(differing(shown.region(bar), settled.region(bar)), 0u);

    // A new phase and a percent over 100, then a long quiet step.
    ferrowick_macos_installer_ui_set_phase(ui, "Extracting application files...", 0);
    Screenshot newPhase = capture(xid);
    EXPECT_GT(differing(newPhase.region(phase), settled.region(phase)), 0u);
    EXPECT_NEAR(shownFraction(newPhase, bar), 0.40, 0.03);
    ferrowick_macos_installer_ui_set_progress(ui, 250);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shown = capture(xid);
    EXPECT_EQ(shownFraction(shown, bar), 1.0);
    EXPECT_EQ(differing(shown.region(phase), newPhase.region(phase)), 0u);
    settle();
    settled = capture(xid);
    EXPECT_EQ(differing(shown.region(phase), settled.region(phase)), 0u);
    EXPECT_EQ(differing(shown.region(bar), settled.region(bar)), 0u);

    ferrowick_macos_installer_ui_close(ui);
}

// complete with auto-close returns with the panel gone from the screen.
TEST_F(InstallerWindowTest, AutoCloseTakesThePanelOffTheScreen)
{
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    Window xid = xidOf(findPanel());
    EXPECT_TRUE(mappedOnServer(xid));
    ::setenv("FERROWICK_INSTALLER_UI_AUTOCLOSE", "1", 1);
    ferrowick_macos_installer_ui_complete(ui, 1, "Done.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(mappedOnServer(xid));
    ferrowick_macos_installer_ui_close(ui);
}

// Long texts keep the panel 460 wide: the phase label ends in an ellipsis, the instruction is cut.
TEST_F(InstallerWindowTest, LongTextsKeepTheWidth)
{
    std::string longName(300, 'N');
    void* ui = ferrowick_macos_installer_ui_start(longName.c_str());
    ASSERT_NE(ui, nullptr);
    GtkWindow* panel = findPanel((longName + " Setup").c_str());
    ASSERT_NE(panel, nullptr);
    ferrowick_macos_installer_ui_set_phase(ui, std::string(400, 'p').c_str(), 0);
    Drawn shown = drawn(panel);
    EXPECT_EQ(shown.width, 460);
    EXPECT_EQ(shown.height, 190);
    XWindowAttributes attributes{};
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XGetWindowAttributes(display, xidOf(panel), &attributes);
    XCloseDisplay(display);
    EXPECT_EQ(attributes.width, 460);

    auto* instruction = GTK_LABEL(findWidget<LabelType>(panel, 0));
    auto* phase = GTK_LABEL(findWidget<LabelType>(panel, 1));
    EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(phase)), 460 - 2 * 24);
    EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(phase)));
    EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(instruction)));
    EXPECT_EQ(gtk_label_get_text(instruction), "Installing " + longName);
    ferrowick_macos_installer_ui_close(ui);
}

TEST_F(InstallerWindowTest, FailedCompletionWaitsUntilReturnPressesClose)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    GtkWindow* panel = findPanel();
    ferrowick_macos_installer_ui_set_phase(ui, "Extracting application files...", 0);
    ferrowick_macos_installer_ui_set_progress(ui, 53);
    Window xid = xidOf(panel);

    // The key arrives while the panel waits; until then nothing handles window events.
    std::thread person([xid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressKeys(xid, "Return");
    });
    ferrowick_macos_installer_ui_complete(ui, 0, "Disk full.");
    person.join();

    Drawn shown = drawn(panel);
    EXPECT_THAT(shown.labels, ElementsAre("Installation failed", "Disk full."));
    EXPECT_DOUBLE_EQ(shown.fraction, 0.53);
    EXPECT_TRUE(shown.closeVisible);
    EXPECT_TRUE(shown.closeHasFocus);
    EXPECT_FALSE(shown.visible);
    EXPECT_TRUE(controller(ui).state().dismissed);
    ferrowick_macos_installer_ui_close(ui);
}

TEST_F(InstallerWindowTest, CloseBoxBeepsDuringInstallAndClosesAfterCompletion)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    GtkWindow* panel = findPanel();
    Window xid = xidOf(panel);

    clickCloseBox(xid);
    ferrowick_macos_installer_ui_set_progress(ui, 30);
    EXPECT_EQ(controller(ui).state().beeps, 1u);
    EXPECT_TRUE(drawn(panel).visible);
    EXPECT_FALSE(controller(ui).state().dismissed);
    ferrowick_macos_installer_ui_set_progress(ui, 40);
    EXPECT_DOUBLE_EQ(drawn(panel).fraction, 0.40);

    std::thread person([xid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        clickCloseBox(xid);
    });
    ferrowick_macos_installer_ui_complete(ui, 1, nullptr);
    person.join();
    EXPECT_EQ(controller(ui).state().beeps, 1u);
    EXPECT_TRUE(controller(ui).state().dismissed);
    EXPECT_FALSE(drawn(panel).visible);
    // The panel is only hidden by its close box; it lives until close.
    EXPECT_EQ(findPanel(), panel);
    ferrowick_macos_installer_ui_close(ui);
    EXPECT_EQ(findPanel(), nullptr);
}

TEST_F(InstallerWindowTest, AutoCloseNeedsExactlyOne)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    for (char const* value : {"true", "01", "1 ", ""}) {
        SCOPED_TRACE(value);
        ::setenv("FERROWICK_INSTALLER_UI_AUTOCLOSE", value, 1);
        void* ui = ferrowick_macos_installer_ui_start("Example App");
        ASSERT_NE(ui, nullptr);
        Window xid = xidOf(findPanel());
        bool pressed = false;
        std::thread person([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pressed = true;
            pressKeys(xid, "Return");
        });
        ferrowick_macos_installer_ui_complete(ui, 1, nullptr);
        person.join();
        // complete came back only because of the key press.
        EXPECT_TRUE(pressed);
        EXPECT_TRUE(controller(ui).state().dismissed);
        ferrowick_macos_installer_ui_close(ui);
    }
}

TEST_F(InstallerWindowTest, StartRefusesUnusableNames)
{
    EXPECT_EQ(ferrowick_macos_installer_ui_start(nullptr), nullptr);
    EXPECT_EQ(ferrowick_macos_installer_ui_start(""), nullptr);
    EXPECT_EQ(ferrowick_macos_installer_ui_start("Bad \xC3("), nullptr);
    // GTK keeps untitled helper windows of its own (tooltips); a panel always has a title.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next)
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(item->data)), nullptr);
    g_list_free(toplevels);
}

TEST_F(InstallerWindowTest, CallsOffTheMainThreadChangeNothing)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    void* fromThread = reinterpret_cast<void*>(1);
    std::thread([&] { fromThread = ferrowick_macos_installer_ui_start("Example App"); }).join();
    EXPECT_EQ(fromThread, nullptr);
    EXPECT_EQ(findPanel(), nullptr);

    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    ferrowick_macos_installer_ui_set_progress(ui, 10);
    std::thread([ui] {
        ferrowick_macos_installer_ui_set_phase(ui, "Elsewhere", 1);
        ferrowick_macos_installer_ui_set_progress(ui, 90);
        ferrowick_macos_installer_ui_complete(ui, 1, "Elsewhere");
    }).join();
    auto const& state = controller(ui).state();
    EXPECT_EQ(state.phase, "Preparing installation...");
    EXPECT_EQ(state.value, 10);
    EXPECT_FALSE(state.indeterminate);
    EXPECT_FALSE(state.terminal);
    EXPECT_DOUBLE_EQ(drawn(findPanel()).fraction, 0.10);

    // Closing elsewhere releases the handle; the window itself goes when the main thread next
    // handles events.
    std::thread([ui] { ferrowick_macos_installer_ui_close(ui); }).join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(findPanel(), nullptr);
}

// The handle released on another thread while the main thread waits in complete: the waiting
// panel stays usable until the person closes it, and goes away once complete has returned.
TEST_F(InstallerWindowTest, CloseElsewhereWhileCompleteWaitsTakesEffectAfterIt)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    ASSERT_NE(ui, nullptr);
    Window xid = xidOf(findPanel());
    std::thread person([ui, xid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ferrowick_macos_installer_ui_close(ui);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pressKeys(xid, "Return");
    });
    ferrowick_macos_installer_ui_complete(ui, 1, "Done.");
    person.join();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(findPanel(), nullptr);
}

}  // namespace
