#define LOG_TAG "SendQueueTcpClient"

#include "SendQueueTcpClient.h"

SendQueueTcpClient::~SendQueueTcpClient() {
    m_mtxQueue.lock();
    m_queue.clear();
    m_spare.clear();
    m_curItem.reset();
    m_mtxQueue.unlock();
}

void SendQueueTcpClient::send(const SafePointer_C<char>& data, u32 len) {
    sendBounded(data, len, 0);
}

bool SendQueueTcpClient::sendBounded(const SafePointer_C<char>& data, u32 len, u32 maxQueued) {
    if (data.isEmpty()) return false;
    m_mtxQueue.lock();
    if (maxQueued != 0 && m_queue.size() >= maxQueued) {
        m_mtxQueue.unlock();
        return false;
    }
    insertLocked(m_queue.end(), data, len);
    m_mtxQueue.unlock();
    // Ordered with endSending: the queue lock is taken there before m_bSending is cleared, so
    // either that flush sees this item or trySend sees m_bSending clear and flushes here.
    trySend();
    return true;
}

bool SendQueueTcpClient::enqueue(const SafePointer_C<char>& data, u32 len, u32 maxQueued,
                                 bool& needFlush) {
    needFlush = false;
    if (data.isEmpty()) return false;
    m_mtxQueue.lock();
    if (maxQueued != 0 && m_queue.size() >= maxQueued) {
        m_mtxQueue.unlock();
        return false;
    }
    insertLocked(m_queue.end(), data, len);
    // Decided under the queue lock, like endSending: either a flush in progress (or parked for
    // output readiness) will take this item, or the caller starts one.
    if (!m_bSending.load()) {
        m_bSending.store(true);
        needFlush = true;
    }
    m_mtxQueue.unlock();
    return true;
}

bool SendQueueTcpClient::enqueueAll(const SendPiece* pieces, u32 count, u32 maxQueued,
                                    bool& needFlush) {
    needFlush = false;
    for (u32 i = 0; i < count; ++i) {
        if (pieces[i].data->isEmpty()) return false;
    }
    m_mtxQueue.lock();
    if (maxQueued != 0 && m_queue.size() >= maxQueued) {
        m_mtxQueue.unlock();
        return false;
    }
    for (u32 i = 0; i < count; ++i) insertLocked(m_queue.end(), *pieces[i].data, pieces[i].len);
    // As in enqueue: decided under the queue lock.
    if (!m_bSending.load()) {
        m_bSending.store(true);
        needFlush = true;
    }
    m_mtxQueue.unlock();
    return true;
}

bool SendQueueTcpClient::sendAllNow(const SendPiece* pieces, u32 count, u32 maxQueued) {
    for (u32 i = 0; i < count; ++i) {
        if (pieces[i].data->isEmpty()) return false;
    }
    bool needFlush = false;
    // A flush in progress or parked for output readiness takes the pieces; so does the flush
    // this thread is inside (re-entry: claimOutput refuses).
    if (m_bSending.load() || !claimOutput()) {
        if (!enqueueAll(pieces, count, maxQueued, needFlush)) return false;
        if (needFlush) flush();
        return true;
    }
    m_mtxQueue.lock();
    if (m_bSending.load() || !m_queue.empty() || m_pSource != nullptr || hasPendingLocked()) {
        // Another sender got in first: as enqueueAll, flushed here when no flush runs.
        if (maxQueued != 0 && m_queue.size() >= maxQueued) {
            m_mtxQueue.unlock();
            releaseOutput();
            return false;
        }
        for (u32 i = 0; i < count; ++i) insertLocked(m_queue.end(), *pieces[i].data, pieces[i].len);
        needFlush = !m_bSending.load();
        if (needFlush) m_bSending.store(true);
        m_mtxQueue.unlock();
        if (needFlush) flushLocked();
        releaseOutput();
        return true;
    }
    // Idle: claimed under the queue lock, so a sender from now on appends behind these pieces
    // and leaves the writing to this call.
    m_bSending.store(true);
    m_mtxQueue.unlock();
    writeClaimed(pieces, count);
    releaseOutput();
    return true;
}

