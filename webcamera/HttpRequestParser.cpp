#define LOG_TAG "webcamera/HttpRequestParser"

#include "HttpRequestParser.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "Log.h"

namespace {

const char kContentLength[] = "Content-Length";
const char kAuthorization[] = "authorization";

// Whether the header name at (len bytes) is lower, compared without case.
bool isHeader(const char* at, size_t len, const char* lower, size_t lowerLen) {
    if (len != lowerLen) return false;
    for (size_t i = 0; i < len; ++i) {
        if (tolower(static_cast<unsigned char>(at[i])) != lower[i]) return false;
    }
    return true;
}

HttpRequestParser* self(http_parser* parser) {
    return static_cast<HttpRequestParser*>(parser->data);
}

}  // namespace

const http_parser_settings HttpRequestParser::s_settings = {
    &HttpRequestParser::onNothing,          // on_message_begin
    &HttpRequestParser::onUrl,              // on_url
    nullptr,                                // on_status
    &HttpRequestParser::onHeaderField,      // on_header_field
    &HttpRequestParser::onHeaderValue,      // on_header_value
    &HttpRequestParser::onNothing,          // on_headers_complete
    &HttpRequestParser::onBody,             // on_body
    &HttpRequestParser::onMessageComplete,  // on_message_complete
    nullptr,                                // on_chunk_header
    nullptr,                                // on_chunk_complete
};

HttpRequestParser::HttpRequestParser()
    : m_bNextIsContentLength(false),
      m_bNextIsAuth(false),
      m_pInput(nullptr),
      m_nInputLen(0),
      m_pUrl(nullptr),
      m_nUrlLen(0),
      m_nContentLength(0),
      m_pAuth(nullptr),
      m_nAuthLen(0),
      m_nAuthCount(0),
      m_pBody(nullptr),
      m_nBodyLen(0),
      m_bLastInput(false),
      m_pQuery(nullptr),
      m_nQueryPos(0),
      m_nQueryLen(0) {
    http_parser_init(&m_parser, HTTP_REQUEST);
    http_parser_url_init(&m_urlFields);
}

RET_E HttpRequestParser::parse(const char* data, u32 len) {
    m_pInput = data;
    m_nInputLen = len;
    m_parser.data = this;
    const size_t parsed = http_parser_execute(&m_parser, &s_settings, data, len);
    // Paused: the first request ended inside these bytes (see onMessageComplete).
    const http_errno err = HTTP_PARSER_ERRNO(&m_parser);
    m_bLastInput = err == HPE_PAUSED && parsed == len && http_should_keep_alive(&m_parser) == 0;
    if (err != HPE_OK && err != HPE_PAUSED) {
        LOGD("parse request error :\n%.*s\n%s:%s\n", static_cast<int>(len), data,
             http_errno_name(err), http_errno_description(err));
        return RET_FAILED;
    }
    if (http_parser_parse_url(m_pUrl, m_nUrlLen, 0, &m_urlFields) != 0) {
        LOGD("url parse error !\n");
        return RET_FAILED;
    }
    u32 queryLen = 0;
    const char* query = getQuery(queryLen);
    if (query != nullptr) {
        m_pQuery = query;
        m_nQueryPos = 0;
        m_nQueryLen = queryLen;
    }
    return RET_SUCCESS;
}

// Uses a parser of its own on the stack, so no object's state changes. An unfinished but valid
// start such as "GE" leaves HPE_OK and gives false; "12" cannot begin a method and gives true.
bool HttpRequestParser::isRejected(const char* data, u32 len) {
    if (len == 0) return false;  // a length of 0 would tell the parser the input has ended
    static const http_parser_settings kNoCallbacks = {};
    http_parser probe;
    http_parser_init(&probe, HTTP_REQUEST);
    http_parser_execute(&probe, &kNoCallbacks, data, len);
    return HTTP_PARSER_ERRNO(&probe) != HPE_OK;
}

const char* HttpRequestParser::getUrlField(int field, u32& len) const {
    len = 0;
    // The offset and length of a field mean something only when its bit is set. For "/snap?name=a"
    // the query has offset 6 and length 6, counted from the start of the URL.
    if (m_pUrl == nullptr || (m_urlFields.field_set & (1u << field)) == 0) return nullptr;
    len = m_urlFields.field_data[field].len;
    return m_pUrl + m_urlFields.field_data[field].off;
}

