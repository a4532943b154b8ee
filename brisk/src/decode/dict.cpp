// Decompression dictionaries: the entropy section reader, DecompDicts, the
// context's dictionary setters and the set of DecompDicts keyed by id.
#include <new>

#include "decode/context.h"

namespace brisk {

using namespace detail;

namespace detail {

std::size_t load_entropy(DecompressionEntropy* entropy, const void* dict, std::size_t size) {
  if (size <= 8) {
    return BRISK_ERR(dictionary_corrupted);
  }
  const auto* const start = static_cast<const std::uint8_t*>(dict);
  const std::uint8_t* ip = start + 8;
  const std::uint8_t* const end = start + size;
  entropy->huf_table[0] = kHufTableFreshDescriptor;
  alignas(8) std::uint8_t scratch[kHufWorkspaceSize];
  const std::size_t huf = HUFFMAN_readDTableX2_wksp(entropy->huf_table, ip, static_cast<std::size_t>(end - ip),
                                                    scratch, sizeof scratch, 0);
  if (is_error(huf)) {
    return BRISK_ERR(dictionary_corrupted);
  }
  ip += huf;
  struct Kind {
    SeqTable* table;
    unsigned max_symbol;
    unsigned max_log;
    const std::uint32_t* base;
    const std::uint8_t* extra;
  };
  const Kind kinds[3] = {
      {&entropy->of_table, kMaxOff, kOFMaxLog, kOffsetBaseValues, kOffsetExtraBits},
      {&entropy->ml_table, kMaxML, kMLMaxLog, kMatchLenBaseValues, kMatchLenExtraBits},
      {&entropy->ll_table, kMaxLL, kLLMaxLog, kLitLenBaseValues, kLitLenExtraBits},
  };
  for (const Kind& k : kinds) {
    std::int16_t counts[kMaxML + 1];
    unsigned max = k.max_symbol;
    unsigned log = 0;
    const std::size_t used = TANS_readNCount(counts, &max, &log, ip, static_cast<std::size_t>(end - ip));
    if (is_error(used) || max > k.max_symbol || log > k.max_log) {
      return BRISK_ERR(dictionary_corrupted);
    }
    build_fse_table(k.table, counts, max, k.base, k.extra, log, entropy->fse_workspace);
    ip += used;
  }
  if (end - ip < 12) {
    return BRISK_ERR(dictionary_corrupted);
  }
  const std::size_t content = static_cast<std::size_t>(end - ip) - 12;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t rep = load32(ip + 4 * i);
    if (rep == 0 || rep > content) {
      return BRISK_ERR(dictionary_corrupted);
    }
    entropy->rep[i] = rep;
  }
  return static_cast<std::size_t>(ip - start) + 12;
}

namespace {

std::size_t slot_of(std::uint32_t id, std::size_t slot_count) {
  std::uint8_t bytes[4];
  store32(bytes, id);
  return static_cast<std::size_t>(BRISK_XXH64(bytes, 4, 0)) & (slot_count - 1);
}

std::size_t set_insert(DecompDictSet* set, const DecompDict* dd) {
  if (set->entry_count == set->slot_count) {
    return BRISK_ERR(generic);
  }
  std::size_t i = slot_of(dd->dict_id, set->slot_count);
  while (set->slots[i] != nullptr) {
    if (set->slots[i]->dict_id == dd->dict_id) {
      set->slots[i] = dd;
      return 0;
    }
    i = (i + 1) & (set->slot_count - 1);
  }
  set->slots[i] = dd;
  set->entry_count++;
  return 0;
}

std::size_t set_add(BRISK_Decompressor* ctx, const DecompDict* dd) {
  DecompDictSet* set = ctx->decomp_dict_set;
  if (set->entry_count * 4 >= set->slot_count) {
    const std::size_t count = set->slot_count * 2;
    auto* slots = static_cast<const DecompDict**>(hooks_alloc(ctx->allocator, count * sizeof(DecompDict*)));
    if (slots == nullptr) {
      return BRISK_ERR(memory_allocation);
    }
    std::memset(static_cast<void*>(slots), 0, count * sizeof(DecompDict*));
    DecompDictSet grown{slots, count, 0};
    for (std::size_t i = 0; i < set->slot_count; ++i) {
      if (set->slots[i] != nullptr) {
        set_insert(&grown, set->slots[i]);
      }
    }
    hooks_free(ctx->allocator, static_cast<void*>(set->slots));
    *set = grown;
  }
  return set_insert(set, dd);
}

}  // namespace

const DecompDict* dict_set_lookup(const DecompDictSet* set, std::uint32_t id) {
  // Exact ids only: a DecompDict never serves a frame that names another id.
  std::size_t i = slot_of(id, set->slot_count);
  for (std::size_t probes = 0; probes < set->slot_count; ++probes) {
    const DecompDict* dd = set->slots[i];
    if (dd == nullptr) {
      return nullptr;
    }
    if (dd->dict_id == id) {
      return dd;
    }
    i = (i + 1) & (set->slot_count - 1);
  }
  return nullptr;
}

void dict_set_clear(DecompDictSet* set) {
  std::memset(static_cast<void*>(set->slots), 0, set->slot_count * sizeof(DecompDict*));
  set->entry_count = 0;
}

void dict_set_free(BRISK_Decompressor* ctx) {
  if (ctx->decomp_dict_set != nullptr) {
    hooks_free(ctx->allocator, static_cast<void*>(ctx->decomp_dict_set->slots));
    hooks_free(ctx->allocator, ctx->decomp_dict_set);
    ctx->decomp_dict_set = nullptr;
  }
}

}  // namespace detail

