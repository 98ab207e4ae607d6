// How to fix each trap, in general and in the configuration of each server. The fixes
// were tried on Debian 12's nginx, Apache, lighttpd and caddy against this check, except
// where fixes.cpp says otherwise.
#pragma once

#include "check/report.h"

namespace tw::check {

enum class Trap {
    QueryLinks,
    LeavesRoot,
    OtherHosts,
    CharacterReferences,
    PagesNotListings,
    PushBack,
    PassedOver,
    NoHttp2,
    NoLength,
    JavaNotAtFixedPlace,
};

// Sets `finding.fix` and `finding.serverFix` for the trap.
void addFix(Finding& finding, Trap trap);

}  // namespace tw::check
