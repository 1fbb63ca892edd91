/*
 * Drives the platform update agent over COM for the update module. getUpdateMgr creates the agent
 * through the verified creation and caches it in agent_. Each operation that talks to the agent
 * calls getUpdateMgr first, so one handle succeeds in creating the agent at most once. Texts reach
 * the agent as ComString objects, which free their BSTRs when each call returns. The
 * automatic-update setting lives in the autochk property of the default package: getUpdateSetting
 * reads it, and changeState writes it from a JSON request. personalize turns a products array into
 * an app-ID list for Install, and startUpdate starts an update of a package.
 */
#include "update/VlUpdateAgentHandle.h"

#include <cwctype>
#include <vector>

#include "Logging/LogManager.h"
#include "dll/TrustCheck.h"
#include "json/JSONParser.h"
#include "update/ComString.h"
#include "update/DecimalText.h"

namespace Tarsel {

namespace {

constexpr const wchar_t kLogFile[] = L"VlUpdateAgentHandle";
const std::wstring kDefaultPackage = L"default";
const std::wstring kAutoCheck = L"autochk";
// The setting reported when autochk has no value, and the option an on request uses when it gives
// none.
constexpr std::int32_t kDefaultSetting = 3;

// Case-insensitive equality using towlower on each character; both texts must end together, so
// "Off" matches "off" but "of" and "offx" do not.
bool equalsIgnoringCase(const std::wstring& a, const wchar_t* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return i == a.size() && b[i] == L'\0';
}

}  // namespace

ModuleStatus VlUpdateAgentHandle::getUpdateMgr() {
    if (agent_) {
        return MODULE_STATUS_SUCCESS;
    }
    // ReleaseAndGetAddressOf drops any earlier pointer before the out slot is filled.
    const HRESULT hr = createVerifiedInstance(CLSID_VlUpdateAgent, nullptr, CLSCTX_ALL, IID_IVlUpdateAgent,
                                              reinterpret_cast<void**>(agent_.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
        // Cleared so that nothing partial is cached and the next call tries creation again.
        agent_.Reset();
        TLOG(ETWLogging::LOG_ERROR, kLogFile, L"Tarsel::VlUpdateAgentHandle::getUpdateMgr",
             L"Failed to create IID_IVlUpdateAgent instance - error 0x%X", static_cast<unsigned>(hr));
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::getAgentProperty(const std::wstring& name, std::wstring& value,
                                                   const std::wstring& package) {
    const ModuleStatus status = getUpdateMgr();
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    const ComString packageText(package);
    const ComString nameText(name);
    ComString result;
    // Only S_OK counts as found; S_FALSE and failures both map to
    // MODULE_STATUS_PROPERTY_NOT_FOUND, which getUpdateSetting turns into the default.
    if (agent_->GetProperty(packageText.get(), nameText.get(), result.put()) != S_OK) {
        return MODULE_STATUS_PROPERTY_NOT_FOUND;
    }
    // A null result yields an empty text.
    value = result.text();
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::setProperty(const std::wstring& name, const std::wstring& valueText,
                                              const std::wstring& package) {
    const ModuleStatus status = getUpdateMgr();
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, L"Tarsel::VlUpdateAgentHandle::setProperty",
         L"Setting PackageID: '%s', PropertName: '%s', PropertyValue: '%s'", package.c_str(), name.c_str(),
         valueText.c_str());
    const ComString packageText(package);
    const ComString nameText(name);
    const ComString value(valueText);
    // Only S_OK counts as stored; S_FALSE also fails.
    if (agent_->SetProperty(packageText.get(), nameText.get(), value.get()) != S_OK) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::getUpdateSetting(std::int32_t& setting) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::getUpdateSetting";
    std::wstring text;
    const ModuleStatus status = getAgentProperty(kAutoCheck, text, kDefaultPackage);
    if (status == MODULE_STATUS_SUCCESS) {
        // toInt32 stops at the first non-digit, e.g. " 2x" gives 2. An empty or non-numeric value
        // throws std::invalid_argument and a value too large throws std::out_of_range; neither is
        // caught here.
        setting = internal::toInt32(text);
        return MODULE_STATUS_SUCCESS;
    }
    if (status == MODULE_STATUS_PROPERTY_NOT_FOUND) {
        setting = kDefaultSetting;
        TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction, L"Setting default 'Setting: %d'",
             kDefaultSetting);
        return MODULE_STATUS_SUCCESS;
    }
    TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error: It was not possible to get the Update setting");
    return status;
}

ModuleStatus VlUpdateAgentHandle::parsingChangeState(const std::wstring& request, bool& enable,
                                                     std::int32_t& option) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::parsingChangeState";
    // The defaults are set first, so a failed parse leaves enable true and option 3.
    enable = true;
    option = kDefaultSetting;
    JSONParser json;
    std::wstring state;
    if (!json.parse(request) || !json.getString(L"state", state)) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Failed to parse Json: %s", request.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (equalsIgnoringCase(state, L"off")) {
        enable = false;
    } else if (equalsIgnoringCase(state, L"on")) {
        enable = true;
    } else {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Invalid 'state': %s", state.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Without an integer option, on means 3 and off means 0, e.g. {"state":"ON"} gives true and 3.
    if (!json.getInt(L"option", option)) {
        option = enable ? kDefaultSetting : 0;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::changeState(const std::wstring& request, bool& enable,
                                              std::int32_t& option) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::changeState";
    // Only MODULE_STATUS_UNSUCCESSFUL is treated as a parse failure, and it is the only failure
    // parsingChangeState returns.
    if (parsingChangeState(request, enable, option) == MODULE_STATUS_UNSUCCESSFUL) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error parsing the change state request '%s'",
             request.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!enable) {
        option = 0;  // "off" wins over any option given with it
    }
    // Any integer option is stored as its decimal text, e.g. 2 as "2"; values above 3 are stored
    // too and are later published with error true.
    if (setProperty(kAutoCheck, std::to_wstring(option), kDefaultPackage) == MODULE_STATUS_UNSUCCESSFUL) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error applying the change of state");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::parsingAppIDList(const std::wstring& request, std::wstring& list) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::parsingAppIDList";
    list.clear();
    JSONParser json;
    std::vector<std::wstring> products;
    if (!json.parse(request) || !json.getStringArray(L"products", products, L"")) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Failed to parse Json: %s", request.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (products.empty()) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Empty products");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Each product is followed by a semicolon, e.g. ["a","b"] becomes "a;b;".
    for (const std::wstring& product : products) {
        list += product;
        list += L';';
    }
    // Only leading white space of the first product can be removed, since the joined list always
    // ends in a semicolon.
    list = internal::trimmed(list);
    // A single empty or all-white-space product, e.g. [" "], trims to ";" and is rejected.
    if (list == L";") {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Empty products");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::install(const std::wstring& list, const std::wstring& package) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::install";
    const ModuleStatus status = getUpdateMgr();
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    const ComString packageText(package);
    const ComString listText(list);
    const HRESULT hr = agent_->Install(packageText.get(), listText.get());
    if (FAILED(hr)) {
        TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction, L"Failed to call Install error is 0x%x",
             static_cast<unsigned>(hr));
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // S_FALSE means another instance of the update manager is running; it is reported as failure
    // even though it is a success code.
    if (hr == S_FALSE) {
        TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction,
             L"Another instance of update manager has already beening running");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::personalize(const std::wstring& request) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::personalize";
    std::wstring list;
    if (parsingAppIDList(request, list) == MODULE_STATUS_UNSUCCESSFUL) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error parsing the App ID list \"%s\"",
             request.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (install(list, kDefaultPackage) == MODULE_STATUS_UNSUCCESSFUL) {
        TLOG(ETWLogging::LOG_ERROR, kLogFile, kFunction, L"Error installing.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus VlUpdateAgentHandle::startUpdate(std::wstring& package) {
    static constexpr const wchar_t kFunction[] = L"Tarsel::VlUpdateAgentHandle::startUpdate";
    TLOG(ETWLogging::LOG_NORMAL, kLogFile, kFunction, L"Start update");
    // The agent is created before the package is looked at, so a creation failure is returned
    // whatever package was given.
    const ModuleStatus status = getUpdateMgr();
    if (status != MODULE_STATUS_SUCCESS) {
        return status;
    }
    package = internal::trimmed(package);
    // The package has just been trimmed in place; an empty or all-white-space name becomes
    // "default", which the caller sees through the reference.
    if (package.empty()) {
        package = kDefaultPackage;
    }
    const ComString packageText(package);
    // Any success code, S_FALSE included, counts as started.
    const HRESULT hr = agent_->StartUpdate(packageText.get());
    if (FAILED(hr)) {
        TLOG(ETWLogging::LOG_INFORMATION, kLogFile, kFunction, L"Failed to Start update error is 0x%x",
             static_cast<unsigned>(hr));
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Tarsel
