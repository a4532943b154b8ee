// A client connection over a descriptor-passing socket pair, driven by the
// input against a scripted server: requests with and without a descriptor,
// with and without a time-out, refused while detached or for an allocation
// that fails while they are sent; replies whole or in two fragments (cut in
// the data, or in the metadata so that it is whole only with the second),
// with up to two descriptors, refused for their metadata, late (after a
// time-out) or for a stream that is not open (an item whole or with its
// metadata split, its last fragment coming later); in whatever order the
// input picks, so other frames with descriptors come between a payload's
// fragments. Ops of a second table open response streams (with and
// without a chunk time-out), sinks and bidirectional channels, answer them
// with items, final responses and errors, whole or cut between fragments,
// cancel them between an item's fragments (a response stream also before
// its first response, through its request's cancel handle, after which
// what the peer sends for it is late), and send bundles no frame
// announces (keep-alives, replies without descriptor metadata, ERROR frames)
// or counts other than what arrived, and payloads for ids nobody holds whose
// metadata never becomes whole. Every descriptor must reach its own request
// or stream (each side writes the tag of what it belongs to into what it
// received, and the other side reads it back from its own end), a good
// reply to a request that cannot time out must arrive with exactly its
// descriptors while the connection stays up, every request ends exactly
// once, what the connection holds unclaimed (descriptors, fragments, late
// payloads) and its own frames waiting to be written stay within its budget
// at every step, and after each input
// the process holds as many descriptors as before it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tests/RecordTestUtil.h"
#include "../tests/rivet/RivetClientTestPeer.h"
#include "../tests/rivet/ScriptedPeer.h"
#include "../tests/rivet/support/PeerDescriptors.h"
#include "../tests/rivet/support/RivetFrames.h"
#include "drosk/io/async/IoFdSocket.h"
#include "drosk/io/async/IoLoop.h"
#include "drosk/logging/LoggerRegistry.h"
#include "drosk/system/File.h"
#include "tarn/protocol/CompactProtocol.h"
#include "tarn/async/StreamCallbacks.h"
#include "tarn/async/StreamRequestCancel.h"
#include "tarn/rivet/FdSocket.h"
#include "tarn/rivet/RivetFlags.h"
#include "tarn/rivet/client/SingleRequestCallbacks.h"

using namespace tarn;
using namespace tarn::rivet;
using namespace std::chrono_literals;

namespace {

using tarn::rivet::testing::frame;
using tarn::rivet::testing::withMetadata;
using tarn::rivet::testing::openFdCount;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rivet fd fuzz: %s\n", what.c_str());
  std::abort();
}

// PAYLOAD with metadata: next and complete; the first of two fragments
// (follows, next); the last fragment (next, complete, no metadata).
constexpr std::uint16_t kReply = 0x2960, kFirstFragment = 0x29A0, kLastFragment = 0x2860, kItem = 0x2920;

std::uint32_t streamIdOf(const std::string& f) {
  return std::uint32_t(std::uint8_t(f[0])) << 24 | std::uint32_t(std::uint8_t(f[1])) << 16 |
         std::uint32_t(std::uint8_t(f[2])) << 8 | std::uint8_t(f[3]);
}

// A pipe; the end that travels is handed over, the other one stays here.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe");
    r = p[0];
    w = p[1];
  }
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  std::string read() const {
    char buf[64];
    const ssize_t n = ::read(r, buf, sizeof buf);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
  }
};

struct Request {
  int index = 0;
  std::string tag;
  bool mayTimeOut = false;
  bool refused = false;  // refused before it was written
  std::unique_ptr<Pipe> sent;  // its descriptor's pipe, when it carries one
  std::uint32_t streamId = 0;  // once the peer has seen it
  // What the peer answered: a good reply's descriptors (their read ends).
  bool answered = false, partial = false, goodReply = false;
  std::vector<std::unique_ptr<Pipe>> replyPipes;
  std::string partialRest;
  std::uint16_t partialRestFlags = kLastFragment;
  // The reply's count did not match what came with it: it must fail.
  bool mustFail = false;
  // What the client got.
  int outcomes = 0;
  bool ok = false;
  std::string error;
  std::size_t fds = 0;
};

