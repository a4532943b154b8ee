/*
 * Checks the translation between client call settings and the RPC metadata records, in both
 * directions. Most tests fill a Call, let it build the request metadata and inspect which optional
 * fields were set, where a null getter result means the field is not sent. Two replaceable
 * functions are swapped before main, one recording logging events and one producing framework
 * metadata on demand, so tests sharing them must clear the events and disarm the hook themselves.
 * The remaining tests cover event handler bases, response headers and codec mapping.
 */
#include <tarn/RequestMetadata.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include <tarn/PluggableFunctions.h>
#include <tarn/RpcAppError.h>
#include <tarn/server/LoggingEvent.h>
#include <tarn/protocol/CompactProtocol.h>
#include <tarn/rivet/payload/PayloadCodec.h>

#include "../RecordTestUtil.h"

namespace tarn::detail {
namespace {

const MethodMetadata::Data kHeartbeat("heartbeat", FunctionQualifier::Unspecified,
                                      "example.org/tessarine_tarn/TessarineService", InteractionMethodPosition::None,
                                      "");

// One call's inputs, defaulted to the heartbeat.
struct Call {
  RpcOptions options;
  // An optional separate from options because makeRequestRpcMetadata takes the timeout as its own
  // argument; the queue timeout goes through options.
  std::optional<std::int64_t> timeout = 60000;
  InteractionHandle interaction;
  bool brisk = false;
  std::int64_t payloadSize = 0;
  // Edits the header just before the metadata is built. The header is local to make(), so a row
  // cannot prepare it directly.
  std::function<void(transport::RpcHeader&)> prepare;
  bool customCompressor = false;

