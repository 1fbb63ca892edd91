/*
 * Finds the running executable's folder and adds a DER certificate file to the local machine's
 * ROOT store.
 */
#include "support/MachineRoot.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

#include "wrappers/UniqueHandle.h"

namespace testsupport {

std::wstring executableFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring full(path, length);
    // find_last_of accepts either separator. If there is none, npos makes substr return the whole
    // path.
    return full.substr(0, full.find_last_of(L"\\/"));
}

bool addToMachineRoot(const std::wstring& file) {
    std::string der;
    if (FILE* stream = _wfopen(file.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t got; (got = fread(buffer, 1, sizeof(buffer), stream)) > 0;) {
            der.append(buffer, got);
        }
        fclose(stream);
    }
    // An unreadable file and an empty file both leave der empty and return false before any store
    // is opened.
    if (der.empty()) {
        return false;
    }
    const Plinth::UniqueCertStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) {
        return false;
    }
    // CERT_STORE_ADD_USE_EXISTING makes a certificate already in the store count as success, so
    // repeated runs do not fail.
    const BOOL added = CertAddEncodedCertificateToStore(
        store.get(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    return added != FALSE;
}

}  // namespace testsupport
