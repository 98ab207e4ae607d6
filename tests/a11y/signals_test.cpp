// Each kind of event as the signal a screen reader receives: interface, member, detail,
// the two numbers and the data. Clients (Orca, pyatspi) take these fields by position,
// so a change in any of them is a change in what they hear.
#include "signals.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::a11y {
namespace {

using accessible::State;

std::string describe(const Signal& s) {
    std::string data;
    if (const int* n = std::get_if<int>(&s.data)) data = "i " + std::to_string(*n);
    if (const std::string* t = std::get_if<std::string>(&s.data)) data = "s '" + *t + "'";
    if (const ChildRef* c = std::get_if<ChildRef>(&s.data)) data = "ref " + std::to_string(c->id);
    return std::to_string(s.node) + " " + s.interface + "." + s.member + " '" + s.detail + "' " +
           std::to_string(s.detail1) + " " + std::to_string(s.detail2) + " " + data;
}

TEST(A11ySignals, EachKindOfEventAsItsSignal) {
    struct Case {
        accessible::Event event;
        const char* want;
    };
    const Case cases[] = {
        {accessible::StateChanged{5, State::Checked, true},
         "5 org.a11y.atspi.Event.Object.StateChanged 'checked' 1 0 i 0"},
        {accessible::StateChanged{5, State::SingleLine, false},
         "5 org.a11y.atspi.Event.Object.StateChanged 'single-line' 0 0 i 0"},
        {accessible::NameChanged{4, "Done"}, "4 org.a11y.atspi.Event.Object.PropertyChange 'accessible-name' 0 0 s 'Done'"},
        {accessible::ValueChanged{5}, "5 org.a11y.atspi.Event.Object.PropertyChange 'accessible-value' 0 0 i 0"},
        // The length counts characters: "Błąd 42%" is 10 bytes.
        {accessible::TextInserted{4, 0, "Błąd 42%"}, "4 org.a11y.atspi.Event.Object.TextChanged 'insert' 0 8 s 'Błąd 42%'"},
        {accessible::TextRemoved{5, 3, "42%"}, "5 org.a11y.atspi.Event.Object.TextChanged 'delete' 3 3 s '42%'"},
        {accessible::ChildAdded{0, 1, 100}, "0 org.a11y.atspi.Event.Object.ChildrenChanged 'add' 1 0 ref 100"},
        {accessible::ChildRemoved{0, 2, 103}, "0 org.a11y.atspi.Event.Object.ChildrenChanged 'remove' 2 0 ref 103"},
        {accessible::WindowCreated{100, "Error"}, "100 org.a11y.atspi.Event.Window.Create '' 0 0 s 'Error'"},
        {accessible::WindowDestroyed{100, "Error"}, "100 org.a11y.atspi.Event.Window.Destroy '' 0 0 s 'Error'"},
        {accessible::WindowActivated{1, "Velmoran Tarnwhistle"},
         "1 org.a11y.atspi.Event.Window.Activate '' 0 0 s 'Velmoran Tarnwhistle'"},
        {accessible::WindowDeactivated{1, "Velmoran Tarnwhistle"},
         "1 org.a11y.atspi.Event.Window.Deactivate '' 0 0 s 'Velmoran Tarnwhistle'"},
        // Polite (1), so that it waits for what is being said.
        {accessible::Announcement{1, "Done"}, "1 org.a11y.atspi.Event.Object.Announcement '' 1 0 s 'Done'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(describe(signalOf(c.event)), c.want);
    }
}

}  // namespace
}  // namespace tw::a11y