  // Moves interaction out, so a Call that carries one is good for a single make().
  RequestRpcMetadata make() {
    transport::RpcHeader header;
    if (prepare) prepare(header);
    return makeRequestRpcMetadata(options, RpcKind(0), MethodMetadata::from_static(&kHeartbeat), timeout,
                                  std::move(interaction), brisk, payloadSize, header, nullptr, customCompressor);
  }
};

std::string hexOf(const std::string& bytes) {
  std::string out;
  // The unsigned loop variable matters: a byte such as 0xc0 held in a signed char would be
  // formatted as a negative number instead of "c0".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RequestMetadataTest, HeartbeatIsTheTwentyBytes) {
  RequestRpcMetadata md = Call().make();
  ASSERT_NE(md.get_name(), nullptr);
  EXPECT_EQ(md.get_name()->view(), "heartbeat");
  // Substitutes -1 for an absent field, so a missing timeout fails the comparison instead of
  // dereferencing null.
  EXPECT_EQ(md.get_clientTimeoutMs() ? *md.get_clientTimeoutMs() : -1, 60000);
  // The two literals join into 40 hex digits, that is 20 bytes. An extra optional field, or a
  // default that starts being written, changes this string.
  EXPECT_EQ(hexOf(testing::encodeRecord<CompactWireWriter>(md)), "150418096865617274626561741500" "25c0a90700");
}

// The member function chooses which codec the config holds. A nullopt limit leaves the size limit
// unset, which the rows treat differently from a limit of 0.
CompressionConfig codecConfig(std::function<void(CodecConfig&)> member, std::optional<std::int64_t> limit) {
  CompressionConfig config;
  CodecConfig codec;
  member(codec);
  config.codecConfig_ref() = std::move(codec);
  if (limit) config.compressionSizeLimit_ref() = *limit;
  return config;
}

TEST(RequestMetadataTest, EdgeCases) {
  // The row lambdas capture these two by reference and are called later in this same test, so both
  // must stay in its scope.
  const auto zlib = [](CodecConfig& c) { c.set_zlibConfig(ZlibCompressionCodecConfig()); };
  const auto custom = [](CodecConfig& c) { c.set_customConfig(CustomCompressionCodecConfig()); };
  struct Row {
    const char* name;
    std::function<void(Call&)> setup;
    std::function<void(const RequestRpcMetadata&)> check;
  };
  // Each row changes a default Call in setup and states the outcome in check. To add a case, start
  // from the defaults: timeout 60000, no brisk, payload size 0, no header changes, no custom
  // compressor.
  const std::vector<Row> rows = {
      {"client-only timeouts", [](Call& c) { c.options.setClientOnlyTimeouts(true).setQueueTimeout(5); },
       [](const auto& md) {
         // Both are absent although the call has timeouts of 60000 and 5: with client-only
         // timeouts neither is sent to the server.
         EXPECT_EQ(md.get_clientTimeoutMs(), nullptr);
         EXPECT_EQ(md.get_queueTimeoutMs(), nullptr);
       }},
      {"timeouts past 2^31 ms clamp", [](Call& c) {
         // Widened before the shift, since 1 << 33 does not fit an int. The result, 8589934592,
         // and the queue timeout of 4000000000 both exceed 2147483647 and are clamped to it rather
         // than wrapped.
         c.timeout = std::int64_t(1) << 33;
         c.options.setQueueTimeout(4000000000u);
       },
       [](const auto& md) {
         EXPECT_EQ(*md.get_clientTimeoutMs(), 2147483647);
         EXPECT_EQ(*md.get_queueTimeoutMs(), 2147483647);
       }},
      {"priority 5 sends none", [](Call&) {}, [](const auto& md) { EXPECT_EQ(md.get_priority(), nullptr); }},
      {"priority 0", [](Call& c) { c.options.setPriority(0); },
       [](const auto& md) { EXPECT_EQ(*md.get_priority(), RpcPriority(0)); }},
      {"load header and another", [](Call& c) {
         c.prepare = [](transport::RpcHeader& h) {
           h.setHeader("load", "7");
           h.setHeader("x", "y");
         };
       },
       [](const auto& md) {
         EXPECT_EQ(*md.get_loadMetric(), "7");
         ASSERT_NE(md.get_otherMetadata(), nullptr);
         // The load header moves to its own field, so of the two headers set just "x" remains
         // here.
         EXPECT_EQ(md.get_otherMetadata()->size(), 1u);
         EXPECT_EQ(md.get_otherMetadata()->at(std::string("x")), "y");
       }},
      {"load header alone", [](Call& c) { c.prepare = [](transport::RpcHeader& h) { h.setHeader("load", "7"); }; },
       [](const auto& md) {
         EXPECT_EQ(*md.get_loadMetric(), "7");
         // With load taken out nothing is left, and the field is omitted rather than sent as an
         // empty map.
         EXPECT_EQ(md.get_otherMetadata(), nullptr);
       }},
      {"extra headers win", [](Call& c) {
         // Static because the header is given the map's address, and it is read in make(), after
         // this setup lambda has returned.
         static const HeaderMap extra = [] {
           HeaderMap m;
           m["x"] = "z";
           return m;
         }();
         c.prepare = [](transport::RpcHeader& h) {
           // The same key is set in both places with different values, so the "z" expected below
           // shows that the extra headers take precedence.
           h.setHeader("x", "y");
           h.setExtraWriteHeaders(&extra);
         };
       },
       [](const auto& md) { EXPECT_EQ(md.get_otherMetadata()->at(std::string("x")), "z"); }},
      {"zlib becomes brisk, 1 byte compressed", [&](Call& c) {
         // The brisk flag replaces the requested zlib codec. No size limit is set, so a single
         // byte is enough to be compressed.
         c.brisk = true;
         c.payloadSize = 1;
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, std::nullopt)); };
       },
       [](const auto& md) {
         EXPECT_EQ(md.get_compressionConfig()->get_codecConfig()->getType(), CodecConfig::Type::briskConfig);
         EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::BRISK);
       }},
      {"empty payload never compressed", [&](Call& c) {
         c.brisk = true;
         // The payload size stays at its default of 0. The config is still sent, but no algorithm
         // is chosen for this request.
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, std::nullopt)); };
       },
       [](const auto& md) {
         EXPECT_NE(md.get_compressionConfig(), nullptr);
         EXPECT_EQ(md.get_compression(), nullptr);
       }},
      {"custom without compressor becomes brisk", [&](Call& c) {
         c.brisk = true;
         // customCompressor keeps its default of false, so the custom codec cannot be used and
         // brisk takes its place.
         c.payloadSize = 10;
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(custom, std::nullopt)); };
       },
       [](const auto& md) {
         EXPECT_EQ(md.get_compressionConfig()->get_codecConfig()->getType(), CodecConfig::Type::briskConfig);
       }},
      {"limit 100, payload 100", [&](Call& c) {
         // The limit itself is not over the limit: 100 > 100 is false, so this payload goes
         // uncompressed, while the 101 bytes of the next row are compressed.
         c.payloadSize = 100;
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, 100)); };
       },
       [](const auto& md) { EXPECT_EQ(md.get_compression(), nullptr); }},
      {"limit 100, payload 101", [&](Call& c) {
         // The brisk flag is off in this row, so the zlib request is kept and the algorithm is
         // ZLIB.
         c.payloadSize = 101;
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, 100)); };
       },
       [](const auto& md) { EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::ZLIB); }},
      // Size and limit compare as signed numbers: below 0 every payload
      // is over the limit, an empty one too.
      {"negative limit compresses an empty payload", [&](Call& c) {
         // 0 > -5 holds, so even the empty payload is compressed. An unsigned comparison would
         // turn -5 into a huge limit and reverse the result.
         c.payloadSize = 0;
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, -5)); };
       },
       [](const auto& md) {
         ASSERT_NE(md.get_compression(), nullptr);
         EXPECT_EQ(*md.get_compression(), CompressionAlgorithm::ZLIB);
       }},
      {"the lowest limit compresses an empty payload", [&](Call& c) {
         c.payloadSize = 0;
         c.prepare = [&](transport::RpcHeader& h) {
           // The extreme value guards against testing size - limit > 0 instead of comparing
           // directly: 0 minus the lowest 64-bit number overflows.
           h.setDesiredCompressionConfig(codecConfig(zlib, std::numeric_limits<std::int64_t>::min()));
         };
       },
       [](const auto& md) { EXPECT_NE(md.get_compression(), nullptr); }},
      {"limit 0, empty payload", [&](Call& c) {
         // 0 > 0 is false, so a zero limit leaves an empty payload alone, unlike the negative
         // limits above.
         c.prepare = [&](transport::RpcHeader& h) { h.setDesiredCompressionConfig(codecConfig(zlib, 0)); };
       },
       [](const auto& md) { EXPECT_EQ(md.get_compression(), nullptr); }},
      {"checksum choice 2", [](Call& c) { c.options.setChecksum(2); },
       [](const auto& md) {
         ASSERT_NE(md.get_checksum(), nullptr);
         EXPECT_EQ(md.get_checksum()->get_algorithm(), ChecksumAlgorithm::XXH3_64);
         EXPECT_TRUE(md.get_checksum()->__tarngen_isset_algorithm());
         // The metadata names the algorithm alone at this point; checksum value and salt are still
         // unset.
         EXPECT_FALSE(md.get_checksum()->__tarngen_isset_checksum());
         EXPECT_FALSE(md.get_checksum()->__tarngen_isset_salt());
       }},
      {"checksum choice 3", [](Call& c) { c.options.setChecksum(3); },
       [](const auto& md) { EXPECT_EQ(md.get_checksum(), nullptr); }},
      {"interaction id 5", [](Call& c) { c.interaction = std::int64_t(5); },
       [](const auto& md) {
         EXPECT_EQ(*md.get_interactionId(), 5);
         EXPECT_EQ(md.get_interactionCreate(), nullptr);
       }},
      {"crc32c from the header", [](Call& c) { c.prepare = [](transport::RpcHeader& h) { h.setCrc32c(0xabcdu); }; },
       [](const auto& md) { EXPECT_EQ(*md.get_crc32c(), 0xabcdu); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Call call;
    // setup must come before make(), which reads the options and runs the prepare function that
    // setup stored.
    row.setup(call);
    row.check(call.make());
  }
}

