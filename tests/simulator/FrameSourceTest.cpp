// The simulated camera's pictures and options: the test pattern's JPEG with its frame-number
// comment, the JPEG folder played in a loop through the camera, and the command line.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "JpegFolder.h"
#include "SimulatedCamera.h"
#include "SimulatorOptions.h"
#include "TestPattern.h"
#include "V4L2.h"
#include "VideoFrame.h"

namespace {

// Checks the picture sources alone and then behind the camera's ioctl calls. Rendered patterns
// serve twice, as the subject of the decoder checks and as files in a temporary folder, so a
// picture that went through disk, folder source and mapped buffer can be compared byte for byte
// with the vector it came from. Picture times are handed in by the tests, not read from a clock.
// The command-line cases need neither files nor a camera.
struct timeval at(long sec, long usec) {
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

// The buffer starts at the worst-case size because render refuses a small one, and then shrinks to
// the length render returned. A refusal returns 0 and so gives an empty vector. The time is fixed
// at 1000.25 s, so two calls differ only in the frame number.
std::vector<u8> renderPattern(TestPattern& p, u32 number) {
    std::vector<u8> out(TestPattern::maxJpegSize());
    const u32 n = p.render(out.data(), static_cast<u32>(out.size()), number, at(1000, 250000));
    out.resize(n);
    return out;
}

// Fatal assertions need a void function, and they leave only this helper: the calling test goes on
// after a failure here.
void writeFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

class Folder {
public:
    Folder() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/simcam-folder.XXXXXX";
        path = mkdtemp(t) != nullptr ? t : "";
    }
    ~Folder() {
        std::string cmd = "rm -rf '" + path + "'";
        int r = system(cmd.c_str());
        (void)r;
    }
    std::string path;
};

}  // namespace

TEST(TestPatternTest, RendersA640x480JpegThatNamesItsFrame) {
    TestPattern p;
    const std::vector<u8> jpeg = renderPattern(p, 4711);
    ASSERT_GT(jpeg.size(), V4L2::MIN_FRAME_BYTES);
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &ht, &sub, &space), 0);
    std::vector<u8> rgb(size_t(640) * 480 * 3);
    EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), 640, 0, 480, TJPF_RGB, 0), 0);
    tjDestroy(h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(ht, 480);
    u32 number = 0;
    ASSERT_TRUE(TestPattern::frameNumberOf(jpeg.data(), static_cast<u32>(jpeg.size()), &number));
    EXPECT_EQ(number, 4711u);
    // A JPEG ends with the marker FF D9. Finding it in the last two bytes shows that the returned
    // length stops exactly at the picture's end.
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
}

TEST(TestPatternTest, PicturesOfDifferentFramesDiffer) {
    TestPattern p;
    p.draw(1, at(1000, 0));
    const std::vector<u8> first = p.rgb();
    p.draw(2, at(1000, 0));
    EXPECT_NE(first, p.rgb());  // the bars, the box and the number moved
    p.draw(2, at(1001, 0));
    const std::vector<u8> later = p.rgb();
    // Frame 2 is drawn again at the first time, so the comparison with the picture of second 1001
    // varies the time alone.
    p.draw(2, at(1000, 0));
    EXPECT_NE(later, p.rgb());  // the time differs
}

TEST(TestPatternTest, RefusesABufferTooSmallForTheWorstCase) {
    TestPattern p;
    std::vector<u8> out(1000);
    EXPECT_EQ(p.render(out.data(), static_cast<u32>(out.size()), 1, at(0, 0)), 0u);
    EXPECT_LE(TestPattern::maxJpegSize(), SimulatedCamera::BUFFER_LENGTH);
}

TEST(TestPatternTest, FrameNumberNeedsTheComment) {
    const u8 plain[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
    u32 n = 0;
    EXPECT_FALSE(TestPattern::frameNumberOf(plain, sizeof(plain), &n));
    // The comment segment claims 0x0040, or 64, bytes but the array ends after three characters,
    // so the length must be checked against the buffer before the text is read.
    const u8 cut[] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x40, 'u', 's', 'b'};
    EXPECT_FALSE(TestPattern::frameNumberOf(cut, sizeof(cut), &n));
}

