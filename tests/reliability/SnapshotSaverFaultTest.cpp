// Snapshot saving against the real service (usb-camera-sim), on a slow card (the preloaded
// SlowSyncShim makes each fsync wait) and a small one (a tmpfs): live viewers keep their rate
// while saves wait for the card, a stop during a save leaves no debris for the next start, the
// free-space reserve holds with one warning, and a saved file holds the picture its client
// was answered. Each test runs the service in a network namespace and a /tmp of its own, each
// wait has a time bound. Needs root (namespaces); skipped otherwise.
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/statvfs.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ServiceFaultFixture.h"
#include "ServiceProcess.h"

using namespace reliability;

namespace {

const std::string kCamera = kRoot + "/camera";
constexpr int kSlowSyncMs = 300;
constexpr const char* kNotSaved = "snapshots are not being saved";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Whether name is of the saver's temporary form ".<digits>.<128 digits>.part".
bool isTemporary(const std::string& name) {
    const size_t second = name.find('.', 1);
    if (name.size() < 2 || name[0] != '.' || second == std::string::npos || second == 1) {
        return false;
    }
    const auto digits = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
        }
        return true;
    };
    const size_t end = second + 1 + 128;
    return digits(1, second) && name.size() == end + 5 && digits(second + 1, end) &&
           name.compare(end, 5, ".part") == 0;
}

