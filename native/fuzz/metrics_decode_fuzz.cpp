// Trace chunk decoding on arbitrary bytes. The first byte picks the
// interval; the rest is decoded twice into one context with small bounds.
// Checked: nothing throws, the bounds hold, and every counter's delivered
// samples lie more than one interval apart.
#include "TessarineNative/metrics/MetricsDecoding.h"

#include <cstdlib>
#include <map>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::chrono::nanoseconds interval(std::int64_t{data[0]} * 1000);
  const std::string_view chunk(reinterpret_cast<const char*>(data) + 1, size - 1);
  tessarine::MetricsDecodingContext context;
  context.limits = {1 << 16, 64, 8, 8, 8, 1024};
  std::map<std::pair<std::string, std::string>, std::int64_t> last;
  const tessarine::MetricsCallback check = [&](std::chrono::nanoseconds t, const std::string& name,
                                               const std::string& process, double) {
    auto [it, fresh] = last.try_emplace({process, name}, t.count());
    if (!fresh) {
      if (static_cast<__int128>(t.count()) - it->second <= interval.count()) std::abort();
      it->second = t.count();
    }
  };
  for (int pass = 0; pass < 2; ++pass) tessarine::decodeMetrics(context, chunk, interval, check);
  if (context.tracks.size() > 8 || context.processNames.size() > 8 || context.lastEmitted.size() > 8) std::abort();
  if (context.nameTableBytes > context.limits.maxNameTableBytes) std::abort();
  return 0;
}
