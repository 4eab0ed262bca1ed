#define LOG_TAG "SendQueueTcpClient"

#include "SendQueueTcpClient.h"

SendQueueTcpClient::~SendQueueTcpClient() {
    m_mtxQueue.lock();
    m_queue.clear();
    m_spare.clear();
    m_mtxQueue.unlock();
    m_curItem.reset();
}

void SendQueueTcpClient::send(const SafePointer_C<char>& data, u32 len) {
    const SendPiece piece{&data, len};
    sendAll(&piece, 1, 0);
}

bool SendQueueTcpClient::sendAll(const SendPiece* pieces, u32 count, u32 maxQueued) {
    for (u32 i = 0; i < count; ++i) {
        if (pieces[i].data->isEmpty()) return false;
    }
    m_mtxQueue.lock();
    if (maxQueued != 0 && m_queue.size() >= maxQueued) {
        m_mtxQueue.unlock();
        return false;
    }
    for (u32 i = 0; i < count; ++i) {
        if (m_spare.empty()) {
            m_queue.emplace_back(*pieces[i].data, pieces[i].len);
        } else {
            m_spare.front().data = *pieces[i].data;
            m_spare.front().len = pieces[i].len;
            m_queue.splice(m_queue.end(), m_spare, m_spare.begin());
        }
    }
    m_mtxQueue.unlock();
    // Ordered with takeOutput: m_bSending is cleared there under the queue lock, so either that
    // flush sees these items or trySend sees m_bSending clear and flushes here.
    trySend();
    return true;
}

u32 SendQueueTcpClient::getQueueSize() {
    m_mtxQueue.lock();
    const u32 n = static_cast<u32>(m_queue.size());
    m_mtxQueue.unlock();
    return n;
}

bool SendQueueTcpClient::isDrained() {
    m_mtxQueue.lock();
    const bool drained = m_queue.empty() && !isSending();
    m_mtxQueue.unlock();
    return drained;
}

bool SendQueueTcpClient::setSendSource(ISendSource* source) {
    OutputLock lock(*this);
    if (!lock.held()) return false;
    m_pSource = source;
    return true;
}

void SendQueueTcpClient::popFrontLocked(bool into) {
    if (into) {
        // The handle moves over (no count change); the emptied node is kept for reuse.
        m_curItem.emplace(std::move(m_queue.front()));
        m_nSentLen = 0;
    } else {
        m_queue.front().data.clear();
    }
    if (m_spare.size() < MAX_SPARE_NODES) {
        m_spare.splice(m_spare.begin(), m_queue, m_queue.begin());
    } else {
        m_queue.pop_front();
    }
}

u32 SendQueueTcpClient::gatherLocked(iovec* iov, u32 max) {
    u32 n = 0;
    if (!m_curItem.has_value() && !m_queue.empty()) popFrontLocked(true);
    if (m_curItem.has_value()) {
        iov[n].iov_base = m_curItem->data.data() + m_nSentLen;
        iov[n].iov_len = m_curItem->len - m_nSentLen;
        ++n;
    }
    // Senders only append, and only the flushing thread removes items, so these stay in place
    // until outputWritten takes them.
    const u32 first = n;
    for (auto it = m_queue.begin(); it != m_queue.end() && n < max; ++it, ++n) {
        iov[n].iov_base = it->data.data();
        iov[n].iov_len = it->len;
    }
    m_nPeeked = n - first;
    return n;
}

RET_E SendQueueTcpClient::takeOutput(iovec* iov, u32 max, u32* count) {
    // At most a few rounds: each one hands out data, ends, or forgets a finished source.
    for (;;) {
        m_mtxQueue.lock();
        *count = gatherLocked(iov, max);
        // The source is asked for another piece unless this turn's pieces are out.
        const bool ask =
            m_pSource != nullptr && (m_nTurnPieces < SOURCE_PIECES_PER_TURN || !canContinueLater());
        const bool idle = *count == 0 && !ask;
        if (idle) clearSending();
        m_mtxQueue.unlock();
        if (*count > 0) return RET_SUCCESS;
        if (idle) {
            // The answer is unfinished: the epoll thread continues it after the events that wait.
            if (m_pSource != nullptr) postFlush();
            return RET_SUCCESS;
        }
        const int got = takeSourcePiece(iov);
        if (got < 0) return RET_FAILED;
        if (got > 0) {
            *count = 1;
            return RET_SUCCESS;
        }
    }
}

int SendQueueTcpClient::takeSourcePiece(iovec* iov) {
    ++m_nTurnPieces;
    // Asked with m_mtxSend held (the caller's) and no queue lock, so the source may take its
    // time reading without holding up senders' appends. Items appended meanwhile follow it.
    SafePointer_C<char> piece;
    u32 len = 0;
    bool finished = false;
    const RET_E r = m_pSource->nextSendData(piece, len, finished);
    const bool none = piece.isEmpty() || len == 0;
    if (r != RET_SUCCESS || finished || none) m_pSource = nullptr;
    if (r != RET_SUCCESS || (none && !finished)) return -1;
    if (none) return 0;
    m_curItem.emplace(piece, len);
    m_nSentLen = 0;
    iov[0].iov_base = m_curItem->data.data();
    iov[0].iov_len = len;
    return 1;
}

void SendQueueTcpClient::outputWritten(u32 sent) {
    if (m_curItem.has_value()) {
        const u32 left = m_curItem->len - m_nSentLen;
        if (sent < left) {
            m_nSentLen += sent;
            return;
        }
        sent -= left;
        m_curItem.reset();
    }
    if (m_nPeeked == 0) return;
    m_mtxQueue.lock();
    // Each queued item that went out, whole or in part: a part makes it the item in progress.
    for (u32 i = 0; i < m_nPeeked; ++i) {
        const u32 len = m_queue.front().len;
        if (sent >= len) {
            sent -= len;
            popFrontLocked(false);
            continue;
        }
        if (sent > 0) {
            popFrontLocked(true);
            m_nSentLen = sent;
        }
        break;
    }
    m_mtxQueue.unlock();
    m_nPeeked = 0;
}
