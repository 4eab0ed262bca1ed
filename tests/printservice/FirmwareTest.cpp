// The firmware transfer against the fake controller: the received image is stored as
// "firmware.bin", and "pp.bin" goes out after "M21" in chunks of at most 2048 bytes, with no
// handshake between them; the same transfer runs before a command that starts with "0".
#include <gtest/gtest.h>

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

TEST_F(FirmwareTest, WithoutPpBinTheImageIsStillStored) {
    writeFile(dir.file("firmware.bin"), "OLD IMAGE");
    OutputCapture out(1);
    EXPECT_EQ(service->updateFirmware("NEW", 3), 0);
    EXPECT_EQ(readWholeFile(dir.file("firmware.bin")), "NEW");
    EXPECT_NE(out.text().find("start update\nopen bin failed!\n"), std::string::npos);
    EXPECT_EQ(fake->raw(), "");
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