size_t temporaryFiles() {
    size_t n = 0;
    for (const std::string& name : listFolder(kCamera)) n += isTemporary(name) ? 1 : 0;
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes one whole /snap answer off the front of buf into body: 1 when it did, 0 when the
// answer is not whole yet, -1 when buf does not start with an answer's head.
int takeAnswer(std::string& buf, std::string& body) {
    const size_t head = buf.find("\r\n\r\n");
    if (head == std::string::npos) return buf.size() > 4096 ? -1 : 0;
    const size_t at = buf.find("\r\nContent-Length: ");
    if (buf.compare(0, 17, "HTTP/1.0 200 OK\r\n") != 0 || at == std::string::npos || at > head) {
        return -1;
    }
    const size_t len = std::stoul(buf.substr(at + 18));
    if (buf.size() < head + 4 + len) return 0;
    body = buf.substr(head + 4, len);
    buf.erase(0, head + 4 + len);
    return 1;
}

// How a snapshot client ends once it has read its whole answer (its head and Content-Length
// bytes): it closes, or it shuts down its sending side and reads until the service closes.
enum class Ending { Close, HalfClose };

// Asks /snap?filename=name and ends as told; the number of whole answers it read (0 when none
// came within timeoutMs, -1 when one was malformed or a half-closed connection stayed open),
// the last in body.
int snap(const std::string& name, std::string& body, Ending ending = Ending::Close,
         int timeoutMs = 5000) {
    const int fd = connectTo(HTTP_PORT);
    if (fd < 0) return 0;
    sendAll(fd, "GET /snap?filename=" + name + " HTTP/1.1\r\n\r\n");
    std::string buf;
    int answers = 0;
    bool closed = false;
    const auto asked = Clock::now();
    while (!closed && msSince(asked) < timeoutMs) {
        buf += readFor(fd, 20, 1 << 22, &closed);
        int got;
        while ((got = takeAnswer(buf, body)) == 1) {
            if (++answers == 1 && ending == Ending::HalfClose) shutdown(fd, SHUT_WR);
        }
        if (got < 0) answers = -1;
        if (answers != 0 && ending == Ending::Close) break;
    }
    close(fd);
    return ending == Ending::HalfClose && !closed ? -1 : answers;
}

bool snapOnce(const std::string& name, std::string& body) {
    return snap(name, body) == 1;
}

// A /snap connection kept open: it sends the request and never closes its sending side.
int keptOpenSnap(const std::string& name) {
    const int fd = connectTo(HTTP_PORT);
    if (fd >= 0) sendAll(fd, "GET /snap?filename=" + name + " HTTP/1.1\r\n\r\n");
    return fd;
}

// Reads the streams added to it on a thread of its own and counts each one's occurrences of
// its text (a frame's boundary, a snapshot answer's file name) until stopped. m_mtx guards the
// counts.
class StreamCounter {
public:
    ~StreamCounter() { stop(); }
    void add(int fd, const std::string& text) { m_streams.push_back({fd, text, "", 0}); }
    void start() {
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<long> counts() {
        std::lock_guard<std::mutex> lk(m_mtx);
        std::vector<long> c;
        for (const Stream& s : m_streams) c.push_back(s.count);
        return c;
    }

private:
    struct Stream {
        int fd;
        std::string text;
        std::string tail;  // the last bytes read, to find a text across reads
        long count;
    };
    void run() {
        std::vector<char> buf(1 << 20);
        while (!m_bStop) {
            std::vector<pollfd> p;
            for (const Stream& s : m_streams) p.push_back({s.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n <= 0) continue;
                Stream& s = m_streams[i];
                s.tail.append(buf.data(), static_cast<size_t>(n));
                long found = 0;
                size_t from = 0;
                for (size_t at; (at = s.tail.find(s.text, from)) != std::string::npos;) {
                    ++found;
                    from = at + s.text.size();
                }
                const size_t keep =
                    std::max(from, s.tail.size() - std::min(s.tail.size(), s.text.size() - 1));
                s.tail.erase(0, keep);
                std::lock_guard<std::mutex> lk(m_mtx);
                s.count += found;
            }
        }
    }
    std::vector<Stream> m_streams;
    std::mutex m_mtx;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// What five /live readers see in a window of windowMs while one kept-open /snap is answered
// and, when perSecond, one more /snap of a name of its own is asked every second.
struct LiveLoad {
    std::vector<double> fps;   // of each /live reader
    double keptPerSecond = 0;  // answers of the kept-open /snap
    int asked = 0;             // one-off snapshots asked
    int answered = 0;          // ... and answered whole
    double slowest() const { return fps.empty() ? 0 : *std::min_element(fps.begin(), fps.end()); }
};

LiveLoad measureLiveLoad(int windowMs, bool perSecond) {
    LiveLoad load;
    std::vector<int> live;
    for (int i = 0; i < 5; ++i) live.push_back(liveReader());
    const int kept = keptOpenSnap("kept.jpg");
    StreamCounter counter;
    for (int fd : live) counter.add(fd, kBoundary);
    counter.add(kept, "\r\nFilename: kept.jpg\r\n");
    counter.start();
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        const auto began = Clock::now();
        for (int i = 0; perSecond && !stop && i < 60; ++i) {
            std::this_thread::sleep_until(began + std::chrono::seconds(i));  // the pace
            std::string body;
            ++load.asked;
            load.answered += snapOnce("every-" + std::to_string(i) + ".jpg", body) ? 1 : 0;
        }
    });
    // The window opens once the kept-open /snap is being answered.
    waitFor([&] { return counter.counts().back() >= 5; }, 5000);
    const std::vector<long> before = counter.counts();
    const auto opened = Clock::now();
    std::this_thread::sleep_until(opened + std::chrono::milliseconds(windowMs));  // the window
    const std::vector<long> after = counter.counts();
    const double seconds = static_cast<double>(msSince(opened)) / 1000.0;
    stop = true;
    asker.join();
    counter.stop();
    for (size_t i = 0; i < live.size(); ++i) {
        load.fps.push_back(live[i] >= 0 ? static_cast<double>(after[i] - before[i]) / seconds : 0);
        close(live[i]);
    }
    load.keptPerSecond = static_cast<double>(after.back() - before.back()) / seconds;
    close(kept);
    return load;
}

std::string describe(const LiveLoad& load) {
    std::string s = "live fps";
    char buf[32];
    for (double f : load.fps) {
        snprintf(buf, sizeof(buf), " %.2f", f);
        s += buf;
    }
    snprintf(buf, sizeof(buf), "; kept-open /snap %.2f/s", load.keptPerSecond);
    return s + buf + "; one-off /snap " + std::to_string(load.answered) + " of " +
           std::to_string(load.asked) + " answered";
}

// The lines of the service's log files (/tmp/usb-camera.log.*) that hold text.
std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> lines;
    glob_t files;
    if (glob("/tmp/usb-camera.log.*", 0, nullptr, &files) != 0) return lines;
    for (size_t i = 0; i < files.gl_pathc; ++i) {
        std::ifstream in(files.gl_pathv[i]);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(text) != std::string::npos) lines.push_back(line);
        }
    }
    globfree(&files);
    return lines;
}

