// The "/snap" responder: answers a camera frame as a JPEG picture (corrected on request) and
// has the captured frame saved in the snapshot folder, again for every frame that finds the
// send queue empty while the peer still sends. start(), stop() and endOfInput() run on the
// camera server's epoll thread, onSnapFrameEvent() on the capture thread, which only hands the
// save over to the server's SnapshotSaver (a share of the record) and never waits for the card.
// No lock of its own: the capture's consumer mutex orders the callback against start/stop, the
// members are fixed before start, and the two fields the threads share are atomics (below).
// A responder counts as a waiting snapshot in the process-wide ServiceStats from its start to
// its stop.
//
// End of input: a peer that has shut down its sending side (a client that read its answer and
// closed, or one that half-closed after its request) takes one answer more at most. Once the
// peer's input has ended and an answer has gone out (before or after the end), the responder is
// finished: it answers and saves no further frame, and the connection closes once the answer is
// written out. The epoll thread stores m_bInputEnded and then reads m_nAnswers; the capture
// thread stores m_nAnswers and then reads m_bInputEnded (both sequentially consistent), so at
// least one of them sees both and marks the responder finished; the capture thread then asks
// the server to flush the connection, which closes it on the epoll thread. While the capture
// thread produces an answer (m_bAnswering, from before its check of m_bFinished until after
// the answer is counted) the responder is not finished for the epoll thread: the epoll thread
// stores m_bFinished and then reads m_bAnswering, the capture thread clears m_bAnswering and
// then reads m_bFinished (sequentially consistent), so either the epoll thread sees the answer
// done or the capture thread sees the end and asks for the flush that closes.
#pragma once

#include <atomic>
#include <string>

#include "Consumer.h"
#include "Event.h"
#include "IClient.h"
#include "SafePointer.h"
#include "Types.h"
#include "VideoFrame.h"

class SendQueueTcpClient;
class SnapshotSaver;

class HttpSnapClient : public IClient {
public:
    static const char DEFAULT_DIR[];          // the snapshot folder on the SD card
    static constexpr u32 PATH_SIZE = 128;     // buffer of the saved file's path
    static constexpr u32 HEADER_SIZE = 1024;  // buffer of the answer header
    // The still's head answered to HEAD: no frame is taken, so no length and no time stamp.
    static const char STILL_HEAD_WITHOUT_FRAME[];

    // What a responder answers: a snapshot (the "Filename" line, the picture saved, repeated
    // while the peer keeps the connection and its sending side open), or a still (the same
    // answer without the "Filename" line, nothing saved, one picture, then the connection
    // closes once it is written out).
    enum class Kind { SNAPSHOT, STILL };

    // Copies the file name; the connection and the saver are not owned and outlive the
    // responder. Without a saver nothing is saved.
    HttpSnapClient(SendQueueTcpClient* connection, u32 stream, const char* fileName,
                   bool correction, SnapshotSaver* saver = nullptr, Kind kind = Kind::SNAPSHOT);
    // Cancels the consumer if stop() has not.
    ~HttpSnapClient() override;

    // Epoll thread: registers the frame consumer and returns 0; returns 1 (nothing registered,
    // the connection is closed without an answer) when the file name is too long for any
    // answer header to hold it.
    RET_E start() override;
    // Epoll thread: cancels the consumer; afterwards no callback runs. Always 0.
    RET_E stop() override;

    // Capture thread, per frame: answers and saves unless an item waits in the send queue or
    // the responder is finished. Always 0.
    int onSnapFrameEvent(Event& e);

    // Epoll thread: the peer has ended its input (see above).
    void endOfInput();
    // Any thread: the last answer has been handed to the connection (a still's one answer, or
    // the answer after the peer's end of input); nothing more will be sent.
    bool isFinished() const { return m_bFinished.load() && !m_bAnswering.load(); }
    bool isStill() const { return m_kind == Kind::STILL; }
    // Any thread: the answers handed to the connection so far.
    u32 getAnswerCount() const { return m_nAnswers.load(); }

    // The answer header for a picture of length bytes made at sec.usec, into a new buffer of
    // HEADER_SIZE bytes: its length, or -1 when it does not fit (out left empty). Any thread.
    static i32 formatAnswerHeader(SafePointer_C<char>& out, u32 length, long sec, long usec,
                                  const std::string& fileName);
    // The still's answer header: the snapshot's without its "Filename" line.
    static i32 formatStillHeader(SafePointer_C<char>& out, u32 length, long sec, long usec);

    // The folder snapshots are saved in (DEFAULT_DIR unless set; tests point it at a temporary
    // folder). Any thread, under a mutex of its own; each responder keeps the value it was
    // made with.
    static void setDirectory(const std::string& dir);
    static std::string getDirectory();

private:
    // The answer and the save of one captured frame (onSnapFrameEvent), capture thread.
    void answer(const PVENC_FRAME_T& captured);

    SendQueueTcpClient* m_pConn;  // not owned
    SnapshotSaver* m_pSaver;      // not owned; null: nothing is saved
    VideoConsumer m_consumer;     // calls onSnapFrameEvent
    std::string m_strFileName;    // saved name and "Filename" header
    u8 m_bCorrection;             // answer the corrected frame
    std::string m_strDir;         // snapshot folder, copied at construction
    const Kind m_kind;
    bool m_bRegistered;  // start registered and stop has not cancelled; epoll thread
    std::atomic<bool> m_bInputEnded{false};  // set by the epoll thread
    std::atomic<u32> m_nAnswers{0};          // answers handed over; capture thread writes
    std::atomic<bool> m_bFinished{false};    // no further answer (see above)
    std::atomic<bool> m_bAnswering{false};   // an answer in progress; capture thread writes
};
