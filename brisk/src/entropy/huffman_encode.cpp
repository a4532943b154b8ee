#include "entropy/huffman_encode.h"

#include <algorithm>
#include <array>

namespace brisk::detail {

namespace {

// A tree node: leaves first (most frequent first), internal nodes from
// position 256 on. Counts are kept in 64 bits so that the sums of any 32-bit
// histogram stay below the placeholder counts.
struct HuffmanNode {
  std::uint64_t count;
  std::uint16_t parent;
  std::uint8_t symbol;
  std::uint8_t nb_bits;
};

// Slot range of one count bucket in the leaf order.
struct RankBucket {
  std::uint16_t first_slot;
  std::uint16_t next_slot;
};

constexpr unsigned kExactBuckets = 165;  // counts below this have a bucket each
constexpr unsigned kRankBuckets = 192;   // then one bucket per highest bit
constexpr int kInsertionSortLimit = 8;
constexpr std::uint64_t kUnbuiltNodeCount = std::uint64_t{1} << 62;
constexpr std::uint64_t kSentinelCount = std::uint64_t{1} << 63;
constexpr int kNoLeaf = -1;
constexpr unsigned kMaxLengthLimited = 12;

inline unsigned highest_bit(std::uint64_t v) { return 63u - static_cast<unsigned>(__builtin_clzll(v)); }

inline unsigned bucket_of(std::uint32_t count) {
  return count < kExactBuckets ? count : kExactBuckets - 7 + highest_bit(count);
}

// Descending by count; equal counts keep their order.
void insertion_sort(HuffmanNode* nodes, int n) {
  for (int i = 1; i < n; ++i) {
    const HuffmanNode key = nodes[i];
    int j = i - 1;
    while (j >= 0 && nodes[j].count < key.count) {
      nodes[j + 1] = nodes[j];
      --j;
    }
    nodes[j + 1] = key;
  }
}

// Moves the counts strictly above the last element's to the front, then the
// last element right after them; returns its new position.
int partition(HuffmanNode* nodes, int low, int high) {
  const std::uint64_t pivot = nodes[high].count;
  int front = low - 1;
  for (int j = low; j < high; ++j) {
    if (nodes[j].count > pivot) std::swap(nodes[++front], nodes[j]);
  }
  std::swap(nodes[front + 1], nodes[high]);
  return front + 1;
}

// Descending by count over [low, high]; recursion takes the smaller side so
// the stack stays logarithmic.
void HUFFMAN_simpleQuickSort(HuffmanNode* nodes, int low, int high) {
  if (high - low < kInsertionSortLimit) {
    insertion_sort(nodes + low, high - low + 1);
    return;
  }
  while (low < high) {
    const int mid = partition(nodes, low, high);
    if (mid - low < high - mid) {
      HUFFMAN_simpleQuickSort(nodes, low, mid - 1);
      low = mid + 1;
    } else {
      HUFFMAN_simpleQuickSort(nodes, mid + 1, high);
      high = mid - 1;
    }
  }
}

// Leaves by descending bucket, ascending symbol within an exact bucket,
// descending count within a grouped one. Only present symbols are placed
// (absent ones would all come last); returns how many there are.
int sort_leaves(HuffmanNode* leaves, const std::uint32_t* counts, unsigned max_symbol) {
  RankBucket rank[kRankBuckets] = {};
  std::uint8_t bucket[256];
  unsigned top = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    const unsigned b = bucket_of(counts[s]);
    bucket[s] = static_cast<std::uint8_t>(b);
    ++rank[b].first_slot;
    top = std::max(top, b);
  }
  // Buckets above the highest used one stay empty.
  for (unsigned n = top + 1; n > 0; --n) {
    rank[n - 1].first_slot = static_cast<std::uint16_t>(rank[n - 1].first_slot + rank[n].first_slot);
    rank[n - 1].next_slot = rank[n - 1].first_slot;
  }
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] == 0) continue;
    HuffmanNode& leaf = leaves[rank[bucket[s] + 1].next_slot++];
    leaf.count = counts[s];
    leaf.symbol = static_cast<std::uint8_t>(s);
  }
  for (unsigned n = kExactBuckets; n <= top; ++n) {
    const int first = rank[n + 1].first_slot;
    const int end = rank[n].first_slot;
    if (end - first > 1) HUFFMAN_simpleQuickSort(leaves, first, end - 1);
  }
  return rank[1].first_slot;
}