class SnapshotSaverFaultTest : public ServiceFaultFixture {
protected:
    // Starts the service on a card whose syncs take kSlowSyncMs. false when the test is to
    // end: failed in the normal build, skipped (with the reason) where a sanitizer's runtime
    // does not take the preloaded library.
    bool startOnSlowCard() {
        std::string why;
        if (!slowCard(service, kSlowSyncMs, why)) {
            ADD_FAILURE() << why;
            return false;
        }
        const bool started = service.start();
        if (started && delayedSyncs() >= 0) return true;
        why = started ? "the service runs without the slow-card library"
                      : "the service does not start with the slow-card library";
        if (kSanitized) {
            [&] {
                GTEST_SKIP() << why << " in this sanitizer build:\n" << ServiceProcess::output();
            }();
        } else {
            ADD_FAILURE() << why;
        }
        return false;
    }
};

// Five /live readers keep 25 frames a second while a kept-open /snap and one more /snap a
// second wait for a card whose every sync takes 300 ms: saving is never on the path of a frame.
TEST_F(SnapshotSaverFaultTest, LiveReadersKeepTheirRateWhileSnapshotsWaitForASlowCard) {
    constexpr int kWindowMs = 10000;
    // The sanitizer builds' simulator may not reach 25 frames a second on this machine even on
    // a fast card; there the measure is the same load on a fast card, in the same test: the
    // slow card may cost at most half a frame a second more than that.
    double floor = 24.5;
    if (kSanitized) {
        ASSERT_TRUE(service.start());
        const LiveLoad fast = measureLiveLoad(kWindowMs, true);
        fprintf(stderr, "fast card: %s\n", describe(fast).c_str());
        ASSERT_EQ(0, service.stop());
        floor = std::min(floor, fast.slowest() - 0.5);
    }
    if (!startOnSlowCard()) return;
    const LiveLoad slow = measureLiveLoad(kWindowMs, true);
    fprintf(stderr, "%d ms card: %s; %d syncs delayed\n", kSlowSyncMs, describe(slow).c_str(),
            delayedSyncs());
    for (size_t i = 0; i < slow.fps.size(); ++i) EXPECT_GE(slow.fps[i], floor) << "reader " << i;
    EXPECT_GE(slow.asked, kWindowMs / 1000);
    EXPECT_EQ(slow.asked, slow.answered);
    EXPECT_GE(slow.keptPerSecond, floor);
    // The card was slow indeed: the saver kept syncing throughout the window.
    EXPECT_GE(delayedSyncs(), kWindowMs / kSlowSyncMs / 2);
    EXPECT_EQ(0, service.stop());
}

// SIGTERM while a kept-open /snap is being saved on the slow card: an orderly stop, at most the
// one temporary file of the save under way; the next start removes temporary files and nothing
// else.
TEST_F(SnapshotSaverFaultTest, StopDuringASlowSaveLeavesNoDebrisForTheNextStart) {
    if (!startOnSlowCard()) return;
    const int kept = keptOpenSnap("kept.jpg");
    ASSERT_GE(kept, 0);
    StreamCounter counter;
    counter.add(kept, "\r\nFilename: kept.jpg\r\n");
    counter.start();
    // A save is under way: its temporary file is there, after one save has been made.
    ASSERT_TRUE(waitFor([] { return fileSize(kCamera + "/kept.jpg") > 0 && temporaryFiles() == 1; },
                        10000));
    const auto signalled = Clock::now();
    const int status = service.stop(8000, SIGTERM);
    const long long stopMs = msSince(signalled);
    EXPECT_EQ(0, status) << "service output:\n" << ServiceProcess::output();
    counter.stop();
    close(kept);
    const size_t left = temporaryFiles();
    fprintf(stderr, "stopped in %lld ms during a save, %zu temporary files left\n", stopMs, left);
    EXPECT_LE(left, 1u);

    // Debris of a process that did not stop in order, and files of other forms beside it.
    const std::string debris = "." + std::to_string(4242) + "." + std::string(127, '0') + "7.part";
    const std::vector<std::pair<std::string, std::string>> others = {
        {"keep.jpg", "a picture of the user's"},
        {".1.part", "not of the saver's form"},
        {".4242." + std::string(127, '0') + ".part", "one digit short"},
        {debris + ".jpg", "a longer name"}};
    ASSERT_TRUE(isTemporary(debris));
    writeFile(kCamera + "/" + debris, "half a picture");
    std::vector<std::string> expected = {"kept.jpg"};
    for (const auto& o : others) {
        writeFile(kCamera + "/" + o.first, o.second);
        expected.push_back(o.first);
    }
    std::sort(expected.begin(), expected.end());
    ServiceProcess again;
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(waitFor([] { return temporaryFiles() == 0; }, 5000));
    EXPECT_EQ(expected, listFolder(kCamera));
    for (const auto& o : others) EXPECT_EQ(o.second, readFile(kCamera + "/" + o.first));
    EXPECT_EQ(0, again.stop(8000, SIGTERM));
}

