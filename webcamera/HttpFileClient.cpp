#define LOG_TAG "webcamera/HttpFileClient"

#include "HttpFileClient.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "File.h"
#include "HttpAnswerBuffer.h"
#include "SendQueueTcpClient.h"

const char HttpFileClient::DEFAULT_ROOT[] = "/tmp/run/mountd/mmcblk0p1/vellum-server/www";

namespace {

const char kHeaderFormat[] =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "Content-type: %s\r\n"
    "Server: MJPG-Streamer\r\n"
    "Content-Length: %d\r\n"
    "Cache-Control: no-cache\r\n"
    "Pragma: no-cache\r\n"
    "\r\n";

struct ContentType {
    const char* extension;
    const char* type;
};

// Looked up in this order; the comparison is exact and case-sensitive.
const ContentType kContentTypes[] = {
    {".html", "text/html"},     {".htm", "text/html"},  {".css", "text/css"},
    {".js", "text/javascript"}, {".txt", "text/plain"}, {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},    {".png", "image/png"},  {".ico", "image/x-icon"},
};

std::mutex g_mtxRoot;  // guards root()
std::string& root() {
    static std::string r = HttpFileClient::DEFAULT_ROOT;
    return r;
}

}  // namespace

void HttpFileClient::setRoot(const std::string& r) {
    std::lock_guard<std::mutex> lk(g_mtxRoot);
    root() = r;
}

std::string HttpFileClient::getRoot() {
    std::lock_guard<std::mutex> lk(g_mtxRoot);
    return root();
}

HttpFileClient::HttpFileClient(SendQueueTcpClient* connection, const std::string& path)
    : m_pConn(connection),
      m_strPath(path),
      m_strFilePath(getRoot() + path),
      m_pContentType(nullptr) {}

bool HttpFileClient::hasParentComponent(const std::string& path) {
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (path.compare(begin, end - begin, "..") == 0) return true;
        begin = end + 1;
    }
    return false;
}

const char* HttpFileClient::contentTypeOf(const std::string& filePath) {
    const size_t dot = filePath.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const char* extension = filePath.c_str() + dot;
    for (const ContentType& entry : kContentTypes) {
        if (strcmp(extension, entry.extension) == 0) return entry.type;
    }
    return nullptr;
}

RET_E HttpFileClient::start() {
    if (hasParentComponent(m_strPath)) return RET_FAILED;
    const char* path = m_strFilePath.c_str();
    if (File::access(path, R_OK) != 0) return RET_FAILED;
    m_pContentType = contentTypeOf(m_strFilePath);
    if (m_pContentType == nullptr) return RET_FAILED;

    const i32 size = File::fileSize(path);
    if (size < 0) return RET_FAILED;
    // The whole file is read before anything is queued, so a file that cannot be read gets no
    // answer instead of a header followed by a closed connection.
    SafePointer_C<char> body = newAnswerBuffer(size > 0 ? static_cast<u32>(size) : 1);
    if (body.isEmpty()) return RET_FAILED;
    File file;
    if (file.open(path, FILE_MODE_READ | FILE_MODE_BIN) != 0) return RET_FAILED;
    const u32 got = file.read(body.get(), static_cast<u32>(size));
    file.close();
    if (got != static_cast<u32>(size)) return RET_FAILED;

    SafePointer_C<char> header;
    const i32 len = formatAnswerBuffer(header, HEADER_SIZE, kHeaderFormat, m_pContentType, size);
    if (len <= 0) return RET_FAILED;
    m_pConn->send(header, static_cast<u32>(len));
    if (size > 0) m_pConn->send(body, static_cast<u32>(size));
    return RET_SUCCESS;
}
