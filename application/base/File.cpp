#include "File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Utils.h"

File::~File() {
    close();
}

int File::access(const char* path, int mode) {
    return ::access(path, mode) == 0 ? 0 : -1;
}

i64 File::fileSize(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return static_cast<i64>(st.st_size);
}

std::string File::modeString(u32 flags) {
    std::string mode;
    if (flags & FILE_MODE_APPEND) {
        mode = "a";
    } else if (!(flags & (FILE_MODE_WRITE | FILE_MODE_CREATE))) {
        mode = "r";
    } else {
        mode = "w";
    }
    mode += (flags & FILE_MODE_BIN) ? "b" : "t";  // fopen accepts and ignores "t"
    if ((flags & FILE_MODE_READ) && (flags & FILE_MODE_WRITE)) mode += "+";
    return mode;
}

int File::open(const char* path, u32 flags) {
    if (path == nullptr) return -1;
    close();
    m_strPath = path;
    // "e": close-on-exec, so that no child of the service inherits the file; set again on the
    // descriptor for a C library that does not know the letter.
    m_pFile = fopen(path, (modeString(flags) + "e").c_str());
    if (m_pFile == nullptr) return -1;
    setCloseOnExec(fileno(m_pFile));
    return 0;
}

int File::openRegular(const char* path, i64& size) {
    size = -1;
    if (path == nullptr) return -1;
    close();
    m_strPath = path;
    // Non-blocking, so that a FIFO without a writer cannot hold the caller; the type is then
    // checked on the descriptor itself, so no rename between a check and the open can swap in
    // something else. O_NONBLOCK has no effect on reads of a regular file.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    m_nFd = fd;
    m_bEof = false;
    size = static_cast<i64>(st.st_size);
    return 0;
}

void File::close() {
    if (m_pFile != nullptr) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

u32 File::read(void* buf, u32 count) {
    if (buf == nullptr) return 0;
    if (m_nFd >= 0) {
        // As fread: until count bytes, the end of the file or an error.
        char* p = static_cast<char*>(buf);
        u32 done = 0;
        while (done < count) {
            const ssize_t n = ::read(m_nFd, p + done, count - done);
            if (n > 0) {
                done += static_cast<u32>(n);
            } else if (n == 0) {
                m_bEof = true;
                break;
            } else if (errno != EINTR) {
                break;
            }
        }
        return done;
    }
    if (m_pFile == nullptr) return 0;
    return static_cast<u32>(fread(buf, 1, count, m_pFile));
}

int File::readLine(char* buf, u32 size) {
    if (m_pFile == nullptr || buf == nullptr || size == 0) return -1;
    memset(buf, 0, size);
    if (feof(m_pFile)) return -1;
    return fgets(buf, static_cast<int>(size), m_pFile) != nullptr ? 0 : -1;
}

u32 File::write(const void* data, u32 count) {
    if (m_pFile == nullptr || data == nullptr) return 0;
    return static_cast<u32>(fwrite(data, 1, count, m_pFile));
}

int File::flush() {
    if (m_nFd >= 0) return 0;  // nothing is buffered
    return m_pFile != nullptr ? fflush(m_pFile) : EOF;
}

bool File::isEof() const {
    if (m_nFd >= 0) return m_bEof;
    return m_pFile == nullptr || feof(m_pFile) != 0;
}

long File::size() {
    if (m_nFd >= 0) {
        struct stat st;
        return fstat(m_nFd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    if (m_pFile == nullptr) return -1;
    long pos = ftell(m_pFile);
    if (pos < 0 || fseek(m_pFile, 0, SEEK_END) != 0) return -1;
    long end = ftell(m_pFile);
    fseek(m_pFile, pos, SEEK_SET);
    return end;
}
