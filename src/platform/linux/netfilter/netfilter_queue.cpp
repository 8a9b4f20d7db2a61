#include "platform/linux/netfilter/netfilter_queue.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

namespace tarnwick {

namespace {

constexpr std::uint32_t QueueMaxLength = 4096;
constexpr int ReceiveBufferBytes = 8 * 1024 * 1024;
// Room for a packet message besides the copied bytes: the netlink and queue
// headers and attributes.
constexpr std::size_t MessageOverheadBytes = 4 * 1024;
constexpr unsigned ReceiveSlots = 16;  // packet messages per read
constexpr std::size_t MessageBytes = 8192;
constexpr std::size_t MaxVerdictBatchBytes = 16384;
constexpr std::size_t VerdictMessageBytes = 128;  // room for a verdict with a mark

int kernelVerdict(QueueVerdict verdict) {
    switch (verdict) {
        case QueueVerdict::Accept: return NF_ACCEPT;
        case QueueVerdict::Drop: return NF_DROP;
        case QueueVerdict::RepeatWithMark: return NF_REPEAT;
    }
    return NF_ACCEPT;
}

// The packet of a queue message, or nothing for other messages.
bool packetOf(const nlmsghdr* nlh, QueuedPacket& out) {
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_QUEUE ||
        NFNL_MSG_TYPE(nlh->nlmsg_type) != NFQNL_MSG_PACKET)
        return false;
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return false;
    if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) return false;
    auto* header = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    out.id = ntohl(header->packet_id);
    out.bytes = {};
    if (attr[NFQA_PAYLOAD])
        out.bytes = std::string_view(static_cast<const char*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                                     mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]));
    // The whole length is told only for a packet cut short by the copy range.
    out.length = out.bytes.size();
    if (attr[NFQA_CAP_LEN] && mnl_attr_get_payload_len(attr[NFQA_CAP_LEN]) >= sizeof(std::uint32_t))
        out.length = std::max<std::size_t>(out.length, ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])));
    out.mark = 0;
    if (attr[NFQA_MARK] && mnl_attr_get_payload_len(attr[NFQA_MARK]) >= sizeof(std::uint32_t))
        out.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    return true;
}

}  // namespace

NetfilterQueue::~NetfilterQueue() { close(); }

int NetfilterQueue::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

std::size_t NetfilterQueue::slotBytes() const {
    // A multiple of the message alignment, since the slots lie one after the
    // other.
    return NLMSG_ALIGN(copyBytes_ + MessageOverheadBytes);
}

bool NetfilterQueue::open(std::uint16_t queueNumber, std::uint32_t copyBytes, std::string* reason) {
    close();
    copyBytes_ = copyBytes;
    buffer_.resize(slotBytes() * ReceiveSlots);
    verdicts_.reserve(MaxVerdictBatchBytes + VerdictMessageBytes);
    // Close-on-exec from the start: a tool started by another thread in
    // between must not inherit the queue.
    socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket_) {
        if (reason) *reason = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    int fd = mnl_socket_get_fd(socket_);
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        if (reason) *reason = std::string("netlink bind: ") + std::strerror(errno);
        close();
        return false;
    }
    portId_ = mnl_socket_get_portid(socket_);
    queueNumber_ = queueNumber;

    // A large receive buffer rides out bursts; a full one costs packets
    // nothing (fail-open), so the overrun report is not wanted.
    int size = ReceiveBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int one = 1;
    mnl_socket_setsockopt(socket_, NETLINK_NO_ENOBUFS, &one, sizeof one);

    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (!sendConfig(NFQNL_CFG_CMD_BIND, true, reason)) {
        mnl_socket_close(socket_);  // never bound: nothing to unbind
        socket_ = nullptr;
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool NetfilterQueue::sendConfig(std::uint8_t command, bool withParameters, std::string* reason) {
    alignas(nlmsghdr) char buf[MessageBytes];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queueNumber_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, command);
    if (withParameters) {
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(copyBytes_));
        nfq_nlmsg_cfg_put_qmaxlen(nlh, QueueMaxLength);
        // Fail-open: accept what does not fit into the queue. GSO: take
        // offloaded packets whole instead of having them cut up first.
        std::uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
        mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
        mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
    }
    nlh->nlmsg_flags |= NLM_F_ACK;
    std::uint32_t seq = nlh->nlmsg_seq = sequence_++;
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
        if (reason) *reason = std::string("queue configuration: ") + std::strerror(errno);
        return false;
    }

    // Wait for the acknowledgement. Packets that come in meanwhile pass.
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), slotBytes());
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            if (reason) *reason = std::string("queue configuration: ") + std::strerror(errno);
            return false;
        }
        int len = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer_.data()); mnl_nlmsg_ok(msg, len);
             msg = mnl_nlmsg_next(msg, &len)) {
            QueuedPacket packet;
            if (packetOf(msg, packet)) {
                verdict(packet.id, QueueVerdict::Accept);
                continue;
            }
            if (msg->nlmsg_type != NLMSG_ERROR || msg->nlmsg_seq != seq) continue;
            auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg));
            if (err->error == 0) return true;
            if (reason) {
                *reason = std::string("queue ") + std::to_string(queueNumber_) + ": " + std::strerror(-err->error);
                // The kernel gives EPERM both without the capability and for
                // a queue that another socket has bound.
                if (err->error == -EPERM) *reason += " (CAP_NET_ADMIN is needed, or another process holds the queue)";
            }
            return false;
        }
    }
}