// The logging event registry of this test binary, selected before main: it
// counts the lookups of application event handlers by name and keeps the
// payload of every event its handlers are given.
struct RecordedEvents {
  std::map<std::string, int> lookups;
  std::vector<std::pair<std::string, drosk::dynamic>> events;
};
RecordedEvents& recorded() {
  // Built on first use, so it does not depend on the order in which the files' static objects are
  // initialised.
  static RecordedEvents r;
  return r;
}
class RecordingHandler final : public ApplicationEventHandler {
 public:
  explicit RecordingHandler(std::string name) : name_(std::move(name)) {}
  // Calling payload() builds the event object at once, and the stored copy can be inspected after
  // the request code has returned.
  void log(EventPayloadRef payload) const override { recorded().events.emplace_back(name_, payload()); }

 private:
  std::string name_;
};
class RecordingRegistry final : public LoggingEventRegistry {
 public:
  const ServerEventHandler& getServerEventHandler(std::string_view) const override { return server_; }
  const ConnectionEventHandler& getConnectionEventHandler(std::string_view) const override { return connection_; }
  const ApplicationEventHandler& getApplicationEventHandler(std::string_view key) const override {
    ++recorded().lookups[std::string(key)];
    // Each lookup adds a new handler. The unique_ptr keeps the handler's address fixed while the
    // vector grows, so references returned earlier stay valid; the vector is mutable because the
    // lookup is const.
    return *handlers_.emplace_back(std::make_unique<RecordingHandler>(std::string(key)));
  }
  const ServerTrackerHandler& getServerTrackerHandler(std::string_view) const override { return tracker_; }
  const RequestEventHandler& getRequestEventHandler(std::string_view) const override { return request_; }

