#pragma once
// The parameters of one signature check: which publishers, roots and signer serial numbers
// count. An empty publisher or root list does not restrict; an empty serial list blocks
// nothing. The built-in lists come from the build's trust settings.

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarsel {

using Thumbprint = std::array<std::uint8_t, 20>;

struct TrustLists {
    std::uint32_t version = 0;
    std::vector<std::wstring> publishers;
    std::vector<Thumbprint> roots;
    std::vector<std::wstring> blockedSerials;  // hexadecimal, most significant byte first
};

constexpr std::uint32_t kBuiltInTrustListsVersion = 7;

// Version 7 with the build's publisher names and root thumbprints; no blocked serials.
const TrustLists& builtInTrustLists();

// The build's catalog-signing thumbprint.
const Thumbprint& catalogSignerThumbprint();

// Exactly 40 hexadecimal digits, two per byte in order. Anything else is false.
bool parseThumbprint(const std::wstring& text, Thumbprint& thumbprint);

}  // namespace Tarsel
