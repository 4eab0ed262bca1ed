// The firmware transfer against the fake controller: the received image is stored as
// "firmware.bin", and "pp.bin" goes out after "M21" in chunks of at most 2048 bytes, with no
// handshake between them; a missing "pp.bin" or a chunk sent in part fails the update; the
// same transfer runs before a command that starts with "0".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "printservice/PrintTestUtil.h"

namespace {

std::string image(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) % 256);
    return data;
}

void writeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

class FirmwareTest : public PrintFixture {
protected:
    void SetUp() override {
        PrintFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fake->setReply([](const std::string& l) -> std::string {
            const std::string tail = "0go";
            const bool command =
                l == "M21" || (l.size() >= tail.size() &&
                               l.compare(l.size() - tail.size(), tail.size(), tail) == 0);
            return command ? "ok\n" : "";
        });
    }
};

TEST_F(FirmwareTest, ImageOf5000BytesGoesOutAfterM21InThreeChunks) {
    const std::string pp = image(5000);
    writeFile(dir.file("pp.bin"), pp);
    OutputCapture out(1);
    ASSERT_EQ(service->updateFirmware("NEWFW", 5), 0);
    ASSERT_TRUE(fake->waitRaw(4 + pp.size()));
    EXPECT_EQ(fake->raw(), "M21\n" + pp);
    EXPECT_EQ(readWholeFile(dir.file("firmware.bin")), "NEWFW");
    const std::string text = out.text();
    const std::string expected[] = {"Now in the update firmware function\n",
                                    "receive firmware successed!\n", "start update\n",
                                    "M21\n\nsend length:4\n",
                                    "you read 2048 and has send 2048 byte to stm32\n"
                                    "you read 2048 and has send 2048 byte to stm32\n"
                                    "you read 904 and has send 904 byte to stm32\n"};
    size_t at = 0;
    for (const std::string& part : expected) {
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << " in\n" << text;
        at = found + part.size();
    }
}

// Without "pp.bin" nothing reaches the controller: the update fails and says so, and the
// received image is still stored.
TEST_F(FirmwareTest, WithoutPpBinTheImageIsStoredAndTheUpdateFails) {
    writeFile(dir.file("firmware.bin"), "OLD IMAGE");
    LogCapture log;
    OutputCapture out(1);
    EXPECT_EQ(service->updateFirmware("NEW", 3), 1);
    EXPECT_EQ(readWholeFile(dir.file("firmware.bin")), "NEW");
    EXPECT_NE(out.text().find("start update\nopen bin failed!\n"), std::string::npos);
    EXPECT_EQ(log.countContaining("cannot open pp.bin: No such file or directory\n"), 1);
    EXPECT_EQ(fake->raw(), "");
}

// A port that takes a chunk only in part: the transfer goes on unchanged (no chunk sent again)
// and the update fails, saying how much was lost. Rows: a port whose every write fails, and
// a controller that stops reading after "M21" so that the line's buffer fills.
TEST_F(FirmwareTest, ChunkSentOnlyInPartFailsTheUpdate) {
    std::mutex mtx;
    std::condition_variable cv;
    bool release = false;
    fake->setReply([&](const std::string& l) -> std::string {
        if (l != "M21") return "";
        fake->say("ok\n");
        std::unique_lock<std::mutex> lk(mtx);
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
        return "";
    });
    const std::string pp = image(1 << 20);
    writeFile(dir.file("pp.bin"), pp);
    UART closed;  // every write fails
    {
        service->setUart(&closed);
        LogCapture log;
        OutputCapture out(1);
        EXPECT_EQ(service->updateFirmware("NEW", 3), 1);
        EXPECT_EQ(
            log.countContaining("pp.bin: 1048576 of 1048576 bytes did not reach the controller\n"),
            1);
        EXPECT_NE(out.text().find("you read 2048 and has send 0 byte to stm32\n"),
                  std::string::npos);
    }
    {
        service->setUart(&uart);
        LogCapture log;
        OutputCapture out(1);
        EXPECT_EQ(service->updateFirmware("NEW", 3), 1);
        {
            std::lock_guard<std::mutex> lk(mtx);
            release = true;
        }
        cv.notify_all();
        EXPECT_EQ(log.countContaining("of 1048576 bytes did not reach the controller\n"), 1);
        EXPECT_NE(out.text().find("nWriteLength:-1\n"), std::string::npos);
        // What the line took arrives; the rest is lost, not sent again.
        const size_t took = fake->raw().size();
        EXPECT_FALSE(fake->waitRaw(4 + pp.size(), 300));
        EXPECT_LT(took, 4 + pp.size());
        EXPECT_EQ(fake->raw().compare(0, 4, "M21\n"), 0);
    }
    fake->setReply(nullptr);  // the reply refers to this test's locals
}

TEST_F(FirmwareTest, WithoutAPortNothingIsStored) {
    PrintService bare;
    OutputCapture out(1);
    EXPECT_EQ(bare.updateFirmware("NEW", 3), 1);
    EXPECT_FALSE(fileExists(dir.file("firmware.bin")));
    EXPECT_EQ(out.text(), "Now in the update firmware function\n");
}

TEST_F(FirmwareTest, CommandStartingWithZeroStreamsTheImageFirst) {
    const std::string pp = image(3000);
    writeFile(dir.file("pp.bin"), pp);
    OutputCapture out(1);
    EXPECT_EQ(service->printSingleCmd("0go", 3), 0);
    EXPECT_EQ(fake->raw(), "M21\n" + pp + "0go\n");
    EXPECT_FALSE(fileExists(dir.file("firmware.bin")));
    EXPECT_NE(out.text().find("you read 952 and has send 952 byte to stm32\n"), std::string::npos);
}

TEST_F(FirmwareTest, CommandStartingWithZeroWithoutPpBinIsStillSent) {
    OutputCapture out(1);
    EXPECT_EQ(service->printSingleCmd("0go", 3), 0);
    EXPECT_EQ(fake->raw(), "0go\n");
    EXPECT_NE(out.text().find("start update\nopen bin failed!\n"), std::string::npos);
}

}  // namespace
