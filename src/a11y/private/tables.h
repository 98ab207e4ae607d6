// What each accessible role and state is on the bus: one row each. A role or state
// added to core/accessible.h is one more row here, and the compiler asks for it.
#pragma once
#ifndef TW_A11Y_PRIVATE
#error "a11y's private header: for the bridge and its tests only"
#endif

#include <cstdint>

#include "core/accessible.h"

namespace tw::a11y {

struct RoleRow {
    std::uint32_t atspi;  // AtspiRole
    const char* name;     // as AT-SPI names it: GetRoleName
    std::uint32_t layer;  // AtspiComponentLayer: a window's, or a widget's
};
RoleRow roleRow(accessible::Role role);

struct StateRow {
    std::uint32_t atspi;    // AtspiStateType: the bit in GetState's two words
    const char* eventName;  // the detail of its state-changed events
};
// State::Count has no row: ATSPI_STATE_INVALID and "".
StateRow stateRow(accessible::State state);

// The name of an object's one action, "" for none.
const char* actionName(accessible::Action action);

}  // namespace tw::a11y
