// A client connection over a descriptor-passing socket pair, driven by the
// input against a scripted server: requests with and without a descriptor,
// with and without a time-out, refused while detached or for an allocation
// that fails while they are sent; replies whole or in two fragments (cut in
// the data, or in the metadata so that it is whole only with the second),
// with up to two descriptors, refused for their metadata, late (after a
// time-out) or for a stream that is not open (an item whole or with its
// metadata split, its last fragment coming later); in whatever order the
// input picks, so other frames with descriptors come between a payload's
// fragments. Every descriptor must reach its own request (each
// side writes the request's tag into what it received, and the other side
// reads it back from its own end), a good reply to a request that cannot
// time out must arrive with exactly its descriptors, every request ends
// exactly once, and after each input the process holds as many descriptors
// as before it.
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
#include "tarn/rivet/FdSocket.h"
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
    client_->closeNow(transport::RpcTransportError(transport::RpcTransportError::UNKNOWN, "done"));
    tarn::rivet::testing::spin(loop_, 5);
    for (auto& r : requests_) {
      if (r->outcomes != 1) fail("request " + r->tag + " ended " + std::to_string(r->outcomes) + " times");
      checkReplyPipes(*r);
    }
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
    if (arg & 1) {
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
  // stream ids of the requests.
  void readClient() {
    tarn::rivet::testing::drainWithFds(peer_, received_);
    const auto frames = peer_.frames();
    if (seenFrames_ == 0 && !frames.empty() && (std::uint8_t(frames[0][4]) >> 2) != 1) {
      fail("the server's first frame is not SETUP");
    }
    for (std::size_t i = seenFrames_; i < frames.size(); ++i) {
      const std::string& f = frames[i];
      if (f.size() < 6 || (std::uint8_t(f[4]) >> 2) != 4) continue;  // REQUEST_RESPONSE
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
    if (fds.empty()) peer_.send(bytes);
    else peer_.sendWithFds(bytes, fds);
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
      peer_.send(frame(r->streamId, r->partialRestFlags, r->partialRest));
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
    peer_.send(strayRest_);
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

  void checkReplyPipes(const Request& r) {
    // A good reply to a request that cannot time out arrives, with exactly
    // its descriptors (unless the connection was closed before it came).
    const bool mustArrive = r.goodReply && r.answered && !r.mayTimeOut;
    if (mustArrive && !r.ok) fail("request " + r.tag + "'s good reply failed: " + r.error);
    if (r.ok && r.fds != r.replyPipes.size()) fail("request " + r.tag + " got the wrong number of descriptors");
    for (const auto& p : r.replyPipes) {
      const std::string got = p->read();
      if (r.ok && got != r.tag) fail("a descriptor of " + r.tag + "'s reply reached another request: '" + got + "'");
      if (!r.ok && !got.empty()) fail("a descriptor of a failed reply was used");
    }
  }
  drosk::IoLoop loop_;
  tarn::rivet::testing::ScriptedPeer peer_;
  RivetClient* client_ = nullptr;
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