// Joins the leaves 0..last (sorted, all present) into a tree from the rarest
// up, an internal node winning ties, and gives every node its depth.
void build_tree(HuffmanNode* nodes, int last) {
  constexpr int kFirstNode = 256;
  const int root = kFirstNode + last - 1;
  nodes[kFirstNode].count = nodes[last].count + nodes[last - 1].count;
  nodes[last].parent = nodes[last - 1].parent = kFirstNode;
  for (int n = kFirstNode + 1; n <= root; ++n) nodes[n].count = kUnbuiltNodeCount;
  nodes[-1].count = kSentinelCount;
  int low_leaf = last - 2;
  int low_node = kFirstNode;
  for (int made = kFirstNode + 1; made <= root; ++made) {
    const int a = nodes[low_leaf].count < nodes[low_node].count ? low_leaf-- : low_node++;
    const int b = nodes[low_leaf].count < nodes[low_node].count ? low_leaf-- : low_node++;
    nodes[made].count = nodes[a].count + nodes[b].count;
    nodes[a].parent = nodes[b].parent = static_cast<std::uint16_t>(made);
  }
  nodes[root].nb_bits = 0;
  for (int n = root - 1; n >= kFirstNode; --n) {
    nodes[n].nb_bits = static_cast<std::uint8_t>(nodes[nodes[n].parent].nb_bits + 1);
  }
  for (int n = 0; n <= last; ++n) nodes[n].nb_bits = static_cast<std::uint8_t>(nodes[nodes[n].parent].nb_bits + 1);
}

// Cuts every code longer than target to target and repays the overflow by
// lengthening the rarest shorter codes that cost least, then spends any room
// left over on the most frequent codes of target bits. The Kraft sum ends
// exactly at 2^target. Returns false when no such code exists.
bool HUFFMAN_setMaxHeight(HuffmanNode* leaves, int last, unsigned target) {
  const unsigned largest = leaves[last].nb_bits;
  // The overflow is counted in slots of the longest code; a tree over 32-bit
  // counts is never deep enough for that to leave 64 bits, but refuse it
  // rather than overflow.
  if (largest - target > 54) return false;
  const std::int64_t base_cost = std::int64_t{1} << (largest - target);
  std::int64_t cost = 0;
  int n = last;
  while (leaves[n].nb_bits > target) {
    cost += base_cost - (std::int64_t{1} << (largest - leaves[n].nb_bits));
    leaves[n].nb_bits = static_cast<std::uint8_t>(target);
    --n;
  }
  // The sentinel before leaf 0 has no bits and ends this walk.
  while (leaves[n].nb_bits == target) --n;
  cost >>= largest - target;

  // last_of[k]: the rarest leaf of target - k bits.
  int last_of[kMaxLengthLimited + 2];
  std::fill(std::begin(last_of), std::end(last_of), kNoLeaf);
  unsigned shortest = target;
  for (int pos = n; pos >= 0; --pos) {
    if (leaves[pos].nb_bits >= shortest) continue;
    shortest = leaves[pos].nb_bits;
    last_of[target - shortest] = pos;
  }

  while (cost > 0) {
    unsigned k = highest_bit(static_cast<std::uint64_t>(cost)) + 1;
    for (; k > 1; --k) {
      if (last_of[k] == kNoLeaf) continue;
      if (last_of[k - 1] == kNoLeaf) break;
      if (leaves[last_of[k]].count <= 2 * leaves[last_of[k - 1]].count) break;
    }
    while (k <= kMaxLengthLimited && last_of[k] == kNoLeaf) ++k;
    if (last_of[k] == kNoLeaf) return false;  // nothing left to lengthen
    cost -= std::int64_t{1} << (k - 1);
    ++leaves[last_of[k]].nb_bits;
    if (last_of[k - 1] == kNoLeaf) last_of[k - 1] = last_of[k];
    if (last_of[k] == 0) {
      last_of[k] = kNoLeaf;
    } else {
      --last_of[k];
      if (leaves[last_of[k]].nb_bits != target - k) last_of[k] = kNoLeaf;
    }
  }
  while (cost < 0) {
    if (last_of[1] == kNoLeaf) {
      while (leaves[n].nb_bits == target) --n;
      --leaves[n + 1].nb_bits;
      last_of[1] = n + 1;
    } else {
      --leaves[last_of[1] + 1].nb_bits;
      ++last_of[1];
    }
    ++cost;
  }
  return true;
}