TEST(JpegFolderTest, PlaysTheFolderInNameOrderInALoop) {
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    TestPattern p;
    const std::vector<u8> a = renderPattern(p, 1);
    const std::vector<u8> b = renderPattern(p, 2);
    // Written in the reverse of name order, so creation order cannot pass for sorting. Of the four
    // files two count: the extension matches in either case and spelling, broken.jpg has the
    // extension but no picture, and notes.txt has neither.
    writeFile(dir.path + "/b.JPG", b);
    writeFile(dir.path + "/a.jpeg", a);
    writeFile(dir.path + "/broken.jpg", {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    writeFile(dir.path + "/notes.txt", {'x'});

    std::unique_ptr<JpegFolder> folder(new JpegFolder());
    ASSERT_EQ(folder->load(dir.path, SimulatedCamera::BUFFER_LENGTH), 2u);

    // Through the camera, as the capture sees it: a, b, a.
    SimulatedCamera camera(std::move(folder));
    const int fd = camera.open(SimulatedCamera::NODE, 0);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    std::vector<u8*> maps;
    for (u32 i = 0; i < r.count; ++i) {
        v4l2_buffer q{};
        q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        q.memory = V4L2_MEMORY_MMAP;
        q.index = i;
        ASSERT_EQ(camera.ioctl(fd, VIDIOC_QUERYBUF, &q), 0);
        void* m = camera.mmap(q.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, q.m.offset);
        ASSERT_NE(m, MAP_FAILED);
        maps.push_back(static_cast<u8*>(m));
        ASSERT_EQ(camera.ioctl(fd, VIDIOC_QBUF, &q), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(camera.ioctl(fd, VIDIOC_STREAMON, &type), 0);
    const std::vector<u8>* expected[] = {&a, &b, &a};
    for (const std::vector<u8>* e : expected) {
        ASSERT_TRUE(camera.waitReadable(fd, 2000));
        v4l2_buffer d{};
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        d.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(camera.ioctl(fd, VIDIOC_DQBUF, &d), 0);
        // The size is asserted first because std::equal reads e->size() bytes from the mapping
        // whatever the camera filled in.
        ASSERT_EQ(d.bytesused, e->size());
        EXPECT_TRUE(std::equal(e->begin(), e->end(), maps[d.index]));
        // The buffer goes back to the camera, or the queue would run dry before the loop has
        // wrapped round to the first picture.
        ASSERT_EQ(camera.ioctl(fd, VIDIOC_QBUF, &d), 0);
    }
    for (u8* m : maps) EXPECT_EQ(camera.munmap(m, SimulatedCamera::BUFFER_LENGTH), 0);
    EXPECT_EQ(camera.close(fd), 0);
}

TEST(JpegFolderTest, MissingOrEmptyFolderGivesNoPictures) {
    JpegFolder missing;
    EXPECT_EQ(missing.load("/nonexistent/simcam", SimulatedCamera::BUFFER_LENGTH), 0u);
    Folder dir;
    JpegFolder empty;
    EXPECT_EQ(empty.load(dir.path, SimulatedCamera::BUFFER_LENGTH), 0u);
    u8 out[16];
    EXPECT_EQ(empty.render(out, sizeof(out), 1, at(0, 0)), 0u);
}

TEST(SimulatorOptionsTest, OwnOptionsAndTheRestForTheService) {
    const char* argv[] = {"usb-camera-sim", "--jpeg-dir", "/pics", "-p", "3"};
    SimulatorOptions o;
    std::string error;
    ASSERT_TRUE(o.parse(5, const_cast<char**>(argv), error));
    EXPECT_EQ(o.strJpegDir, "/pics");
    EXPECT_EQ(o.serviceArgs, (std::vector<std::string>{"usb-camera-sim", "-p", "3"}));

    const char* eq[] = {"x", "--jpeg-dir=/a", "--pattern"};
    SimulatorOptions o2;
    ASSERT_TRUE(o2.parse(3, const_cast<char**>(eq), error));
    // --pattern comes after --jpeg-dir=/a and clears the folder again.
    EXPECT_TRUE(o2.strJpegDir.empty());  // the last choice wins

    const char* bad[] = {"x", "--jpeg-dir"};
    SimulatorOptions o3;
    EXPECT_FALSE(o3.parse(2, const_cast<char**>(bad), error));
    const char* unknown[] = {"x", "--fast"};
    SimulatorOptions o4;
    EXPECT_FALSE(o4.parse(2, const_cast<char**>(unknown), error));
    EXPECT_EQ(error, "unknown option --fast");
}
