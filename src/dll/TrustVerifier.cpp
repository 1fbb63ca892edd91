/*
 * Decides trust for a path: first through the validation library, then through Authenticode list
 * checks. create reads the component version and asks the library for the newer interface, then
 * the older one. verify tries validatedByLibrary first and then listCheck, and turns any exception
 * into access denied. listCheckOnce prefers the loaded catalog and reloads it once when the update
 * atom exists. Otherwise it tries the built-in lists and then a catalog loaded on the spot.
 * listCheck may install a catalog carried by a ".cab" path and then try once more.
 */
#include "dll/TrustVerifier.h"

#include <climits>
#include <cwchar>
#include <string>

#include "dll/CatalogInstall.h"
#include "dll/SignatureCheck.h"
#include "dll/ValidationLibrary.h"

namespace Tarsel {
namespace {

// Byte limit for reading the version string.
constexpr std::size_t kVersionValueBytes = 128;

// Compares the last four characters ordinally, ignoring case. "SETUP.CAB" matches; "cab" and
// "a.cabx" do not.
bool hasCabExtension(const wchar_t* path) {
    const std::size_t length = std::wcslen(path);
    return length >= 4 && ::CompareStringOrdinal(path + length - 4, 4, L".cab", 4, TRUE) == CSTR_EQUAL;
}

}  // namespace

TrustVerifier::TrustVerifier(std::uint32_t version, ValidationControl* validation, TrustCatalog& catalog,
                             TrustLists builtIn, std::shared_ptr<Plinth::TrustAPI> api)
    : version_(version),
      validation_(validation),
      catalog_(catalog),
      builtIn_(std::move(builtIn)),
      api_(api ? std::move(api) : Plinth::TrustAPI::System()) {}

// A missing key gives 0, meaning not installed. An unreadable or unparsable value gives 1504.
// "15.10" gives 1510. "16.2" gives 1504, because the minor number alone must be at least 4.
std::uint32_t TrustVerifier::readVersion(const Plinth::RegKeyReader& registry) noexcept {
    Plinth::UniqueKey key;
    if (registry.OpenKey(kBedrockKey, key) != ERROR_SUCCESS) {
        return 0;
    }
    std::wstring text;
    if (Plinth::RegKeyReader::ReadString(key.get(), L"bedrock_version", kVersionValueBytes, text) !=
        ERROR_SUCCESS) {
        return kBaseBedrockVersion;
    }
    unsigned long major = 0;
    unsigned long minor = 0;
    if (std::swscanf(text.c_str(), L"%lu.%lu", &major, &minor) != 2 || major < 15 || minor < 4) {
        return kBaseBedrockVersion;
    }
    const unsigned long long version = 100ULL * major + minor;
    // A value that does not fit would wrap to an arbitrary version.
    return version <= UINT32_MAX ? static_cast<std::uint32_t>(version) : kBaseBedrockVersion;
}

std::unique_ptr<TrustVerifier> TrustVerifier::create(const Plinth::RegKeyReader& registry,
                                                     TrustCatalog& catalog, TrustLists builtIn,
                                                     std::shared_ptr<Plinth::TrustAPI> api) {
    // A null api means the system trust calls, both here and in the constructor.
    if (!api) {
        api = Plinth::TrustAPI::System();
    }
    const std::uint32_t version = readVersion(registry);
    void* validation = nullptr;
    // Version 0 skips the library, so validation stays null and verify goes straight to the list
    // check. After each failed request the pointer is reset, because the export may have written
    // to it.
    if (version != 0 && NotComDllGetInterface(registry, *api, L"korvaxa.dll", kValidationInterface2,
                                              &validation, nullptr) != 0) {
        validation = nullptr;
        if (NotComDllGetInterface(registry, *api, L"korvaxa.dll", kValidationInterface1, &validation,
                                  nullptr) != 0) {
            validation = nullptr;
        }
    }
    return std::make_unique<TrustVerifier>(version, static_cast<ValidationControl*>(validation), catalog,
                                           std::move(builtIn), std::move(api));
}

TrustVerifier& TrustVerifier::instance() {
    // Created once, kept with its validation interface until the process ends.
    static TrustVerifier* const verifier =
        create(Plinth::RegKeyReader(), TrustCatalog::process(), builtInTrustLists(), nullptr).release();
    return *verifier;
}

// Exceptions from the list check become 5, which keeps this noexcept.
DWORD TrustVerifier::verify(const wchar_t* path) noexcept {
    if (path == nullptr || *path == L'\0') {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        if (validatedByLibrary(path)) {
            return ERROR_SUCCESS;
        }
        return listCheck(path) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    } catch (...) {
        return ERROR_ACCESS_DENIED;
    }
}

bool TrustVerifier::validatedByLibrary(const wchar_t* path) noexcept {
    if (validation_ == nullptr) {
        return false;
    }
    // Above 1504 the request flag is 2, otherwise 1. For example, result[0] = 0x01 with bytes 4-7
    // = 02 00 00 00 gives verdict 2, which is trusted under flag 2 but not under flag 1.
    const std::uint32_t flag = version_ > kBaseBedrockVersion ? kValidateRequestV2 : kValidateRequestV1;
    std::uint8_t result[8] = {};
    if (FAILED(validation_->validate(path, flag, result))) {
        return false;
    }
    const std::uint32_t verdict =
        static_cast<std::uint32_t>(result[4]) | static_cast<std::uint32_t>(result[5]) << 8 |
        static_cast<std::uint32_t>(result[6]) << 16 | static_cast<std::uint32_t>(result[7]) << 24;
    return (result[0] & kValidationCompleted) != 0 && (verdict & flag) != 0;
}

bool TrustVerifier::listCheck(const wchar_t* path) {
    if (listCheckOnce(path)) {
        return true;
    }
    // Each step runs only if the one before it succeeded. A catalog is installed only for ".cab"
    // paths, and the check is repeated only after the install succeeds.
    return hasCabExtension(path) && installCatalogFromCab(path, catalog_) && listCheckOnce(path);
}

bool TrustVerifier::listCheckOnce(const wchar_t* path) {
    // The lambda captures the path and the trust calls, so only the lists vary between attempts.
    const auto check = [&](const TrustLists& lists) { return checkSignature(path, lists, *api_); };
    if (catalog_.isLoaded()) {
        if (catalog_.checkWithLists(check)) {
            return true;
        }
        // Another process installed a newer catalog: read it before giving up.
        return ::GlobalFindAtomW(kCatalogUpdateAtom) != 0 && catalog_.reload() &&
               catalog_.checkWithLists(check);
    }
    // With no catalog loaded, the built-in lists are tried first. The catalog is loaded only when
    // they fail, and it is used only if its version is newer than the built-in one (7).
    if (check(builtIn_)) {
        return true;
    }
    return catalog_.load() && catalog_.version() > builtIn_.version && catalog_.checkWithLists(check);
}

}  // namespace Tarsel