 private:
  ServerEventHandler server_;
  ConnectionEventHandler connection_;
  ServerTrackerHandler tracker_;
  RequestEventHandler request_;
  mutable std::vector<std::unique_ptr<RecordingHandler>> handlers_;
};
std::unique_ptr<LoggingEventRegistry> makeRecordingRegistry() { return std::make_unique<RecordingRegistry>(); }
// The initialiser runs the replacement during static initialisation, before a registry is needed.
// The stored result lets tests assert that it took effect.
const bool gRecordingRegistrySelected = makeLoggingEventRegistry.replace(&makeRecordingRegistry);

TEST(RequestMetadataTest, FrameworkMetadataIsReportedToTheApplicationEventHandler) {
  ASSERT_TRUE(gRecordingRegistrySelected);
  recorded().events.clear();
  // Two requests, so that the events are counted twice while the handler lookup, checked at the
  // end, stays at one.
  for (int i = 0; i < 2; ++i) {
    transport::RpcHeader header;
    // Framework metadata passed in as an argument counts as coming from an interceptor, hence the
    // 1 expected below; its four bytes are the reported size.
    auto md = makeRequestRpcMetadata(RpcOptions(), RpcKind(0), MethodMetadata::from_static(&kHeartbeat), 60000, {},
                                     false, 0, header, drosk::IoChunk::copyBuffer(std::string("fwmd")), false);
    ASSERT_NE(md.get_frameworkMetadata(), nullptr);
  }
  // Without framework metadata nothing is reported.
  Call().make();
  ASSERT_EQ(recorded().events.size(), 2u);
  const auto& [name, payload] = recorded().events[0];
  EXPECT_EQ(name, "rpc_metadata_framework_metadata");
  EXPECT_EQ(payload.size(), 4u);
  EXPECT_EQ(payload.at(drosk::StringPiece("service_name")).getString(), "example.org/tessarine_tarn/TessarineService");
  EXPECT_EQ(payload.at(drosk::StringPiece("method_name")).getString(), "heartbeat");
  EXPECT_EQ(payload.at(drosk::StringPiece("is_from_interceptor")).getInt(), 1);
  EXPECT_EQ(payload.at(drosk::StringPiece("framework_metadata_size")).getInt(), 4);
  // Each event's handler is asked for once.
  EXPECT_EQ(recorded().lookups["rpc_metadata_framework_metadata"], 1);
  EXPECT_EQ(recorded().lookups["framework_metadata_construction"], 1);
}

// The framework-metadata hook of this test binary, selected before main:
// while `gHookPlan` asks for it, it names itself in the event object and
// returns a buffer; unarmed it behaves as the default (nothing, the object
// untouched), so the other tests here see the default.
struct HookPlan {
  // While false the hook returns at once, before counting or touching the object.
  bool armed = false;
  bool addMember = false;
  std::string buffer;  // empty: returns null
  int calls = 0;
};
HookPlan gHookPlan;
std::unique_ptr<drosk::IoChunk> testFrameworkMetadata(const RpcOptions&, drosk::dynamic& object) {
  if (!gHookPlan.armed) return nullptr;
  // Counted before the buffer is checked, so a call that returns null is still seen.
  ++gHookPlan.calls;
  if (gHookPlan.addMember) object["made_by"] = "test hook";
  if (gHookPlan.buffer.empty()) return nullptr;
  return drosk::IoChunk::copyBuffer(gHookPlan.buffer);
}
const bool gFrameworkHookSelected = makeFrameworkMetadata.replace(&testFrameworkMetadata);

