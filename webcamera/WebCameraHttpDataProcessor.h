// The request processor of a camera connection: once its one request is complete it routes it
// by path to the live stream, the snapshot, the measurement answer, the state answer or a
// static file, and owns the responder a route creates. "/?action=stream" and
// "/?action=snapshot" may be read by pages of any origin: an OPTIONS of them is answered as a
// preflight and a HEAD with the head alone, at once. With access control on, a guarded route
// without valid credentials is answered "401 Unauthorized" instead (HttpAccess). Epoll thread of
// the camera server only; no lock of its own (a responder's frame callbacks run on the capture
// thread and touch only the send queue).
#pragma once

#include "HttpDataProcessor.h"
#include "HttpSnapClient.h"
#include "ServiceStats.h"

class HttpAccess;
class HttpFileClient;
class IClient;
class WebCameraClient;

class WebCameraHttpDataProcessor : public HttpDataProcessor {
public:
    static const char DEFAULT_SNAP_NAME[];  // "photo.jpg"
    static constexpr u32 STATE_SIZE = 512;  // buffer of the "/state" object

    // comm receives the text answers, conn is the connection the responders send through; both
    // are the owning connection, which outlives the processor.
    WebCameraHttpDataProcessor(ICommucation* comm, WebCameraClient* conn);
    // Stops the responder (after which no frame callback can reach the connection) and deletes
    // it when its stop() returned 0.
    ~WebCameraHttpDataProcessor() override;

    // One read: collects the request and routes it once complete; bytes after that are
    // discarded (a connection carries one request). Non-zero closes the connection.
    RET_E process(const char* data, u32 len) override;

    // The route of the complete request; its handler's result.
    RET_E route();
    // crossOrigin: "/?action=stream", whose head lets pages of any origin read it.
    RET_E doRequestLive(bool crossOrigin = false);
    RET_E doRequestSnap();
    // "/?action=snapshot": one picture of the next frame, saved nowhere, then the close.
    RET_E doRequestStill();
    RET_E doRequestCamera();
    // "/state": the service's state as a JSON object, answered at once from the counters
    // (never waits for the capture).
    RET_E doRequestState();
    // A file; at the descriptor limit the server's spare descriptor is given to it, and
    // without one the answer is "503 Service Unavailable".
    RET_E doRequestFile();

    // The access control the requests are checked against (not owned; null: none). Before the
    // first read.
    void setAccess(HttpAccess* access) { m_pAccess = access; }

    bool isRouted() const { return m_bRouted; }
    // Everything of the answer has been handed over: a text answer once routed (it is written
    // before the route returns), a file once its last piece is queued, a snapshot once it is
    // finished (its peer's input has ended and its last answer is handed over). The live
    // stream never is (it answers for as long as the connection lasts).
    bool isAnswerComplete() const;
    // Routed to a text answer (measurement, state, "invalid request"): it has been written
    // when the route returned 0, and nothing else follows.
    bool isTextAnswer() const { return m_bRouted && m_pResponder == nullptr; }
    // Routed to a file answer.
    bool isFileAnswer() const { return m_pFile != nullptr; }
    // A snapshot that has not answered its first frame yet. Epoll thread (the count it reads
    // is the capture thread's, an atomic).
    bool isWaitingForFrame() const;
    IClient* getResponder() const { return m_pResponder; }
    // The peer has ended its input: a snapshot answers once more at most.
    void endOfInput();
    // The connection closes once the answer is complete and written out, whether or not the
    // peer has ended its input (a still).
    bool closesWhenWritten() const { return m_pSnap != nullptr && m_pSnap->isStill(); }
    // Stops the responder (no frame callback runs afterwards); it is deleted with the
    // processor. Safe to call again.
    void stopResponder();

    // The "/state" object of the counters s and the number of log clients into out: its
    // length, or -1 when it does not fit. Any thread.
    static int formatState(char* out, u32 size, const ServiceStats::Snapshot& s, u32 logClients);

private:
    // Whether the request may have its route; writes: the route writes the card.
    bool isAllowed(bool writes);
    // "401 Unauthorized" with the Basic challenge, as a text answer; crossOrigin: the answer
    // of one of the two URLs pages of other origins read.
    RET_E sendUnauthorized(bool crossOrigin);
    // A fixed answer written at once, as a text answer.
    RET_E writeAll(const char* text);
    // Stops and deletes the responder, if any.
    void dropResponder();
    // The stream index of /live and /snap: there is one stream, so every request gets 0.
    static u32 streamIndex() { return 0; }

    IClient* m_pResponder;     // owned; null until a route creates one
    HttpFileClient* m_pFile;   // m_pResponder when it answers a file, else null
    HttpSnapClient* m_pSnap;   // m_pResponder when it answers a snapshot, else null
    WebCameraClient* m_pConn;  // the owning connection
    HttpAccess* m_pAccess;     // not owned; null: every request is allowed
    bool m_bRouted;            // the request has been routed
};
