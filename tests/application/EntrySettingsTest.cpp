// The settings of the two ports' addresses and of the camera server's access control: a value
// the service cannot honour stops the start (RET_FAILED, a message naming the variable), an
// unset or empty one keeps the default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "Entry.h"
#include "HttpAccess.h"
#include "WebCamera.h"

namespace {

// Each test walks a table of values for an environment variable, sets the value, runs the
// service's own reader with stderr captured, and checks the result code together with whether
// stderr names the variable. The environment and the camera server's access object are shared by
// the whole process, so a value left behind by one row would reach the next. The rows therefore
// start from a known state, and the tests unset their variables at the end.
struct EnvRow {
    const char* value;  // null: unset
    bool ok;
};

void setOrUnset(const char* name, const char* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        // The last argument lets the value replace the one an earlier row left.
        setenv(name, value, 1);
    }
}

TEST(EntrySettingsTest, ListenAddressesAreIpv4OrNothing) {
    const EnvRow rows[] = {
        {nullptr, true},       {"", true},           {"127.0.0.1", true},
        {"0.0.0.0", true},     {"10.1.2.3", true},   {"localhost", false},
        {"1.2.3", false},      {"256.0.0.1", false}, {"::1", false},
        {" 127.0.0.1", false},
    };
    for (const char* name : {"CAMERA_HTTP_ADDRESS", "CAMERA_LOG_ADDRESS"}) {
        for (const EnvRow& r : rows) {
            SCOPED_TRACE(std::string(name) + "=" + (r.value ? r.value : "(unset)"));
            unsetenv("CAMERA_HTTP_ADDRESS");
            unsetenv("CAMERA_LOG_ADDRESS");
            setOrUnset(name, r.value);
            testing::internal::CaptureStderr();
            const RET_E got = readListenAddresses();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(r.ok ? RET_SUCCESS : RET_FAILED, got);
            EXPECT_EQ(r.ok, err.find(name) == std::string::npos) << err;
        }
    }
    setenv("CAMERA_LOG_ADDRESS", "127.0.0.1", 1);
    ASSERT_EQ(RET_SUCCESS, readListenAddresses());
    EXPECT_STREQ("127.0.0.1", logServerAddress());
    // Reading again after the unset must bring back null; the address of the previous read may not
    // linger.
    unsetenv("CAMERA_LOG_ADDRESS");
    ASSERT_EQ(RET_SUCCESS, readListenAddresses());
    EXPECT_EQ(nullptr, logServerAddress());
}

TEST(EntrySettingsTest, GuardIsAllOrWritesAndUsersAreOffWhenUnset) {
    unsetenv("CAMERA_HTTP_USERS");
    const struct {
        const char* value;
        bool ok;
        HttpAccess::Guard guard;
    } rows[] = {
        {nullptr, true, HttpAccess::Guard::ALL},   {"", true, HttpAccess::Guard::ALL},
        {"all", true, HttpAccess::Guard::ALL},     {"writes", true, HttpAccess::Guard::WRITES},
        {"Writes", false, HttpAccess::Guard::ALL}, {"reads", false, HttpAccess::Guard::ALL},
    };
    HttpAccess& access = WebCamera::getInstance()->getAccess();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        setOrUnset("CAMERA_HTTP_GUARD", r.value);
        // Starting from ALL, the "writes" row passes only if applyHttpSettings changes the guard
        // itself.
        access.setGuard(HttpAccess::Guard::ALL);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.ok ? RET_SUCCESS : RET_FAILED, applyHttpSettings());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok, err.find("CAMERA_HTTP_GUARD") == std::string::npos) << err;
        if (r.ok) {
            EXPECT_EQ(r.guard, access.getGuard());
        }
        EXPECT_FALSE(access.isOn());
    }
    unsetenv("CAMERA_HTTP_GUARD");
    // The guard is unset by now, so the refusal cannot come from it.
    setenv("CAMERA_HTTP_USERS", "/nonexistent/users", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RET_FAILED, applyHttpSettings());
    EXPECT_EQ("usb-camera: CAMERA_HTTP_USERS: /nonexistent/users: No such file or directory\n",
              testing::internal::GetCapturedStderr());
    EXPECT_FALSE(access.isOn());
    unsetenv("CAMERA_HTTP_USERS");
}

}  // namespace
