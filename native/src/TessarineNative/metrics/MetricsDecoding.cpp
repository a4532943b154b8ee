/*
 * Decodes chunks of protobuf trace data and passes the counter samples in them to a callback, at a
 * limited rate. Packets are handled in order, and a sample counts only if its track is already
 * registered, so a descriptor has to come before the samples that use it, in the same chunk or an
 * earlier one. The context carries names, tracks and last delivery times from call to call, and
 * its limits bound how far these tables grow. Parsed fields are views into the chunk; text that
 * must outlive the call is copied into the name table. Input that is malformed, unknown or over a
 * limit is dropped without an error.
 */
#include "TessarineNative/metrics/MetricsDecoding.h"

#include "drosk/hash/KeyedHash.h"

#include <protozero/exception.hpp>
#include <protozero/pbf_reader.hpp>

#include <cstring>
#include <optional>

namespace tessarine {

namespace {

using protozero::pbf_wire_type;

// Field numbers of the trace messages read here.
namespace field {
constexpr protozero::pbf_tag_type kTracePacket = 1;
constexpr protozero::pbf_tag_type kTimestamp = 8;
constexpr protozero::pbf_tag_type kTrackEvent = 11;
constexpr protozero::pbf_tag_type kTimestampClockId = 58;
constexpr protozero::pbf_tag_type kTrackDescriptor = 60;
// Numbers repeat between messages: 11 is kTrackEvent in a packet but kTrackUuid in an event. Each
// constant is valid only while reading its own message.
constexpr protozero::pbf_tag_type kUuid = 1;
constexpr protozero::pbf_tag_type kName = 2;
constexpr protozero::pbf_tag_type kProcess = 3;
constexpr protozero::pbf_tag_type kParentUuid = 5;
constexpr protozero::pbf_tag_type kCounter = 8;
constexpr protozero::pbf_tag_type kStaticName = 10;
constexpr protozero::pbf_tag_type kProcessName = 6;
constexpr protozero::pbf_tag_type kType = 9;
constexpr protozero::pbf_tag_type kTrackUuid = 11;
constexpr protozero::pbf_tag_type kCounterValue = 30;
constexpr protozero::pbf_tag_type kDoubleCounterValue = 44;
}  // namespace field

constexpr std::int32_t kTypeCounter = 4;

// Calls read(reader) for each field of message; read returns false for a
// field it leaves alone, which is skipped. A framing error ends the message:
// what was read stays, the rest counts as absent.
template <class Read>
void forEachField(std::string_view message, Read&& read) {
  try {
    protozero::pbf_reader reader(message.data(), message.size());
    while (reader.next()) {
      // The callback must either consume the value and return true, or leave it untouched and
      // return false; anything else puts the reader out of step with the message.
      if (!read(reader)) reader.skip();
    }
  } catch (const protozero::exception&) {
  }
}

// The reader's getters require the matching wire type, so it is tested before each get; a field of
// another type is skipped like an unknown one.
bool isVarint(const protozero::pbf_reader& r) { return r.wire_type() == pbf_wire_type::varint; }
bool isBytes(const protozero::pbf_reader& r) { return r.wire_type() == pbf_wire_type::length_delimited; }

// Copies nothing: the view is valid only as long as the message it was read from.
std::string_view bytesOf(protozero::pbf_reader& r) {
  const protozero::data_view view = r.get_view();
  return {view.data(), view.size()};
}

// The optionals tell an absent field from a zero one. When a field occurs more than once, the last
// value wins.
struct PacketFields {
  std::optional<std::uint64_t> timestamp;
  bool hasClockId = false;
  std::optional<std::string_view> trackEvent;
  std::optional<std::string_view> trackDescriptor;
};

struct DescriptorFields {
  std::optional<std::uint64_t> uuid;
  std::optional<std::string_view> name;
  std::optional<std::string_view> staticName;
  std::optional<std::string_view> process;
  std::optional<std::uint64_t> parentUuid;
  bool hasCounter = false;
};

struct EventFields {
  std::optional<std::int32_t> type;
  std::optional<std::uint64_t> trackUuid;
  std::optional<std::int64_t> counterValue;
  std::optional<double> doubleCounterValue;
};

using Name = MetricsDecodingContext::Name;

// Shared by all empty names; it lies outside the name table and uses none of its budget.
const std::string kEmptyName;

// The kept name of text, kept now if it is new and fits the name table's
// budget; null when it does not. Its cost is a hash of the text, which the
// input carries.
Name keepName(MetricsDecodingContext& context, std::string_view text) {
  if (text.empty()) return &kEmptyName;
  // Equal texts give the same pointer, which lets names be compared and used as keys by address.
  // Tracks and processes hold these pointers between calls, so entries must stay in place.
  if (auto kept = context.names.find(text); kept != context.names.end()) return &*kept;
  const std::size_t cost = text.size() + MetricsDecodingContext::kNameEntryBytes;
  // A name that fills the budget exactly is still accepted. Each distinct text is charged once,
  // however many tracks use it.
  if (context.nameTableBytes + cost > context.limits.maxNameTableBytes) return nullptr;
  context.nameTableBytes += cost;
  context.nameBytesCopied += text.size();
  return &*context.names.emplace(text).first;
}

void registerTrack(MetricsDecodingContext& context, std::string_view descriptorBytes) {
  DescriptorFields d;
  forEachField(descriptorBytes, [&](protozero::pbf_reader& r) {
    switch (r.tag()) {
      case field::kUuid: if (!isVarint(r)) return false; d.uuid = r.get_uint64(); return true;
      case field::kName: if (!isBytes(r)) return false; d.name = bytesOf(r); return true;
      case field::kProcess: if (!isBytes(r)) return false; d.process = bytesOf(r); return true;
      case field::kParentUuid: if (!isVarint(r)) return false; d.parentUuid = r.get_uint64(); return true;
      case field::kCounter: if (!isBytes(r)) return false; r.skip(); d.hasCounter = true; return true;
      case field::kStaticName: if (!isBytes(r)) return false; d.staticName = bytesOf(r); return true;
      default: return false;
    }
  });
  // Without a uuid nothing can refer to the descriptor; a uuid of 0 that is present counts.
  if (!d.uuid) return;
  const MetricsLimits& limits = context.limits;
  auto fits = [&](const std::optional<std::string_view>& text) {
    return text && text->size() <= limits.maxNameBytes;
  };

  if (d.process) {
    std::optional<std::string_view> processName;
    forEachField(*d.process, [&](protozero::pbf_reader& r) {
      if (r.tag() != field::kProcessName || !isBytes(r)) return false;
      processName = bytesOf(r);
      return true;
    });
    if (fits(processName)) {
      auto it = context.processNames.find(*d.uuid);
      if (it != context.processNames.end()) {
        // A known process can be renamed even when the table is full. If the new name cannot be
        // kept, the old one stays.
        if (Name kept = keepName(context, *processName)) it->second = kept;
      } else if (context.processNames.size() < limits.maxProcesses) {
        if (Name kept = keepName(context, *processName)) context.processNames.emplace(*d.uuid, kept);
      }
    }
  }

  if (d.hasCounter) {
    // A name that is present decides alone: if it is too long, the track is not registered, even
    // when a static name would fit.
    const std::optional<std::string_view> nameText = d.name ? (fits(d.name) ? d.name : std::nullopt)
                                                            : (fits(d.staticName) ? d.staticName : std::nullopt);
    if (!nameText) return;
    auto it = context.tracks.find(*d.uuid);
    // Tested before keepName, so that a track that will be turned away uses up no name budget.
    if (it == context.tracks.end() && context.tracks.size() >= limits.maxTracks) return;
    const Name name = keepName(context, *nameText);
    if (!name) return;
    // The parent's name as it is now: a name it gets later does not reach
    // this track until the track is registered again.
    Name processName = &kEmptyName;
    if (d.parentUuid) {
      auto parent = context.processNames.find(*d.parentUuid);
      if (parent != context.processNames.end()) processName = parent->second;
    }
    if (it == context.tracks.end()) {
      context.tracks.emplace(*d.uuid, MetricsDecodingContext::Track{name, processName});
    } else if (it->second.name != name || it->second.processName != processName) {
      // Replaces the whole Track, so the cached delivery pointer and the full mark go back to
      // those of a new track. The delivery time itself survives in lastEmitted, under the old pair
      // of names.
      it->second = {name, processName};
    }
    // Registered again under the same names: the track keeps its pair.
  }
}

// True when at least one interval lies strictly between last and now.
bool intervalPassed(std::int64_t now, std::int64_t last, std::chrono::nanoseconds interval) {
  // The difference can exceed 64 bits, as with now = -2^63 and last = 1, hence the wider type.
  // With last = 1000 and an interval of 500, 1500 is held back and 1501 passes.
  return static_cast<__int128>(now) - last > static_cast<__int128>(interval.count());
}

void deliverSample(MetricsDecodingContext& context, std::uint64_t timestamp, std::string_view eventBytes,
                   std::chrono::nanoseconds interval, const MetricsCallback& callback) {
  EventFields e;
  forEachField(eventBytes, [&](protozero::pbf_reader& r) {
    switch (r.tag()) {
      case field::kType: if (!isVarint(r)) return false; e.type = r.get_enum(); return true;
      case field::kTrackUuid: if (!isVarint(r)) return false; e.trackUuid = r.get_uint64(); return true;
      case field::kCounterValue: if (!isVarint(r)) return false; e.counterValue = r.get_int64(); return true;
      case field::kDoubleCounterValue:
        if (r.wire_type() != pbf_wire_type::fixed64) return false;
        e.doubleCounterValue = r.get_double();
        return true;
      default: return false;
    }
  });
  // An absent type also compares unequal and is dropped here.
  if (e.type != kTypeCounter || !e.trackUuid) return;
  double value = 0;
  // The double wins when both values are present; an integer beyond 2^53 may be rounded in the
  // conversion.
  if (e.doubleCounterValue) {
    value = *e.doubleCounterValue;
  } else if (e.counterValue) {
    value = static_cast<double>(*e.counterValue);
  } else {
    return;
  }
  auto track = context.tracks.find(*e.trackUuid);
  if (track == context.tracks.end()) return;
  MetricsDecodingContext::Track& t = track->second;
  if (t.throttleFull) return;
  if (!t.lastDelivered) {
    // A counter not delivered yet counts as last delivered at time 0, so its
    // first sample passes only when it lies more than one interval after 0.
    const std::pair<Name, Name> key(t.processName, t.name);
    // The key is the pair of names, not the uuid: two tracks with the same process and counter
    // name share one delivery time, so a sample from one can hold back the other's.
    auto last = context.lastEmitted.find(key);
    if (last == context.lastEmitted.end()) {
      if (context.lastEmitted.size() >= context.limits.maxThrottleKeys) {
        t.throttleFull = true;  // the table only grows: it stays full
        return;
      }
      // The entry takes its place in the table even if this first sample is then held back by the
      // interval.
      last = context.lastEmitted.emplace(key, 0).first;
    }
    // Caches the address to spare later lookups, which requires that entries of lastEmitted are
    // neither moved nor erased while tracks point to them.
    t.lastDelivered = &last->second;
  }
  // Timestamps of 2^63 and above turn negative here and, with an interval that is not negative, do
  // not pass.
  const std::int64_t now = static_cast<std::int64_t>(timestamp);
  if (!intervalPassed(now, *t.lastDelivered, interval)) return;
  // The time is recorded only after the callback returns, so a callback that throws leaves it
  // unchanged.
  callback(std::chrono::nanoseconds(now), *t.name, *t.processName, value);
  *t.lastDelivered = now;
}

}  // namespace

// Each hasher made this way draws its own keys, so hash values from two of them cannot be
// compared.
KeyedHash::KeyedHash() : k0_(drosk::hash::randomKeyWord()), k1_(drosk::hash::randomKeyWord()) {}

std::size_t KeyedHash::operator()(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>(drosk::hash::KeyedMixer::hashWord(k0_, k1_, key));
}

std::size_t KeyedHash::operator()(std::string_view bytes, std::uint64_t tweak) const noexcept {
  // The tweak alters the second key word, so the same bytes hash differently under different
  // tweaks; a tweak of 0 leaves the key as it is.
  drosk::hash::KeyedMixer mixer(k0_, k1_ ^ tweak);
  mixer.addBytes(bytes);
  return static_cast<std::size_t>(mixer.finish());
}

void decodeMetrics(MetricsDecodingContext& context, std::string_view chunk, std::chrono::nanoseconds interval,
                   const MetricsCallback& callback) {
  // An oversized chunk is dropped whole, including any descriptors in it.
  if (chunk.size() > context.limits.maxChunkBytes) return;
  forEachField(chunk, [&](protozero::pbf_reader& trace) {
    if (trace.tag() != field::kTracePacket || !isBytes(trace)) return false;
    const std::string_view packetBytes = bytesOf(trace);
    PacketFields p;
    // All fields are gathered before any is acted on, because the timestamp or clock id may follow
    // the event in the packet.
    forEachField(packetBytes, [&](protozero::pbf_reader& r) {
      switch (r.tag()) {
        case field::kTimestamp: if (!isVarint(r)) return false; p.timestamp = r.get_uint64(); return true;
        case field::kTrackEvent: if (!isBytes(r)) return false; p.trackEvent = bytesOf(r); return true;
        // Only its presence matters: any clock id, even 0, withholds the packet's sample, while
        // its descriptor is still registered.
        case field::kTimestampClockId: if (!isVarint(r)) return false; r.skip(); p.hasClockId = true; return true;
        case field::kTrackDescriptor: if (!isBytes(r)) return false; p.trackDescriptor = bytesOf(r); return true;
        default: return false;
      }
    });
    // Registered first, so that a packet with both a descriptor and an event can deliver on the
    // track it has just described.
    if (p.trackDescriptor) registerTrack(context, *p.trackDescriptor);
    if (p.timestamp && p.trackEvent && !p.hasClockId) {
      deliverSample(context, *p.timestamp, *p.trackEvent, interval, callback);
    }
    return true;
  });
}

}  // namespace tessarine
