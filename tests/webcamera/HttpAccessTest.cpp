// The access control alone: the credentials file's checks, the verdicts on Authorization
// values, the cache of verified values and the refusal of addresses after repeated failures.
#include "HttpAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "LogCapture.h"
#include "ResponderTestUtil.h"

namespace {

constexpr u32 kPeerA = 0x0a000005;  // 10.0.0.5
constexpr u32 kPeerB = 0x0a000006;

class HttpAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();
        ASSERT_FALSE(dir.path().empty());
        // Few rounds: the verdicts do not depend on them and the tests run under emulators too.
        alice = HttpAccess::hashOf("secret", "$6$rounds=1000$saltsaltsalt");
        bob = HttpAccess::hashOf("pass5", "$5$rounds=1000$pepper");
        ASSERT_EQ(0u, alice.find("$6$rounds=1000$saltsaltsalt$")) << alice;
        ASSERT_EQ(0u, bob.find("$5$rounds=1000$pepper$")) << bob;
    }
    void TearDown() override { defaultLogger(); }

    // A credentials file of text with the given mode; its path.
    std::string file(const std::string& text, mode_t mode = 0600) {
        const std::string path = dir.path() + "/users" + std::to_string(++files);
        EXPECT_TRUE(writeFile(path, text));
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    }
    std::string users() { return "alice:" + alice + "\nbob:" + bob + "\n"; }
    void loadUsers() {
        std::string error;
        ASSERT_EQ(RET_SUCCESS, access.load(file(users()).c_str(), error)) << error;
    }
    HttpAccess::Verdict check(const std::string& value, u32 peer = kPeerA, i64 nowMs = 1000) {
        return access.check(value.data(), static_cast<u32>(value.size()), 1, peer, nowMs);
    }

    TempDir dir;
    int files = 0;
    std::string alice;
    std::string bob;
    HttpAccess access;
};

TEST(HttpAccessPrimitivesTest, SipHashTestVectors) {
    u8 key[16];
    u8 msg[15];
    for (u8 i = 0; i < 16; ++i) key[i] = i;
    for (u8 i = 0; i < 15; ++i) msg[i] = i;
    EXPECT_EQ(0x726fdb47dd0e0e31ULL, HttpAccess::sipHash(key, msg, 0));
    EXPECT_EQ(0xa129ca6149be45e5ULL, HttpAccess::sipHash(key, msg, 15));
}

TEST(HttpAccessPrimitivesTest, StrictBase64) {
    const struct {
        const char* in;
        bool ok;
        const char* out;
    } rows[] = {
        {"YWxpY2U6c2VjcmV0", true, "alice:secret"},
        {"Ym9iOnNlY3JldA==", true, "bob:secret"},
        {"YWxpY2U6d3Jvbmc=", true, "alice:wrong"},
        {"", true, ""},
        {"YWxpY2U6c2VjcmV", false, ""},   // not a multiple of 4
        {"YWxp!2U6c2VjcmV0", false, ""},  // outside the alphabet
        {"Ym9i=nNlY3JldA==", false, ""},  // padding inside
        {"Ym9iOnNlY3JldA=a", false, ""},  // data after padding
        {"YWxpY2U6c2VjcmV0====", false, ""},
    };
    for (const auto& r : rows) {
        std::string out;
        EXPECT_EQ(r.ok, HttpAccess::decodeBase64(r.in, static_cast<u32>(strlen(r.in)), out))
            << r.in;
        if (r.ok) {
            EXPECT_EQ(r.out, out) << r.in;
        }
    }
}