namespace {

bool has_magic(const void* dict, std::size_t size) {
  return dict != nullptr && size >= 8 && load32(dict) == BRISK_MAGIC_DICTIONARY;
}

// Fills a DecompDict whose content pointer and size are set; on failure the
// error says why (dictionary_corrupted for an invalid full dictionary).
std::size_t prepare(DecompDict* dd, DictKind kind) {
  dd->entropy.huf_table[0] = kHufTableFreshDescriptor;
  dd->dict_id = 0;
  dd->entropy_present = 0;
  if (kind == DictKind::raw_content) {
    return 0;
  }
  if (!has_magic(dd->dict_content, dd->dict_size)) {
    return kind == DictKind::full_dictionary ? BRISK_ERR(dictionary_corrupted) : 0;
  }
  dd->dict_id = load32(static_cast<const std::uint8_t*>(dd->dict_content) + 4);
  BRISK_TRY(load_entropy(&dd->entropy, dd->dict_content, dd->dict_size));
  dd->entropy_present = 1;
  return 0;
}

DecompDict* create_decomp_dict(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                               AllocatorHooks hooks, std::size_t* why) {
  *why = BRISK_ERR(memory_allocation);
  if (!hooks_valid(hooks)) {
    return nullptr;
  }
  auto* dd = static_cast<DecompDict*>(hooks_alloc(hooks, sizeof(DecompDict)));
  if (dd == nullptr) {
    return nullptr;
  }
  std::memset(static_cast<void*>(dd), 0, sizeof *dd);
  dd->allocator = hooks;
  if (storage == DictStorage::by_reference || dict == nullptr || size == 0) {
    dd->dict_content = dict;
    dd->dict_size = dict == nullptr ? 0 : size;
  } else {
    dd->dict_buffer = hooks_alloc(hooks, size);
    if (dd->dict_buffer == nullptr) {
      hooks_free(hooks, dd);
      return nullptr;
    }
    std::memcpy(dd->dict_buffer, dict, size);
    dd->dict_content = dd->dict_buffer;
    dd->dict_size = size;
  }
  const std::size_t r = prepare(dd, kind);
  if (is_error(r)) {
    *why = r;
    BRISK_freeDecompDict(dd);
    return nullptr;
  }
  *why = 0;
  return dd;
}

bool stream_idle(const BRISK_Decompressor* ctx) { return ctx->stream_stage == StreamStage::idle; }

// A static context allocates nothing: a dictionary it refers to gets its
// record at the end of the workspace, and the streaming buffers stop before
// it; one by copy would need a copy of its own and is refused, as the
// compressor refuses it.
std::size_t load_into_workspace(BRISK_Decompressor* ctx, const void* dict, std::size_t size, DictStorage storage,
                                DictKind kind) {
  if (storage == DictStorage::by_copy) {
    return BRISK_ERR(memory_allocation);
  }
  constexpr std::size_t record = (sizeof(DecompDict) + 7) & ~std::size_t{7};
  auto* const base = reinterpret_cast<std::uint8_t*>(ctx);
  const std::size_t end = ctx->static_size & ~std::size_t{7};
  if (end < sizeof(BRISK_Decompressor) + record) {
    return BRISK_ERR(memory_allocation);
  }
  std::uint8_t* const at = base + end - record;
  // Buffers of earlier frames that reach into the record's place are
  // given up; the next frame carves them again from what is left.
  if (ctx->out_buffer != nullptr && ctx->out_buffer + ctx->out_buffer_size + ctx->in_buffer_size > at) {
    ctx->in_buffer = nullptr;
    ctx->in_buffer_size = 0;
    ctx->out_buffer = nullptr;
    ctx->out_buffer_size = 0;
  }
  DecompDict* dd = BRISK_initStaticDecompDict(at, record, dict, size, DictStorage::by_reference, kind);
  if (dd == nullptr) {
    // Only an invalid full dictionary fails here.
    return BRISK_ERR(dictionary_corrupted);
  }
  ctx->local_decomp_dict = dd;
  ctx->local_in_workspace = 1;
  ctx->active_decomp_dict = dd;
  ctx->dict_use = DictUse::always;
  return 0;
}

}  // namespace