bool HttpRequestParser::nextParam(const char*& key, u32& keyLen, const char*& value,
                                  u32& valueLen) {
    key = nullptr;
    value = nullptr;
    keyLen = 0;
    valueLen = 0;
    if (m_pQuery == nullptr || m_nQueryLen == 0) return false;
    // The cursor may stand at the end of the query; nothing is read there.
    if (m_nQueryPos < m_nQueryLen && m_pQuery[m_nQueryPos] == '&') ++m_nQueryPos;
    u32 start = m_nQueryPos;
    // For "a=1&b=22" the first call yields "a" and "1" and leaves the cursor at 4, past the '&'.
    // The second yields "b" and, ending on the last character, a value of 7 - 6 + 1 = 2 bytes. The
    // third finds the cursor at 8 and returns false.
    while (m_nQueryPos < m_nQueryLen && (key == nullptr || value == nullptr)) {
        const char c = m_pQuery[m_nQueryPos];
        const bool last = m_nQueryPos == m_nQueryLen - 1;
        if (c == '=') {
            key = m_pQuery + start;
            keyLen = m_nQueryPos - start;
            start = m_nQueryPos + 1;
        } else if (c == '&' || last) {
            // The last character of the query belongs to the value.
            value = m_pQuery + start;
            valueLen = m_nQueryPos - start + (last ? 1 : 0);
        }
        ++m_nQueryPos;
    }
    return key != nullptr && value != nullptr && keyLen != 0 && valueLen != 0;
}

// bodyLen can be smaller than contentLength when the rest of the body had not arrived in the
// parsed bytes.
void HttpRequestParser::getBody(const char*& body, u32& bodyLen, u32& contentLength) const {
    body = m_pBody;
    bodyLen = m_nBodyLen;
    contentLength = m_nContentLength;
}

u32 HttpRequestParser::parseContentLength(const char* text, u32 len) {
    u32 i = 0;
    while (i < len && isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned long long value = 0;
    for (; i < len && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is: "4294967296" gives UINT_MAX, "-5" gives 0 and "12abc" gives 12.
        if (value > UINT_MAX) return negative ? 0 : UINT_MAX;
    }
    return negative ? 0 : static_cast<u32>(value);
}

int HttpRequestParser::onUrl(http_parser* parser, const char* at, size_t len) {
    HttpRequestParser* p = self(parser);
    p->m_pUrl = at;
    p->m_nUrlLen = static_cast<u32>(len);
    return 0;
}

int HttpRequestParser::onHeaderField(http_parser* parser, const char* at, size_t len) {
    // Case-sensitive and in full: "content-length" is not this header here.
    HttpRequestParser* p = self(parser);
    p->m_bNextIsContentLength =
        len == sizeof(kContentLength) - 1 && memcmp(at, kContentLength, len) == 0;
    // Credentials are looked for in any case of the name, as clients spell it differently.
    p->m_bNextIsAuth = isHeader(at, len, kAuthorization, sizeof(kAuthorization) - 1);
    if (p->m_bNextIsAuth) ++p->m_nAuthCount;
    return 0;
}

int HttpRequestParser::onHeaderValue(http_parser* parser, const char* at, size_t len) {
    HttpRequestParser* p = self(parser);
    if (p->m_bNextIsContentLength) {
        p->m_bNextIsContentLength = false;
        p->m_nContentLength = parseContentLength(at, static_cast<u32>(len));
    }
    if (p->m_bNextIsAuth) {
        p->m_bNextIsAuth = false;
        if (p->m_pAuth == nullptr) {
            p->m_pAuth = at;
            p->m_nAuthLen = static_cast<u32>(len);
        }
    }
    return 0;
}

int HttpRequestParser::onBody(http_parser* parser, const char* at, size_t len) {
    HttpRequestParser* p = self(parser);
    // A later piece replaces an earlier one; pieces are not joined.
    p->m_pBody = at;
    p->m_nBodyLen = static_cast<u32>(len);
    return 0;
}

int HttpRequestParser::onMessageComplete(http_parser* parser) {
    // A connection carries one request: stop here, so that a second request in the same read
    // neither replaces this one's URL and headers nor turns into a parse error.
    http_parser_pause(parser, 1);
    return 0;
}

// Returning 0 lets parsing go on; after the headers, a 1 would tell http_parser to expect no body.
int HttpRequestParser::onNothing(http_parser*) {
    return 0;
}
