#pragma once
// The signed trust catalog ("trusted.js"): a text file that extends or replaces the
// built-in trust lists. It is used only when its embedded signature has exactly one
// signer whose certificate thumbprint is the build's catalog-signing thumbprint and the
// file hash is intact; no chain is built for it.
//
// Format (8-bit text, CR before LF dropped): lines trimmed of blanks and tabs; empty lines
// and lines starting with "/*", "//" or "*/" skipped; "[name]" starts a section (an empty
// name invalidates the file); other lines are values of the current section, lines before
// the first section are ignored, repeated sections collect both. "VER" holds exactly one
// decimal number; "ORG" publisher names; "SER" blocked serials; "SHA" root thumbprints of
// 40 hex digits. Lines longer than kMaxCatalogLine or files above kMaxCatalogSize are
// refused.
//
// Thread safety: a reader/writer lock (shared for reads of the flag and lists, exclusive
// for load, reset, reload and install); between processes, a shared byte-range lock on the
// file while reading it and an exclusive one while replacing it.

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dll/TrustLists.h"
#include "wrappers/TrustAPI.h"

namespace Tarsel {

using CatalogSections = std::map<std::string, std::vector<std::string>>;

constexpr std::size_t kMaxCatalogLine = 4096;
constexpr std::size_t kMaxCatalogSize = 4 * 1024 * 1024;
// Announces to every process that a newer catalog has been installed.
constexpr wchar_t kCatalogUpdateAtom[] = L"67136527-5D6B-4AC9-865B-3E392E982420";

// Parses catalog text into sections. False when the text is invalid (empty section name,
// overlong line); sections is then unspecified.
bool parseCatalog(const std::string& text, CatalogSections& sections);

// Derives the lists: "VER" exactly one decimal value, "ORG" and "SER" in file order,
// "SHA" values of 40 hex digits. False (lists untouched) on any malformed value.
bool deriveTrustLists(const CatalogSections& sections, TrustLists& lists);

// The catalog signature rule: one signer, thumbprint == signer, hash check passes.
bool verifyCatalogSignature(const wchar_t* path, Plinth::TrustAPI& api, const Thumbprint& signer) noexcept;

class TrustCatalog {
  public:
    // An empty path means defaultPath(); a null api the real system calls.
    explicit TrustCatalog(std::wstring path = std::wstring(), std::shared_ptr<Plinth::TrustAPI> api = nullptr,
                          const Thumbprint& signer = catalogSignerThumbprint());
    ~TrustCatalog();
    TrustCatalog(const TrustCatalog&) = delete;
    TrustCatalog& operator=(const TrustCatalog&) = delete;

    // The process-wide catalog at the default path.
    static TrustCatalog& process();
    // "<drive of the Windows folder>\Program Files\Common Files\Vantrel\Platform\Core\trusted.js".
    static std::wstring defaultPath();

    const std::wstring& path() const noexcept { return path_; }
    bool isLoaded() const noexcept;
    // Succeeds at once when already loaded.
    bool load() noexcept;
    void reset() noexcept;
    bool reload() noexcept;
    // Catalog version, 0 when not loaded.
    std::uint32_t version() const noexcept;
    CatalogSections sections() const;

    // Runs check(lists) under the shared lock; false when not loaded.
    template <class Check>
    bool checkWithLists(Check&& check) const {
        std::shared_lock<std::shared_mutex> guard(lock_);
        return loaded_ && check(lists_);
    }

    // Validates a candidate catalog file and, when it is newer than this catalog and at
    // least version 8, installs it over this catalog's file, announces it with the global
    // atom and reloads. A failed replace is scheduled for the next restart (false).
    bool installCandidate(const wchar_t* candidatePath) noexcept;

  private:
    bool loadLocked();
    void resetLocked() noexcept;
    bool replaceFileLocked(const std::wstring& candidatePath);

    const std::wstring path_;
    const std::shared_ptr<Plinth::TrustAPI> api_;
    const Thumbprint signer_;
    mutable std::shared_mutex lock_;
    bool loaded_ = false;
    CatalogSections sections_;
    TrustLists lists_;
};

}  // namespace Tarsel
