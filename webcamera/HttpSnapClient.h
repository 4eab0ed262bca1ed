// The "/snap" responder: answers a camera frame as a JPEG picture (corrected on request) and
// saves the captured frame in the snapshot folder, again for every frame that finds the send
// queue empty. start() and stop() run on the camera server's epoll thread,
// onSnapFrameEvent() on the capture thread; no lock of its own (the capture's consumer mutex
// orders the callback against start/stop; the members are fixed before start; the counter
// that numbers temporary files is an atomic shared by all responders). A responder counts as a
// waiting snapshot in the process-wide ServiceStats from its start to its stop.
#pragma once

#include <string>

#include "Consumer.h"
#include "Event.h"
#include "IClient.h"
#include "SafePointer.h"
#include "Types.h"

class SendQueueTcpClient;
struct VENC_FRAME_T;

class HttpSnapClient : public IClient {
public:
    static const char DEFAULT_DIR[];          // the snapshot folder on the SD card
    static constexpr u32 PATH_SIZE = 128;     // buffer of the saved file's path
    static constexpr u32 HEADER_SIZE = 1024;  // buffer of the answer header
    // Room for the temporary name a picture is written under before it is renamed into place:
    // a dot, the process id, a counter of PATH_SIZE digits and ".part".
    static constexpr u32 TEMP_NAME_SIZE = PATH_SIZE + 32;

    // Copies the file name; the connection is not owned and outlives the responder.
    HttpSnapClient(SendQueueTcpClient* connection, u32 stream, const char* fileName,
                   bool correction);
    // Cancels the consumer if stop() has not.
    ~HttpSnapClient() override;

    // Epoll thread: registers the frame consumer and returns 0; returns 1 (nothing registered,
    // the connection is closed without an answer) when the file name is too long for any
    // answer header to hold it.
    RET_E start() override;
    // Epoll thread: cancels the consumer; afterwards no callback runs. Always 0.
    RET_E stop() override;

    // Capture thread, per frame: answers and saves unless an item waits in the send queue.
    // Always 0.
    int onSnapFrameEvent(Event& e);

    // The answer header for a picture of length bytes made at sec.usec, into a new buffer of
    // HEADER_SIZE bytes: its length, or -1 when it does not fit (out left empty). Any thread.
    static i32 formatAnswerHeader(SafePointer_C<char>& out, u32 length, long sec, long usec,
                                  const std::string& fileName);

    // The folder snapshots are saved in (DEFAULT_DIR unless set; tests point it at a temporary
    // folder). Any thread, under a mutex of its own; each responder keeps the value it was
    // made with.
    static void setDirectory(const std::string& dir);
    static std::string getDirectory();

private:
    // Saves the frame's payload under the folder, whole or not at all (written under a
    // temporary name, synced, renamed into place); silently skipped when the folder is missing
    // or read-only, the name is unsafe, or the path does not fit. Capture thread.
    void save(const VENC_FRAME_T& frame);
    // The level-7 line of a save that found no room on the card.
    static void noSpace(const char* path);

    SendQueueTcpClient* m_pConn;  // not owned
    VideoConsumer m_consumer;     // calls onSnapFrameEvent
    std::string m_strFileName;    // saved name and "Filename" header
    u8 m_bCorrection;             // answer the corrected frame
    std::string m_strDir;         // snapshot folder, copied at construction
    bool m_bRegistered;           // start registered and stop has not cancelled; epoll thread
};