// per_weight[w]: the number of codes of weight w (length log + 1 - w).
void assign_codes(HuffmanEncodingTable* table, unsigned max_symbol, const std::uint32_t* per_weight) {
  const unsigned log = table->table_log;
  // Entries laid out by increasing weight (longest codes first), equal
  // weights by increasing symbol; a code is its first entry's leading bits.
  std::uint32_t next_entry[kHufMaxWeight + 2] = {};
  std::uint32_t entry = 0;
  for (unsigned w = 1; w <= log; ++w) {
    next_entry[w] = entry;
    entry += per_weight[w] << (w - 1);
  }
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (table->nb_bits[s] == 0) continue;
    const unsigned w = log + 1 - table->nb_bits[s];
    table->value[s] = static_cast<std::uint16_t>(next_entry[w] >> (w - 1));
    next_entry[w] += 1u << (w - 1);
  }
}

void assign_codes(HuffmanEncodingTable* table, unsigned max_symbol) {
  std::uint32_t per_weight[kHufMaxWeight + 2] = {};
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (table->nb_bits[s] != 0) ++per_weight[table->table_log + 1 - table->nb_bits[s]];
  }
  assign_codes(table, max_symbol, per_weight);
}

}  // namespace

std::size_t HUFFMAN_buildCTable(HuffmanEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol,
                                unsigned max_nb_bits) {
  if (max_symbol > 255) return BRISK_ERR(max_symbol_value_too_large);
  if (max_nb_bits == 0) max_nb_bits = kHufMaxTableLog;
  // A sentinel, then 256 leaf positions, then the internal nodes.
  HuffmanNode node_space[512];
  HuffmanNode* const nodes = node_space + 1;
  node_space[0].nb_bits = 0;
  const int last = sort_leaves(nodes, counts, max_symbol) - 1;
  if (last < 1) return BRISK_ERR(generic);  // fewer than two symbols
  build_tree(nodes, last);

  unsigned log = nodes[last].nb_bits;
  if (log > max_nb_bits) {
    // Beyond 12 bits, or with more symbols than codes of target bits, no
    // limited code exists.
    if (max_nb_bits > kMaxLengthLimited || (1 << max_nb_bits) < last + 1) return BRISK_ERR(generic);
    if (!HUFFMAN_setMaxHeight(nodes, last, max_nb_bits)) return BRISK_ERR(generic);
    log = max_nb_bits;
  }
  if (log > kMaxLengthLimited) return BRISK_ERR(generic);

  std::fill(std::begin(table->nb_bits), std::end(table->nb_bits), 0);
  std::fill(std::begin(table->value), std::end(table->value), 0);
  unsigned top = 0;
  std::uint32_t per_weight[kHufMaxWeight + 2] = {};
  for (int i = 0; i <= last; ++i) {
    table->nb_bits[nodes[i].symbol] = nodes[i].nb_bits;
    ++per_weight[log + 1 - nodes[i].nb_bits];
    top = std::max<unsigned>(top, nodes[i].symbol);
  }
  table->table_log = static_cast<std::uint8_t>(log);
  table->max_symbol_value = static_cast<std::uint8_t>(top);
  assign_codes(table, top, per_weight);
  return log;
}

std::size_t HUFFMAN_writeCTable(void* dst, std::size_t capacity, const HuffmanEncodingTable* table) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const unsigned max_symbol = table->max_symbol_value;
  const unsigned log = table->table_log;
  std::uint8_t weights[256];
  for (unsigned s = 0; s < max_symbol; ++s) {
    weights[s] = static_cast<std::uint8_t>(table->nb_bits[s] ? log + 1 - table->nb_bits[s] : 0);
  }
  if (capacity == 0) return BRISK_ERR(dst_size_too_small);
  // FSE-coded weights, when they pay.
  if (max_symbol >= 2) {
    std::uint32_t counts[kHufMaxWeight + 1];
    unsigned top = kHufMaxWeight;
    const std::uint32_t largest = FREQ_count(counts, &top, weights, max_symbol);
    if (largest > 1 && largest < max_symbol) {
      const unsigned tlog = TANS_optimalTableLog(kHufWeightsMaxLog, max_symbol, top);
      std::int16_t norm[kHufMaxWeight + 1];
      const std::size_t normalized = TANS_normalizeCount(norm, tlog, counts, max_symbol, top, false);
      BRISK_TRY(normalized);
      std::uint8_t scratch[256];
      const std::size_t head = TANS_writeNCount(scratch, sizeof scratch, norm, top, tlog);
      BRISK_TRY(head);
      FseEncodingTable ct;
      BRISK_TRY(TANS_buildCTable(&ct, norm, top, tlog));
      const std::size_t body =
          TANS_compress_usingCTable(scratch + head, sizeof scratch - head, weights, max_symbol, &ct);
      const std::size_t total = head + body;
      if (body != 0 && total >= 2 && total < max_symbol / 2 && total + 1 <= capacity) {
        out[0] = static_cast<std::uint8_t>(total);
        std::memcpy(out + 1, scratch, total);
        return total + 1;
      }
    }
  }
  if (max_symbol > 128) return BRISK_ERR(generic);
  const std::size_t size = (max_symbol + 1) / 2 + 1;
  if (capacity < size) return BRISK_ERR(dst_size_too_small);
  out[0] = static_cast<std::uint8_t>(127 + max_symbol);
  weights[max_symbol] = 0;
  for (unsigned i = 0; i < max_symbol; i += 2) {
    out[1 + i / 2] = static_cast<std::uint8_t>((weights[i] << 4) + weights[i + 1]);
  }
  return size;
}