int NetfilterQueue::readPending(const PacketCallback& onPacket, int maxPackets) {
    int handed = 0;
    batching_ = true;
    mmsghdr messages[ReceiveSlots];
    iovec slots[ReceiveSlots];
    const std::size_t slot = slotBytes();
    while (socket_ && handed < maxPackets) {
        for (unsigned i = 0; i < ReceiveSlots; ++i) {
            slots[i] = {buffer_.data() + i * slot, slot};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &slots[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd(), messages, ReceiveSlots, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;
            break;  // EAGAIN: nothing more waits
        }
        for (int i = 0; i < got; ++i) {
            int len = static_cast<int>(messages[i].msg_len);
            for (auto* msg = reinterpret_cast<const nlmsghdr*>(slots[i].iov_base); mnl_nlmsg_ok(msg, len);
                 msg = mnl_nlmsg_next(msg, &len)) {
                QueuedPacket packet;
                if (!packetOf(msg, packet)) continue;
                ++handed;
                onPacket(packet);
            }
        }
        if (got < static_cast<int>(ReceiveSlots)) break;
    }
    batching_ = false;
    flushVerdicts();
    return handed;
}

bool NetfilterQueue::verdict(std::uint32_t id, QueueVerdict verdict, std::uint32_t mark) {
    if (!socket_) return false;
    if (verdicts_.size() >= MaxVerdictBatchBytes) flushVerdicts();
    std::size_t at = verdicts_.size();
    verdicts_.resize(at + VerdictMessageBytes);
    nlmsghdr* nlh = nfq_nlmsg_put(verdicts_.data() + at, NFQNL_MSG_VERDICT, queueNumber_);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), kernelVerdict(verdict));
    if (verdict == QueueVerdict::RepeatWithMark) nfq_nlmsg_verdict_put_mark(nlh, mark);
    verdicts_.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
    return batching_ ? true : flushVerdicts();
}

// Several verdict messages in one datagram: the kernel handles them in order.
bool NetfilterQueue::flushVerdicts() {
    if (verdicts_.empty() || !socket_) return true;
    bool sent = mnl_socket_sendto(socket_, verdicts_.data(), verdicts_.size()) >= 0;
    verdicts_.clear();
    return sent;
}

void NetfilterQueue::close() {
    if (!socket_) return;
    flushVerdicts();
    alignas(nlmsghdr) char buf[MessageBytes];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queueNumber_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len);
    mnl_socket_close(socket_);
    socket_ = nullptr;
}

}  // namespace tarnwick
