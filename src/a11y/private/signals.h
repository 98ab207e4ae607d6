// The tree's events as AT-SPI signals: which signal each kind of event is, and what it
// carries. The form is decided without a bus, so that it tests as a table.
#pragma once
#ifndef TW_A11Y_PRIVATE
#error "a11y's private header: for the bridge and its tests only"
#endif

#include <systemd/sd-bus.h>

#include <string>
#include <variant>

#include "core/accessible.h"

namespace tw::a11y {

// Every org.a11y.atspi.Event.* signal is (detail, detail1, detail2, any_data, properties);
// any_data is a number, a text or a reference to another object.
struct ChildRef {
    int id = 0;
    friend bool operator==(const ChildRef&, const ChildRef&) = default;
};
struct Signal {
    int node = 0;           // whose path sends it
    const char* interface;  // org.a11y.atspi.Event.Object or .Window
    const char* member;
    const char* detail;
    int detail1 = 0;
    int detail2 = 0;
    std::variant<int, std::string, ChildRef> data;
};
Signal signalOf(const accessible::Event& event);

// Sends the signal for `event` from our objects on `bus`; `uniqueName` is ours there.
void sendSignal(sd_bus* bus, const std::string& uniqueName, const accessible::Event& event);

}  // namespace tw::a11y