void SendQueueTcpClient::writeClaimed(const SendPiece* pieces, u32 count) {
    static constexpr u32 kMaxPieces = 16;
    iovec iov[kMaxPieces] = {};
    const u32 n = count < kMaxPieces ? count : kMaxPieces;
    for (u32 i = 0; i < n; ++i) {
        iov[i].iov_base = pieces[i].data->data();
        iov[i].iov_len = pieces[i].len;
    }
    u32 sent = 0;
    if (m_socket.writeV(iov, n, &sent) != 0) return;  // the error event tears it down
    u32 first = 0;                                    // the first piece not written whole
    while (first < n && sent >= pieces[first].len) sent -= pieces[first++].len;
    m_mtxQueue.lock();
    if (first < count) {
        // Cut short: that piece is the buffer in progress, the rest heads the queue in order.
        const auto head = m_queue.begin();
        for (u32 i = first + 1; i < count; ++i) insertLocked(head, *pieces[i].data, pieces[i].len);
        m_curItem.emplace(*pieces[first].data, pieces[first].len);
        setPendingLocked(m_curItem->data.data(), m_curItem->len, sent);
        m_mtxQueue.unlock();
        // Cut short by the socket: output readiness resumes (m_bSending stays set), as after a
        // flush's partial write. Pieces past one system call's worth: the flush writes them.
        if (first < n) return;
        flushLocked();
        return;
    }
    const bool idle = m_queue.empty();
    if (idle) m_bSending.store(false);
    m_mtxQueue.unlock();
    // Items appended while the pieces went out are written now, as a flush would.
    if (!idle) flushLocked();
}

void SendQueueTcpClient::insertLocked(std::list<SendItem>::iterator at,
                                      const SafePointer_C<char>& data, u32 len) {
    if (m_spare.empty()) {
        m_queue.emplace(at, data, len);
        return;
    }
    SendItem& item = m_spare.front();
    item.data = data;
    item.len = len;
    m_queue.splice(at, m_spare, m_spare.begin());
}

u32 SendQueueTcpClient::getQueueSize() {
    m_mtxQueue.lock();
    const u32 n = static_cast<u32>(m_queue.size());
    m_mtxQueue.unlock();
    return n;
}

bool SendQueueTcpClient::setSendSource(ISendSource* source) {
    if (lockOutput() != RET_SUCCESS) return false;
    m_pSource = source;
    unlockOutput();
    return true;
}

RET_E SendQueueTcpClient::getSendData(char** buf, u32* len) {
    *buf = nullptr;
    *len = 0;
    m_mtxQueue.lock();
    m_curItem.reset();
    if (!m_queue.empty()) {
        // The handle moves over (no count change); the emptied node is kept for reuse.
        m_curItem.emplace(std::move(m_queue.front()));
        if (m_spare.size() < MAX_SPARE_NODES) {
            m_spare.splice(m_spare.begin(), m_queue, m_queue.begin());
        } else {
            m_queue.pop_front();
        }
        *buf = m_curItem->data.data();
        *len = m_curItem->len;
    }
    m_mtxQueue.unlock();
    if (*buf != nullptr || m_pSource == nullptr) return RET_SUCCESS;
    // This turn's pieces are out: the server continues the flush after the waiting events.
    if (m_nTurnPieces >= SOURCE_PIECES_PER_TURN && canContinueLater()) return RET_PENDING;
    ++m_nTurnPieces;

    // The queue has drained: the source is asked with m_mtxSend held (the caller's) and no
    // queue lock, so it may take its time reading without holding up senders' appends. Items
    // appended meanwhile follow its piece.
    SafePointer_C<char> piece;
    u32 pieceLen = 0;
    bool finished = false;
    const RET_E r = m_pSource->nextSendData(piece, pieceLen, finished);
    if (r != RET_SUCCESS || finished) m_pSource = nullptr;
    if (r != RET_SUCCESS) return RET_FAILED;
    if (piece.isEmpty() || pieceLen == 0) return RET_SUCCESS;
    m_mtxQueue.lock();
    m_curItem.emplace(piece, pieceLen);
    *buf = m_curItem->data.data();
    *len = pieceLen;
    m_mtxQueue.unlock();
    return RET_SUCCESS;
}

u32 SendQueueTcpClient::peekSendData(iovec* iov, u32 max) {
    u32 n = 0;
    m_mtxQueue.lock();
    // Senders only append, and only the flushing thread (the caller) removes items, so these
    // stay in place until flush takes them.
    for (auto it = m_queue.begin(); it != m_queue.end() && n < max; ++it, ++n) {
        iov[n].iov_base = it->data.data();
        iov[n].iov_len = it->len;
    }
    m_mtxQueue.unlock();
    return n;
}

bool SendQueueTcpClient::endSending() {
    m_mtxQueue.lock();
    const bool idle = m_queue.empty();
    if (idle) m_bSending.store(false);
    m_mtxQueue.unlock();
    return idle;
}
