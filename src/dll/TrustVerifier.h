#pragma once
// Decides whether a file is trusted. First the platform's validation library, when the
// system component is installed and the library passed its own signature check; then the
// Authenticode list check: the trust catalog's lists when the catalog is loaded (reloaded
// once when the catalog-update atom exists), otherwise the built-in lists and then a newer
// catalog; a ".cab" file that still fails may carry a newer catalog, which is installed
// before the lists are tried again.
//
// One verifier serves the process (instance()); it reads the registry and loads the
// validation library once. Checks may run on any number of threads at once.

#include <windows.h>

#include <cstdint>
#include <memory>

#include "dll/TrustCatalog.h"
#include "dll/TrustLists.h"
#include "dll/ValidationControl.h"
#include "wrappers/RegKeyReader.h"
#include "wrappers/TrustAPI.h"

namespace Tarsel {

constexpr std::uint32_t kBaseBedrockVersion = 1504;

class TrustVerifier {
  public:
    // validation may be null; it is not released (it lives as long as the process).
    TrustVerifier(std::uint32_t version, ValidationControl* validation, TrustCatalog& catalog,
                  TrustLists builtIn, std::shared_ptr<Plinth::TrustAPI> api);

    // Reads the system component key through `registry` and asks the validation library
    // for its interface.
    static std::unique_ptr<TrustVerifier> create(const Plinth::RegKeyReader& registry, TrustCatalog& catalog,
                                                 TrustLists builtIn, std::shared_ptr<Plinth::TrustAPI> api);
    // The process-wide verifier: machine registry, process catalog, built-in lists.
    static TrustVerifier& instance();

    // 0 when the system component is not installed; 1504, or major*100+minor from
    // "bedrock_version" when that reads as at least 15.4.
    static std::uint32_t readVersion(const Plinth::RegKeyReader& registry) noexcept;

    // 0 trusted, 87 null or empty path, 5 not trusted.
    DWORD verify(const wchar_t* path) noexcept;

    std::uint32_t version() const noexcept { return version_; }
    ValidationControl* validation() const noexcept { return validation_; }

  private:
    bool validatedByLibrary(const wchar_t* path) noexcept;
    bool listCheck(const wchar_t* path);
    bool listCheckOnce(const wchar_t* path);

    const std::uint32_t version_;
    ValidationControl* const validation_;
    TrustCatalog& catalog_;
    const TrustLists builtIn_;
    const std::shared_ptr<Plinth::TrustAPI> api_;
};

}  // namespace Tarsel
