/*
 * Checks moduleStatusName against a table of codes and their expected wide names, including codes
 * with no name that must fall back to MODULE_STATUS_UNKNOWN.
 */
#include <gtest/gtest.h>

#include "module/ModuleStatus.h"

namespace Tarsel {
namespace {

TEST(ModuleStatusName, NamesEveryCodeOfTheTable) {
    struct Case {
        ModuleStatus code;
        const wchar_t* name;
    };
    // The last four rows have no name of their own: the code just after a named one, the bare high
    // bit, 1 and all bits set. Each must come back as MODULE_STATUS_UNKNOWN.
    const Case cases[] = {
        {0x00000000, L"MODULE_STATUS_SUCCESS"},         {0x80000001, L"MODULE_STATUS_NOT_SUPPORTED"},
        {0x80000002, L"MODULE_STATUS_UNSUCCESSFUL"},    {0x80000008, L"MODULE_STATUS_INVALID_PARAMETER"},
        {0x8000000D, L"MODULE_STATUS_TIMEOUT"},         {0x8000000F, L"MODULE_STATUS_UNKNOWN_EXCEPTION"},
        {0x80000015, L"MODULE_STATUS_SESSION_INVALID"}, {0x800000FF, L"MODULE_STATUS_INVALID_STATE"},
        {0x80000016, L"MODULE_STATUS_UNKNOWN"},         {0x80000000, L"MODULE_STATUS_UNKNOWN"},
        {0x00000001, L"MODULE_STATUS_UNKNOWN"},         {0xFFFFFFFF, L"MODULE_STATUS_UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The code is streamed in hex into the failure message, so a failing row can be
        // identified.
        EXPECT_STREQ(c.name, moduleStatusName(c.code)) << std::hex << c.code;
    }
}

}  // namespace
}  // namespace Tarsel
