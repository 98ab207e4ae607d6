// The geometry Component answers with, which Text's character boxes build on
// (defined in interfaces/component.cpp).
#pragma once
#ifndef TW_A11Y_PRIVATE
#error "a11y's private header: for the bridge and its tests only"
#endif

#include <cstdint>

#include "core/accessible.h"

namespace tw::a11y {

// An object's extents in the coordinates a client asked for: 0 the screen, 1 the
// window, 2 the parent.
accessible::Box extentsIn(const accessible::Tree& tree, const accessible::Node& n, std::uint32_t coords);
bool contains(const accessible::Box& b, int x, int y);

}  // namespace tw::a11y
