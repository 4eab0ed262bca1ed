// Checks HTTP Basic credentials against a file of user:hash lines and slows down peers that keep
// failing. A successful load must come before check: it fills the user list, picks the dummy hash
// and draws the random key for the cache. check then goes from cheap to costly: header count and
// length, a keyed digest looked up among recently granted headers, the peer's refusal time, and
// only then the slow crypt run in verify. Only crypt is locked here, so callers must not let load
// and check, or two checks, overlap on one object.
#define LOG_TAG "webcamera/HttpAccess"

#include "HttpAccess.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "Log.h"
#include "LogRepeat.h"

const char HttpAccess::REALM[] = "usb-camera";

namespace {

// crypt(3) keeps its result in static storage (uClibc-ng has no crypt_r): one call at a time.
std::mutex g_mtxCrypt;

const char kPrefix5[] = "$5$";
const char kPrefix6[] = "$6$";
constexpr u32 kMaxFileBytes = 64 * 1024;
constexpr u32 kMaxUsers = 256;

bool isCryptChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/';
}

// A "$5$" or "$6$" hash: the prefix, an optional "rounds=N$", a salt of 1 to 16 characters of
// the crypt alphabet, '$', and the digest of its length (43 or 86 characters).
bool isShaCryptHash(const std::string& hash) {
    // compare with a length clips at the end of a short string, so a hash under three characters
    // simply fails both prefix tests without reading beyond it.
    const bool six = hash.compare(0, 3, kPrefix6) == 0;
    if (!six && hash.compare(0, 3, kPrefix5) != 0) return false;
    size_t i = 3;
    if (hash.compare(i, 7, "rounds=") == 0) {
        i += 7;
        const size_t digits = i;
        while (i < hash.size() && isdigit(static_cast<unsigned char>(hash[i]))) ++i;
        // At least one digit and the closing '$' are required; the value itself is not
        // range-checked here, that is left to the trial crypt call in load.
        if (i == digits || i >= hash.size() || hash[i] != '$') return false;
        ++i;
    }
    const size_t salt = i;
    while (i < hash.size() && hash[i] != '$') {
        if (!isCryptChar(hash[i])) return false;
        ++i;
    }
    // The last test rejects a hash that ends inside the salt, with no '$' after it. For
    // "$5$ab$..." the salt starts at 3 and i stops at 5, giving a length of 2.
    if (i == salt || i - salt > 16 || i >= hash.size()) return false;
    ++i;
    // The digest carries 6 bits per character: 256 bits need 43 characters (42.7 rounded up) and
    // 512 bits need 86 (85.3 rounded up).
    const size_t digestLen = six ? 86 : 43;
    if (hash.size() - i != digestLen) return false;
    for (; i < hash.size(); ++i) {
        if (!isCryptChar(hash[i])) return false;
    }
    return true;
}

// b must lie between 1 and 63: a shift of a 64-bit value by 64 is undefined, which b = 0 would
// cause.
u64 rotl(u64 x, int b) {
    return (x << b) | (x >> (64 - b));
}

// Assembles the word byte by byte, lowest address in the lowest bits, so the result depends
// neither on the host's byte order nor on the alignment of p.
u64 load64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// One SipHash round on the four state words, changed in place. The order of the steps matters,
// since each uses words updated just before it.
void sipRound(u64& v0, u64& v1, u64& v2, u64& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Takes the address in host byte order and returns the caller's buffer, so that the call can stand
// directly as a log argument.
const char* describePeer(u32 peer, char* text, u32 size) {
    in_addr a;
    a.s_addr = htonl(peer);
    if (inet_ntop(AF_INET, &a, text, size) == nullptr) snprintf(text, size, "?");
    return text;
}

}  // namespace

HttpAccess::HttpAccess() : m_key(), m_cache() {}

HttpAccess::~HttpAccess() {
    // The digests and keys are not secrets in the clear, but they go with the process anyway.
    memset(m_key, 0, sizeof(m_key));
    memset(m_cache, 0, sizeof(m_cache));
}