// Saves waiting for the slow card when SIGTERM comes: the orderly stop writes every one of
// them, each holding the picture its client read, before the process ends with 0.
TEST_F(SnapshotSaverFaultTest, OrderlyStopWritesEverySaveWaitingForTheCard) {
    if (!startOnSlowCard()) return;
    // One save under way and SnapshotSaver::MAX_WAITING (4) waiting behind it.
    const std::vector<std::string> names = {"w0.jpg", "w1.jpg", "w2.jpg", "w3.jpg", "w4.jpg"};
    std::vector<std::string> bodies;
    for (const std::string& name : names) {
        std::string body;
        ASSERT_TRUE(snapOnce(name, body)) << name;
        bodies.push_back(body);
    }
    const size_t savedAtSignal = listFolder(kCamera).size();
    const auto signalled = Clock::now();
    const int status = service.stop(8000, SIGTERM);
    EXPECT_EQ(0, status) << "service output:\n" << ServiceProcess::output();
    fprintf(stderr, "%zu of %zu saved at the signal, stopped in %lld ms\n", savedAtSignal,
            names.size(), msSince(signalled));
    // Each save takes at least two slow syncs: the later ones still waited at the signal.
    EXPECT_LT(savedAtSignal, names.size());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listFolder(kCamera));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(bodies[i], readFile(kCamera + "/" + names[i])) << names[i];
    }
}

// A second stop signal while the orderly stop waits for the slow card ends the process at once,
// as that signal would have, saying which saves are not done.
TEST_F(SnapshotSaverFaultTest, SecondStopSignalEndsTheProcessAtOnce) {
    if (!startOnSlowCard()) return;
    for (int i = 0; i < 4; ++i) {
        std::string body;
        ASSERT_TRUE(snapOnce("s" + std::to_string(i) + ".jpg", body)) << i;
    }
    service.signal(SIGTERM);
    // Two different signals, so the second is not merged with a first one still pending.
    ASSERT_TRUE(waitFor(
        [] {
            return ServiceProcess::output().find("usb-camera-sim: stopping") != std::string::npos;
        },
        5000))
        << ServiceProcess::output();
    const auto signalled = Clock::now();
    const int status = service.stop(5000, SIGINT);
    const long long ms = msSince(signalled);
    const std::string out = ServiceProcess::output();
    EXPECT_EQ(128 + SIGINT, status) << out;
    EXPECT_EQ(1u, logLines("(asked again): ending now").size()) << out;
    EXPECT_LT(listFolder(kCamera).size(), 4u);
    fprintf(stderr, "ended %lld ms after the second signal\n", ms);
}