// Every file the owner may have got wrong stops the start with the file and line named; none
// leaves the access control half on.
TEST_F(HttpAccessTest, BadCredentialsFilesAreRefusedWithFileAndLine) {
    const std::string longSalt = "$6$" + std::string(17, 's') + "$" + std::string(86, 'x');
    const struct {
        std::string text;
        mode_t mode;
        std::string want;  // in the message, after the path
    } rows[] = {
        {users(), 0602, ": anyone may write it"},
        {"", 0600, ": no user:hash line"},
        {"\n\n", 0600, ": no user:hash line"},
        {"alice " + alice + "\n", 0600, ": line 1: not of the form user:hash"},
        {users() + "carol:secret\n", 0600, ": line 3: not a crypt(3) hash"},
        {"carol:$1$salt$abcdefghijklmnopqrstuv\n", 0600, ": line 1: unknown hash scheme"},
        {"carol:$apr1$salt$abcdefghijklmnopqrstuv\n", 0600, ": line 1: unknown hash scheme"},
        {"carol:$2y$05$abcdefghijklmnopqrstuv\n", 0600, ": line 1: unknown hash scheme"},
        {"carol:" + alice.substr(0, alice.size() - 1) + "\n", 0600, ": line 1: malformed"},
        {"carol:" + longSalt + "\n", 0600, ": line 1: malformed"},
        {"carol:" + alice + "!\n", 0600, ": line 1: malformed"},
        {":" + alice + "\n", 0600, ": line 1: the user name is empty"},
        {users() + "\nalice:" + bob + "\n", 0600, ": line 4: the user is named twice"},
    };
    for (const auto& r : rows) {
        const std::string path = file(r.text, r.mode);
        std::string error;
        EXPECT_EQ(RET_FAILED, access.load(path.c_str(), error)) << r.text;
        EXPECT_EQ(0u, error.find(path + r.want)) << error;
        EXPECT_FALSE(access.isOn());
    }
    std::string error;
    const std::string missing = dir.path() + "/none";
    EXPECT_EQ(RET_FAILED, access.load(missing.c_str(), error));
    EXPECT_EQ(missing + ": No such file or directory", error);
    EXPECT_EQ(RET_FAILED, access.load(dir.path().c_str(), error));
    EXPECT_EQ(dir.path() + ": not a regular file", error);
    EXPECT_FALSE(access.isOn());
    // Windows line ends and blank lines are fine.
    EXPECT_EQ(RET_SUCCESS, access.load(file("\r\nalice:" + alice + "\r\n\r\n").c_str(), error))
        << error;
    EXPECT_TRUE(access.isOn());
}

TEST_F(HttpAccessTest, VerdictsOfAuthorizationValues) {
    loadUsers();
    const std::string over(HttpAccess::MAX_HEADER - 6 + 1, 'A');
    const struct {
        std::string value;
        HttpAccess::Verdict want;
    } rows[] = {
        {"Basic YWxpY2U6c2VjcmV0", HttpAccess::Verdict::GRANTED},  // alice:secret, SHA-512
        {"basic  YWxpY2U6c2VjcmV0 ", HttpAccess::Verdict::GRANTED},
        {"Basic Ym9iOnBhc3M1", HttpAccess::Verdict::GRANTED},         // bob:pass5, SHA-256
        {"Basic YWxpY2U6d3Jvbmc=", HttpAccess::Verdict::DENIED},      // wrong password
        {"Basic Ym9iOnNlY3JldA==", HttpAccess::Verdict::DENIED},      // bob with alice's password
        {"Basic Y2Fyb2w6c2VjcmV0", HttpAccess::Verdict::DENIED},      // carol: unknown user
        {"Basic YWxpOnNlY3JldA==", HttpAccess::Verdict::DENIED},      // ali: a prefix of alice
        {"Basic YWxpY2VzZWNyZXQ=", HttpAccess::Verdict::DENIED},      // no colon
        {"Basic OnNlY3JldA==", HttpAccess::Verdict::DENIED},          // empty user
        {"Basic YWxpY2U6c2VjcmV0AHg=", HttpAccess::Verdict::DENIED},  // NUL after the password
        {"Basic YWxp!2U6c2VjcmV0", HttpAccess::Verdict::DENIED},      // malformed base64
        {"Basic " + over, HttpAccess::Verdict::DENIED},               // over-long
        {"Bearer YWxpY2U6c2VjcmV0", HttpAccess::Verdict::DENIED},
        {"BasicYWxpY2U6c2VjcmV0", HttpAccess::Verdict::DENIED},
        {"Basic", HttpAccess::Verdict::DENIED},
        {"", HttpAccess::Verdict::DENIED},
    };
    u32 peer = kPeerA;
    for (const auto& r : rows) {
        // A peer each, so that no refusal gets in the way.
        EXPECT_EQ(r.want, check(r.value, ++peer)) << r.value;
    }
    const std::string good = "Basic YWxpY2U6c2VjcmV0";
    EXPECT_EQ(HttpAccess::Verdict::MISSING, access.check(nullptr, 0, 0, kPeerA, 1000));
    EXPECT_EQ(HttpAccess::Verdict::DENIED,
              access.check(good.data(), static_cast<u32>(good.size()), 2, kPeerA, 1000));
}

