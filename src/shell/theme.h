// The fixed dark theme: sizes in device-independent units and the colours the window is
// drawn with. Layout multiplies every size by the monitor's content scale.
#pragma once

#include <cstdint>

namespace tw::shell::theme {

// The standard padding: around the window's content, inside the card, between the
// rows of the column and between the two buttons.
inline constexpr float kPadding = 8.0f;
// Space between a widget's frame and its text.
inline constexpr float kInnerPadding = 8.0f;
inline constexpr float kTextSize = 15.0f;
// Vertical room above and below a line of text in labels, bars and the check box.
inline constexpr float kLineInset = 4.0f;
inline constexpr float kSeparatorThickness = 1.0f;
inline constexpr float kCardRadius = 18.0f;
inline constexpr float kWidgetRadius = 5.0f;
inline constexpr float kCheckBoxRadius = 4.0f;
inline constexpr float kFocusRingWidth = 2.0f;

// The initial drawing area of the window.
inline constexpr float kInitialWidth = 720.0f;
inline constexpr float kInitialHeight = 380.0f;

// Error dialogs.
inline constexpr float kDialogMaxWidth = 600.0f;
inline constexpr float kDialogMaxWindowFraction = 0.9f;
inline constexpr float kDialogSlack = 32.0f;
inline constexpr float kDialogIconSize = 22.0f;
inline constexpr float kDialogRadius = 10.0f;

// Straight (not premultiplied) RGBA.
struct Color {
    std::uint8_t r, g, b, a;
};

inline constexpr Color kBackground{24, 25, 30, 255};
inline constexpr Color kCard{0, 0, 0, 165};
inline constexpr Color kOverlay{0, 0, 0, 70};
inline constexpr Color kDialogShade{0, 0, 0, 110};
inline constexpr Color kDialogFill{38, 40, 47, 255};
inline constexpr Color kDialogBorder{78, 82, 95, 255};
inline constexpr Color kDialogShadow{0, 0, 0, 28};  // each of its three rings
inline constexpr Color kText{236, 238, 243, 255};
inline constexpr Color kTextDisabled{128, 131, 140, 255};
inline constexpr Color kSeparator{255, 255, 255, 60};
inline constexpr Color kAccent{66, 133, 244, 255};
inline constexpr Color kAccentHover{92, 153, 255, 255};
inline constexpr Color kAccentPressed{48, 108, 214, 255};
// What is drawn on the accent colour and the error icon: the check mark, the OK button's
// text, the exclamation mark.
inline constexpr Color kOnAccent{255, 255, 255, 255};
inline constexpr Color kButton{255, 255, 255, 34};
inline constexpr Color kButtonHover{255, 255, 255, 56};
inline constexpr Color kButtonPressed{255, 255, 255, 80};
inline constexpr Color kButtonDisabled{255, 255, 255, 14};
inline constexpr Color kButtonBorder{255, 255, 255, 40};
inline constexpr Color kButtonBorderDisabled{255, 255, 255, 18};
inline constexpr Color kCheckBoxBorder{255, 255, 255, 150};  // the unticked square's
inline constexpr Color kTrack{255, 255, 255, 36};
inline constexpr Color kFocusRing{120, 170, 255, 255};
inline constexpr Color kError{229, 57, 53, 255};

}  // namespace tw::shell::theme
