// The optional access control of the camera server: HTTP Basic credentials checked against a
// credentials file of "user:hash" lines (crypt(3) hashes, SHA-256 "$5$" or SHA-512 "$6$").
// load() runs on the owner's thread before the server starts; check() on the server's epoll
// thread only (the server starts its thread after load, which orders the hand-over). No lock:
// the cache and the failure table below are the epoll thread's alone.
//
// Cost. A crypt(3) verification costs milliseconds (5000 rounds of SHA-512 by default), far
// more on the board's core, and it runs on the epoll thread. So it runs once per credentials:
// a verified header value is remembered as a keyed digest (SipHash-2-4 twice, 128 bits, keyed
// with random bytes at load) in a table of CACHE_SIZE entries, and a later request with the
// same value costs one digest of it and CACHE_SIZE constant-time compares. Neither the
// password nor the header is kept, logged or shown.
// Failures. Each address that sends wrong or malformed credentials has a slot in a table of
// FAILURE_SLOTS entries (the least recent one is reused when it is full). From
// FAILURES_BEFORE_REFUSAL failures on, its requests are refused without a verification for a
// time that doubles with each further failure up to MAX_REFUSAL_MS (credentials already
// verified still pass); a verified request clears the slot. Failures are logged coalesced
// with the peer's address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Types.h"

class HttpAccess {
public:
    static constexpr u32 CACHE_SIZE = 16;
    static constexpr u32 FAILURE_SLOTS = 64;
    static constexpr u32 FAILURES_BEFORE_REFUSAL = 5;
    static constexpr i64 FIRST_REFUSAL_MS = 1000;
    static constexpr i64 MAX_REFUSAL_MS = 60000;
    static constexpr i64 FAILURE_MEMORY_MS = 600000;  // a quiet slot is forgotten after this
    static constexpr u32 MAX_HEADER = 512;            // longer Authorization values fail
    static const char REALM[];                        // "usb-camera"

    // Which routes need credentials once a credentials file is loaded.
    enum class Guard { ALL, WRITES };
    enum class Verdict {
        GRANTED,  // valid credentials
        MISSING,  // no Authorization header
        DENIED,   // wrong, malformed or repeated credentials
        REFUSED,  // the peer's address is refused for now after repeated failures
    };

    HttpAccess();
    ~HttpAccess();
    HttpAccess(const HttpAccess&) = delete;
    HttpAccess& operator=(const HttpAccess&) = delete;

    // Owner's thread, before the server starts: reads the credentials file at path. 0, or 1
    // with error set to what is wrong ("<path>: line 3: ..."); access control stays off then.
    RET_E load(const char* path, std::string& error);
    void setGuard(Guard guard) { m_guard = guard; }
    Guard getGuard() const { return m_guard; }
    // A credentials file has been loaded.
    bool isOn() const { return !m_users.empty(); }
    // Whether a request needs credentials; writes: it writes the card.
    bool isGuarded(bool writes) const { return isOn() && (writes || m_guard == Guard::ALL); }

    // Epoll thread: the verdict on a request's Authorization header. value/len: the first
    // such header's value (null: none), count: how many the head holds, peer: the peer's IPv4
    // address in host order (for the failure table and the log), nowMs: a monotonic clock.
    Verdict check(const char* value, u32 len, u32 count, u32 peer, i64 nowMs);

    // Epoll thread: how many crypt(3) verifications check() has run (for tests).
    u32 getVerifyCount() const { return m_nVerifications; }

    // The crypt(3) hash of password under setting (a hash or "$6$salt"): empty when the C
    // library cannot make it. Any thread (the C library's call is serialised where needed).
    static std::string hashOf(const char* password, const char* setting);
    // Strict base64 (RFC 4648 alphabet, padding required): false on any other byte.
    static bool decodeBase64(const char* in, u32 len, std::string& out);
    // SipHash-2-4 of data under the 16-byte key; the test vectors' function.
    static u64 sipHash(const u8 key[16], const u8* data, u32 len);
    // Compares len bytes in a time that depends on len only.
    static bool equalConstantTime(const void* a, const void* b, u32 len);

private:
    struct User {
        std::string name;
        std::string hash;
    };
    struct Digest {
        u8 bytes[16];
    };
    struct FailureSlot {
        u32 peer = 0;
        u32 failures = 0;  // 0: the slot is free
        i64 lastMs = 0;
        i64 refusedUntilMs = 0;
    };

    Digest digestOf(const char* data, u32 len) const;
    // Verdict of credentials not found in the cache; runs crypt(3) once.
    bool verify(const char* value, u32 len);
    FailureSlot* findSlot(u32 peer, i64 nowMs, bool create);
    void onFailure(u32 peer, i64 nowMs, const char* reason);

    std::vector<User> m_users;  // set by load only
    std::string m_dummyHash;    // verified against for an unknown user, so its cost is the same
    Guard m_guard = Guard::ALL;
    u8 m_key[32];                        // the digest's two SipHash keys, random at load
    Digest m_cache[CACHE_SIZE];          // epoll thread: digests of verified header values
    u32 m_nCached = 0;                   // entries of m_cache in use
    u32 m_nNextCache = 0;                // the entry replaced next once all are in use
    u32 m_nVerifications = 0;            // crypt(3) runs of check()
    FailureSlot m_slots[FAILURE_SLOTS];  // epoll thread
};
