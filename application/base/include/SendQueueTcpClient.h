// A TCP connection with a queue of shared, reference-counted buffers written out in order.
// send() and getQueueSize() may be called from any thread; the output path runs on whichever
// thread flushes (a sender, or the epoll thread on output readiness).
// Locks: m_mtxQueue guards m_queue, m_spare and m_curItem; m_mtxSend (TcpClient) guards
// m_pSource. Queue nodes are recycled: a written item's node goes to m_spare (at most
// MAX_SPARE_NODES) and the next append reuses it, so a steady stream allocates no nodes.
// Lock order: m_mtxSend before m_mtxQueue; send() holds m_mtxQueue only while appending and
// takes no other lock meanwhile.
// A send source (an answer read piece by piece, e.g. a file) is asked for its next piece by the
// flushing thread, inside getSendData with m_mtxSend held and m_mtxQueue not held, whenever the
// queue has drained: so a source runs on whichever thread flushes its connection, one call at a
// time, and holds at most one piece in the connection (the one being written). On a connection
// with a server, one flush takes at most SOURCE_PIECES_PER_TURN pieces from the source and then
// ends its turn (getSendData returns RET_PENDING; the server continues it on its epoll thread),
// so a big answer to a peer that reads as fast as it is written cannot hold that thread while
// other connections wait.
#pragma once

#include <list>
#include <optional>

#include "SafePointer.h"
#include "TcpClient.h"

// One queued buffer: len bytes from data.data() (the block plus its data offset).
struct SendItem {
    SendItem(const SafePointer_C<char>& buffer, u32 length) : data(buffer), len(length) {}

    SafePointer_C<char> data;
    u32 len;
};

// One buffer of a group appended at once (enqueueAll); data is only read during the call.
struct SendPiece {
    const SafePointer_C<char>* data;
    u32 len;
};

class SendQueueTcpClient;

// Bytes produced as the connection drains instead of queued up front.
class ISendSource {
public:
    virtual ~ISendSource() = default;
    // The next piece (data, len > 0), or finished with nothing when the answer is complete;
    // finished may also come with the last piece. RET_FAILED ends the flush with a failure (the
    // connection is torn down). Called on the flushing thread with the connection's m_mtxSend
    // held: it must not call send, flush or setSendSource of that connection.
    virtual RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) = 0;
};

class SendQueueTcpClient : public TcpClient {
public:
    SendQueueTcpClient() = default;
    explicit SendQueueTcpClient(const TcpSocket& socket) : TcpClient(socket) {}
    // Releases the queued items.
    ~SendQueueTcpClient() override;

    // Appends an item sharing data (nothing is copied) and writes it now unless output is
    // already in progress. Any thread; the result of the write is not reported (a broken socket
    // raises an error event and the server tears the connection down).
    void send(const SafePointer_C<char>& data, u32 len);
    // As send, but drops the item and returns false when maxQueued items already wait.
    bool sendBounded(const SafePointer_C<char>& data, u32 len, u32 maxQueued);
    // Appends without writing (false: dropped, maxQueued items already wait; 0 means no bound).
    // needFlush is set when no output was in progress: the caller must then have the connection
    // flushed (TcpServer::requestFlush), and m_bSending stays set until that flush ends.
    bool enqueue(const SafePointer_C<char>& data, u32 len, u32 maxQueued, bool& needFlush);
    // As enqueue for count pieces in order, all or none, under one acquisition of the queue
    // lock: false (nothing appended) when maxQueued items already wait or a piece is empty.
    bool enqueueAll(const SendPiece* pieces, u32 count, u32 maxQueued, bool& needFlush);
    // As enqueueAll followed by the flush it asks for, with the common case written at once:
    // when no output is in progress and nothing waits, the pieces go out in one system call
    // straight from the caller's handles, and only what the socket did not take is queued (the
    // piece cut short becomes the buffer in progress, the rest goes first in the queue, before
    // anything appended meanwhile). Otherwise the pieces are appended (false: dropped, maxQueued
    // items already wait) and written by the flush in progress or by this call. Any thread; on
    // the thread inside this connection's flush they are only appended. A broken socket is left
    // to its error event, as with send.
    bool sendAllNow(const SendPiece* pieces, u32 count, u32 maxQueued);
    // Items waiting in m_queue (not counting the one being written). Any thread.
    u32 getQueueSize();

    // Installs (or with null removes) the source asked for more once the queue has drained;
    // it is forgotten by the connection after it reported finished or failed. Not from inside
    // a flush of this connection (false then, nothing changed). The source must outlive its
    // installation: remove it before it is destroyed.
    bool setSendSource(ISendSource* source);

    // Pieces one flush takes from the send source before it ends its turn.
    static constexpr u32 SOURCE_PIECES_PER_TURN = 4;

    // Moves the oldest item into m_curItem (releasing the previous one) and hands out its bytes;
    // when the queue is empty, the source's next piece becomes m_curItem instead, or RET_PENDING
    // (nothing handed out) once this turn's pieces have been taken.
    RET_E getSendData(char** buf, u32* len) override;
    // The oldest queued items, left in the queue.
    u32 peekSendData(iovec* iov, u32 max) override;

protected:
    bool endSending() override;
    void beginFlush() override { m_nTurnPieces = 0; }

    // Written items' nodes kept for reuse per connection.
    static constexpr size_t MAX_SPARE_NODES = 4;

private:
    // Puts one item before at (m_queue.end(): appends), in a spare node when there is one.
    // m_mtxQueue held.
    void insertLocked(std::list<SendItem>::iterator at, const SafePointer_C<char>& data, u32 len);
    // The rest of sendAllNow once it holds the output path, claimed with m_bSending set.
    void writeClaimed(const SendPiece* pieces, u32 count);

    Mutex m_mtxQueue;                   // guards m_queue, m_spare and m_curItem
    std::optional<SendItem> m_curItem;  // the item m_pSendBuf points into; keeps it alive
    std::list<SendItem> m_queue;        // oldest first
    std::list<SendItem> m_spare;        // recycled nodes with empty data, for m_queue
    ISendSource* m_pSource = nullptr;   // not owned; guarded by m_mtxSend
    u32 m_nTurnPieces = 0;              // source pieces taken in this flush; guarded by m_mtxSend
};
