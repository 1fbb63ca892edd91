/*
 * Runs one-time machine setup for the host: loading a library to call one of its no-argument
 * exports, and importing a DER certificate file into the local machine ROOT store. registerServer
 * and resetAgentStore both go through callExport, which turns load and lookup failures into
 * HRESULTs and passes the export's own result through unchanged. addTrustedRoot reads the whole
 * file, checks its size, then adds it, reporting each failure as text in failure, with hresultText
 * formatting codes for those messages.
 */
#include "Setup.h"

#include <wincrypt.h>

#include <cstdio>
#include <vector>

#include "Handles.h"

namespace anvil {

namespace {

using ExportFn = HRESULT(WINAPI*)();

// The library is held by library only for this call's scope, so the export runs and returns while
// it is still loaded.
HRESULT callExport(const std::wstring& path, const char* name) {
    UniqueLibrary library(::LoadLibraryW(path.c_str()));
    if (!library) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    const auto function = bindExport<ExportFn>(library.get(), name);
    if (function == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    return function();
}

// Certificates are small; anything past this is not one.
constexpr LONGLONG kMaxCertificateSize = 64 * 1024;

}  // namespace

HRESULT registerServer(const std::wstring& path) {
    return callExport(path, "DllRegisterServer");
}

HRESULT resetAgentStore(const std::wstring& path) {
    return callExport(path, "AgentResetStore");
}

bool addTrustedRoot(const std::wstring& certificateFile, std::wstring& failure) {
    UniqueHandle file(::CreateFileW(certificateFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // release() keeps the wrapper from owning INVALID_HANDLE_VALUE as if it were an open
        // handle.
        file.release();
        failure = L"cannot open " + certificateFile + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    LARGE_INTEGER size = {};
    // Only sizes from 1 to 65536 bytes pass, so an empty or oversized file is rejected before any
    // buffer is allocated.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxCertificateSize) {
        failure = certificateFile + L" is not a certificate file";
        return false;
    }
    std::vector<BYTE> der(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!::ReadFile(file.get(), der.data(), static_cast<DWORD>(der.size()), &read, nullptr) ||
        read != der.size()) {
        failure = L"cannot read " + certificateFile + L" (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    UniqueCertStore store(
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"));
    if (!store) {
        failure =
            L"cannot open the local machine ROOT store (error " + std::to_wstring(::GetLastError()) + L")";
        return false;
    }
    // CERT_STORE_ADD_USE_EXISTING keeps an identical certificate already in the store and still
    // reports success.
    if (!::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                            nullptr)) {
        failure = certificateFile + L" could not be added to the ROOT store (" +
                  hresultText(HRESULT_FROM_WIN32(::GetLastError())) + L")";
        return false;
    }
    return true;
}

std::wstring hresultText(HRESULT hr) {
    wchar_t text[16] = {};
    // The cast prints negative HRESULTs as unsigned, so E_FAIL shows as 0x80004005; those ten
    // characters plus the terminator fit the 16-slot buffer.
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace anvil
