// Assembles the one HTTP request of a camera connection: the head from the connection's first
// hand-over (the bytes it gathered up to the head's empty line, or a full receive buffer: path,
// query parameters, Content-Length, and the body bytes behind the head), then body bytes until
// the announced length has arrived. Epoll thread of the camera server only; no lock.
// The body is counted, never stored: no route uses it, it only decides when the request is
// complete, and so an announced length never decides an allocation.
#pragma once

#include <map>
#include <string>

#include "HttpRequestParser.h"
#include "Types.h"

class ICommucation;

class HttpDataProcessor {
public:
    static constexpr u32 TEXT_ANSWER_SIZE = 1024;  // buffer of a text answer

    // comm: where text answers go (not owned; it outlives the processor).
    explicit HttpDataProcessor(ICommucation* comm);
    virtual ~HttpDataProcessor() = default;
    HttpDataProcessor(const HttpDataProcessor&) = delete;
    HttpDataProcessor& operator=(const HttpDataProcessor&) = delete;

    // One read of the connection; non-zero closes the connection.
    virtual RET_E process(const char* data, u32 len) = 0;
    // Feeds one read into the request: the first is parsed as the head, later ones are body
    // bytes. 1 for a malformed head or a URL without a path, else 0.
    RET_E execute(const char* data, u32 len);
    // Every announced body byte has arrived (always true once a head without Content-Length
    // has been parsed).
    bool isComplete() const { return m_nRecvLen >= m_nContentLength; }
    // The text answer "200 OK" with a text/plain body, written at once through the ICommucation.
    RET_E sendText(const char* text);
    // The same answer with an application/json body (only the content type line differs).
    RET_E sendJson(const char* json);
    // "503 Service Unavailable" with a short text body, written at once (the service cannot
    // answer the request now: no descriptor for its file).
    RET_E sendUnavailable();

    const std::string& getPath() const { return m_strPath; }
    const std::map<std::string, std::string>& getParams() const { return m_mapParams; }
    u32 getContentLength() const { return m_nContentLength; }
    u32 getRecvLen() const { return m_nRecvLen; }
    // No head has been parsed yet: the connection gathers the next read behind the last.
    bool isWaitingHead() const { return m_bWaitHead; }
    // The head's bytes held the whole request and nothing after it, and the head asks for the
    // close (HttpRequestParser::isLastInput): the client sends nothing more.
    bool isLastInput() const { return !m_bWaitHead && m_parser.isLastInput(); }

protected:
    // The text answer's head with the given content type line, then the body; 1 when it does
    // not fit TEXT_ANSWER_SIZE (nothing written), else the write's result.
    RET_E sendAnswer(const char* typeLine, const char* body);
    // A parameter's value; an absent parameter is the empty string.
    std::string param(const char* key) const;

    std::string m_strPath;                           // as received, not decoded
    std::map<std::string, std::string> m_mapParams;  // query parameters
    u32 m_nContentLength;                            // 0 when absent
    u32 m_nRecvLen;                                  // body bytes counted so far
    ICommucation* m_pComm;                           // not owned
    HttpRequestParser m_parser;
    bool m_bWaitHead;     // until the head has been parsed
    const char* m_pData;  // body bytes of the read being processed
    u32 m_nDataLen;
};
