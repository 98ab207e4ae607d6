// The window model as an accessible tree, and the events between two trees. Pure: the
// UI thread calls it after a frame; the accessibility bridge serves what it returns.
//
// The tree follows the widget tables: an application holds one frame (the window) with
// one object per WidgetId in column order, then a notification that carries the latest
// spoken status (hidden until one is spoken); each open error dialog is an alert beside the frame, holding its
// message and its OK button.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/accessible.h"
#include "shell/app_metadata.h"
#include "shell/frame_info.h"
#include "shell/main_window.h"

namespace tw::shell {

// Object ids: the application, the frame, the widgets (by WidgetId), the notification,
// then three per open dialog (the alert, its message, its OK button), oldest first.
inline constexpr int kFrameNodeId = 1;
constexpr int nodeIdOf(WidgetId id) { return 2 + indexOf(id); }
inline constexpr int kNotificationNodeId = 2 + kWidgetCount;
inline constexpr int kFirstDialogNodeId = 100;
constexpr int dialogNodeId(std::size_t dialog) { return kFirstDialogNodeId + 3 * static_cast<int>(dialog); }

// The tree for `model` as `frame` shows it, the application named as `app`.
// `announcement` names the notification (the last status spoken); empty while nothing
// has been.
accessible::Tree accessibleTree(const MainWindow& model, const FrameInfo& frame, const AppMetadata& app,
                                const std::string& announcement);

// What a client that knows `before` must hear to know `after`: objects removed, then
// objects added, then each object's name, text, value and states, and the focus gained
// last of all. Geometry alone is not announced.
std::vector<accessible::Event> accessibleEvents(const accessible::Tree& before, const accessible::Tree& after);

// The events that speak each of `spoken` in turn through the notification, and as an
// announcement for clients that know one. `wasShowing`: the notification already shows
// an earlier status.
std::vector<accessible::Event> announcementEvents(bool wasShowing, const std::vector<std::string>& spoken);

// Keeps the last tree handed over and turns each new frame into an update. UI thread.
class AccessiblePublisher {
public:
    explicit AccessiblePublisher(const AppMetadata& app) : app_(app) {}

    // A status to be spoken was set (MainWindow::onStatusSet): it is spoken with the next
    // update, also when a later status replaces it before the next frame. An empty one
    // says nothing.
    void statusSet(const std::string& text);
    // Null when nothing changed since the last update.
    std::optional<accessible::Update> update(const MainWindow& model, const FrameInfo& frame);
    // The next update starts afresh: its tree comes with no events (a client that joins
    // reads the whole tree).
    void reset();

private:
    AppMetadata app_;  // views of the build's own texts
    std::shared_ptr<const accessible::Tree> last_;
    static constexpr std::size_t kMaxSpoken = 16;
    std::vector<std::string> spoken_;
    std::string announcement_;
};

// Does what a client asked, with the guards of the mouse: a disabled widget does
// nothing, and while a dialog is open only its OK button acts. UI thread.
void applyAccessibleRequest(MainWindow& model, const accessible::Request& request);

}  // namespace tw::shell
