/*
 * Turns a module status code into its symbolic name. Success and invalid state are matched one by
 * one, the contiguous failure range is found by indexing a table, and any other value gets a
 * generic unknown name.
 */
#include "module/ModuleStatus.h"

#include <iterator>

namespace Tarsel {

namespace {

// Names of the contiguous codes 0x80000001..0x80000015, indexed by code minus 0x80000001.
constexpr const wchar_t* kFailureNames[] = {
    L"MODULE_STATUS_NOT_SUPPORTED",
    L"MODULE_STATUS_UNSUCCESSFUL",
    L"MODULE_STATUS_BUFFER_TOO_SMALL",
    L"MODULE_STATUS_NOT_IMPLEMENTED",
    L"MODULE_STATUS_INVALID_BUFFER_SIZE",
    L"MODULE_STATUS_DATA_ERROR",
    L"MODULE_STATUS_INVALID_HANDLE",
    L"MODULE_STATUS_INVALID_PARAMETER",
    L"MODULE_STATUS_NO_MEMORY",
    L"MODULE_STATUS_NOT_FOUND",
    L"MODULE_STATUS_ON_DEMAND_ENABLED",
    L"MODULE_STATUS_PROPERTY_NOT_FOUND",
    L"MODULE_STATUS_TIMEOUT",
    L"MODULE_STATUS_NO_SUBSCRIBERS",
    L"MODULE_STATUS_UNKNOWN_EXCEPTION",
    L"MODULE_STATUS_DUPLICATE_MODULE",
    L"MODULE_STATUS_PARTIAL_SUCCESS",
    L"MODULE_STATUS_UWP_APP_NOT_INSTALLED",
    L"MODULE_STATUS_APP_SERVICE_UNAVAILABLE",
    L"MODULE_STATUS_APP_SERVICE_UNAUTHORIZED",
    L"MODULE_STATUS_SESSION_INVALID",
};
// Adding a failure code at the end of the range without adding its name stops the build here
// instead of letting the lookup read past the table.
static_assert(std::size(kFailureNames) == MODULE_STATUS_SESSION_INVALID - MODULE_STATUS_NOT_SUPPORTED + 1,
              "one name per contiguous failure code");

}  // namespace

const wchar_t* moduleStatusName(ModuleStatus code) noexcept {
    if (code == MODULE_STATUS_SUCCESS) {
        return L"MODULE_STATUS_SUCCESS";
    }
    // Invalid state lies outside the contiguous failure range, so it needs its own check.
    if (code == MODULE_STATUS_INVALID_STATE) {
        return L"MODULE_STATUS_INVALID_STATE";
    }
    // Example: MODULE_STATUS_NOT_FOUND, one past NO_MEMORY, gives an index of 9 and the tenth
    // table entry; this depends on the table order matching the code order exactly.
    if (code >= MODULE_STATUS_NOT_SUPPORTED && code <= MODULE_STATUS_SESSION_INVALID) {
        return kFailureNames[code - MODULE_STATUS_NOT_SUPPORTED];
    }
    // Every result is a string literal with static storage, so callers may keep the pointer.
    return L"MODULE_STATUS_UNKNOWN";
}

}  // namespace Tarsel