std::size_t HUFFMAN_readCTable(HuffmanEncodingTable* table, unsigned* max_symbol, const void* src,
                               std::size_t size, bool* has_zero_weights) {
  std::uint8_t weights[256 + 1];
  std::uint32_t ranks[kHufMaxWeight + 1];
  std::uint32_t nb_symbols = 0;
  std::uint32_t log = 0;
  const std::size_t used = HUFFMAN_readStats(weights, sizeof weights, ranks, &nb_symbols, &log, src, size);
  BRISK_TRY(used);
  if (log > 12) return BRISK_ERR(table_log_too_large);
  if (nb_symbols > *max_symbol + 1) return BRISK_ERR(max_symbol_value_too_small);
  *max_symbol = nb_symbols - 1;
  *has_zero_weights = false;
  std::fill(std::begin(table->nb_bits), std::end(table->nb_bits), 0);
  std::fill(std::begin(table->value), std::end(table->value), 0);
  for (std::uint32_t s = 0; s < nb_symbols; ++s) {
    if (weights[s] == 0) {
      *has_zero_weights = true;
    } else {
      table->nb_bits[s] = static_cast<std::uint8_t>(log + 1 - weights[s]);
    }
  }
  table->table_log = static_cast<std::uint8_t>(log);
  table->max_symbol_value = static_cast<std::uint8_t>(nb_symbols - 1);
  assign_codes(table, nb_symbols - 1);
  return used;
}

std::size_t HUFFMAN_estimateCompressedSize(const HuffmanEncodingTable* table, const std::uint32_t* counts,
                                           unsigned max_symbol) {
  std::size_t bits = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) bits += std::size_t{table->nb_bits[s]} * counts[s];
  return bits >> 3;
}

bool HUFFMAN_validateCTable(const HuffmanEncodingTable* table, const std::uint32_t* counts, unsigned max_symbol) {
  if (table->max_symbol_value < max_symbol) return false;
  for (unsigned s = 0; s <= max_symbol; ++s) {
    if (counts[s] != 0 && table->nb_bits[s] == 0) return false;
  }
  return true;
}

unsigned HUFFMAN_optimalTableLog(unsigned max_log, std::size_t size, unsigned max_symbol) {
  return TANS_optimalTableLog_internal(max_log, size, max_symbol, 1);
}

unsigned HUFFMAN_optimalTableLog(unsigned max_log, std::size_t size, unsigned max_symbol,
                                 const std::uint32_t* counts, bool optimal_depth) {
  if (!optimal_depth) return HUFFMAN_optimalTableLog(max_log, size, max_symbol);
  unsigned cardinality = 0;
  for (unsigned s = 0; s <= max_symbol; ++s) cardinality += counts[s] != 0;
  const unsigned min_log = highbit32(std::max(cardinality, 1u)) + 1;
  if (min_log > max_log) return max_log;
  std::size_t best_size = ~std::size_t{0} - 1;
  unsigned best_log = max_log;
  for (unsigned g = min_log; g <= max_log; ++g) {
    HuffmanEncodingTable t;
    const std::size_t longest = HUFFMAN_buildCTable(&t, counts, max_symbol, g);
    if (is_error(longest)) continue;
    if (longest < g && g > min_log) break;  // more depth is not used
    std::uint8_t description[256];
    const std::size_t head = HUFFMAN_writeCTable(description, sizeof description, &t);
    if (is_error(head)) continue;
    const std::size_t total = head + HUFFMAN_estimateCompressedSize(&t, counts, max_symbol);
    if (total > best_size + 1) break;
    if (total < best_size) {
      best_size = total;
      best_log = g;
    }
  }
  return best_log;
}

