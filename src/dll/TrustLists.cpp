/*
 * Builds the build-time trust lists and catalog-signer thumbprint, and turns 40-digit hexadecimal
 * text into 20-byte thumbprints. Each public getter keeps its result in a function-local static,
 * so the build settings are read once, on the first call. A malformed built-in value throws
 * std::logic_error to that first caller.
 */
#include "dll/TrustLists.h"

#include <stdexcept>

#include "dll/TrustBuildSettings.h"

namespace Tarsel {
namespace {

// Gives 0-15 for a digit in either letter case, and -1 for any other character, which
// parseThumbprint treats as failure.
int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

TrustLists makeBuiltIn() {
    TrustLists lists;
    lists.version = kBuiltInTrustListsVersion;
    // The publisher table ends with a null entry, and the loop stops there.
    for (const wchar_t* const* name = buildsettings::kTrustedPublishers; *name != nullptr; ++name) {
        lists.publishers.emplace_back(*name);
    }
    const std::wstring roots = buildsettings::kTrustedRoots;
    std::size_t start = 0;
    // Splits on commas, so "AA..,BB.." gives two roots and an empty string gives none. A trailing
    // comma ends the loop because start reaches size(). An empty piece between two commas fails to
    // parse and throws.
    while (start < roots.size()) {
        std::size_t end = roots.find(L',', start);
        if (end == std::wstring::npos) {
            end = roots.size();
        }
        Thumbprint root{};
        // The build checks the format; a bad value here is a broken build, not input.
        if (!parseThumbprint(roots.substr(start, end - start), root)) {
            throw std::logic_error("malformed built-in root thumbprint");
        }
        lists.roots.push_back(root);
        start = end + 1;
    }
    return lists;
}

Thumbprint makeCatalogSigner() {
    Thumbprint signer{};
    if (!parseThumbprint(buildsettings::kCatalogSigner, signer)) {
        throw std::logic_error("malformed catalog-signing thumbprint");
    }
    return signer;
}

}  // namespace

// Parses into a local array and assigns only on success, so a failed parse leaves the caller's
// value untouched. For example, the pair "1F" gives 1*16+15 = 31.
bool parseThumbprint(const std::wstring& text, Thumbprint& thumbprint) {
    if (text.size() != thumbprint.size() * 2) {
        return false;
    }
    Thumbprint parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        parsed[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    thumbprint = parsed;
    return true;
}

const TrustLists& builtInTrustLists() {
    // If makeBuiltIn throws, the static stays uninitialized, and the next call tries again.
    static const TrustLists lists = makeBuiltIn();
    return lists;
}

const Thumbprint& catalogSignerThumbprint() {
    static const Thumbprint signer = makeCatalogSigner();
    return signer;
}

}  // namespace Tarsel
