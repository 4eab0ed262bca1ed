// The request-head parser: path, query and parameters of the URL, the case-sensitive
// Content-Length, the body piece, every prefix of a request (the head of a connection is what
// its first read holds), the stop after the first request, whether the request is the client's
// last input, and the query splitting table.
#include "HttpRequestParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "application/net/NetTestUtil.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

std::string text(const char* p, u32 len) {
    return p != nullptr ? std::string(p, len) : "<null>";
}

// The pairs nextParam yields until its first false.
Pairs params(HttpRequestParser& parser) {
    Pairs out;
    const char* key;
    const char* value;
    u32 keyLen;
    u32 valueLen;
    while (parser.nextParam(key, keyLen, value, valueLen)) {
        out.emplace_back(std::string(key, keyLen), std::string(value, valueLen));
        if (out.size() > 100) break;  // a cursor that does not move would loop
    }
    return out;
}

// Parses a copy held in a block of exactly its size, so that a read beyond the given bytes is
// an address-sanitizer error.
struct Parsed {
    explicit Parsed(const std::string& request)
        : bytes(new char[request.size() > 0 ? request.size() : 1]) {
        request.copy(bytes.get(), request.size());
        result = parser.parse(bytes.get(), static_cast<u32>(request.size()));
    }
    std::string path() {
        u32 len = 0;
        const char* p = parser.getPath(len);
        return text(p, len);
    }
    std::string query() {
        u32 len = 0;
        const char* p = parser.getQuery(len);
        return text(p, len);
    }
    u32 contentLength() {
        const char* body;
        u32 bodyLen;
        u32 cl;
        parser.getBody(body, bodyLen, cl);
        return cl;
    }
    std::string body() {
        const char* p;
        u32 len;
        u32 cl;
        parser.getBody(p, len, cl);
        return text(p, len);
    }

    std::unique_ptr<char[]> bytes;
    HttpRequestParser parser;
    RET_E result;
};

TEST(HttpRequestParserTest, RequestLineGivesPathAndParametersMethodAndVersionIgnored) {
    for (const char* line : {"GET /snap?filename=x.jpg&mode=correction HTTP/1.1\r\n\r\n",
                             "POST /snap?filename=x.jpg&mode=correction HTTP/1.0\r\n\r\n",
                             "DELETE http://board:8329/snap?filename=x.jpg&mode=correction#top "
                             "HTTP/1.1\r\n\r\n"}) {
        Parsed p(line);
        ASSERT_EQ(RET_SUCCESS, p.result) << line;
        EXPECT_EQ("/snap", p.path()) << line;
        EXPECT_EQ("filename=x.jpg&mode=correction", p.query()) << line;
        EXPECT_EQ((Pairs{{"filename", "x.jpg"}, {"mode", "correction"}}), params(p.parser));
        EXPECT_EQ(0u, p.contentLength());
    }
}

TEST(HttpRequestParserTest, ContentLengthHeaderIsRecognisedCaseSensitivelyAndInFull) {
    struct Row {
        const char* header;
        u32 contentLength;
    } rows[] = {
        {"Content-Length: 10", 10},
        {"Content-Length:    7", 7},
        {"content-length: 10", 0},
        {"CONTENT-LENGTH: 10", 0},
        {"Content-Length-X: 10", 0},
        {"X-Content-Length: 10", 0},
        {"Content-Length: 0", 0},
        {"Content-Length: 4294967295", UINT_MAX},
        {"Content-Length: 99999999999", UINT_MAX},  // beyond u32: saturated, never wrapped
    };
    for (const Row& r : rows) {
        Parsed p(std::string("POST /camera HTTP/1.1\r\n") + r.header + "\r\n\r\n");
        ASSERT_EQ(RET_SUCCESS, p.result) << r.header;
        EXPECT_EQ(r.contentLength, p.contentLength()) << r.header;
    }
}

