// org.a11y.atspi.Cache, an object of its own: empty, so clients ask each object what
// they need.
#include "objects.h"

namespace tw::a11y {
namespace {

int getItems(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);  // an empty array
}

}  // namespace

extern const sd_bus_vtable kCacheVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", getItems, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace tw::a11y