class Recorder : public RequestClientCallback {
 public:
  explicit Recorder(Request& r) : r_(r) {}
  void onResponse(ClientReplyState&& state) noexcept override {
    ++r_.outcomes;
    r_.ok = true;
    if (state.header() && !state.header()->fds().empty()) {
      auto received = state.header()->fds().releaseReceived();
      r_.fds = received.size();
      for (const drosk::File& f : received) (void)!::write(f.fd(), r_.tag.data(), r_.tag.size());
    }
    delete this;
  }
  void onResponseError(drosk::exception_holder ew) noexcept override {
    ++r_.outcomes;
    r_.error = ew.what();
    delete this;
  }

 private:
  Request& r_;
};

// A response stream (with or without a chunk time-out), a sink or a
// bidirectional channel, both as the peer drives it and as the client saw
// it.
struct Channel {
  enum Kind { STREAM, STREAM_WITH_CHUNK_TIMEOUT, SINK, BIDI };
  Kind kind = STREAM;
  std::string tag;
  std::uint32_t streamId = 0;  // once the peer has seen it
  bool firstSent = false;
  std::string rest;  // an item's last fragment still to send
  // The descriptors sent on its items (their read ends).
  std::vector<std::unique_ptr<Pipe>> pipes;
  // The client's side.
  StreamServerCallback* stream = nullptr;
  SinkServerCallback* sink = nullptr;
  BiDiServerCallback* bidi = nullptr;
  bool ended = false;  // nothing more may be asked of its server callback
  bool sinkCompleted = false, streamCanceled = false;
  // A response stream's request can be cancelled before its first response.
  std::shared_ptr<StreamRequestCancel> requestCancel;
  int terminal = 0;
  std::size_t fds = 0;  // descriptors delivered

  void received(drosk::FdBundle& bundle) {
    if (bundle.empty()) return;
    auto got = bundle.releaseReceived();
    fds += got.size();
    for (const drosk::File& f : got) (void)!::write(f.fd(), tag.data(), tag.size());
  }
  void end() {
    ++terminal;
    ended = true;
  }
};

class StreamSide : public TransportStreamClientCallback {
 public:
  explicit StreamSide(Channel& c) : c_(c) {}
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, StreamServerCallback* s) override {
    c_.stream = s;
    c_.received(p.fds);
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { c_.end(); }
  bool onStreamNext(StreamPayload&& p) override {
    c_.received(p.fds);
    return true;
  }
  void onStreamError(drosk::exception_holder) override { c_.end(); }
  void onStreamComplete() override { c_.end(); }
  void resetServerCallback(StreamServerCallback& s) override { c_.stream = &s; }

 private:
  Channel& c_;
};

class SinkSide : public SinkClientCallback {
 public:
  explicit SinkSide(Channel& c) : c_(c) {}
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, SinkServerCallback* s) override {
    c_.sink = s;
    c_.received(p.fds);
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { c_.end(); }
  void onFinalResponse(StreamPayload&& p) override {
    c_.received(p.fds);
    c_.end();
  }
  void onFinalResponseError(drosk::exception_holder) override { c_.end(); }
  bool onSinkRequestN(std::int32_t) override { return true; }
  void resetServerCallback(SinkServerCallback& s) override { c_.sink = &s; }

 private:
  Channel& c_;
};

// A bidirectional channel ends for the fuzzer when its stream side does:
// its sink side is left to the connection's end.
class BiDiSide : public BiDiClientCallback {
 public:
  explicit BiDiSide(Channel& c) : c_(c) {}
  bool onFirstResponse(FirstResponsePayload&& p, drosk::IoLoop*, BiDiServerCallback* s) override {
    c_.bidi = s;
    c_.received(p.fds);
    return true;
  }
  void onFirstResponseError(drosk::exception_holder) override { c_.end(); }
  bool onStreamNext(StreamPayload&& p) override {
    c_.received(p.fds);
    return true;
  }
  bool onStreamError(drosk::exception_holder) override {
    c_.end();
    return true;
  }
  bool onStreamComplete() override {
    c_.end();
    return true;
  }
  bool onSinkRequestN(std::int32_t) override { return true; }
  bool onSinkCancel() override { return true; }
  void resetServerCallback(BiDiServerCallback& s) override { c_.bidi = &s; }

 private:
  Channel& c_;
};

struct ChannelSlot {
  Channel channel;
  StreamSide streamSide{channel};
  SinkSide sinkSide{channel};
  BiDiSide bidiSide{channel};
};

