// The rows are switches with no default, so that -Wswitch (an error in this build)
// names a role or state that has none.
#include "tables.h"

#include <atspi/atspi-constants.h>

namespace tw::a11y {

using accessible::Role;
using accessible::State;

RoleRow roleRow(Role role) {
    constexpr std::uint32_t widget = ATSPI_LAYER_WIDGET;
    constexpr std::uint32_t window = ATSPI_LAYER_WINDOW;
    switch (role) {
    case Role::Application: return {ATSPI_ROLE_APPLICATION, "application", widget};
    case Role::Frame: return {ATSPI_ROLE_FRAME, "frame", window};
    case Role::Label: return {ATSPI_ROLE_LABEL, "label", widget};
    case Role::Separator: return {ATSPI_ROLE_SEPARATOR, "separator", widget};
    case Role::StatusBar: return {ATSPI_ROLE_STATUS_BAR, "status bar", widget};
    case Role::ProgressBar: return {ATSPI_ROLE_PROGRESS_BAR, "progress bar", widget};
    case Role::CheckBox: return {ATSPI_ROLE_CHECK_BOX, "check box", widget};
    case Role::PushButton: return {ATSPI_ROLE_PUSH_BUTTON, "push button", widget};
    case Role::Alert: return {ATSPI_ROLE_ALERT, "alert", window};
    case Role::Notification: return {ATSPI_ROLE_NOTIFICATION, "notification", widget};
    }
    return {ATSPI_ROLE_UNKNOWN, "unknown", widget};
}

StateRow stateRow(State state) {
    switch (state) {
    case State::Active: return {ATSPI_STATE_ACTIVE, "active"};
    case State::Busy: return {ATSPI_STATE_BUSY, "busy"};
    case State::Checkable: return {ATSPI_STATE_CHECKABLE, "checkable"};
    case State::Checked: return {ATSPI_STATE_CHECKED, "checked"};
    case State::Enabled: return {ATSPI_STATE_ENABLED, "enabled"};
    case State::Focusable: return {ATSPI_STATE_FOCUSABLE, "focusable"};
    case State::Focused: return {ATSPI_STATE_FOCUSED, "focused"};
    case State::Horizontal: return {ATSPI_STATE_HORIZONTAL, "horizontal"};
    case State::Indeterminate: return {ATSPI_STATE_INDETERMINATE, "indeterminate"};
    case State::Modal: return {ATSPI_STATE_MODAL, "modal"};
    case State::Resizable: return {ATSPI_STATE_RESIZABLE, "resizable"};
    case State::Sensitive: return {ATSPI_STATE_SENSITIVE, "sensitive"};
    case State::Showing: return {ATSPI_STATE_SHOWING, "showing"};
    case State::SingleLine: return {ATSPI_STATE_SINGLE_LINE, "single-line"};
    case State::Visible: return {ATSPI_STATE_VISIBLE, "visible"};
    case State::Count: break;
    }
    return {ATSPI_STATE_INVALID, ""};
}

const char* actionName(accessible::Action action) {
    switch (action) {
    case accessible::Action::Click: return "click";
    case accessible::Action::Toggle: return "toggle";
    case accessible::Action::None: break;
    }
    return "";
}

}  // namespace tw::a11y
