// The real service (usb-camera-sim) with the card as a user meets it: the snapshot folder
// removed and made again, a card the kernel remounts read-only, refused names, and a card
// mounted after start that holds an earlier process's unfinished files. Every /snap is
// answered as before; what changes is that each save that is not made is said, once per cause
// (coalesced), and that a card mounted later is swept. Each test runs the service in a network
// and mount namespace of its own (ServiceFaultFixture); needs root, skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceFaultFixture.h"

using namespace reliability;

namespace {

const std::string kCamera = kRoot + "/camera";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Everything the service has logged to its files so far.
std::string logText() {
    std::string all;
    for (const std::string& name : listFolder("/tmp")) {
        if (name.rfind("usb-camera.log.", 0) == 0) all += readFile("/tmp/" + name);
    }
    return all;
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One /snap of name, answered as the Part's answer is: 200 with the Filename line.
bool snapAnswered(const std::string& name) {
    const std::string head = "Filename: " + name + "\r\n\r\n";
    const std::string got = request("GET /snap?filename=" + name + " HTTP/1.1\r\n\r\n", 5000, head);
    return got.compare(0, 15, "HTTP/1.0 200 OK") == 0 && got.find(head) != std::string::npos;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

class SnapshotCardFaultTest : public ServiceFaultFixture {};

TEST_F(SnapshotCardFaultTest, EachLostSaveIsSaidOncePerCauseAndSavingResumes) {
    ASSERT_TRUE(service.start());
    const std::string longName(150, 'x');
    struct Row {
        const char* what;
        std::function<bool()> breakCard;  // false: the step itself failed
        std::function<bool()> mendCard;
        std::vector<std::string> names;  // asked for while the card is broken
        const char* line;                // the warning that says it
    } rows[] = {
        {"folder removed",
         [] { return system(("rm -rf " + kCamera).c_str()) == 0; },
         [] {
             makeDirs(kCamera);
             return true;
         },
         {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"},
         "snapshots are not being saved: no snapshot folder (no card inserted?)"},
        {"card remounted read-only",
         [] {
             return mount("tmpfs", kCamera.c_str(), "tmpfs", 0, "size=1m") == 0 &&
                    mount(nullptr, kCamera.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
         },
         [] { return umount2(kCamera.c_str(), MNT_DETACH) == 0; },
         {"f.jpg", "g.jpg", "h.jpg"},
         "snapshots are not being saved: the snapshot folder is not writable: Read-only file "
         "system"},
        {"refused names",
         [] { return true; },
         [] { return true; },
         {"sub/x.jpg", longName, "..", "sub/y.jpg"},
         "snapshots are not being saved: the name is refused"},
    };
    int round = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.breakCard()) << strerror(errno);
        for (const std::string& name : r.names) {
            EXPECT_TRUE(snapAnswered(name)) << name;
        }
        EXPECT_TRUE(waitFor([&] { return countOf(logText(), r.line) >= 1; }, 5000));
        ASSERT_TRUE(r.mendCard()) << strerror(errno);
        // Saves are written in order: once this one is on the card, those before it are done.
        const std::string good = "good" + std::to_string(++round) + ".jpg";
        EXPECT_TRUE(snapAnswered(good));
        EXPECT_TRUE(waitFor([&] { return exists(kCamera + "/" + good); }, 5000));
        const std::string log = logText();
        EXPECT_EQ(1, countOf(log, r.line)) << "coalesced: one line for " << r.names.size();
        for (const std::string& name : r.names) {
            if (name.find('/') == std::string::npos && name != "..") {
                EXPECT_FALSE(exists(kCamera + "/" + name)) << name;
            }
        }
        fprintf(stderr, "%s: %zu answered, none saved, one line: %s\n", r.what, r.names.size(),
                r.line);
    }
    EXPECT_TRUE(service.alive());
    EXPECT_EQ(0, service.stop());
}

TEST_F(SnapshotCardFaultTest, CardMountedAfterStartIsSweptAtTheFirstSave) {
    ASSERT_TRUE(service.start());
    // The card as an earlier process left it at a power cut: an unfinished save beside a picture.
    const std::string card = "/tmp/card";
    makeDirs(card);
    const std::string part = ".4242." + std::string(128, '7') + ".part";
    writeFile(card + "/" + part, "half a picture");
    writeFile(card + "/kept.jpg", "an earlier picture");
    ASSERT_EQ(0, mount(card.c_str(), kCamera.c_str(), nullptr, MS_BIND, nullptr))
        << strerror(errno);
    EXPECT_TRUE(exists(kCamera + "/" + part));
    EXPECT_TRUE(snapAnswered("new.jpg"));
    EXPECT_TRUE(waitFor([&] { return exists(card + "/new.jpg"); }, 5000));
    EXPECT_FALSE(exists(card + "/" + part)) << "the unfinished save is swept";
    EXPECT_TRUE(exists(card + "/kept.jpg")) << "nothing else is touched";
    EXPECT_EQ(1, countOf(logText(), "removed 1 unfinished snapshot files from " + kCamera));
    umount2(kCamera.c_str(), MNT_DETACH);
    EXPECT_EQ(0, service.stop());
}

// A stop on a card whose every fsync takes 3 s, with one save being written and four waiting:
// the orderly stop waits for them longer than its grace, and the service then ends as the
// asking signal ends a process (SIGTERM: 143), every save it did not write logged by name, so
// each asked-for picture is either on the card or said lost.
TEST_F(SnapshotCardFaultTest, StopPastItsGraceEndsAsItsSignalAndNamesTheLostSaves) {
    std::string why;
    if (!slowCard(service, 3000, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(service.start());
    const std::vector<std::string> names = {"s1.jpg", "s2.jpg", "s3.jpg", "s4.jpg", "s5.jpg"};
    for (const std::string& name : names) ASSERT_TRUE(snapAnswered(name)) << name;
    // The stop is asked for while the first save is being written.
    ASSERT_TRUE(waitFor([] { return delayedSyncs() >= 0; }, 5000));
    const auto t0 = std::chrono::steady_clock::now();
    const int status = service.stop(30000, SIGTERM);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(128 + SIGTERM, status) << "ended as SIGTERM ends a process";
    EXPECT_GE(ms, 9000) << "the grace was waited for";
    const std::string log = logText();
    EXPECT_EQ(1, countOf(log, "stop asked by " + std::string(strsignal(SIGTERM)) +
                                  " not completed (the grace time is over)"));
    int lost = 0;
    for (const std::string& name : names) {
        const bool saved = exists(kCamera + "/" + name);
        const bool said = countOf(log, "/" + name + " not saved: the stop did not complete") == 1;
        EXPECT_NE(saved, said) << name << ": on the card, or said lost, never both nor neither";
        lost += said ? 1 : 0;
    }
    EXPECT_GE(lost, 1);
    if (HasFailure()) fprintf(stderr, "log:\n%s\n", log.c_str());
    fprintf(stderr, "stop after %lld ms, status %d, %d of %zu saves said lost by name\n", ms,
            status, lost, names.size());
}

}  // namespace
