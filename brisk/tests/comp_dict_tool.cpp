// Writes dictionary frames as JSON lines ({"name", "frame", "content",
// "dict"}, hex) for the independent oracle decoder: every level 1 to 22
// with a raw and a full dictionary prepared once, at sizes that take over
// the dictionary's tables and sizes that reload its content, one-shot and
// streamed, and frames that search the dictionary where it lies.
#include <cstdio>
#include <string>
#include <vector>

#include "brisk/brisk_compress.h"
#include "compress_corpus.h"
#include "dict_fixtures.h"

namespace {

using brisk_test::hex_of;
using namespace brisk;
using Bytes = std::vector<std::uint8_t>;

// Ends the process with status 2, so callers need no error path of their own. Where a create
// function returned null there is no code to name, and callers pass 0.
void fail(const char* what, std::size_t r) {
  std::fprintf(stderr, "%s: %s\n", what, BRISK_getErrorName(r));
  std::exit(2);
}

// Compresses src with a fresh context, so no setting carries over from one frame to the next. The
// level is not set here; it was given when the dictionary was prepared.
Bytes one_shot(const BRISK_CompDict* cd, const Bytes& src, DictAttachPolicy policy) {
  BRISK_Compressor* z = BRISK_createCompressor();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::dict_attach_policy, static_cast<int>(policy));
  Bytes out(BRISK_compressBound(src.size()));
  const std::size_t n = BRISK_compress_usingCompDict(z, out.data(), out.size(), src.data(), src.size(), cd);
  // Errors come back in the same size_t as sizes, so this test has to precede the resize.
  if (BRISK_isError(n)) fail("compress_usingCompDict", n);
  BRISK_freeCompressor(z);
  out.resize(n);
  return out;
}

// Writes one frame in steps, with a checksum that the one-shot frames do not ask for. The stream
// refers to cd until it is freed, so the caller must keep the dictionary alive during the call.
Bytes streamed(const BRISK_CompDict* cd, const Bytes& src, int level) {
  BRISK_CompStream* z = BRISK_createCompStream();
  BRISK_Compressor_setParameter(z, BRISK_cParameter::compression_level, level);
  BRISK_Compressor_setParameter(z, BRISK_cParameter::checksum_flag, 1);
  BRISK_Compressor_refCompDict(z, cd);
  Bytes out(BRISK_compressBound(src.size()) + 64);
  OutBuffer ob{out.data(), out.size(), 0};
  std::size_t pos = 0;
  while (pos < src.size()) {
    // Input arrives in chunks of at most 7000 bytes: 40000 bytes are offered as five full chunks
    // and one of 5000 if each is consumed whole. The position advances by what the step consumed,
    // so bytes it left are offered again.
    InBuffer ib{src.data() + pos, std::min<std::size_t>(7000, src.size() - pos), 0};
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &ib, StreamDirective::continue_frame);
    if (BRISK_isError(r)) fail("stream", r);
    pos += ib.pos;
  }
  // With the input used up, empty end steps are repeated until one returns 0 and the frame is
  // complete.
  InBuffer none{nullptr, 0, 0};
  for (;;) {
    const std::size_t r = BRISK_streamCompressStep(z, &ob, &none, StreamDirective::end);
    if (BRISK_isError(r)) fail("stream end", r);
    if (r == 0) break;
  }
  BRISK_freeCompStream(z);
  out.resize(ob.pos);
  return out;
}

// The name is written without JSON escaping, so it must not contain quotes, backslashes or control
// characters; the names built in main use letters, digits and spaces.
void print(const std::string& name, const Bytes& frame, const Bytes& content, const Bytes& dict) {
  std::printf("{\"name\": \"%s\", \"frame\": \"%s\", \"content\": \"%s\", \"dict\": \"%s\"}\n", name.c_str(),
              hex_of(frame).c_str(), hex_of(content).c_str(), hex_of(dict).c_str());
}

}  // namespace

