// What one drawn frame showed, as the window hands it to its frame observers (the
// accessibility link, the tests' probe): everything they say of the window comes from
// here and from the model.
#pragma once

#include "core/texts.h"
#include "shell/layout.h"

namespace tw::shell {

struct FrameInfo {
    Size windowSize;  // pixels
    float scale = 1;
    float lineHeight = 0;  // of the regular font
    FrameLayout layout;    // the column's and the dialogs'
    texts::DialogTexts dialogTexts;  // the dialogs' title and button text, in the desktop's language
    // Where the content area's top left is on the screen, and whether the window has the
    // input focus.
    Point screenOrigin;
    bool focused = false;
};

}  // namespace tw::shell
