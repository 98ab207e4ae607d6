// The names the bridge speaks on the two buses, each written once: the desktop's
// accessibility switch and bus launcher on the session bus, and AT-SPI's registry,
// object paths and interfaces on the accessibility bus.
#pragma once
#ifndef TW_A11Y_PRIVATE
#error "a11y's private header: for the bridge and its tests only"
#endif

namespace tw::a11y::names {

// ---- the session bus: at-spi2-core's bus launcher --------------------------------------
inline constexpr char kLauncher[] = "org.a11y.Bus";  // its well-known name and interface
inline constexpr char kLauncherPath[] = "/org/a11y/bus";
inline constexpr char kStatus[] = "org.a11y.Status";  // IsEnabled, ScreenReaderEnabled
inline constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// ---- the accessibility bus --------------------------------------------------------------
inline constexpr char kRegistry[] = "org.a11y.atspi.Registry";
inline constexpr char kSocket[] = "org.a11y.atspi.Socket";
// Every object lives under kObjectPrefix; the application is its "root".
inline constexpr char kObjectPrefix[] = "/org/a11y/atspi/accessible";
inline constexpr char kRootPath[] = "/org/a11y/atspi/accessible/root";
inline constexpr char kNullPath[] = "/org/a11y/atspi/null";
inline constexpr char kCachePath[] = "/org/a11y/atspi/cache";

inline constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
inline constexpr char kComponent[] = "org.a11y.atspi.Component";
inline constexpr char kText[] = "org.a11y.atspi.Text";
inline constexpr char kAction[] = "org.a11y.atspi.Action";
inline constexpr char kValue[] = "org.a11y.atspi.Value";
inline constexpr char kApplication[] = "org.a11y.atspi.Application";
inline constexpr char kCache[] = "org.a11y.atspi.Cache";
inline constexpr char kObjectEvents[] = "org.a11y.atspi.Event.Object";
inline constexpr char kWindowEvents[] = "org.a11y.atspi.Event.Window";

// ---- either bus ---------------------------------------------------------------------------
inline constexpr char kUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char kLocal[] = "org.freedesktop.DBus.Local";  // sd-bus's own Disconnected

}  // namespace tw::a11y::names
