#pragma once
// Shared pieces of the trust tests: fixture paths, a per-test registry root, a temporary
// folder, the catalog-update atom cleanup and a TrustAPI stand-in for the calls Wine lacks.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dll/TrustLists.h"
#include "wrappers/RegKeyReader.h"
#include "wrappers/TrustAPI.h"

namespace trusttest {

// The folder of the test executable (build/bin).
std::wstring binFolder();
// build/bin/trust-fixtures/<name>.
std::wstring fixture(const wchar_t* name);

// The test lists: version 7, the test publisher, the test root.
Tarsel::TrustLists testLists();
Tarsel::Thumbprint thumbprint(const wchar_t* hex);

// A fresh registry key under HKEY_CURRENT_USER\Software\TarselTrustTests\<unique>, deleted
// with everything below it on destruction. reader() redirects reads into it.
class RegistryRoot {
  public:
    RegistryRoot();
    ~RegistryRoot();
    RegistryRoot(const RegistryRoot&) = delete;
    RegistryRoot& operator=(const RegistryRoot&) = delete;

    Plinth::RegKeyReader reader() const;
    // Creates prefix + subkey and sets a REG_SZ value there.
    void setString(const wchar_t* subkey, const wchar_t* name, const std::wstring& value) const;
    void createKey(const wchar_t* subkey) const;

  private:
    std::wstring path_;
};

// A fresh folder in the temporary folder, deleted with its content on destruction.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }
    void write(const wchar_t* name, const std::string& bytes) const;

  private:
    std::wstring path_;
};

std::string readFile(const std::wstring& path);
std::string narrowForTest(const std::wstring& text);
bool fileExists(const std::wstring& path);
// Files in the user's temporary folder whose names start with the prefix.
std::vector<std::wstring> tempFilesStartingWith(const wchar_t* prefix);

// Removes every reference on the catalog-update atom.
void deleteCatalogAtom();

// Real calls, except that ".js" files (which Wine cannot verify) get the embedded
// signature of `jsSignatureSource` and the hash result `jsHashResult`. Counts calls.
class ScriptTrustAPI : public Plinth::TrustAPI {
  public:
    explicit ScriptTrustAPI(std::wstring jsSignatureSource, LONG jsHashResult = 0);
    LONG VerifyFileHash(const wchar_t* path) noexcept override;
    DWORD QueryEmbeddedSignature(const wchar_t* path, Plinth::EmbeddedSignature& signature) noexcept override;

    std::wstring jsSignatureSource;
    LONG jsHashResult;

  private:
    static bool isScript(const wchar_t* path);
};

}  // namespace trusttest