namespace {

// Codes `size` symbols from the last to the first, K codes between flushes.
// Unchecked: the caller has shown that the output cannot run out before
// the stream is closed, so only closing checks the room.
template <unsigned K, bool kChecked>
[[gnu::always_inline]] inline std::size_t code_symbols(BitWriter* w, const std::uint8_t* in, std::size_t size,
                                                       const HuffmanEncodingTable* table) {
  std::uint64_t c = w->container;
  unsigned n = w->count;
  std::uint8_t* p = w->pos;
  auto put = [&](std::uint8_t symbol) __attribute__((always_inline)) {
    c |= std::uint64_t{table->value[symbol]} << n;
    n += table->nb_bits[symbol];
  };
  // At most 7 bits are held after a flush, so K codes of the table's
  // length always fit the 64-bit container.
  auto flush = [&]() __attribute__((always_inline)) {
    if constexpr (kChecked) {
      bit_flush_checked(p, c, n, w->limit, w->overflow);
    } else {
      bit_flush_fast(p, c, n);
    }
  };
  std::size_t i = size;
  while (i % K != 0) put(in[--i]);
  flush();
  while (i > 0) {
    i -= K;
    for (unsigned k = K; k-- > 0;) put(in[i + k]);
    flush();
    if constexpr (kChecked) {
      if (w->overflow) break;
    }
  }
  w->container = c;
  w->count = n;
  w->pos = p;
  return bit_close(w);
}

[[gnu::always_inline]] inline std::size_t compress1X_body(void* dst, std::size_t capacity, const void* src,
                                                          std::size_t size, const HuffmanEncodingTable* table) {
  if (capacity <= 8) return 0;
  const auto* in = static_cast<const std::uint8_t*>(src);
  BitWriter w;
  bit_writer_init(&w, dst, capacity);
  const unsigned log = table->table_log;
  // Room for every code at the longest length and the last 8-byte store:
  // the flushes cannot pass the end, and closing alone checks it.
  if (log <= 11 && capacity >= size * log / 8 + 8) {
    switch (log) {
      case 11:
      case 10: return code_symbols<5, false>(&w, in, size, table);
      case 9: return code_symbols<6, false>(&w, in, size, table);
      case 8: return code_symbols<7, false>(&w, in, size, table);
      case 7: return code_symbols<8, false>(&w, in, size, table);
      default: return code_symbols<9, false>(&w, in, size, table);
    }
  }
  // Up to four codes of at most 12 bits between checked flushes.
  return code_symbols<4, true>(&w, in, size, table);
}

[[gnu::noinline]] std::size_t compress1X_generic(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                                 const HuffmanEncodingTable* table) {
  return compress1X_body(dst, capacity, src, size, table);
}

#if defined(__x86_64__)
// The same coder built for BMI2, whose shifts by a variable count are single
// instructions. The output is the same.
[[gnu::noinline, gnu::target("bmi,bmi2")]] std::size_t compress1X_bmi2(void* dst, std::size_t capacity,
                                                                       const void* src, std::size_t size,
                                                                       const HuffmanEncodingTable* table) {
  return compress1X_body(dst, capacity, src, size, table);
}
#endif

}  // namespace

std::size_t HUFFMAN_compress1X_usingCTable(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                           const HuffmanEncodingTable* table) {
#if defined(__x86_64__)
  if (cpu_has_bmi2()) return compress1X_bmi2(dst, capacity, src, size, table);
#endif
  return compress1X_generic(dst, capacity, src, size, table);
}

std::size_t HUFFMAN_compress4X_usingCTable(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                           const HuffmanEncodingTable* table) {
  if (capacity < 17 || size < 12) return 0;
  auto* out = static_cast<std::uint8_t*>(dst);
  const auto* in = static_cast<const std::uint8_t*>(src);
  const std::size_t segment = (size + 3) / 4;
  std::size_t pos = 6;
  for (int k = 0; k < 4; ++k) {
    const std::size_t begin = segment * static_cast<std::size_t>(k);
    const std::size_t len = k < 3 ? segment : size - 3 * segment;
    const std::size_t r = HUFFMAN_compress1X_usingCTable(out + pos, capacity - pos, in + begin, len, table);
    if (r == 0 || r > 65535) return 0;
    if (k < 3) {
      out[2 * k] = static_cast<std::uint8_t>(r);
      out[2 * k + 1] = static_cast<std::uint8_t>(r >> 8);
    }
    pos += r;
  }
  return pos;
}