TEST(HttpRequestParserTest, ContentLengthConversionTable) {
    struct Row {
        const char* value;
        u32 expected;
    } rows[] = {
        {"10", 10},
        {"  42", 42},
        {"+5", 5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-5", 0},
        {"4294967295", UINT_MAX},
        {"4294967296", UINT_MAX},
        {"007", 7},
    };
    for (const Row& r : rows) {
        const std::string v = r.value;
        EXPECT_EQ(r.expected,
                  HttpRequestParser::parseContentLength(v.data(), static_cast<u32>(v.size())))
            << "'" << r.value << "'";
    }
}

TEST(HttpRequestParserTest, BodyPieceOfTheFirstReadAndTheAnnouncedLength) {
    Parsed whole("POST /camera HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
    ASSERT_EQ(RET_SUCCESS, whole.result);
    EXPECT_EQ("abcd", whole.body());
    EXPECT_EQ(4u, whole.contentLength());

    Parsed part("POST /camera HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd");
    ASSERT_EQ(RET_SUCCESS, part.result);
    EXPECT_EQ("abcd", part.body());
    EXPECT_EQ(10u, part.contentLength());

    Parsed none("GET /camera HTTP/1.1\r\n\r\n");
    EXPECT_EQ("<null>", none.body());
}

// A connection's head is what its first read holds; every prefix of a request is parsed as far
// as it goes, never beyond its bytes: it fails only while no URL byte has arrived, and what it
// reports is always a prefix of the whole request's values.
TEST(HttpRequestParserTest, EveryPrefixOfARequestIsParsedAsFarAsItGoes) {
    const std::string request =
        "POST /snap?filename=x.jpg&mode=correction HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Content-Length: 10\r\n"
        "\r\n"
        "0123456789";
    const size_t urlStart = request.find('/');
    const size_t valueStart = request.find("10\r\n");
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    const std::string fullQuery = "filename=x.jpg&mode=correction";
    quietLogger();
    for (size_t k = 0; k <= request.size(); ++k) {
        SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
        Parsed p(request.substr(0, k));
        if (k <= urlStart) {
            EXPECT_EQ(RET_FAILED, p.result);
            continue;
        }
        ASSERT_EQ(RET_SUCCESS, p.result);
        const std::string path = p.path();
        EXPECT_EQ(0u, std::string("/snap").compare(0, path.size(), path));
        const std::string query = p.query();
        if (query != "<null>") {
            EXPECT_EQ(0u, fullQuery.compare(0, query.size(), query));
        }
        const u32 expectedLength = k <= valueStart ? 0 : (k == valueStart + 1 ? 1 : 10);
        EXPECT_EQ(expectedLength, p.contentLength());
        if (k > headEnd) {
            EXPECT_EQ(request.substr(headEnd, k - headEnd), p.body());
        } else {
            EXPECT_EQ("<null>", p.body());
        }
        if (k >= headEnd - 2) {  // the request line is whole
            EXPECT_EQ("/snap", path);
            EXPECT_EQ(fullQuery, query);
            EXPECT_EQ((Pairs{{"filename", "x.jpg"}, {"mode", "correction"}}), params(p.parser));
        }
    }
}

TEST(HttpRequestParserTest, ParsingStopsAtTheEndOfTheFirstRequest) {
    // A later request in the same read replaces nothing of the first, and bytes after a
    // request that asked to close are not a parse error.
    for (const char* first : {"GET /camera?focus=1 HTTP/1.1\r\n\r\n",
                              "GET /camera?focus=1 HTTP/1.1\r\nConnection: close\r\n\r\n",
                              "POST /camera?focus=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}) {
        Parsed p(std::string(first) + "POST /live?stream=2 HTTP/1.1\r\nContent-Length: 9\r\n\r\nx");
        ASSERT_EQ(RET_SUCCESS, p.result) << first;
        EXPECT_EQ("/camera", p.path());
        EXPECT_EQ((Pairs{{"focus", "1"}}), params(p.parser));
        EXPECT_NE(9u, p.contentLength());
    }
}

// The client sends nothing more only when its head asks for the close, the request ends within
// the parsed bytes and nothing follows it.
TEST(HttpRequestParserTest, LastInputTable) {
    const struct {
        const char* bytes;
        bool last;
    } rows[] = {
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"GET /index.html HTTP/1.1\r\nconnection: Close\r\n\r\n", true},
        {"GET /index.html HTTP/1.0\r\n\r\n", true},
        {"POST /camera HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true},
        {"GET /index.html HTTP/1.1\r\n\r\n", false},  // keep-alive by default
        {"GET /index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        // Something after the request: more may follow.
        {"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n", false},
        {"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n\r\n", false},
        // The request has not ended in these bytes: its body is still to come.
        {"POST /camera HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nab", false},
        {"POST /camera HTTP/1.1\r\nConnection: close\r\ncontent-length: 3\r\n\r\n", false},
        {"GET /index.html HTTP/1.1\r\nConnection: close\r\n", false},  // no empty line yet
    };
    for (const auto& r : rows) {
        Parsed p(r.bytes);
        ASSERT_EQ(RET_SUCCESS, p.result) << r.bytes;
        EXPECT_EQ(r.last, p.parser.isLastInput()) << r.bytes;
    }
}

TEST(HttpRequestParserTest, MalformedRequestsAndUnparsableUrlsFailWithDebugLines) {
    quietLogger();
    LogCapture log;
    {
        Parsed p("GARBAGE\r\n\r\n");
        EXPECT_EQ(RET_FAILED, p.result);
    }
    EXPECT_TRUE(
        log.contains("parse request error :\nGARBAGE\r\n\r\n\nHPE_INVALID_METHOD:invalid "
                     "HTTP method\n",
                     LOG_DEBUG));
    log.clear();
    {
        // The parser takes an authority for CONNECT; as a URL of any other request it has no
        // valid form.
        Parsed p("CONNECT host:80 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(RET_FAILED, p.result);
    }
    EXPECT_TRUE(log.contains("url parse error !\n", LOG_DEBUG));
    {
        Parsed p("");
        EXPECT_EQ(RET_FAILED, p.result);
    }
    {
        Parsed p("GET http://board HTTP/1.1\r\n\r\n");  // parses, but has no path
        EXPECT_EQ(RET_SUCCESS, p.result);
        EXPECT_EQ("<null>", p.path());
    }
}

TEST(HttpRequestParserTest, NextParamTable) {
    struct Row {
        const char* query;
        Pairs pairs;
    } rows[] = {
        {"stream=0&filename=a.jpg", {{"stream", "0"}, {"filename", "a.jpg"}}},
        {"focus=1", {{"focus", "1"}}},
        {"a=1&b=2&c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"a=&b=1", {}},  // an empty value ends the collection
        {"=1&b=2", {}},  // so does an empty key
        {"a=1&=2&c=3", {{"a", "1"}}},
        {"a=", {}},                              // '=' as the last character: a key, no value
        {"a", {}},                               // a value, no key
        {"a=1&", {{"a", "1&"}}},                 // the last character belongs to the value
        {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},  // one '&' is stepped over
        {"a=1&&&b=2", {{"a", "1"}}},             // the next one is an empty value
        {"a=b=c", {{"b", "c"}}},                 // each '=' starts the key again
        {"abc&d=1", {{"abc&d", "abc"}}},         // a value before its key: both run from the start
        {"x=%41+b", {{"x", "%41+b"}}},           // no decoding
        {"&a=1", {{"a", "1"}}},
    };
    for (const Row& r : rows) {
        Parsed p(std::string("GET /live?") + r.query + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(RET_SUCCESS, p.result) << r.query;
        EXPECT_EQ(r.pairs, params(p.parser)) << r.query;
    }
    for (const char* url : {"/live", "/live?", "/live#a=1"}) {
        Parsed p(std::string("GET ") + url + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(RET_SUCCESS, p.result) << url;
        EXPECT_EQ(Pairs{}, params(p.parser)) << url;
    }
}

}  // namespace