RET_E HttpAccess::load(const char* path, std::string& error) {
    m_users.clear();
    auto fail = [&](u32 line, const char* what) {
        char text[512];
        if (line == 0) {
            snprintf(text, sizeof(text), "%s: %s", path, what);
        } else {
            snprintf(text, sizeof(text), "%s: line %u: %s", path, line, what);
        }
        error = text;
        m_users.clear();
        return RET_FAILED;
    };
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(0, strerror(errno));
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read below even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(0, "not a regular file");
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        ::close(fd);
        return fail(0, "anyone may write it (chmod o-w)");
    }
    if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        ::close(fd);
        return fail(0, "larger than 64 KiB");
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return fail(0, strerror(e));
        }
        if (n == 0 || text.size() + static_cast<size_t>(n) > kMaxFileBytes) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);

    u32 lineNo = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // When the last line has no newline, end is text.size() and at lands one past it, which
        // ends the loop. Blank lines are skipped later but still counted, so reported numbers
        // match an editor's.
        at = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        // Splits at the first colon, as verify does with the decoded credentials; a user name
        // therefore cannot contain one.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return fail(lineNo, "not of the form user:hash");
        User user{line.substr(0, colon), line.substr(colon + 1)};
        if (user.name.empty()) return fail(lineNo, "the user name is empty");
        for (const User& u : m_users) {
            if (u.name == user.name) return fail(lineNo, "the user is named twice");
        }
        const std::string& h = user.hash;
        if (h.empty() || h[0] != '$') {
            return fail(lineNo,
                        "not a crypt(3) hash (a plain-text password?): make one with "
                        "openssl passwd -6");
        }
        if (h.compare(0, 3, kPrefix5) != 0 && h.compare(0, 3, kPrefix6) != 0) {
            return fail(lineNo, "unknown hash scheme: only $5$ (SHA-256) and $6$ (SHA-512)");
        }
        if (!isShaCryptHash(h)) return fail(lineNo, "malformed $5$ or $6$ hash");
        // The C library must be able to verify it, or no one could ever log in.
        if (hashOf("", h.c_str()).compare(0, 3, h, 0, 3) != 0) {
            return fail(lineNo, "the C library's crypt(3) does not know this hash scheme");
        }
        if (m_users.size() >= kMaxUsers) return fail(lineNo, "more than 256 users");
        m_users.push_back(std::move(user));
    }
    if (m_users.empty()) return fail(0, "no user:hash line");
    m_dummyHash = m_users.front().hash;

    const int rfd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (rfd >= 0) {
        got = ::read(rfd, m_key, sizeof(m_key));
        ::close(rfd);
    }
    if (got != static_cast<ssize_t>(sizeof(m_key))) {
        return fail(0, "no random key for the credentials cache (/dev/urandom)");
    }
    // A fresh key makes digests taken under the old one meaningless, and the users may have
    // changed, so the cache starts empty. The failure counts are forgotten too.
    m_nCached = 0;
    m_nNextCache = 0;
    for (FailureSlot& s : m_slots) s = FailureSlot();
    return RET_SUCCESS;
}

// A stored hash can serve as the setting: crypt takes scheme, rounds and salt from its front, so
// the right password reproduces the whole string. The result is copied before the lock is
// released, because the next call overwrites it. Empty means failure.
std::string HttpAccess::hashOf(const char* password, const char* setting) {
    std::lock_guard<std::mutex> lock(g_mtxCrypt);
    const char* h = crypt(password, setting);
    // Failures are null, or (libxcrypt) a string starting with '*'.
    if (h == nullptr || h[0] != '$') return std::string();
    return std::string(h);
}

// Strict decoder: the length must be a multiple of 4 and no blanks or line breaks are accepted.
// Empty input succeeds with empty output. On false, out may hold the groups decoded so far.
bool HttpAccess::decodeBase64(const char* in, u32 len, std::string& out) {
    out.clear();
    if (len % 4 != 0) return false;
    for (u32 i = 0; i < len; i += 4) {
        int v[4];
        u32 pad = 0;
        for (u32 j = 0; j < 4; ++j) {
            const char c = in[i + j];
            // Padding counts only as the third or fourth character of the final group; elsewhere
            // '=' falls through and is rejected as a non-alphabet character.
            if (c == '=' && i + 4 == len && j >= 2) {
                v[j] = 0;
                ++pad;
                continue;
            }
            if (pad != 0) return false;  // data after padding
            v[j] = base64Value(c);
            if (v[j] < 0) return false;
        }
        // "TWE=" gives 19, 22, 4 and 0, hence bits 0x4D6100; with one pad the bytes 0x4D and 0x61
        // come out and the third is dropped.
        const u32 bits = (static_cast<u32>(v[0]) << 18) | (static_cast<u32>(v[1]) << 12) |
                         (static_cast<u32>(v[2]) << 6) | static_cast<u32>(v[3]);
        out.push_back(static_cast<char>((bits >> 16) & 0xff));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
    }
    return true;
}

