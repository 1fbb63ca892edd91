/*
 * Entry point for the end-to-end tests: installs the crash guard, then runs all tests without a
 * log capture.
 */
#include <gtest/gtest.h>

#include "support/CrashGuard.h"

int main(int argc, char** argv) {
    testsupport::installCrashGuard();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
