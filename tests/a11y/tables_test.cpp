// The role and state tables against the names at-spi2-core's own client library gives
// the numbers: a row whose number and name disagree, or that maps to the wrong AT-SPI
// role or state, shows here.
#include "tables.h"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tw::a11y {
namespace {

using accessible::Role;
using accessible::State;

// What libatspi calls role `number`, as a screen reader shows it.
std::string atspiRoleName(std::uint32_t number) {
    gchar* name = atspi_role_get_name(static_cast<AtspiRole>(number));
    std::string out = name != nullptr ? name : "(none)";
    g_free(name);
    return out;
}

// The nick libatspi gives state `number`: the detail of its state-changed events.
std::string atspiStateName(std::uint32_t number) {
    auto* type = static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
    const GEnumValue* value = g_enum_get_value(type, static_cast<gint>(number));
    std::string out = value != nullptr ? value->value_nick : "(none)";
    g_type_class_unref(type);
    return out;
}

TEST(A11yTables, EachRoleIsTheAtspiRoleOfItsName) {
    struct Want {
        Role role;
        const char* name;
        std::uint32_t layer;
    };
    const Want roles[] = {
        {Role::Application, "application", ATSPI_LAYER_WIDGET},
        {Role::Frame, "frame", ATSPI_LAYER_WINDOW},
        {Role::Label, "label", ATSPI_LAYER_WIDGET},
        {Role::Separator, "separator", ATSPI_LAYER_WIDGET},
        {Role::StatusBar, "status bar", ATSPI_LAYER_WIDGET},
        {Role::ProgressBar, "progress bar", ATSPI_LAYER_WIDGET},
        {Role::CheckBox, "check box", ATSPI_LAYER_WIDGET},
        {Role::PushButton, "push button", ATSPI_LAYER_WIDGET},
        {Role::Alert, "alert", ATSPI_LAYER_WINDOW},
        {Role::Notification, "notification", ATSPI_LAYER_WIDGET},
    };
    std::set<std::uint32_t> numbers;
    for (const Want& want : roles) {
        SCOPED_TRACE(want.name);
        const RoleRow row = roleRow(want.role);
        EXPECT_STREQ(row.name, want.name);
        EXPECT_EQ(atspiRoleName(row.atspi), want.name) << "role number " << row.atspi;
        EXPECT_EQ(row.layer, want.layer);
        EXPECT_TRUE(numbers.insert(row.atspi).second) << "two roles share number " << row.atspi;
    }
}

TEST(A11yTables, EachStateIsTheAtspiStateOfItsEventName) {
    struct Want {
        State state;
        const char* name;
    };
    const Want states[] = {
        {State::Active, "active"},
        {State::Busy, "busy"},
        {State::Checkable, "checkable"},
        {State::Checked, "checked"},
        {State::Enabled, "enabled"},
        {State::Focusable, "focusable"},
        {State::Focused, "focused"},
        {State::Horizontal, "horizontal"},
        {State::Indeterminate, "indeterminate"},
        {State::Modal, "modal"},
        {State::Resizable, "resizable"},
        {State::Sensitive, "sensitive"},
        {State::Showing, "showing"},
        {State::SingleLine, "single-line"},
        {State::Visible, "visible"},
    };
    ASSERT_EQ(std::size(states), static_cast<std::size_t>(accessible::kStateCount));
    std::set<std::uint32_t> bits;
    for (const Want& want : states) {
        SCOPED_TRACE(want.name);
        const StateRow row = stateRow(want.state);
        EXPECT_STREQ(row.eventName, want.name);
        EXPECT_EQ(atspiStateName(row.atspi), want.name) << "state number " << row.atspi;
        // GetState answers two 32-bit words.
        EXPECT_LT(row.atspi, 64u);
        EXPECT_NE(row.atspi, static_cast<std::uint32_t>(ATSPI_STATE_INVALID));
        EXPECT_TRUE(bits.insert(row.atspi).second) << "two states share bit " << row.atspi;
    }
    EXPECT_EQ(stateRow(State::Count).atspi, static_cast<std::uint32_t>(ATSPI_STATE_INVALID));
    EXPECT_STREQ(stateRow(State::Count).eventName, "");
}

}  // namespace
}  // namespace tw::a11y