DecompDict* BRISK_createDecompDict_advanced(const void* dict, std::size_t size, DictStorage storage, DictKind kind,
                                            AllocatorHooks hooks) {
  std::size_t why;
  return create_decomp_dict(dict, size, storage, kind, hooks, &why);
}

DecompDict* BRISK_createDecompDict(const void* dict, std::size_t size) {
  return BRISK_createDecompDict_advanced(dict, size, DictStorage::by_copy, DictKind::automatic, AllocatorHooks{});
}

DecompDict* BRISK_createDecompDict_byReference(const void* dict, std::size_t size) {
  return BRISK_createDecompDict_advanced(dict, size, DictStorage::by_reference, DictKind::automatic,
                                         AllocatorHooks{});
}

DecompDict* BRISK_initStaticDecompDict(void* workspace, std::size_t workspace_size, const void* dict,
                                       std::size_t size, DictStorage storage, DictKind kind) {
  const std::size_t need = sizeof(DecompDict) + (storage == DictStorage::by_copy ? size : 0);
  if (workspace == nullptr || (reinterpret_cast<std::uintptr_t>(workspace) & 7) != 0 || workspace_size < need) {
    return nullptr;
  }
  auto* dd = static_cast<DecompDict*>(workspace);
  std::memset(static_cast<void*>(dd), 0, sizeof *dd);
  const void* content = dict;
  if (storage == DictStorage::by_copy && dict != nullptr && size > 0) {
    auto* copy = static_cast<std::uint8_t*>(workspace) + sizeof(DecompDict);
    std::memcpy(copy, dict, size);
    content = copy;
  }
  dd->dict_content = content;
  dd->dict_size = content == nullptr ? 0 : size;
  dd->in_caller_memory = 1;
  if (is_error(prepare(dd, kind))) {
    return nullptr;
  }
  return dd;
}

std::size_t BRISK_freeDecompDict(DecompDict* decomp_dict) {
  if (decomp_dict == nullptr) {
    return 0;
  }
  // The caller's memory stays the caller's, as for the contexts.
  if (decomp_dict->in_caller_memory) {
    return BRISK_ERR(memory_allocation);
  }
  const AllocatorHooks hooks = decomp_dict->allocator;
  hooks_free(hooks, decomp_dict->dict_buffer);
  hooks_free(hooks, decomp_dict);
  return 0;
}