// Each pair of level and dictionary gives 13 lines: four with the plain prepared dictionary, one
// with the indexed one and eight from the four attached variants. Over 22 levels and two
// dictionaries that is 572, and the large inputs add 12 more.
int main() {
  const Bytes content = brisk_test::text_like(20000, 71);
  const Bytes full = brisk_test::full_dictionary(content, 0xD1C7, 1, 4, 8);
  const Bytes small = brisk_test::input_like(content, 6000, 1);
  const Bytes medium = brisk_test::input_like(content, 40000, 2);
  const Bytes large = brisk_test::input_like(content, 140000, 3);
  const Bytes seam = brisk_test::seam_input(content, 4);
  for (int level = 1; level <= 22; ++level) {
    for (const Bytes* dict : {&content, &full}) {
      const std::string kind = dict == &full ? "full" : "raw";
      BRISK_CompDict* cd = BRISK_createCompDict(dict->data(), dict->size(), level);
      if (cd == nullptr) fail("createCompDict", 0);
      // Part of each name, so that a failing line identifies its settings, as in "small at 3 with
      // a raw dictionary".
      const std::string at = " at " + std::to_string(level) + " with a " + kind + " dictionary";
      print("small" + at, one_shot(cd, small, DictAttachPolicy::default_policy), small, *dict);
      print("medium" + at, one_shot(cd, medium, DictAttachPolicy::default_policy), medium, *dict);
      print("small reloaded" + at, one_shot(cd, small, DictAttachPolicy::force_load), small, *dict);
      print("medium streamed" + at, streamed(cd, medium, level), medium, *dict);
      // The large input takes 280000 hex digits for its content alone, so it is written at a few
      // levels only.
      if (level == 1 || level == 3 || level == 9 || level == 19) {
        print("large" + at, one_shot(cd, large, DictAttachPolicy::default_policy), large, *dict);
      }
      BRISK_freeCompDict(cd);
      // The dedicated search table, searched in place.
      BRISK_Compressor_params p{};
      // The reset comes before the fields are set, since it would undo them. The same structure
      // serves the variants further down, which change two fields and keep the level.
      BRISK_CompressorParams_reset(&p);
      p.compression_level = level;
      p.enable_indexed_dict = 1;
      BRISK_CompDict* indexed = BRISK_createCompDict_advanced2(dict->data(), dict->size(), DictStorage::by_copy,
                                                               DictKind::automatic, &p, AllocatorHooks{});
      if (indexed == nullptr) fail("createCompDict_advanced2", 0);
      print("medium indexed" + at, one_shot(indexed, medium, DictAttachPolicy::default_policy), medium, *dict);
      if (level == 5 || level == 9) {
        print("large indexed" + at, one_shot(indexed, large, DictAttachPolicy::default_policy), large, *dict);
      }
      BRISK_freeCompDict(indexed);
      // Attached in place, the frame's input searched by chain or rows; a
      // match runs from the dictionary's end on into the input.
      for (const bool dedicated : {false, true}) {
        for (const AutoSwitch rows : {AutoSwitch::disable, AutoSwitch::enable}) {
          // Both switches are assigned in each round, because p still holds the values of the
          // previous one.
          p.enable_indexed_dict = dedicated ? 1 : 0;
          p.row_match_finder = rows;
          BRISK_CompDict* a = BRISK_createCompDict_advanced2(dict->data(), dict->size(), DictStorage::by_copy,
                                                             DictKind::automatic, &p, AllocatorHooks{});
          if (a == nullptr) fail("createCompDict_advanced2", 0);
          const std::string how = std::string(dedicated ? " indexed" : "") +
                                  (rows == AutoSwitch::enable ? " by rows" : " by chain");
          print("seam" + how + at, one_shot(a, seam, DictAttachPolicy::default_policy), seam, *dict);
          print("small" + how + at, one_shot(a, small, DictAttachPolicy::default_policy), small, *dict);
          BRISK_freeCompDict(a);
        }
      }
    }
  }
  return 0;
}