namespace {

std::size_t code_streams(std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src, std::size_t size,
                         const HuffmanEncodingTable* table, bool four) {
  const std::size_t r = four ? HUFFMAN_compress4X_usingCTable(dst, capacity, src, size, table)
                             : HUFFMAN_compress1X_usingCTable(dst, capacity, src, size, table);
  if (r == 0 || r + 1 >= size) return 0;  // saves less than 2 bytes
  return r;
}

}  // namespace

bool HUFFMAN_samplesLookFlat(const std::uint8_t* src, std::size_t size) {
  if (size < 40960) return false;
  // Only the largest count of each 4096-byte sample matters. The two are
  // counted in one pass, a byte of each in turn into its own 16-bit table:
  // the two chains of increments are independent, and the tables are small
  // enough to clear and scan for nothing. The counters are signed (a count
  // is at most 4096), so the largest is found with the baseline's 16-bit
  // signed maximum, eight counters an instruction.
  constexpr std::size_t kSample = 4096;
  const std::uint8_t* const head = src;
  const std::uint8_t* const tail = src + size - kSample;
  std::int16_t head_counts[256] = {};
  std::int16_t tail_counts[256] = {};
  for (std::size_t i = 0; i < kSample; i += 4) {
    ++head_counts[head[i]];
    ++tail_counts[tail[i]];
    ++head_counts[head[i + 1]];
    ++tail_counts[tail[i + 1]];
    ++head_counts[head[i + 2]];
    ++tail_counts[tail[i + 2]];
    ++head_counts[head[i + 3]];
    ++tail_counts[tail[i + 3]];
  }
  std::int16_t head_largest = 0;
  std::int16_t tail_largest = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    head_largest = std::max(head_largest, head_counts[k]);
    tail_largest = std::max(tail_largest, tail_counts[k]);
  }
  return head_largest + tail_largest <= 68;
}

std::size_t HUFFMAN_compress_repeat(void* dst, std::size_t capacity, const void* src, std::size_t size,
                                    HuffmanEncodingTable* previous, RepeatMode* repeat, HufCompressFlags flags) {
  auto* out = static_cast<std::uint8_t*>(dst);
  const auto* in = static_cast<const std::uint8_t*>(src);
  if (size == 0 || capacity == 0) return 0;
  if (size > BRISK_BLOCKSIZE_MAX) return BRISK_ERR(src_size_wrong);
  if (flags.prefer_repeat && *repeat == RepeatMode::valid) {
    return code_streams(out, capacity, in, size, previous, flags.four_streams);
  }
  std::uint32_t counts[256];
  if (flags.suspect_incompressible && HUFFMAN_samplesLookFlat(in, size)) return 0;
  unsigned max_symbol = 255;
  const std::uint32_t largest = FREQ_count(counts, &max_symbol, in, size);
  if (largest == size) {
    out[0] = in[0];
    return 1;
  }
  if (largest <= (size >> 7) + 4) return 0;
  if (*repeat == RepeatMode::check && !HUFFMAN_validateCTable(previous, counts, max_symbol)) {
    *repeat = RepeatMode::none;
  }
  if (flags.prefer_repeat && *repeat != RepeatMode::none) {
    return code_streams(out, capacity, in, size, previous, flags.four_streams);
  }
  HuffmanEncodingTable fresh;
  const unsigned log = HUFFMAN_optimalTableLog(kHufMaxTableLog, size, max_symbol, counts, flags.optimal_depth);
  BRISK_TRY(HUFFMAN_buildCTable(&fresh, counts, max_symbol, log));
  const std::size_t head = HUFFMAN_writeCTable(out, capacity, &fresh);
  BRISK_TRY(head);
  if (*repeat != RepeatMode::none) {
    const std::size_t old_size = HUFFMAN_estimateCompressedSize(previous, counts, max_symbol);
    const std::size_t new_size = HUFFMAN_estimateCompressedSize(&fresh, counts, max_symbol);
    if (old_size <= head + new_size || head + 12 >= size) {
      return code_streams(out, capacity, in, size, previous, flags.four_streams);
    }
  }
  if (head + 12 >= size) return 0;
  *repeat = RepeatMode::none;
  *previous = fresh;
  const std::size_t body = code_streams(out + head, capacity - head, in, size, &fresh, flags.four_streams);
  if (body == 0 || head + body + 1 >= size) return 0;
  return head + body;
}

}  // namespace brisk::detail