std::size_t BRISK_estimateDecompDictSize(std::size_t dict_size, DictStorage storage) {
  return sizeof(DecompDict) + (storage == DictStorage::by_copy ? dict_size : 0);
}

std::size_t BRISK_sizeof_DecompDict(const DecompDict* decomp_dict) {
  if (decomp_dict == nullptr) {
    return 0;
  }
  return sizeof *decomp_dict + (decomp_dict->dict_buffer != nullptr ? decomp_dict->dict_size : 0);
}

std::uint32_t BRISK_getDictID_fromDecompDict(const DecompDict* decomp_dict) {
  return decomp_dict == nullptr ? 0 : decomp_dict->dict_id;
}
const void* BRISK_DecompDict_dictContent(const DecompDict* decomp_dict) { return decomp_dict->dict_content; }
std::size_t BRISK_DecompDict_dictSize(const DecompDict* decomp_dict) { return decomp_dict->dict_size; }

std::uint32_t BRISK_getDictID_fromDict(const void* dict, std::size_t size) {
  if (!has_magic(dict, size)) {
    return 0;
  }
  return load32(static_cast<const std::uint8_t*>(dict) + 4);
}

std::uint32_t BRISK_getDictID_fromFrame(const void* src, std::size_t size) {
  FrameHeader h{};
  const std::size_t r = BRISK_getFrameHeader(&h, src, size);
  // A skippable frame's variant is not a dictionary id.
  if (r != 0 || h.frame_type != FrameKind::standard) {
    return 0;
  }
  return h.dict_id;
}

void BRISK_copyDecompDictParameters(BRISK_Decompressor* ctx, const DecompDict* dd) {
  const auto* content = static_cast<const std::uint8_t*>(dd->dict_content);
  ctx->dict_id = dd->dict_id;
  ctx->segment_start = content;
  ctx->virtual_base = content;
  ctx->previous_segment_end = content + dd->dict_size;
  ctx->history_end = content + dd->dict_size;
  if (dd->entropy_present) {
    ctx->literal_entropy_ready = 1;
    ctx->sequence_entropy_ready = 1;
    ctx->ll_table_ref = &dd->entropy.ll_table;
    ctx->of_table_ref = &dd->entropy.of_table;
    ctx->ml_table_ref = &dd->entropy.ml_table;
    ctx->huf_table_ref = dd->entropy.huf_table;
    for (int i = 0; i < 3; ++i) {
      ctx->entropy.rep[i] = dd->entropy.rep[i];
    }
  } else {
    ctx->literal_entropy_ready = 0;
    ctx->sequence_entropy_ready = 0;
  }
}

std::size_t BRISK_decompressBegin_usingDict(BRISK_Decompressor* ctx, const void* dict, std::size_t dict_size) {
  end_session(ctx);
  BRISK_TRY(begin_frame_using_dict(ctx, dict, dict_size));
  ctx->frame.owner = FrameOwner::caller;
  return 0;
}

std::size_t detail::begin_frame_using_dict(BRISK_Decompressor* ctx, const void* dict, std::size_t dict_size) {
  begin_frame(ctx, nullptr);
  if (dict == nullptr || dict_size == 0) {
    return 0;
  }
  const auto* content = static_cast<const std::uint8_t*>(dict);
  const std::uint8_t* const end = content + dict_size;
  if (has_magic(dict, dict_size)) {
    ctx->dict_id = load32(content + 4);
    const std::size_t used = load_entropy(&ctx->entropy, dict, dict_size);
    if (is_error(used)) {
      return BRISK_ERR(dictionary_corrupted);
    }
    ctx->literal_entropy_ready = 1;
    ctx->sequence_entropy_ready = 1;
    content += used;
  }
  start_segment(ctx, content);
  ctx->history_end = end;
  return 0;
}

