#include <gtest/gtest.h>

#include "support/CapturingLog.h"
#include "support/CrashGuard.h"

int main(int argc, char** argv) {
    testsupport::installCrashGuard();
    // Before anything logs: every log line of the process goes to the capture.
    testsupport::CapturingLog::install();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
