#define LOG_TAG "webcamera/HttpFileClient"

#include "HttpFileClient.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Assert.h"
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
    "Content-Length: %lld\r\n"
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

namespace {

// The web root followed by path, built in one allocation.
std::string filePathOf(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_mtxRoot);
    const std::string& r = root();
    std::string out;
    out.reserve(r.size() + path.size());
    out.append(r).append(path);
    return out;
}

}  // namespace

HttpFileClient::HttpFileClient(SendQueueTcpClient* connection, const std::string& path)
    : m_pConn(connection),
      m_strPath(path),
      m_strFilePath(filePathOf(path)),
      m_pContentType(nullptr),
      m_nSize(-1),
      m_nRead(0),
      m_nFirstLen(0),
      m_bSource(false),
      m_bQueuedWhole(false),
      m_bFailed(false) {}

namespace {

// Reads len bytes of file into a new block (at least one byte is allocated) and stores it in
// piece: false, piece untouched, when it cannot be allocated or fewer bytes come.
bool readPiece(File& file, u32 len, SafePointer_C<char>& piece) {
    char* p = static_cast<char*>(malloc(len > 0 ? len : 1));
    if (p == nullptr) return false;
    SafePointer_C<char> block(p);  // owns p from here on
    if (block.isEmpty()) return false;
    if (len > 0 && file.read(block.get(), len) != len) return false;
    piece = block;
    return true;
}

}  // namespace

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
    m_pContentType = contentTypeOf(m_strFilePath);
    if (m_pContentType == nullptr) return RET_FAILED;
    // Only a regular file is served, when it can be opened for reading (which is the check of
    // its permissions); its size comes from the opened descriptor.
    i64 size = -1;
    if (m_file.openRegular(path, size) != 0) {
        // The kernel takes the descriptor before it looks for the file: at the limit a missing
        // file fails the same way, and is told apart by a check that needs no descriptor.
        m_bNoDescriptor = (errno == EMFILE || errno == ENFILE) && access(path, F_OK) == 0;
        return RET_FAILED;
    }
    m_nSize = size;
    if (size <= static_cast<i64>(PIECE_SIZE)) return startWhole(static_cast<u32>(size));

    // The first piece is read before anything is queued, so a file that cannot be read at all
    // gets no answer instead of a header followed by a closed connection.
    const u32 firstLen = PIECE_SIZE;
    SafePointer_C<char> first;
    if (!readPiece(m_file, firstLen, first)) {
        m_file.close();
        return RET_FAILED;
    }
    m_nRead = firstLen;
    SafePointer_C<char> header;
    const i32 len = formatAnswerBuffer(header, HEADER_SIZE, kHeaderFormat, m_pContentType,
                                       static_cast<long long>(size));
    if (len <= 0) {
        m_file.close();
        return RET_FAILED;
    }
    // The rest is read as the connection drains; the flush that writes the header already asks
    // for the first piece and those after it, for as long as the socket takes them.
    m_first.emplace(first);
    m_nFirstLen = firstLen;
    m_bSource = m_pConn->setSendSource(this);
    if (!m_bSource) return RET_FAILED;
    m_pConn->send(header, static_cast<u32>(len));
    return m_bFailed ? RET_FAILED : RET_SUCCESS;
}

RET_E HttpFileClient::startWhole(u32 size) {
    // Header and body in one block, queued as one item, so that they leave in one write; the
    // file is read before anything is queued, so a file that cannot be read gets no answer.
    // Nothing outlives start().
    SafePointer_C<char> answer = SafePointer_C<char>::allocate(HEADER_SIZE + size);
    i32 head = -1;
    if (!answer.isEmpty()) {
        head = snprintf(answer.get(), HEADER_SIZE, kHeaderFormat, m_pContentType,
                        static_cast<long long>(size));
    }
    const bool read = head > 0 && static_cast<u32>(head) < HEADER_SIZE &&
                      m_file.read(answer.get() + head, size) == size;
    m_file.close();
    if (!read) return RET_FAILED;
    m_nRead = size;
    m_bQueuedWhole = true;
    m_pConn->send(answer, static_cast<u32>(head) + size);
    return RET_SUCCESS;
}

RET_E HttpFileClient::stop() {
    if (m_bSource) {
        // Refused only from inside a flush of this connection, which is then asking this
        // responder for data: going on would leave the connection holding a responder that its
        // owner is about to delete. No path may stop a responder there; the rule is checked.
        const bool sourceRemoved = m_pConn->setSendSource(nullptr);
        FATAL_ASSERT(sourceRemoved);
    }
    m_bSource = false;
    m_file.close();
    m_first.reset();
    return RET_SUCCESS;
}

RET_E HttpFileClient::nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) {
    len = 0;
    finished = false;
    if (m_first.has_value()) {
        data = *m_first;
        len = m_nFirstLen;
        m_first.reset();
    } else if (m_nRead < m_nSize) {
        const i64 left = m_nSize - m_nRead;
        len = static_cast<u32>(left < PIECE_SIZE ? left : PIECE_SIZE);
        if (!readPiece(m_file, len, data)) {
            // Shrunk or unreadable: the header has promised more than can be sent.
            m_bFailed = true;
            m_bSource = false;
            m_file.close();
            len = 0;
            return RET_FAILED;
        }
        m_nRead += len;
    }
    if (m_nRead >= m_nSize && !m_first.has_value()) {
        finished = true;
        m_bSource = false;  // the connection forgets a finished source
        m_bQueuedWhole = true;
        m_file.close();
    }
    return RET_SUCCESS;
}