std::size_t BRISK_decompressBegin_usingDecompDict(BRISK_Decompressor* ctx, const DecompDict* dd) {
  end_session(ctx);
  begin_frame(ctx, dd);
  ctx->frame.owner = FrameOwner::caller;
  return 0;
}

std::size_t BRISK_Decompressor_loadDictionary_advanced(BRISK_Decompressor* ctx, const void* dict, std::size_t size,
                                                       DictStorage storage, DictKind kind) {
  if (!stream_idle(ctx)) {
    return BRISK_ERR(wrong_stage);
  }
  drop_dictionary(ctx);
  if (dict == nullptr || size == 0) {
    return 0;
  }
  if (ctx->static_size != 0) {
    return load_into_workspace(ctx, dict, size, storage, kind);
  }
  std::size_t why;
  DecompDict* dd = create_decomp_dict(dict, size, storage, kind, ctx->allocator, &why);
  if (dd == nullptr) {
    // An invalid dictionary is reported as such, not as a lack of memory.
    return why == BRISK_ERR(dictionary_corrupted) ? why : BRISK_ERR(memory_allocation);
  }
  ctx->local_decomp_dict = dd;
  ctx->active_decomp_dict = dd;
  ctx->dict_use = DictUse::always;
  return 0;
}

std::size_t BRISK_Decompressor_loadDictionary(BRISK_Decompressor* ctx, const void* dict, std::size_t size) {
  return BRISK_Decompressor_loadDictionary_advanced(ctx, dict, size, DictStorage::by_copy, DictKind::automatic);
}

std::size_t BRISK_Decompressor_loadDictionary_byReference(BRISK_Decompressor* ctx, const void* dict,
                                                          std::size_t size) {
  return BRISK_Decompressor_loadDictionary_advanced(ctx, dict, size, DictStorage::by_reference,
                                                    DictKind::automatic);
}

std::size_t BRISK_Decompressor_refPrefix_advanced(BRISK_Decompressor* ctx, const void* prefix, std::size_t size,
                                                  DictKind kind) {
  BRISK_TRY(BRISK_Decompressor_loadDictionary_advanced(ctx, prefix, size, DictStorage::by_reference, kind));
  ctx->dict_use = DictUse::once;
  return 0;
}

std::size_t BRISK_Decompressor_refPrefix(BRISK_Decompressor* ctx, const void* prefix, std::size_t size) {
  return BRISK_Decompressor_refPrefix_advanced(ctx, prefix, size, DictKind::raw_content);
}

std::size_t BRISK_Decompressor_refDecompDict(BRISK_Decompressor* ctx, const DecompDict* decomp_dict) {
  if (!stream_idle(ctx)) {
    return BRISK_ERR(wrong_stage);
  }
  drop_dictionary(ctx);
  if (decomp_dict == nullptr) {
    return 0;
  }
  // The set takes it first: a call that fails leaves no dictionary.
  if (ctx->multiple_decomp_dicts) {
    if (ctx->decomp_dict_set == nullptr) {
      auto* set = static_cast<DecompDictSet*>(hooks_alloc(ctx->allocator, sizeof(DecompDictSet)));
      auto* slots = static_cast<const DecompDict**>(hooks_alloc(ctx->allocator, 64 * sizeof(DecompDict*)));
      if (set == nullptr || slots == nullptr) {
        hooks_free(ctx->allocator, set);
        hooks_free(ctx->allocator, static_cast<void*>(slots));
        return BRISK_ERR(memory_allocation);
      }
      std::memset(static_cast<void*>(slots), 0, 64 * sizeof(DecompDict*));
      *set = DecompDictSet{slots, 64, 0};
      ctx->decomp_dict_set = set;
    }
    BRISK_TRY(set_add(ctx, decomp_dict));
  }
  ctx->active_decomp_dict = decomp_dict;
  ctx->dict_use = DictUse::always;
  return 0;
}

}  // namespace brisk
