// Tarnwhistle's entry point. The command line is ignored.
#include "app/app.h"

int main() { return tw::app::runApp({}); }