// A verified value is not verified again; a value that differs in any byte is.
TEST_F(HttpAccessTest, VerifiedValueIsCachedAsADigest) {
    loadUsers();
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic YWxpY2U6c2VjcmV0"));
    EXPECT_EQ(1u, access.getVerifyCount());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic YWxpY2U6c2VjcmV0", kPeerB));
    }
    EXPECT_EQ(1u, access.getVerifyCount());
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("basic YWxpY2U6c2VjcmV0"));
    EXPECT_EQ(2u, access.getVerifyCount());
    EXPECT_EQ(HttpAccess::Verdict::DENIED, check("Basic YWxpY2U6c2VjcmV1"));
    EXPECT_EQ(3u, access.getVerifyCount());
    // More verified values than the cache holds: the earliest is verified again.
    for (u32 i = 0; i < HttpAccess::CACHE_SIZE; ++i) {
        EXPECT_EQ(HttpAccess::Verdict::GRANTED,
                  check("Basic" + std::string(i + 1, ' ') + "Ym9iOnBhc3M1"));
    }
    const u32 before = access.getVerifyCount();
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic YWxpY2U6c2VjcmV0"));
    EXPECT_EQ(before + 1, access.getVerifyCount());
}

// From the fifth failure on, an address is refused without a verification for a time that
// doubles; other addresses and values verified before are not; a success clears the count.
TEST_F(HttpAccessTest, RepeatedFailuresRefuseTheAddressForADoublingTime) {
    loadUsers();
    LogCapture log;
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic Ym9iOnBhc3M1", kPeerA, 0));
    const std::string wrong = "Basic YWxpY2U6d3Jvbmc=";
    for (u32 i = 0; i < HttpAccess::FAILURES_BEFORE_REFUSAL; ++i) {
        EXPECT_EQ(HttpAccess::Verdict::DENIED, check(wrong, kPeerA, 10));
    }
    const u32 verified = access.getVerifyCount();
    EXPECT_EQ(HttpAccess::Verdict::REFUSED, check("Basic YWxpY2U6c2VjcmV0", kPeerA, 20));
    EXPECT_EQ(HttpAccess::Verdict::REFUSED, check(wrong, kPeerA, 20));
    EXPECT_EQ(verified, access.getVerifyCount());
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic Ym9iOnBhc3M1", kPeerA, 20));  // cached
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("basic YWxpY2U6c2VjcmV0", kPeerB, 20));
    // The first refusal lasts FIRST_REFUSAL_MS from the fifth failure; the next one twice that.
    const i64 end = 10 + HttpAccess::FIRST_REFUSAL_MS;
    EXPECT_EQ(HttpAccess::Verdict::REFUSED, check(wrong, kPeerA, end - 1));
    EXPECT_EQ(HttpAccess::Verdict::DENIED, check(wrong, kPeerA, end));
    EXPECT_EQ(HttpAccess::Verdict::REFUSED,
              check("Basic YWxpY2U6c2VjcmV0", kPeerA, end + 2 * HttpAccess::FIRST_REFUSAL_MS - 1));
    EXPECT_EQ(HttpAccess::Verdict::GRANTED,
              check("Basic YWxpY2U6c2VjcmV0", kPeerA, end + 2 * HttpAccess::FIRST_REFUSAL_MS));
    // Cleared: four more failures are not refused yet.
    for (u32 i = 0; i + 1 < HttpAccess::FAILURES_BEFORE_REFUSAL; ++i) {
        EXPECT_EQ(HttpAccess::Verdict::DENIED, check(wrong, kPeerA, 10000));
    }
    // The log names the address, never the credentials, and coalesces the repeats.
    bool named = false;
    for (const std::string& t : log.texts()) {
        EXPECT_EQ(std::string::npos, t.find("YWxp")) << t;
        EXPECT_EQ(std::string::npos, t.find("alice")) << t;
        named = named || t.find("access denied to 10.0.0.5") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_LE(log.size(), 3u);
}

// However many addresses fail, the table keeps its size: the least recent one makes room, and
// a refused address that is pushed out starts afresh.
TEST_F(HttpAccessTest, FailureTableIsBoundedByReusingTheLeastRecentSlot) {
    loadUsers();
    const std::string wrong = "Basic YWxpY2U6d3Jvbmc=";
    for (u32 i = 0; i < HttpAccess::FAILURES_BEFORE_REFUSAL; ++i) check(wrong, kPeerA, 0);
    EXPECT_EQ(HttpAccess::Verdict::REFUSED, check(wrong, kPeerA, 1));
    for (u32 i = 0; i < HttpAccess::FAILURE_SLOTS; ++i) check(wrong, kPeerB + 1 + i, 2);
    EXPECT_EQ(HttpAccess::Verdict::GRANTED, check("Basic YWxpY2U6c2VjcmV0", kPeerA, 3));
}

}  // namespace
