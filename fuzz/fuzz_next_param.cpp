// Fuzz target of the request head parser: the input is the URL of a GET request (its path and
// query), parsed and walked with nextParam to the end; also Content-Length conversion of the
// same bytes. Every pointer handed out must lie inside the parsed bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpRequestParser.h"
#include "Log.h"

namespace {

void inside(const char* p, u32 len, const std::vector<char>& buf) {
    if (p == nullptr) return;
    if (p < buf.data() || p + len > buf.data() + buf.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        Log::setLevel(0);
        return true;
    }();
    (void)once;
    if (size > 4096) return 0;
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<char> buf(request.begin(), request.end());

    HttpRequestParser parser;
    if (parser.parse(buf.data(), static_cast<u32>(buf.size())) == RET_SUCCESS) {
        u32 len = 0;
        inside(parser.getPath(len), len, buf);
        inside(parser.getQuery(len), len, buf);
        const char* key = nullptr;
        const char* value = nullptr;
        u32 keyLen = 0;
        u32 valueLen = 0;
        for (u32 i = 0; i <= buf.size() && parser.nextParam(key, keyLen, value, valueLen); ++i) {
            if (keyLen == 0 || valueLen == 0) abort();
            inside(key, keyLen, buf);
            inside(value, valueLen, buf);
        }
    }
    (void)HttpRequestParser::parseContentLength(reinterpret_cast<const char*>(data),
                                                static_cast<u32>(size));
    return 0;
}