ResponseRpcMetadata withFds(ResponseRpcMetadata md, std::int64_t seq, int count) {
  if (count == 0) return md;
  FdMetadata& fd = md.fdMetadata_ref().emplace();
  fd.fdSeqNum_ref() = seq;
  fd.numFds_ref() = count;
  return md;
}

ResponseRpcMetadata exceptionWithoutItsKind() {
  PayloadExceptionMetadataBase base;
  base.name_utf8_ref() = "MyError";
  base.what_utf8_ref() = "it broke";
  PayloadMetadata pm;
  pm.set_exceptionMetadata(std::move(base));
  ResponseRpcMetadata md;
  md.payloadMetadata_ref() = std::move(pm);
  return md;
}

// The connection's bounds, low enough for an input to pass them.
struct LowBounds {
  struct One {
    std::atomic<std::int64_t>& flag;
    std::int64_t saved;
  };
  std::vector<One> saved;
  LowBounds() {
    set(tarn::rivet::flags::rivet_client_max_unclaimed_fds(), 24);
    set(tarn::rivet::flags::rivet_client_max_late_payloads(), 4);
    set(tarn::rivet::flags::rivet_client_max_late_payload_bytes(), 160);
    set(tarn::rivet::flags::rivet_client_max_gathered_payload_bytes(), 1024);
    set(tarn::rivet::flags::rivet_client_max_write_backlog_bytes(), 16 << 10);
  }
  ~LowBounds() {
    for (One& o : saved) o.flag.store(o.saved);
  }
  void set(std::atomic<std::int64_t>& flag, std::int64_t value) {
    saved.push_back(One{flag, flag.load()});
    flag.store(value);
  }
};

class Run {
 public:
  Run() {
    client_ = new RivetClient(loop_, RivetClient::TransportPtr(peer_.makeClientFdSocket(loop_)),
                              drosk::IoChunk::copyBuffer(std::string("\x15\x02\x00", 3)), false);
  }
  ~Run() {
    for (int fd : received_) ::close(fd);
  }

  void step(std::uint8_t op, std::uint8_t arg) {
    if (op & 0x80) {
      switch ((op & 0x7f) % 8) {
        case 0: openChannel(arg); break;
        case 1: channelFrame(arg); break;
        case 2: cancelChannel(arg); break;
        case 3: unannouncedBundle(arg); break;
        case 4: miscountedReply(arg); break;
        case 5: lateUnfinished(arg); break;
        case 6: channelError(arg); break;
        default: waitChunks(); break;
      }
      // What was sent is read before the next op.
      tarn::rivet::testing::spin(loop_, 3);
      readClient();
      return;
    }
    switch (op % 8) {
      case 0: send(arg, false); break;
      case 1: send(arg, true); break;
      case 2: answer(arg, false); break;
      case 3: answer(arg, true); break;
      case 4: refusedReply(arg); break;
      case 5: strayItem(arg); break;
      case 6: waitTimeouts(); break;
      default: settle(); break;
    }
  }

  void finish() {
    sendStrayRest();
    settle();
    tarn::rivet::testing::spin(loop_, 5);
    // Every answer reaches the client before the connection goes.
    tarn::rivet::testing::runUntil(
        loop_,
        [&] {
          readClient();
          for (auto& r : requests_)
            if ((r->answered || (r->mayTimeOut && r->streamId)) && r->outcomes == 0) return false;
          return true;
        },
        5s);
    readClient();
    client_->closeNow(transport::RpcTransportError(transport::RpcTransportError::UNKNOWN, "done"));
    tarn::rivet::testing::spin(loop_, 5);
    for (auto& r : requests_) {
      if (r->outcomes != 1) fail("request " + r->tag + " ended " + std::to_string(r->outcomes) + " times");
      if (r->mustFail && r->ok) fail("request " + r->tag + " took a reply whose descriptors did not match");
      checkReplyPipes(*r);
    }
    for (auto& slot : channels_) {
      Channel& c = slot->channel;
      if (c.terminal > 1) fail("channel " + c.tag + " ended " + std::to_string(c.terminal) + " times");
      std::size_t used = 0;
      for (auto& p : c.pipes) {
        const std::string got = p->read();
        if (got.empty()) continue;
        if (got != c.tag) fail("a descriptor of channel " + c.tag + " reached '" + got + "'");
        ++used;
      }
      if (used != c.fds) fail("channel " + c.tag + " got descriptors that were not its own");
    }
    for (auto& p : unusedPipes_)
      if (!p->read().empty()) fail("a descriptor no frame announced, or announced under another count, was used");
    if (checkedSent_ != writtenWithDescriptor_.size()) fail("a written request's descriptor never arrived");
    for (auto& p : strayPipes_)
      if (!p->read().empty()) fail("a stray item's descriptor was used");
    client_->destroy();
    client_ = nullptr;
    tarn::rivet::testing::spin(loop_, 2);
  }