TEST(RequestMetadataTest, MetadataMadeByTheHookIsReportedAsNotFromAnInterceptor) {
  ASSERT_TRUE(gRecordingRegistrySelected);
  ASSERT_TRUE(gFrameworkHookSelected);
  struct Case {
    const char* name;
    // Decides whether the hook is asked: the rows with 0xff and 1 expect one call, the row with 0
    // expects none even though its plan has a member and a buffer.
    std::uint8_t contextPropMask;
    bool addMember;
    std::string buffer;
    int hookCalls;
    bool constructionEvent;  // the hook's object, with its member
    std::string sent;        // the request's framework metadata; empty: none
  };
  // Member and buffer vary independently: a member leads to the construction event, a buffer to
  // sent metadata and its own event. The first row therefore expects two events and "neither"
  // expects none.
  const Case cases[] = {
      {"member and buffer", 0xff, true, "fwmd-hook", 1, true, "fwmd-hook"},
      {"buffer only", 1, false, "xy", 1, false, "xy"},
      {"member only", 0xff, true, "", 1, true, ""},
      {"neither", 0xff, false, "", 1, false, ""},
      {"no context propagation", 0, true, "never", 0, false, ""},
  };
  recorded().events.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorded().events.clear();
    // Resets the call counter along with the plan, so each row counts from 0.
    gHookPlan = HookPlan{true, c.addMember, c.buffer, 0};
    Call call;
    call.options.setContextPropMask(c.contextPropMask);
    RequestRpcMetadata md = call.make();
    // Disarmed before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave the hook armed for later tests.
    gHookPlan.armed = false;
    EXPECT_EQ(gHookPlan.calls, c.hookCalls);
    // Index of the next unread event. The construction event must come first, since the hook runs
    // before its buffer can be reported as request metadata.
    std::size_t next = 0;
    if (c.constructionEvent) {
      ASSERT_GT(recorded().events.size(), next);
      const auto& [name, payload] = recorded().events[next++];
      EXPECT_EQ(name, "framework_metadata_construction");
      EXPECT_EQ(payload, drosk::dynamic::object("made_by", "test hook"));
    }
    if (!c.sent.empty()) {
      ASSERT_NE(md.get_frameworkMetadata(), nullptr);
      // The field holds a pointer to the buffer, so both the field and the buffer it points to are
      // checked.
      ASSERT_NE(*md.get_frameworkMetadata(), nullptr);
      EXPECT_EQ((*md.get_frameworkMetadata())->to<std::string>(), c.sent);
      ASSERT_GT(recorded().events.size(), next);
      const auto& [name, payload] = recorded().events[next++];
      EXPECT_EQ(name, "rpc_metadata_framework_metadata");
      EXPECT_EQ(payload.at(drosk::StringPiece("service_name")).getString(),
                "example.org/tessarine_tarn/TessarineService");
      EXPECT_EQ(payload.at(drosk::StringPiece("method_name")).getString(), "heartbeat");
      // The same event as for interceptor metadata, but 0 here because the hook made the buffer.
      EXPECT_EQ(payload.at(drosk::StringPiece("is_from_interceptor")).getInt(), 0);
      EXPECT_EQ(payload.at(drosk::StringPiece("framework_metadata_size")).getInt(), std::int64_t(c.sent.size()));
    } else {
      EXPECT_EQ(md.get_frameworkMetadata(), nullptr);
    }
    // Equality rules out extra events as well as missing ones.
    EXPECT_EQ(recorded().events.size(), next);
  }
  // An interceptor's buffer wins: the hook is not asked.
  recorded().events.clear();
  // The plan would add a member and return a buffer, so if the hook were asked there would be a
  // construction event, and the count of 1 below would fail.
  gHookPlan = HookPlan{true, true, "hook", 0};
  transport::RpcHeader header;
  auto md = makeRequestRpcMetadata(RpcOptions(), RpcKind(0), MethodMetadata::from_static(&kHeartbeat), 60000, {},
                                   false, 0, header, drosk::IoChunk::copyBuffer(std::string("icpt")), false);
  gHookPlan.armed = false;
  EXPECT_EQ(gHookPlan.calls, 0);
  EXPECT_EQ((*md.get_frameworkMetadata())->to<std::string>(), "icpt");
  ASSERT_EQ(recorded().events.size(), 1u);
  EXPECT_EQ(recorded().events[0].second.at(drosk::StringPiece("is_from_interceptor")).getInt(), 1);
  // However many requests, each event's handler was asked for once.
  EXPECT_EQ(recorded().lookups["rpc_metadata_framework_metadata"], 1);
  EXPECT_EQ(recorded().lookups["framework_metadata_construction"], 1);
}

