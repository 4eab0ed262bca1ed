// The fixture of a fault test of the real service: SetUp gives the test process a network and
// mount namespace of its own (skipped with the reason where that cannot be done, and under
// user-mode emulation) and makes the web root and the snapshot folder; TearDown prints the
// service's output after a failure. A subclass that adds to SetUp calls it first and returns
// when IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ServiceProcess.h"
#include "TestUtil.h"

namespace reliability {

class ServiceFaultFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNDER_EMULATION("the service's threads and namespaces under user-mode emulation");
        std::string why;
        if (!isolateProcess(why)) GTEST_SKIP() << "no namespace of its own: " << why;
        makeDirs(kRoot + "/www");
        makeDirs(kRoot + "/camera");
    }
    void TearDown() override {
        if (HasFailure())
            fprintf(stderr, "service output:\n%s\n", ServiceProcess::output().c_str());
    }

    ServiceProcess service;
};

}  // namespace reliability
