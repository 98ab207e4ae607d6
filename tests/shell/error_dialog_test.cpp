/*
 * Gives each message to a new window's error dialog and compares the text it stores; the first
 * character may take two bytes, so upper-casing must work on characters, not bytes.
 */
#include <gtest/gtest.h>

#include "shell/main_window.h"

namespace tw::shell {
namespace {

TEST(ErrorDialog, MessageIsShownWithItsFirstCharacterUpperCased) {
    struct Case {
        const char* name;
        const char* message;
        const char* want;
    };
    const Case cases[] = {
        {"ascii", "error uploading Java: x", "Error uploading Java: x"},
        {"already upper", "$HOME is not defined", "$HOME is not defined"},
        {"cyrillic", "ошибка", "Ошибка"},
        {"latin-1", "élan", "Élan"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow w;
        w.showErrorDialog(Error::failure(c.message));
        // Ends the test here, since back() on an empty list is undefined.
        ASSERT_EQ(w.dialogs().size(), 1u);
        EXPECT_EQ(w.dialogs().back(), c.want);
    }
}

}  // namespace
}  // namespace tw::shell
