// A TCP connection with a queue of shared, reference-counted buffers written out in order.
// send(), sendAll() and getQueueSize() may be called from any thread; the output path
// (TcpClient) runs on whichever thread flushes: a sender, or the epoll thread on output
// readiness and for a posted turn.
// Where a buffer is: queued in m_queue (counted by getQueueSize), then the item in progress
// (m_curItem, m_nSentLen bytes of it written; taken off the queue once the flush hands it out,
// or once part of it went out behind it in one gathered write), then released. Written items'
// nodes go to m_spare (at most MAX_SPARE_NODES) and the next append reuses one, so a steady
// stream allocates no nodes.
// Send source: an answer read piece by piece (a file) is asked for its next piece by the
// flushing thread, with m_mtxSend held and m_mtxQueue not held, whenever the queue has drained;
// its piece becomes the item in progress. On a connection with a server, one flush takes at
// most SOURCE_PIECES_PER_TURN pieces and then ends as if idle and posts the next turn to the
// epoll thread (TcpClient::postFlush), so a big answer to a fast reader does not hold that
// thread while other connections wait.
// Locks: m_mtxQueue guards m_queue and m_spare, and is the lock under which the flush decides
// that nothing is left (TcpClient::clearSending); m_mtxSend (TcpClient) guards m_curItem,
// m_nSentLen, m_nPeeked, m_pSource and m_nTurnPieces. Order: m_mtxSend before m_mtxQueue;
// sendAll holds m_mtxQueue only while appending and takes no other lock meanwhile.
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

// One buffer of a group appended at once (sendAll); data is only read during the call.
struct SendPiece {
    const SafePointer_C<char>* data;
    u32 len;
};

// Bytes produced as the connection drains instead of queued up front.
class ISendSource {
public:
    virtual ~ISendSource() = default;
    // The next piece (data, len > 0), or finished with nothing when the answer is complete;
    // finished may also come with the last piece. RET_FAILED, or nothing without finished, ends
    // the flush with a failure (the connection is torn down). Called on the flushing thread with
    // the connection's m_mtxSend held: it must not call flush or setSendSource of that
    // connection (both would fail).
    virtual RET_E nextSendData(SafePointer_C<char>& data, u32& len, bool& finished) = 0;
};

class SendQueueTcpClient : public TcpClient {
public:
    SendQueueTcpClient() = default;
    explicit SendQueueTcpClient(const TcpSocket& socket) : TcpClient(socket) {}
    // Releases the queued items.
    ~SendQueueTcpClient() override;

    // Appends an item sharing data (nothing is copied; empty data is ignored), then writes now
    // unless output is already in progress (trySend). Any thread; the result of the write is not
    // reported (a broken socket raises an error event and the server tears the connection down).
    void send(const SafePointer_C<char>& data, u32 len);
    // As send for count pieces in order, all or none under one acquisition of the queue lock:
    // false (nothing appended, nothing written) when maxQueued items already wait (0: no bound)
    // or a piece is empty.
    bool sendAll(const SendPiece* pieces, u32 count, u32 maxQueued);
    // Items waiting in m_queue (not counting the one in progress). Any thread.
    u32 getQueueSize();
    // Nothing queued and nothing in progress: read under m_mtxQueue, under which m_bSending is
    // cleared and items are appended, so an item appended but not yet taken by a flush counts
    // (isSending alone misses it). A send source's later pieces are not counted. Any thread.
    bool isDrained();

    // Installs (or with null removes) the source asked for more once the queue has drained;
    // the connection forgets it once it reported finished or failed. False, nothing changed,
    // from inside a flush of this connection. The source must outlive its installation: remove
    // it before it is destroyed; once this returns, no call of the removed source runs.
    bool setSendSource(ISendSource* source);

    // Pieces one flush takes from the send source before it ends its turn.
    static constexpr u32 SOURCE_PIECES_PER_TURN = 4;

protected:
    void beginFlush() override { m_nTurnPieces = 0; }
    // The item in progress from m_nSentLen on and the items queued behind it; the source's next
    // piece once the queue has drained; or nothing, m_bSending cleared under m_mtxQueue (and the
    // next turn posted while the source has more).
    RET_E takeOutput(iovec* iov, u32 max, u32* count) override;
    void outputWritten(u32 sent) override;

    // Written items' nodes kept for reuse per connection.
    static constexpr size_t MAX_SPARE_NODES = 4;

private:
    // The item in progress (taking the oldest queued one when there is none) and those queued
    // behind it, up to max. m_mtxQueue held.
    u32 gatherLocked(iovec* iov, u32 max);
    // The oldest item leaves the queue: into m_curItem (into, true) or released; its node is
    // kept for reuse. m_mtxQueue held.
    void popFrontLocked(bool into);
    // The source's next piece as the item in progress: 1 (iov filled), 0 when it finished with
    // nothing, -1 when it failed or gave nothing without finishing.
    int takeSourcePiece(iovec* iov);

    Mutex m_mtxQueue;                   // guards m_queue and m_spare
    std::list<SendItem> m_queue;        // oldest first
    std::list<SendItem> m_spare;        // recycled nodes with empty data, for m_queue
    std::optional<SendItem> m_curItem;  // the item in progress; guarded by m_mtxSend
    u32 m_nSentLen = 0;                 // bytes of m_curItem written; guarded by m_mtxSend
    u32 m_nPeeked = 0;  // queued items handed out by the last takeOutput; guarded by m_mtxSend
    ISendSource* m_pSource = nullptr;  // not owned; guarded by m_mtxSend
    u32 m_nTurnPieces = 0;             // source pieces taken in this flush; guarded by m_mtxSend
};