// A 16 MiB card and a reserve of 8 MiB: twenty clients asking snapshots of names of their own
// for three seconds fill the card up to the reserve and not beyond, each is answered, and the
// log tells once, at warning level, that snapshots are not being saved.
TEST_F(SnapshotSaverFaultTest, SavesStopAtTheReserveWithOneWarning) {
    ASSERT_EQ(0, mount("tmpfs", kCamera.c_str(), "tmpfs", 0, "size=16m"));
    constexpr unsigned long long kReserve = 8ULL << 20;
    service.setEnv("CAMERA_SNAP_RESERVE_MIB", "8");
    service.setEnv("CAMERA_SNAP_RESERVE_PERCENT", "5");  // 0.8 MiB of this card: 8 MiB it is
    const auto freeBytes = [] {
        struct statvfs st;
        if (statvfs(kCamera.c_str(), &st) != 0) return 0ULL;
        return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    };
    ASSERT_TRUE(service.start());

    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> least{freeBytes()};
    std::thread watcher([&] {
        for (int i = 0; !stop && i < 100000; ++i) {
            least = std::min(least.load(), freeBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the sampling pace
        }
    });
    std::atomic<int> asked{0}, answered{0};
    std::atomic<size_t> biggest{0};
    std::vector<std::thread> clients;
    const auto began = Clock::now();
    for (int c = 0; c < 20; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; msSince(began) < 3000 && i < 1000; ++i) {
                std::string body;
                ++asked;
                if (!snapOnce("c" + std::to_string(c) + "-" + std::to_string(i) + ".jpg", body)) {
                    continue;
                }
                ++answered;
                size_t was = biggest;
                while (body.size() > was && !biggest.compare_exchange_weak(was, body.size())) {
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    // The saves handed over are done once no temporary file is left and the count of files
    // has stopped growing.
    size_t files = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            const size_t before = files;
            files = listFolder(kCamera).size();
            return temporaryFiles() == 0 && files == before;
        },
        10000));
    stop = true;
    watcher.join();
    least = std::min(least.load(), freeBytes());
    EXPECT_TRUE(waitFor([] { return !logLines(kNotSaved).empty(); }, 5000));
    EXPECT_EQ(0, service.stop());

    const std::vector<std::string> warnings = logLines(kNotSaved);
    fprintf(stderr,
            "%d of %d snapshots answered, %zu saved; least free %llu bytes (reserve %llu, "
            "largest picture %zu)\n",
            answered.load(), asked.load(), files, least.load(), kReserve, biggest.load());
    EXPECT_GE(asked.load(), 20);
    EXPECT_EQ(asked.load(), answered.load());
    EXPECT_GE(least.load(), kReserve);
    // The card was filled up to the reserve: less than two more pictures would have fitted.
    EXPECT_LT(least.load(), kReserve + 2 * ((biggest.load() + 4095) / 4096 * 4096));
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("[warn ] ")) << warnings[0];
}

// Twenty clients in turn ask /snap?filename=<own name>, read their whole answer and close (or
// shut down their sending side, and get one more answer at most before the service closes):
// each file then holds exactly the last picture its client received, not a later frame.
TEST_F(SnapshotSaverFaultTest, EachSavedSnapshotHoldsTheAnswerItsClientRead) {
    ASSERT_TRUE(service.start());
    const int live = liveReader();
    ASSERT_GE(live, 0);
    std::vector<std::string> names, bodies;
    int seconds = 0;  // half-closed clients that were answered twice
    for (int i = 0; i < 40; ++i) {
        const Ending ending = i % 2 == 0 ? Ending::Close : Ending::HalfClose;
        const std::string name = "d" + std::to_string(i) + ".jpg";
        std::string body;
        const int answers = snap(name, body, ending);
        ASSERT_TRUE(answers == 1 || (ending == Ending::HalfClose && answers == 2))
            << name << ": " << answers << " answers";
        seconds += answers - 1;
        names.push_back(name);
        bodies.push_back(body);
        std::vector<std::string> expected = names;
        std::sort(expected.begin(), expected.end());
        // Its save is done: the folder holds the names so far, and no temporary file.
        EXPECT_TRUE(waitFor([&] { return listFolder(kCamera) == expected; }, 5000)) << name;
    }
    // A few more frames, each a chance for a late answer to be saved over an earlier one.
    EXPECT_TRUE(readUntilCount(live, kBoundary, 5, 5000));
    close(live);
    int differing = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const bool same = readFile(kCamera + "/" + names[i]) == bodies[i];
        differing += same ? 0 : 1;
        EXPECT_TRUE(same) << names[i] << " does not hold the " << bodies[i].size()
                          << " bytes its client read";
    }
    fprintf(stderr,
            "%d of %zu saved snapshots differ from their answers; %d half-closed clients "
            "answered twice\n",
            differing, names.size(), seconds);
    EXPECT_EQ(0, service.stop());
}

}  // namespace