// SipHash-2-4: two rounds for each 8-byte word and four to finish. The result depends on the
// secret key, so digests cannot be predicted without it.
u64 HttpAccess::sipHash(const u8 key[16], const u8* data, u32 len) {
    const u64 k0 = load64(key);
    const u64 k1 = load64(key + 8);
    u64 v0 = 0x736f6d6570736575ULL ^ k0;
    u64 v1 = 0x646f72616e646f6dULL ^ k1;
    u64 v2 = 0x6c7967656e657261ULL ^ k0;
    u64 v3 = 0x7465646279746573ULL ^ k1;
    const u32 whole = len - len % 8;
    for (u32 i = 0; i < whole; i += 8) {
        const u64 m = load64(data + i);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below. With len 10, whole is 8, data[8] goes to bits 0-7, data[9] to bits 8-15 and 10 to the
    // top.
    u64 last = static_cast<u64>(len & 0xff) << 56;
    for (u32 i = 0; i < len % 8; ++i) last |= static_cast<u64>(data[whole + i]) << (8 * i);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Gathers all differences instead of stopping at the first, so the time does not tell how many
// leading bytes match; volatile keeps the reads from being optimised away. Both buffers must hold
// len bytes, so callers compare sizes first.
bool HttpAccess::equalConstantTime(const void* a, const void* b, u32 len) {
    const volatile u8* x = static_cast<const volatile u8*>(a);
    const volatile u8* y = static_cast<const volatile u8*>(b);
    u8 diff = 0;
    for (u32 i = 0; i < len; ++i) diff = static_cast<u8>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

// Joins two 64-bit hashes, made with different halves of the key, into 16 bytes, which makes an
// accidental match between two headers far less likely than with one.
HttpAccess::Digest HttpAccess::digestOf(const char* data, u32 len) const {
    Digest d;
    const u8* p = reinterpret_cast<const u8*>(data);
    const u64 a = sipHash(m_key, p, len);
    const u64 b = sipHash(m_key + 16, p, len);
    for (int i = 0; i < 8; ++i) {
        d.bytes[i] = static_cast<u8>(a >> (8 * i));
        d.bytes[8 + i] = static_cast<u8>(b >> (8 * i));
    }
    return d;
}

bool HttpAccess::verify(const char* value, u32 len) {
    // "Basic", blanks, then the token (the scheme's name in any case).
    static const char kBasic[] = "basic";
    // Five letters and one blank are the minimum; this also makes reading value[5] below valid.
    if (len < 6) return false;
    for (u32 i = 0; i < 5; ++i) {
        if (tolower(static_cast<unsigned char>(value[i])) != kBasic[i]) return false;
    }
    u32 i = 5;
    if (value[i] != ' ' && value[i] != '\t') return false;
    while (i < len && (value[i] == ' ' || value[i] == '\t')) ++i;
    u32 end = len;
    while (end > i && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
    std::string decoded;
    if (!decodeBase64(value + i, end - i, decoded)) return false;
    const size_t colon = decoded.find(':');
    bool ok = false;
    // An embedded NUL is refused because crypt takes a C string and would silently ignore whatever
    // follows it in the password.
    if (colon != std::string::npos && colon != 0 && decoded.find('\0') == std::string::npos) {
        const User* user = nullptr;
        // The loop runs on after a match, so its length does not show where in the list the name
        // stands.
        for (const User& u : m_users) {
            if (u.name.size() == colon && equalConstantTime(u.name.data(), decoded.data(), colon)) {
                user = &u;
            }
        }
        // An unknown name still costs a crypt run, against the dummy hash, so a quick answer does
        // not reveal that the user does not exist. ok stays false then, even if the password
        // happens to fit that hash.
        const std::string& hash = user != nullptr ? user->hash : m_dummyHash;
        ++m_nVerifications;
        const std::string made = hashOf(decoded.c_str() + colon + 1, hash.c_str());
        // The size test also covers a failed crypt: made is empty then, while a loaded hash never
        // is.
        ok = user != nullptr && made.size() == hash.size() &&
             equalConstantTime(made.data(), hash.data(), static_cast<u32>(hash.size()));
    }
    // The password leaves no copy behind in this buffer.
    volatile char* wipe = &decoded[0];
    for (size_t k = 0; k < decoded.size(); ++k) wipe[k] = 0;
    return ok;
}

// Finds the peer's failure record. failures == 0 marks a slot as free; slots whose last failure is
// too old are freed during the scan. With create, an unknown peer takes a free slot or pushes out
// the one idle longest, so memory stays bounded however many peers fail.
HttpAccess::FailureSlot* HttpAccess::findSlot(u32 peer, i64 nowMs, bool create) {
    FailureSlot* victim = nullptr;  // a free slot, else the least recently used one
    for (FailureSlot& s : m_slots) {
        if (s.failures != 0 && nowMs - s.lastMs > FAILURE_MEMORY_MS) s = FailureSlot();
        if (s.failures != 0 && s.peer == peer) return &s;
        if (victim == nullptr ||
            (victim->failures != 0 && (s.failures == 0 || s.lastMs < victim->lastMs))) {
            victim = &s;
        }
    }
    if (!create) return nullptr;
    *victim = FailureSlot();
    victim->peer = peer;
    return victim;
}

void HttpAccess::onFailure(u32 peer, i64 nowMs, const char* reason) {
    FailureSlot* slot = findSlot(peer, nowMs, true);
    ++slot->failures;
    slot->lastMs = nowMs;
    if (slot->failures >= FAILURES_BEFORE_REFUSAL) {
        // Reaching the threshold gives FIRST_REFUSAL_MS, and each further failure doubles it:
        // three beyond the threshold give 8 times. From six on the maximum applies directly, which
        // also keeps the shift small.
        const u32 doublings = slot->failures - FAILURES_BEFORE_REFUSAL;
        const i64 ms = doublings >= 6 ? MAX_REFUSAL_MS
                                      : std::min(MAX_REFUSAL_MS, FIRST_REFUSAL_MS << doublings);
        slot->refusedUntilMs = nowMs + ms;
    }
    char text[INET_ADDRSTRLEN];
    static LogRepeat s_failed;
    LOG_REPEAT(s_failed, LOG_WARN, "access denied to %s: %s (%u failures)\n",
               describePeer(peer, text, sizeof(text)), reason, slot->failures);
}

HttpAccess::Verdict HttpAccess::check(const char* value, u32 len, u32 count, u32 peer, i64 nowMs) {
    // A request without the header is not counted as a failure: HTTP clients commonly send
    // credentials only after being asked for them.
    if (count == 0) return Verdict::MISSING;
    if (count != 1 || value == nullptr) {
        onFailure(peer, nowMs,
                  count != 1 ? "more than one Authorization header" : "empty Authorization header");
        return Verdict::DENIED;
    }
    if (len > MAX_HEADER) {
        onFailure(peer, nowMs, "over-long Authorization header");
        return Verdict::DENIED;
    }
    // The raw header is digested, not the decoded credentials, so the same login written with
    // other spacing is verified once more and takes its own cache entry.
    const Digest d = digestOf(value, len);
    bool cached = false;
    for (u32 i = 0; i < m_nCached; ++i) {
        cached = equalConstantTime(m_cache[i].bytes, d.bytes, sizeof(d.bytes)) || cached;
    }
    // Comes before the refusal test, so a client with already verified credentials keeps its
    // access while others behind the same address are being refused.
    if (cached) return Verdict::GRANTED;
    FailureSlot* slot = findSlot(peer, nowMs, false);
    // Attempts during a refusal cost no crypt run and are not counted, so they do not lengthen the
    // wait.
    if (slot != nullptr && slot->refusedUntilMs > nowMs) {
        char text[INET_ADDRSTRLEN];
        static LogRepeat s_refused;
        LOG_REPEAT(s_refused, LOG_WARN, "access refused to %s for now after %u failures\n",
                   describePeer(peer, text, sizeof(text)), slot->failures);
        return Verdict::REFUSED;
    }
    if (!verify(value, len)) {
        onFailure(peer, nowMs, "wrong or malformed credentials");
        return Verdict::DENIED;
    }
    // A success wipes the peer's failures. slot is still valid here, as verify does not touch
    // m_slots.
    if (slot != nullptr) *slot = FailureSlot();
    if (m_nCached < CACHE_SIZE) {
        m_cache[m_nCached++] = d;
    } else {
        // Once full, the cache is a ring: m_nNextCache points at the oldest entry, which is
        // overwritten.
        m_cache[m_nNextCache] = d;
        m_nNextCache = (m_nNextCache + 1) % CACHE_SIZE;
    }
    return Verdict::GRANTED;
}