 private:
  // A new request: bit 0 carries a descriptor, bit 1 a time-out of 1 ms;
  // with bit 3, an allocating step of its send fails (bits 4 to 6 pick
  // which: one past the last lets it through). `detached` sends it while
  // the connection is detached (refused).
  void send(std::uint8_t arg, bool detached) {
    if (requests_.size() >= 12) return;
    auto r = std::make_unique<Request>();
    r->index = int(requests_.size());
    r->tag = "q" + std::to_string(r->index);
    r->mayTimeOut = arg & 2;
    Payload p = Payload::makeFromData(drosk::IoChunk::copyBuffer(r->tag));
    // Once the connection has closed there is no socket to number for.
    if ((arg & 1) && client_->transport()) {
      r->sent = std::make_unique<Pipe>();
      drosk::FdBundle::ToSendFds list;
      list.push_back(std::make_shared<const drosk::File>(r->sent->w, true));
      r->sent->w = -1;
      drosk::FdBundle fds(std::move(list));
      makeFdAnnouncement(fds, client_->transport());
      p.fds() = std::move(fds);
    }
    RequestRpcMetadata md;
    md.protocol_ref() = ProtocolId::COMPACT;
    md.name_ref() = "heartbeat";
    // Only a connection with nothing in flight may leave its loop.
    detached = detached && client_->isDetachable();
    if (detached) client_->detachIoLoop();
    Request& ref = *r;
    requests_.push_back(std::move(r));
    RivetClientTestPeer inside(*client_);
    if (arg & 8) inside.failSendStepAt(1 + (arg >> 4) % 5);
    sendSingleRequestSingleResponse(*client_, md, ref.mayTimeOut ? 1ms : 0ms, 1, std::move(p),
                                    RequestClientCallback::Ptr(new Recorder(ref)));
    const bool failed = inside.sendStepFailed();
    inside.failSendStepAt(0);
    if (failed) {
      ref.refused = true;
      if (ref.outcomes != 1) fail("a send whose allocation failed did not end its request at once");
      if (ref.error.find("bad_alloc") == std::string::npos) fail("a failed send told " + ref.error);
    }
    if (detached) {
      ref.refused = true;
      if (ref.outcomes != 1) fail("a request sent while detached was not refused at once");
      client_->attachIoLoop(loop_);
    }
  }

  // Reads what the client wrote, with the descriptors, and learns the
  // stream ids of the requests; checks the connection's budget.
  void readClient() {
    checkBudget();
    if (!client_->good()) lost_ = true;
    tarn::rivet::testing::drainWithFds(peer_, received_);
    const auto frames = peer_.frames();
    if (seenFrames_ == 0 && !frames.empty() && (std::uint8_t(frames[0][4]) >> 2) != 1) {
      fail("the server's first frame is not SETUP");
    }
    for (std::size_t i = seenFrames_; i < frames.size(); ++i) {
      const std::string& f = frames[i];
      const int type = f.size() < 6 ? 0 : std::uint8_t(f[4]) >> 2;
      if (type == 6 || type == 7) {  // REQUEST_STREAM, REQUEST_CHANNEL
        for (auto& slot : channels_) {
          Channel& c = slot->channel;
          if (c.streamId || f.size() < c.tag.size() || f.compare(f.size() - c.tag.size(), c.tag.size(), c.tag) != 0)
            continue;
          c.streamId = streamIdOf(f);
        }
        continue;
      }
      if (type != 4) continue;  // REQUEST_RESPONSE
      const std::string data = f.substr(6);
      for (auto& r : requests_) {
        if (r->tag != data) continue;
        if (r->refused || r->streamId) fail("request " + r->tag + " went out twice or after its refusal");
        r->streamId = streamIdOf(f);
        if (r->sent) writtenWithDescriptor_.push_back(r.get());
      }
    }
    seenFrames_ = frames.size();
    // Each descriptor the peer got is the pipe of the request it came with.
    while (checkedSent_ < received_.size()) {
      if (checkedSent_ >= writtenWithDescriptor_.size()) fail("a descriptor came with no request");
      const Request& r = *writtenWithDescriptor_[checkedSent_];
      (void)!::write(received_[checkedSent_], r.tag.data(), r.tag.size());
      if (r.sent->read() != r.tag) fail("request " + r.tag + "'s descriptor reached another pipe");
      ++checkedSent_;
    }
  }