TEST(RequestMetadataTest, HandlerBasesIgnoreEvents) {
  int built = 0;
  // Counts how often a payload is built. Handlers receive the function rather than the object, so
  // a handler that ignores the event costs nothing to build.
  auto build = [&] {
    ++built;
    return drosk::dynamic::object();
  };
  ApplicationEventHandler app;
  app.log(build);
  app.logSampled(build);
  RequestEventHandler request;
  request.log(build);
  request.logSampled(build);
  EXPECT_FALSE(request.shouldLog());
  ServerEventHandler().log(build);
  ConnectionEventHandler().logSampled(build);
  ServerTrackerHandler().log(build);
  EXPECT_EQ(built, 0);
}

TEST(RequestMetadataTest, FillHeaderFromResponse) {
  transport::RpcHeader header;
  ResponseRpcMetadata response;
  response.load_ref() = -3;
  response.compression_ref() = CompressionAlgorithm::BRISK;
  QueueMetadata queue;
  queue.queueingTimeMs_ref() = 12;
  response.queueMetadata_ref() = queue;
  fillRpcHeaderFromResponseRpcMetadata(response, header);
  // The second fill is deliberate: the read transforms must still hold one BRISK entry, not two,
  // so filling the same header again does not add up.
  fillRpcHeaderFromResponseRpcMetadata(response, header);
  EXPECT_EQ(*header.getServerLoad(), -3);
  // The load reaches the header twice, as the number -3 and as the text "-3" under the "load" key.
  EXPECT_EQ(header.getHeaders().at(std::string("load")), "-3");
  EXPECT_EQ(header.getReadTransforms(), std::vector<transport::RpcTransform>{transport::RpcTransform::BRISK});
  EXPECT_EQ(*header.getProcessDelay(), std::chrono::milliseconds(12));
  // The queue metadata carried a queueing time but no timeout, and the header keeps that
  // difference instead of showing 0.
  EXPECT_FALSE(header.getServerQueueTimeout().has_value());
}

TEST(RequestMetadataTest, CodecConfigToAlgorithm) {
  CodecConfig brisk;
  BriskCompressionCodecConfig less;
  // The level preset is part of the mapping: BRISK with the LESS preset becomes its own algorithm,
  // which the next check turns back into a codec type and level.
  less.levelPreset_ref() = BriskCompressionLevelPreset::LESS;
  brisk.set_briskConfig(less);
  EXPECT_EQ(compressionAlgorithmFromCodecConfig(brisk), CompressionAlgorithm::BRISK_LESS);
  EXPECT_EQ(rivet::codecTypeAndLevel(std::int32_t(CompressionAlgorithm::BRISK_LESS)), std::make_pair(12, 7));
  // A config with no codec chosen maps to NONE instead of throwing.
  EXPECT_EQ(compressionAlgorithmFromCodecConfig(CodecConfig()), CompressionAlgorithm::NONE);
  ZlibCompressionCodecConfig bad;
  // Casts a number the mapping does not know; the error text must repeat it, so the sender of a
  // bad preset can be told which value was refused.
  bad.levelPreset_ref() = ZlibCompressionLevelPreset(3);
  CodecConfig zlib;
  zlib.set_zlibConfig(bad);
  try {
    compressionAlgorithmFromCodecConfig(zlib);
    // Reached only if nothing was thrown, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const RpcAppError& e) {
    EXPECT_EQ(e.getType(), RpcAppError::PROTOCOL_ERROR);
    EXPECT_STREQ(e.what(), "Unknown ZlibCompressionLevelPreset enum value: 3");
  }
}

}  // namespace
}  // namespace tarn::detail
