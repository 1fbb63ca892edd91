// Cost of a trust check compared with its floor, the WinVerifyTrust hash check alone.
//   trusted file:   built-in lists pass on the first signer
//   untrusted file: signed by an unlisted publisher; the lists fail and the (absent)
//                   catalog is looked for before the refusal

#include <windows.h>

#include <cstdio>
#include <string>

#include "harness/Bench.h"
#include "support/MachineRoot.h"
#include "dll/TrustCheck.h"
#include "wrappers/TrustAPI.h"

namespace {

std::wstring fixture(const wchar_t* name) {
    return testsupport::executableFolder() + L"\\trust-fixtures\\" + name;
}

// The test root must be in the machine ROOT store for the trusted file's chain to end there.
bool installTestRoot() {
    return testsupport::addToMachineRoot(fixture(L"root.cer"));
}

}  // namespace

int main() {
    if (!installTestRoot()) {
        std::fprintf(stderr, "cannot install the test root (build the trust fixtures first)\n");
        return 1;
    }
    const std::wstring trusted = fixture(L"good.dll");
    const std::wstring untrusted = fixture(L"wrongname.dll");
    if (Tarsel::verifyFileTrust(trusted.c_str()) != 0 || Tarsel::verifyFileTrust(untrusted.c_str()) == 0) {
        std::fprintf(stderr, "fixtures do not give the expected verdicts\n");
        return 1;
    }
    const auto api = Plinth::TrustAPI::System();

    bench::Options options;
    options.iterations = 40;
    options.warmupRuns = 1;
    options.runs = 7;
    bench::Suite suite("trust check vs WinVerifyTrust hash check", options);
    suite.add(
        "WinVerifyTrust hash check",
        [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                const LONG rc = api->VerifyFileHash(trusted.c_str());
                bench::doNotOptimize(&rc);
            }
        },
        true);
    suite.add("verifyFileTrust trusted", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const DWORD rc = Tarsel::verifyFileTrust(trusted.c_str());
            bench::doNotOptimize(&rc);
        }
    });
    suite.add("verifyFileTrust untrusted", [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const DWORD rc = Tarsel::verifyFileTrust(untrusted.c_str());
            bench::doNotOptimize(&rc);
        }
    });
    return suite.run();
}
