// A thin wrapper of http_parser for the head of one HTTP request: the URL, its path and query
// split into parameters, the Content-Length value and the body piece of the parsed bytes.
// Used by one request processor on the camera server's epoll thread only; no lock. Every
// pointer it hands out points into the bytes given to parse() and is valid only while they are.
#pragma once

#include <http_parser.h>

#include "Types.h"

class HttpRequestParser {
public:
    HttpRequestParser();
    virtual ~HttpRequestParser() = default;
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Parses the head the connection gathered (once per request). The parser stops at the end
    // of the first request; bytes after it (a later request) are not looked at. 0, or 1 for a
    // malformed request or a URL that cannot be parsed (both logged at debug level).
    RET_E parse(const char* data, u32 len);
    // Whether a parser fails on these first bytes of a request already, so that no further
    // byte can make them one. Nothing is logged or kept. Any thread.
    static bool isRejected(const char* data, u32 len);

    // The URL's path, or null when it has none.
    const char* getPath(u32& len) const { return getUrlField(UF_PATH, len); }
    // The URL's query (after '?', without the fragment), or null when it has none.
    const char* getQuery(u32& len) const { return getUrlField(UF_QUERY, len); }
    // The next key=value pair of the query (no percent-decoding, no '+' handling). false when
    // the query is done, or when the pair found has an empty key or value; the caller stops at
    // the first false. The cursor moves past the pair either way.
    bool nextParam(const char*& key, u32& keyLen, const char*& value, u32& valueLen);
    // The last body piece the parser reported (null/0 when none) and the Content-Length value.
    void getBody(const char*& body, u32& bodyLen, u32& contentLength) const;
    // Whether the client sends nothing more on the connection after this request, as far as the
    // parsed bytes tell: the request ended within them, no byte followed it, and its head asks
    // for the close ("Connection: close" in HTTP/1.1, HTTP/1.0 without "keep-alive").
    bool isLastInput() const { return m_bLastInput; }
    // The request's method (http_parser's HTTP_GET, HTTP_HEAD, HTTP_OPTIONS, ...).
    unsigned getMethod() const { return m_parser.method; }
    // The value of the "Authorization" header (its name in any case), or null when the head has
    // none; count: how many such headers the head holds (a head with two is answered as one
    // without valid credentials).
    const char* getAuthorization(u32& len, u32& count) const {
        len = m_nAuthLen;
        count = m_nAuthCount;
        return m_pAuth;
    }

    // The Content-Length conversion: optional blanks and sign, then decimal digits up to the
    // first other character; no digits give 0, a value beyond u32 (or a negative one) is
    // saturated to the nearest u32 bound.
    static u32 parseContentLength(const char* text, u32 len);

private:
    static int onUrl(http_parser* parser, const char* at, size_t len);
    static int onHeaderField(http_parser* parser, const char* at, size_t len);
    static int onHeaderValue(http_parser* parser, const char* at, size_t len);
    static int onBody(http_parser* parser, const char* at, size_t len);
    static int onMessageComplete(http_parser* parser);
    static int onNothing(http_parser* parser);
    static const http_parser_settings s_settings;

    const char* getUrlField(int field, u32& len) const;

    bool m_bNextIsContentLength;  // set by the header-field callback for "Content-Length"
    bool m_bNextIsAuth;           // likewise for "Authorization"
    const char* m_pInput;         // the bytes being parsed
    u32 m_nInputLen;
    const char* m_pUrl;  // into the input
    u32 m_nUrlLen;
    u32 m_nContentLength;  // 0 when absent
    const char* m_pAuth;   // the first Authorization value, into the input
    u32 m_nAuthLen;
    u32 m_nAuthCount;
    const char* m_pBody;  // last body piece, into the input
    u32 m_nBodyLen;
    bool m_bLastInput;  // see isLastInput
    http_parser m_parser;
    http_parser_url m_urlFields;
    const char* m_pQuery;  // query cursor of nextParam
    u32 m_nQueryPos;
    u32 m_nQueryLen;
};