  void settle() {
    tarn::rivet::testing::runUntil(
        loop_,
        [&] {
          readClient();
          for (auto& r : requests_)
            if (!r->refused && !r->streamId && r->outcomes == 0) return false;
          return true;
        },
        5s);
  }

  // A written request still waiting, picked by the argument.
  Request* pick(std::uint8_t arg, bool partialOnly = false) {
    settle();
    std::vector<Request*> open;
    for (auto& r : requests_)
      if (r->streamId && !r->answered && (!partialOnly || r->partial)) open.push_back(r.get());
    return open.empty() ? nullptr : open[arg % open.size()];
  }

  // Sends the bytes with `count` fresh pipe ends; the read ends go to `keep`.
  void sendWithPipes(const std::string& bytes, int count, std::vector<std::unique_ptr<Pipe>>* keep) {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (int i = 0; i < count; ++i) {
      pipes.push_back(std::make_unique<Pipe>());
      fds.push_back(pipes.back()->w);
    }
    peerSend(bytes, fds);
    for (auto& p : pipes) {
      ::close(p->w);
      p->w = -1;
      if (keep) keep->push_back(std::move(p));
    }
  }

  // A good reply (bits 0-1: up to two descriptors), whole or as two
  // fragments (bit 3: the metadata cut in two); a fragmented reply already
  // begun gets its last fragment (bit 2).
  void answer(std::uint8_t arg, bool fragmented) {
    if (Request* r = pick(arg, true); r && (arg & 4)) {
      r->answered = true;
      peerSend(frame(r->streamId, r->partialRestFlags, r->partialRest));
      return;
    }
    Request* r = pick(arg);
    if (!r || r->partial) return;
    const int count = arg & 3 ? (arg & 3) - 1 : 0;
    const std::string body =
        withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(withFds(ResponseRpcMetadata(), seq_, count)),
                     "reply " + r->tag);
    seq_ += count;
    r->goodReply = true;
    if (!fragmented) {
      r->answered = true;
      sendWithPipes(frame(r->streamId, kReply, body), count, &r->replyPipes);
      return;
    }
    r->partial = true;
    if (arg & 8) {
      // Half the metadata in the first fragment, the rest with the data.
      const std::string md =
          tarn::testing::encodeRecord<CompactWireWriter>(withFds(ResponseRpcMetadata(), seq_ - count, count));
      const std::size_t half = md.size() / 2;
      r->partialRest = withMetadata(md.substr(half), "reply " + r->tag);
      r->partialRestFlags = kReply;
      sendWithPipes(frame(r->streamId, kFirstFragment, withMetadata(md.substr(0, half), "")), count,
                    &r->replyPipes);
      return;
    }
    // The metadata in the first fragment, the data split over both.
    const std::size_t cut = body.size() - 3;
    r->partialRest = body.substr(cut);
    sendWithPipes(frame(r->streamId, kFirstFragment, body.substr(0, cut)), count, &r->replyPipes);
  }

  // A reply whose metadata the client refuses, with its descriptors.
  void refusedReply(std::uint8_t arg) {
    Request* r = pick(arg);
    if (!r || r->partial) return;
    const int count = arg & 1 ? 2 : 1;
    r->answered = true;
    sendWithPipes(frame(r->streamId, kReply,
                        withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(
                                         withFds(exceptionWithoutItsKind(), seq_, count)),
                                     "refused")),
                  count, &r->replyPipes);
    seq_ += count;
  }

  // An item for a stream that is not open, announcing descriptors (bit 1:
  // its metadata cut in two, the last fragment sent with the next stray
  // item or at the end).
  void strayItem(std::uint8_t arg) {
    sendStrayRest();
    const int count = 1 + (arg & 1);
    StreamPayloadMetadata md;
    FdMetadata& fd = md.fdMetadata_ref().emplace();
    fd.fdSeqNum_ref() = seq_;
    fd.numFds_ref() = count;
    seq_ += count;
    if (arg & 2) {
      const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
      const std::size_t half = encoded.size() / 2;
      strayRest_ = frame(999, kItem, withMetadata(encoded.substr(half), "stray"));
      sendWithPipes(frame(999, kFirstFragment, withMetadata(encoded.substr(0, half), "")), count, &strayPipes_);
      return;
    }
    std::vector<std::unique_ptr<Pipe>> dropped;
    sendWithPipes(frame(999, kItem, withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(md), "stray")), count,
                  &dropped);
    tarn::rivet::testing::runUntil(loop_, [&] {
      readClient();
      return false;
    }, 2ms);
    for (auto& p : dropped)
      if (!p->read().empty()) fail("a stray item's descriptor was used");
  }

  void sendStrayRest() {
    if (strayRest_.empty()) return;
    peerSend(strayRest_);
    strayRest_.clear();
  }

  void waitTimeouts() {
    tarn::rivet::testing::runUntil(
        loop_,
        [&] {
          readClient();
          for (auto& r : requests_)
            if (r->mayTimeOut && r->streamId && r->outcomes == 0) return false;
          return true;
        },
        5s);
  }

  // Sends to the client; once the client has closed its socket nothing
  // arrives, which the checks allow for.
  void peerSend(const std::string& bytes, const std::vector<int>& fds = {}) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(fds.empty() ? 0 : CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t n = ::sendmsg(peer_.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      lost_ = true;
      return;
    }
    if (std::size_t(n) < bytes.size()) peerSend(bytes.substr(std::size_t(n)));
  }

  // What the connection holds unclaimed stays within its bounds.
  void checkBudget() {
    if (!client_ || !client_->transport()) return;
    const RivetClientTestPeer inside(*client_);
    const auto& budget = inside.budget();
    if (drosk::IoFdSocket* socket = findFdSocket(client_->transport())) {
      if (socket->receivedFdCount() > budget.maxUnclaimedFds)
        fail("descriptors held unclaimed: " + std::to_string(socket->receivedFdCount()));
    }
    if (inside.gatheredBytes() > budget.maxGatheredBytes)
      fail("fragments held: " + std::to_string(inside.gatheredBytes()));
    if (inside.lateBytes() > budget.maxLateBytes) fail("late fragments held: " + std::to_string(inside.lateBytes()));
    if (inside.unfinishedPayloads() > budget.maxLatePayloads)
      fail("late payloads held: " + std::to_string(inside.unfinishedPayloads()));
    // One frame of the connection's own may pass the bound alone.
    RivetClientTestPeer writes(*client_);
    if (writes.queue().ownBytesHeld() > budget.maxWriteBacklogBytes && writes.queue().ownFramesHeld() > 1)
      fail("own frames held: " + std::to_string(writes.queue().ownBytesHeld()));
  }

  // A new response stream (bit 0 of the kind: with a chunk time-out of
  // 1 ms), sink or bidirectional channel (bits 0-1).
  void openChannel(std::uint8_t arg) {
    if (channels_.size() >= 6 || !client_->good()) return;
    auto slot = std::make_unique<ChannelSlot>();
    Channel& c = slot->channel;
    c.kind = Channel::Kind(arg & 3);
    c.tag = "c" + std::to_string(channels_.size());
    channels_.push_back(std::move(slot));
    ChannelSlot& s = *channels_.back();
    Payload p = Payload::makeFromData(drosk::IoChunk::copyBuffer(c.tag));
    switch (c.kind) {
      case Channel::STREAM:
      case Channel::STREAM_WITH_CHUNK_TIMEOUT:
        c.requestCancel = StreamRequestCancel::make();
        client_->sendRequestStream(std::move(p), 0ms, c.kind == Channel::STREAM ? 0ms : 1ms, 5, &s.streamSide, 0, {},
                                   c.requestCancel);
        break;
      case Channel::SINK: client_->sendRequestSink(std::move(p), 0ms, &s.sinkSide, std::nullopt); break;
      case Channel::BIDI: client_->sendRequestBiDi(std::move(p), 0ms, 5, &s.bidiSide, std::nullopt); break;
    }
    settle();
  }

  Channel* pickChannel(std::uint8_t arg) {
    settle();
    std::vector<Channel*> open;
    for (auto& slot : channels_)
      if (slot->channel.streamId) open.push_back(&slot->channel);
    return open.empty() ? nullptr : open[arg % open.size()];
  }

  // The peer's next frame for a channel: its last fragment still to come
  // (bit 2), its first response, or an item with up to two descriptors
  // (bits 0-1) whole, whole and last (a sink's final response), or as a
  // first fragment cut in the data or in the metadata (bits 3-4).
  void channelFrame(std::uint8_t arg) {
    Channel* c = pickChannel(arg >> 5);
    if (!c) return;
    if (!c->rest.empty() && (arg & 4)) {
      peerSend(c->rest);
      c->rest.clear();
      return;
    }
    if (!c->firstSent) {
      c->firstSent = true;
      peerSend(frame(c->streamId, 0x2820, "first"));
      return;
    }
    const int count = (arg & 3) % 3;
    StreamPayloadMetadata md;
    if (count) {
      FdMetadata& fd = md.fdMetadata_ref().emplace();
      fd.fdSeqNum_ref() = seq_;
      fd.numFds_ref() = count;
    }
    seq_ += count;
    const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
    const std::string data = "item " + c->tag;
    switch ((arg >> 3) & 3) {
      case 0: sendWithPipes(frame(c->streamId, kItem, withMetadata(encoded, data)), count, &c->pipes); break;
      case 1: sendWithPipes(frame(c->streamId, kReply, withMetadata(encoded, data)), count, &c->pipes); break;
      case 2: {
        const std::string body = withMetadata(encoded, data);
        c->rest = frame(c->streamId, kLastFragment, body.substr(body.size() - 2));
        sendWithPipes(frame(c->streamId, kFirstFragment, body.substr(0, body.size() - 2)), count, &c->pipes);
        break;
      }
      default: {
        const std::size_t half = encoded.size() / 2;
        c->rest = frame(c->streamId, kReply, withMetadata(encoded.substr(half), data));
        sendWithPipes(frame(c->streamId, kFirstFragment, withMetadata(encoded.substr(0, half), "")), count,
                      &c->pipes);
      }
    }
  }

  // The client ends its side of a channel: a stream is canceled (between
  // an item's fragments when one is cut), a sink completes its items.
  void cancelChannel(std::uint8_t arg) {
    Channel* c = pickChannel(arg);
    if (!c || c->ended) return;
    if (c->requestCancel && !c->stream) {
      // Not answered yet: the request ends (once) as cancelled.
      c->requestCancel->cancel();
      return;
    }
    if (c->stream && !c->streamCanceled) {
      c->streamCanceled = c->ended = true;
      c->stream->onStreamCancel();
    } else if (c->bidi && !c->streamCanceled) {
      c->streamCanceled = c->ended = true;
      c->bidi->onStreamCancel();
    } else if (c->sink && !c->sinkCompleted) {
      c->sinkCompleted = true;
      c->sink->onSinkComplete();
    }
  }

  // An ERROR frame for the channel, with descriptors nothing may take.
  void channelError(std::uint8_t arg) {
    Channel* c = pickChannel(arg);
    if (!c) return;
    const int count = 1 + (arg & 1);
    sendWithPipes(frame(c->streamId, 0x2C00, std::string("\x00\x00\x02\x01", 4) + "failed"), count, &unusedPipes_);
    seq_ += count;
  }

  // Descriptors on a frame that announces none (bits 0-1 pick): a
  // keep-alive, an ERROR frame for an id nobody holds, an ERROR frame for
  // a request, a good reply without descriptor metadata. Up to three
  // (bits 2-3).
  void unannouncedBundle(std::uint8_t arg) {
    const int count = 1 + (arg >> 2) % 3;
    std::string bytes;
    switch (arg & 3) {
      case 0: bytes = frame(0, 0x0C00, std::string(8, '\0')); break;
      case 1: bytes = frame(2001, 0x2C00, std::string("\x00\x00\x02\x01", 4) + "nobody"); break;
      default: {
        Request* r = pick(arg >> 4);
        if (!r || r->partial) return;
        r->answered = true;
        if ((arg & 3) == 2) {
          bytes = frame(r->streamId, 0x2C00, std::string("\x00\x00\x02\x01", 4) + "failed");
        } else {
          r->goodReply = true;
          bytes = frame(r->streamId, kReply,
                        withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(ResponseRpcMetadata()),
                                     "reply " + r->tag));
        }
      }
    }
    sendWithPipes(bytes, count, &unusedPipes_);
    seq_ += count;
  }

  // A reply announcing one or two descriptors that comes with another
  // count (bit 1: one more, else one fewer). It names the number of its
  // own bundle, or one no bundle has when it brings none: a reply that
  // names the number of the next write's bundle and is read together with
  // it takes that bundle, as no receiver can tell where in one read a
  // write began. The client reads it before the next write comes.
  void miscountedReply(std::uint8_t arg) {
    Request* r = pick(arg >> 2);
    if (!r || r->partial) return;
    const int announced = 1 + (arg & 1);
    const int count = arg & 2 ? announced + 1 : announced - 1;
    r->answered = true;
    r->mustFail = true;
    sendWithPipes(frame(r->streamId, kReply,
                        withMetadata(tarn::testing::encodeRecord<CompactWireWriter>(withFds(
                                         ResponseRpcMetadata(), count ? seq_ : seq_ + 1000, announced)),
                                     "miscounted")),
                  count, &unusedPipes_);
    seq_ += count;
    tarn::rivet::testing::runUntil(loop_, [&] {
      readClient();
      return r->outcomes > 0 || lost_;
    }, 5s);
  }

  // The first fragment of a payload for an id nobody holds whose metadata
  // is cut short and never completed (bit 0: with a descriptor, bit 1: its
  // metadata padded so that it weighs): it keeps the bundles before it
  // claimable, until the connection's bounds close it.
  void lateUnfinished(std::uint8_t arg) {
    ResponseRpcMetadata md = withFds(ResponseRpcMetadata(), seq_, 1);
    if (arg & 2) {
      drosk::ChunkedNodeMap<std::string, std::string> padding;
      padding["padding"] = std::string(80, 'p');
      md.otherMetadata_ref() = std::move(padding);
    }
    const std::string encoded = tarn::testing::encodeRecord<CompactWireWriter>(md);
    const int count = arg & 1;
    sendWithPipes(frame(3001 + 2 * lateIds_++, kFirstFragment, withMetadata(encoded.substr(0, encoded.size() / 2), "")),
                  count, &unusedPipes_);
    seq_ += count;
  }

  // Long enough for chunk time-outs of 1 ms to fire on the loop's timer.
  void waitChunks() {
    tarn::rivet::testing::runUntil(loop_, [&] {
      readClient();
      return false;
    }, 30ms);
  }

  void checkReplyPipes(const Request& r) {
    // A good reply to a request that cannot time out arrives, with exactly
    // its descriptors (unless the connection was closed before it came).
    const bool mustArrive = r.goodReply && r.answered && !r.mayTimeOut && !lost_;
    if (mustArrive && !r.ok) fail("request " + r.tag + "'s good reply failed: " + r.error);
    if (r.ok && r.fds != r.replyPipes.size()) fail("request " + r.tag + " got the wrong number of descriptors");
    for (const auto& p : r.replyPipes) {
      const std::string got = p->read();
      if (r.ok && got != r.tag) fail("a descriptor of " + r.tag + "'s reply reached another request: '" + got + "'");
      if (!r.ok && !got.empty()) fail("a descriptor of a failed reply was used");
    }
  }
  LowBounds bounds_;
  drosk::IoLoop loop_;
  tarn::rivet::testing::ScriptedPeer peer_;
  // Declared before the client's use of them ends: the connection calls
  // their callbacks until it is destroyed.
  std::vector<std::unique_ptr<ChannelSlot>> channels_;
  RivetClient* client_ = nullptr;
  // Descriptors no frame could rightly take, and whether the connection
  // has closed under the input.
  std::vector<std::unique_ptr<Pipe>> unusedPipes_;
  bool lost_ = false;
  std::uint32_t lateIds_ = 0;
  std::vector<std::unique_ptr<Request>> requests_;
  // A stray item's last fragment still to send, and its descriptors' pipes.
  std::string strayRest_;
  std::vector<std::unique_ptr<Pipe>> strayPipes_;
  std::vector<Request*> writtenWithDescriptor_;
  std::vector<int> received_;
  std::size_t seenFrames_ = 0, checkedSent_ = 0;
  std::int64_t seq_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drosk::LoggerRegistry::get().setLevel("", drosk::LogLevel::CRITICAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int baseline = openFdCount();
  {
    Run run;
    for (std::size_t i = 0; i + 1 < size && i < 64; i += 2) run.step(data[i], data[i + 1]);
    run.finish();
  }
  const int after = openFdCount();
  if (after != baseline) fail("descriptors open: " + std::to_string(after) + ", before: " + std::to_string(baseline));
  return 0;
}
