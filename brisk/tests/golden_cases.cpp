#include "golden_cases.h"

#include <random>

namespace brisk_test {

namespace {

using brisk::ErrorCode;

Bytes repeat(std::string_view s, std::size_t n) {
  Bytes out;
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(s[out.size() % s.size()]));
  return out;
}

Bytes frame(std::optional<std::uint64_t> size, std::initializer_list<Bytes> blocks, bool checksum = false,
            const Bytes* content = nullptr) {
  FrameOptions o;
  o.content_size = size;
  o.checksum = checksum;
  Bytes out = frame_header(o);
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  if (checksum) {
    const Bytes c = checksum_of(*content);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Frames holding compressed blocks declare a 128 KiB window, so a block's
// content is never limited by a small content size.
Bytes cframe(std::uint64_t size, std::initializer_list<Bytes> blocks) {
  FrameOptions o;
  o.content_size = size;
  o.single_segment = false;
  o.window_descriptor = 0x38;
  o.fcs_bytes = 4;
  Bytes out = frame_header(o);
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A single compressed block whose sequences use RLE_Mode for all three kinds.
Bytes rle_mode_block(const Bytes& literals, const std::vector<Seq>& seqs, int ll, int of, int ml, bool last = true) {
  SeqMode mll{1, ll, {}, 0, {}};
  SeqMode mof{1, of, {}, 0, {}};
  SeqMode mml{1, ml, {}, 0, {}};
  return compressed_block(cat({raw_literals(literals), sequences_section(seqs, mll, mof, mml)}), last);
}

Bytes predefined_block(const Bytes& literals_section, const std::vector<Seq>& seqs, bool last = true) {
  return compressed_block(cat({literals_section, sequences_section(seqs, {}, {}, {})}), last);
}

std::vector<GoldenCase> build() {
  std::vector<GoldenCase> t;
  auto ok = [&](std::string name, Bytes f, Bytes content, std::optional<Bytes> dict = std::nullopt) {
    t.push_back({std::move(name), std::move(f), std::move(content), ErrorCode::no_error, std::move(dict)});
  };
  auto bad = [&](std::string name, Bytes f, ErrorCode e, std::optional<Bytes> dict = std::nullopt) {
    t.push_back({std::move(name), std::move(f), std::nullopt, e, std::move(dict)});
  };

  // The worked frames of the format.
  ok("empty with checksum", hex("28B52FFD 24 00 010000 99E9D851"), {});
  ok("hello raw", hex("28B52FFD 20 05 290000 68656C6C6F"), text("hello"));
  ok("1000 x RLE", hex("28B52FFD 60 E802 431F00 78"), Bytes(1000, 0x78));
  ok("abc x4 compressed", hex("28B52FFD 20 0C 4D0000 18616263 01 00 166E08"), text("abcabcabcabc"));
  ok("empty", hex("28B52FFD 20 00 010000"), {});
  ok("empty raw block then empty last", hex("28B52FFD 00 00 000000 010000"), {});

  // Frame header forms and boundaries.
  for (std::uint64_t size : {0ull, 255ull, 256ull, 300ull, 65791ull, 65792ull}) {
    const Bytes content = repeat("0123456789", size);
    ok("content size " + std::to_string(size), frame(size, {raw_block(content, true)}), content);
  }
  {
    FrameOptions o;
    o.single_segment = false;
    o.content_size = 300;
    o.window_descriptor = 0x00;
    ok("window 1024, 2-byte size", cat({frame_header(o), raw_block(repeat("w", 300), true)}), repeat("w", 300));
    o.content_size.reset();
    ok("no content size", cat({frame_header(o), raw_block(repeat("u", 10), false), rle_block('v', 5, true)}),
       cat({repeat("u", 10), repeat("v", 5)}));
    o.window_descriptor = 175;
    ok("window descriptor 175", cat({frame_header(o), raw_block(text("ok"), true)}), text("ok"));
    o.window_descriptor = 176;
    bad("window descriptor 176", cat({frame_header(o), raw_block(text("ok"), true)}),
        ErrorCode::frame_requires_too_much_memory);
    o.window_descriptor = 0;
    bad("raw block above the window", cat({frame_header(o), raw_block(repeat("x", 1025), true)}),
        ErrorCode::data_corruption);
    ok("raw block at the window", cat({frame_header(o), raw_block(repeat("x", 1024), true)}), repeat("x", 1024));
    o.reserved_bit = true;
    bad("reserved bit", cat({frame_header(o), raw_block(text("ok"), true)}), ErrorCode::unsupported_frame_parameter);
  }
  for (int did : {1, 2, 4}) {
    FrameOptions o;
    o.content_size = 2;
    o.dict_id = 7;
    o.did_bytes = did;
    bad("dictionary id in " + std::to_string(did) + " bytes without dictionary",
        cat({frame_header(o), raw_block(text("ok"), true)}), ErrorCode::dictionary_mismatch);
  }
  {
    FrameOptions o;
    o.content_size = 2;
    o.did_bytes = 4;  // an id field holding 0 names no dictionary
    ok("dictionary id 0", cat({frame_header(o), raw_block(text("ok"), true)}), text("ok"));
  }
  bad("block type 3", cat({frame(3, {}), block_header(3, true, 3), text("abc")}), ErrorCode::data_corruption);
  {
    // Content size 0 makes the window, and so the block limit, 0: even an
    // empty RLE_Block has one byte of content, which is too much.
    FrameOptions o;
    o.content_size = 0;
    bad("empty RLE block in an empty frame", cat({frame_header(o), rle_block('e', 0, false), raw_block({}, true)}),
        ErrorCode::data_corruption);
  }
  ok("block at 128 KiB", frame(131072, {raw_block(repeat("m", 131072), true)}), repeat("m", 131072));
  {
    // A 1 KiB window and no content size: the block limit is 1 KiB while a
    // streaming decoder's window buffer holds more.
    FrameOptions o;
    o.single_segment = false;
    o.window_descriptor = 0x00;
    const Bytes head = frame_header(o);
    ok("last block at a 1 KiB limit", cat({head, predefined_block(raw_literals(text("a")), {Seq{1, 1023, 4}})}),
       repeat("a", 1024));
    bad("last block past a 1 KiB limit", cat({head, predefined_block(raw_literals(text("a")), {Seq{1, 1024, 4}})}),
        ErrorCode::data_corruption);

    // Matches against the window: none reaches further back than the window
    // once the frame has produced more than it; until then one may reach
    // into a dictionary beyond it.
    const Bytes first = repeat("0123456789abcdef", 1024);
    const Bytes second = repeat("ghijklmnop", 100);
    const auto matched = [](Bytes history, std::size_t from, const Bytes& lits, std::uint32_t offset,
                            std::uint32_t length) {
      history.insert(history.end(), lits.begin(), lits.end());
      for (std::uint32_t i = 0; i < length; ++i) history.push_back(history[history.size() - offset]);
      return Bytes(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
    };
    const auto after_two = [&](std::uint32_t offset) {
      return cat({head, raw_block(first, false), raw_block(second, false),
                  predefined_block(raw_literals(text("x")), {Seq{1, 4, offset + 3}})});
    };
    ok("match at the window's distance", after_two(1024), matched(cat({first, second}), 0, text("x"), 1024, 4));
    bad("match past the window", after_two(1025), ErrorCode::data_corruption);
    const Bytes dict = repeat("dictionary content, ", 2000);
    ok("dictionary past the window while the frame is within it",
       cat({head, predefined_block(raw_literals(text("ab")), {Seq{2, 10, 1500 + 3}})}),
       matched(dict, dict.size(), text("ab"), 1500, 10), dict);
    bad("dictionary past the window once the frame is beyond it",
        cat({head, raw_block(first, false), predefined_block(raw_literals(text("a")), {Seq{1, 4, 1525 + 3}})}),
        ErrorCode::data_corruption, dict);
  }
  bad("truncated block", hex("28B52FFD 20 05 290000 68656C6C"), ErrorCode::src_size_wrong);
  bad("content size mismatch", frame(100, {raw_block(repeat("s", 99), true)}), ErrorCode::data_corruption);
  bad("not a frame", hex("00112233 44556677 8899AABB CCDDEEFF"), ErrorCode::unknown_frame_descriptor);

  // Skippable frames, concatenation, trailing bytes.
  for (unsigned v = 0; v < 16; ++v) {
    ok("skippable variant " + std::to_string(v),
       cat({skippable_frame(v, text("payload")), hex("28B52FFD 20 05 290000 68656C6C6F")}), text("hello"));
  }
  ok("skippable alone", skippable_frame(3, {}), {});
  ok("two frames", cat({hex("28B52FFD 20 05 290000 68656C6C6F"), hex("28B52FFD 60 E802 431F00 78")}),
     cat({text("hello"), Bytes(1000, 0x78)}));
  for (int n = 1; n <= 6; ++n) {
    bad("trailing " + std::to_string(n) + " bytes", cat({hex("28B52FFD 20 05 290000 68656C6C6F"), Bytes(n, 0xAA)}),
        ErrorCode::src_size_wrong);
  }
  {
    Bytes cut = skippable_frame(0, text("payload"));
    cut.pop_back();
    bad("skippable frame cut short", cut, ErrorCode::src_size_wrong);
  }

  // Checksums.
  {
    const Bytes c = text("checksummed content");
    ok("checksum good", frame(c.size(), {raw_block(c, true)}, true, &c), c);
    Bytes f = frame(c.size(), {raw_block(c, true)}, true, &c);
    f.back() ^= 0x01;
    bad("checksum bad", f, ErrorCode::checksum_mismatch);
    f.pop_back();
    bad("checksum cut short", f, ErrorCode::checksum_mismatch);
  }

  // Sequence count forms with RLE_Mode (LL code 1, offset repeat 1, ML code 0).
  for (std::size_t n : {1u, 127u, 128u, 32511u, 32512u}) {
    Bytes lits = repeat("abcdefghijklmnopqrstuvwxyz", n);
    std::vector<Seq> seqs(n, Seq{1, 3, 1});
    Bytes content;
    for (auto b : lits) {
      for (int i = 0; i < 4; ++i) content.push_back(b);
    }
    ok("sequence count " + std::to_string(n), cframe(content.size(), {rle_mode_block(lits, seqs, 1, 0, 0)}), content);
  }
  bad("zero sequences with trailing bytes",
      cframe(3, {compressed_block(cat({raw_literals(text("abc")), hex("00 00")}), true)}), ErrorCode::data_corruption);
  ok("zero sequences", cframe(3, {compressed_block(cat({raw_literals(text("abc")), hex("00")}), true)}), text("abc"));
  ok("zero sequences, two-byte count", cframe(3, {compressed_block(cat({raw_literals(text("abc")), hex("80 00")}), true)}),
     text("abc"));
  bad("reserved mode bits", cframe(6, {compressed_block(cat({raw_literals(text("abc")), hex("01 01 01")}), true)}),
      ErrorCode::data_corruption);
  bad("RLE code above the literal-length maximum",
      cframe(6, {compressed_block(cat({raw_literals(text("abc")), hex("01 54 24 00 00 01")}), true)}),
      ErrorCode::data_corruption);
  bad("repeat mode in the first block", cframe(6, {compressed_block(cat({raw_literals(text("abc")), hex("01 FC 01")}), true)}),
      ErrorCode::data_corruption);
  bad("sequences section cut after the count", cframe(6, {compressed_block(cat({raw_literals(text("abc")), hex("01")}), true)}),
      ErrorCode::src_size_wrong);

  // Repeat offsets (offset code 1 carries one extra bit: Offset_Value 2 or 3).
  // Start: Rep1 1, Rep2 4, Rep3 8.
  {
    const Bytes lits = text("abcdefgh");
    ok("repeat 2 with literals", cframe(12, {rle_mode_block(lits, {Seq{8, 4, 2}}, 8, 1, 1)}), text("abcdefghefgh"));
    ok("repeat 3 with literals", cframe(16, {rle_mode_block(lits, {Seq{8, 8, 3}}, 8, 1, 5)}), text("abcdefghabcdefgh"));
    // After the first sequence the offsets are (4, 1, 8); with no literals
    // Offset_Value 3 means Rep1 - 1 = 3, and Offset_Value 2 means Rep3.
    SeqMode ll{2, 0, {16, 0, 0, 0, 0, 0, 0, 0, 16}, 5, {}};
    SeqMode of{1, 1, {}, 0, {}};
    SeqMode ml{1, 1, {}, 0, {}};
    const Bytes b1 = compressed_block(
        cat({raw_literals(lits), sequences_section({Seq{8, 4, 2}, Seq{0, 4, 3}, Seq{0, 4, 2}}, ll, of, ml)}), true);
    // abcdefgh | efgh (offset 4) | fghf (offset 3; reps 3, 4, 1) | then
    // Offset_Value 2 without literals is Rep3 = 1: ffff.
    ok("repeat rules without literals", cframe(20, {b1}), text("abcdefghefghfghfffff"));
    const Bytes b2 = compressed_block(
        cat({raw_literals(Bytes{}), sequences_section({Seq{0, 4, 3}}, SeqMode{1, 0, {}, 0, {}}, of, ml)}), true);
    bad("Rep1 - 1 of zero", cframe(4, {b2}), ErrorCode::data_corruption);
  }
  // Offsets 1 to 7 repeat periodic patterns; a new offset is Offset_Value - 3.
  for (std::uint32_t d = 1; d <= 7; ++d) {
    const Bytes alphabet = text("ABCDEFG");
    const Bytes lits(alphabet.begin(), alphabet.begin() + d);
    Bytes content = lits;
    for (int i = 0; i < 100; ++i) content.push_back(content[content.size() - d]);
    ok("offset " + std::to_string(d), cframe(content.size(), {predefined_block(raw_literals(lits), {Seq{d, 100, d + 3}})}),
       content);
  }
  // The same with room after the match, so that the copies take the wide
  // path (16-byte steps that may run past the match), for distances around
  // the 8- and 16-byte step sizes; and matches that start in a raw
  // dictionary and run on into the frame's own output.
  {
    const Bytes tail = repeat("tail;", 40);
    for (std::uint32_t d = 1; d <= 33; ++d) {
      const Bytes lits = text("0123456789abcdefghijklmnopqrstuvwxyz");
      const Bytes head(lits.begin(), lits.begin() + d);
      Bytes content = head;
      for (int i = 0; i < 100; ++i) content.push_back(content[content.size() - d]);
      content.insert(content.end(), tail.begin(), tail.end());
      ok("offset " + std::to_string(d) + " with room after it",
         cframe(content.size(), {predefined_block(raw_literals(cat({head, tail})), {Seq{d, 100, d + 3}})}), content);
    }
    const Bytes dict = repeat("dictionary content, ", 100);
    for (const std::uint32_t offset : {12u, 20u, 40u, 95u}) {
      const Bytes head = text("abcdefghij");
      Bytes all = cat({dict, head});
      for (int i = 0; i < 60; ++i) all.push_back(all[all.size() - offset]);
      all.insert(all.end(), tail.begin(), tail.end());
      const Bytes content(all.begin() + static_cast<std::ptrdiff_t>(dict.size()), all.end());
      ok("match from " + std::to_string(offset - 10) + " bytes into the dictionary, wide path",
         cframe(content.size(), {predefined_block(raw_literals(cat({head, tail})), {Seq{10, 60, offset + 3}})}),
         content, dict);
    }
  }
  {
    const Bytes lits = text("0123456789");
    bad("offset beyond the history", cframe(20, {predefined_block(raw_literals(lits), {Seq{10, 10, 11 + 3}})}),
        ErrorCode::data_corruption);
    bad("literal length beyond the literals", cframe(30, {predefined_block(raw_literals(lits), {Seq{11, 10, 3 + 3}})}),
        ErrorCode::data_corruption);
    const Bytes section = cat({raw_literals(lits), sequences_section({Seq{10, 10, 10 + 3}}, {}, {}, {}, 1)});
    bad("sequence stream with a spare bit", cframe(20, {compressed_block(section, true)}), ErrorCode::data_corruption);
    ok("match to the output end", cframe(20, {predefined_block(raw_literals(lits), {Seq{10, 10, 10 + 3}})}),
       cat({lits, lits}));
  }
  // A sequence reading 57 and 58 bits after a refill that left 7 bits of
  // the window read: 14 literal-length, 15 match-length and 16 offset extra
  // bits (each field all ones) and its two states' bits, from tables whose
  // largest fields and logs add up to just that. 57 bits still fit the
  // window; 58 need the refill within the sequence. Light sequences follow,
  // some with a 1-bit literal length, as many as bring the heavy one to that
  // position in the stream.
  for (const int state_bits : {12, 13}) {
    std::mt19937 rng(7);
    Bytes history(131072);
    for (auto& b : history) b = static_cast<std::uint8_t>(rng());
    const int ll_log = 6;
    const int ml_log = state_bits - ll_log;
    std::vector<int> ll_counts(34, 0), ml_counts(52, 0);
    ll_counts[0] = (1 << ll_log) - 2;
    ll_counts[16] = 1;
    ll_counts[33] = 1;
    ml_counts[0] = (1 << ml_log) - 1;
    ml_counts[51] = 1;
    const SeqMode ll{2, 0, ll_counts, ll_log, {}};
    const SeqMode of{1, 16, {}, 0, {}};
    const SeqMode ml{2, 0, ml_counts, ml_log, {}};
    for (std::uint32_t odd = 0; odd < 8; ++odd) {
      std::vector<Seq> seqs{Seq{32767, 65538, 131071}};
      for (std::uint32_t i = 0; i < 12; ++i) seqs.push_back(Seq{i < odd ? 16u : 0u, 3, 65536 + i * 997});
      Bytes lits(32767 + 16 * odd);
      for (auto& b : lits) b = static_cast<std::uint8_t>(rng());
      const Bytes section = cat({raw_literals(lits), sequences_section(seqs, ll, of, ml)});
      // Bits read before the heavy sequence: the end mark and the zeros
      // above it, then the two states.
      int top = 7;
      while ((section.back() >> top & 1) == 0) --top;
      if ((8 - top + state_bits) % 8 != 7) continue;
      Bytes content = history;
      std::size_t lit = 0;
      for (const Seq& q : seqs) {
        content.insert(content.end(), lits.begin() + static_cast<std::ptrdiff_t>(lit),
                       lits.begin() + static_cast<std::ptrdiff_t>(lit + q.lit_length));
        lit += q.lit_length;
        for (std::uint32_t i = 0; i < q.match_length; ++i) content.push_back(content[content.size() - (q.offset_value - 3)]);
      }
      ok("a sequence of " + std::to_string(45 + state_bits) + " bits after a refill",
         cframe(content.size(), {raw_block(history, false), compressed_block(section, true)}), content);
      break;
    }
  }
  // Long lengths with extra bits, and matches across blocks.
  {
    const Bytes lits = repeat("xyz", 300);
    Bytes content = lits;
    for (int i = 0; i < 70000; ++i) content.push_back(content[content.size() - 3]);
    ok("long literal and match lengths", cframe(content.size(), {predefined_block(raw_literals(lits), {Seq{300, 70000, 6}})}),
       content);
    const Bytes first = repeat("block one;", 500);
    Bytes second_content(first.begin(), first.begin() + 200);
    ok("match into the previous block",
       cframe(700, {raw_block(first, false), predefined_block(raw_literals({}), {Seq{0, 200, 500 + 3}})}),
       cat({first, second_content}));
  }

  // Literals sections.
  {
    // Weights 4 3 2 0 1 (symbol 5 implied 1): codes 0->1, 1->01, 2->001, 4->0000, 5->0001.
    const std::vector<int> w = {4, 3, 2, 0, 1};
    const HuffmanCode code = huffman_from_weights(w);
    const Bytes desc = huffman_raw_description(w);
    const Bytes lits = {0, 0, 1, 5, 2, 4};
    ok("huffman 1 stream", cframe(6, {predefined_block(huffman_literals(code, desc, lits, 1), {})}), lits);
    Bytes many;
    for (int i = 0; i < 200; ++i) many.push_back(static_cast<std::uint8_t>("\0\0\0\1\1\2\4\5"[i % 8]));
    ok("huffman 4 streams", cframe(200, {predefined_block(huffman_literals(code, desc, many, 4), {})}), many);
    ok("huffman 4 streams, 6 literals", cframe(6, {predefined_block(huffman_literals(code, desc, lits, 4), {})}), lits);
    const Bytes five(lits.begin(), lits.begin() + 5);
    bad("huffman 4 streams, 5 literals", cframe(5, {predefined_block(huffman_literals(code, desc, five, 4), {})}),
        ErrorCode::literals_header_wrong);
    ok("treeless after huffman",
       cframe(400, {predefined_block(huffman_literals(code, desc, many, 4), {}, false),
                   predefined_block(huffman_literals(code, {}, many, 4), {})}),
       cat({many, many}));
    bad("treeless in the first block", cframe(200, {predefined_block(huffman_literals(code, {}, many, 4), {})}),
        ErrorCode::dictionary_corrupted);
    // The literal part as literals followed by a match; then the same tables
    // again with Repeat_Mode.
    SeqMode rll{3, 0, {}, 0, predefined_ll()};
    SeqMode rof{3, 0, {}, 0, predefined_of()};
    SeqMode rml{3, 0, {}, 0, predefined_ml()};
    ok("repeat mode after predefined",
       cframe(28, {predefined_block(raw_literals(text("abcd")), {Seq{4, 12, 4 + 3}}, false),
                  compressed_block(cat({raw_literals(text("wxyz")), sequences_section({Seq{4, 8, 1}}, rll, rof, rml)}), true)}),
       text("abcdabcdabcdabcdwxyzwxyzwxyz"));
    // A stream with spare bits after its last literal, in the second of four.
    Bytes lits4 = many;
    const std::size_t q = (lits4.size() + 3) / 4;
    Bytes parts[4];
    for (int i = 0; i < 4; ++i) {
      BackwardBits bits;
      for (std::size_t j = q * i; j < std::min(lits4.size(), q * (i + 1)); ++j) {
        bits.add(code.code[lits4[j]], code.length[lits4[j]]);
      }
      if (i == 1) bits.add(0, 3);
      parts[i] = bits.finish();
    }
    Bytes body = desc;
    for (int i = 0; i < 3; ++i) put_le(body, parts[i].size(), 2);
    for (auto& p : parts) body.insert(body.end(), p.begin(), p.end());
    Bytes section;
    put_le(section, 2 | (1 << 2) | (lits4.size() << 4) | (body.size() << 14), 3);
    section.insert(section.end(), body.begin(), body.end());
    bad("huffman stream with spare bits", cframe(200, {predefined_block(section, {})}), ErrorCode::data_corruption);
    ok("rle literals", cframe(5000, {predefined_block(rle_literals('r', 5000), {})}), Bytes(5000, 'r'));
    ok("raw literals, 3-byte header",
       cframe(5000, {predefined_block(raw_literals(repeat("raw", 5000)), {})}), repeat("raw", 5000));
    bad("literals beyond the block", cframe(40, {compressed_block(hex("F8 AB"), true)}), ErrorCode::data_corruption);
  }

  // FSE_Compressed_Mode with the worked description (18, 0, 0, 0, 0, 13, -1).
  {
    SeqMode ll{2, 0, {18, 0, 0, 0, 0, 13, -1}, 5, {}};
    SeqMode of{1, 2, {}, 0, {}};
    SeqMode ml{2, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 16}, 5, {}};
    const Bytes lits = text("helloworld!");
    // Offset code 2: Offset_Values 4..7 (distances 1..4).
    const std::vector<Seq> seqs = {Seq{5, 35, 7}, Seq{0, 36, 6}, Seq{6, 37, 5}, Seq{0, 38, 4}};
    Bytes content;
    std::size_t li = 0;
    for (const Seq& s : seqs) {
      for (std::uint32_t i = 0; i < s.lit_length; ++i) content.push_back(lits[li++]);
      const std::uint32_t d = s.offset_value - 3;
      for (std::uint32_t i = 0; i < s.match_length; ++i) content.push_back(content[content.size() - d]);
    }
    ok("fse compressed tables",
       cframe(content.size(), {compressed_block(cat({raw_literals(lits), sequences_section(seqs, ll, of, ml)}), true)}),
       content);
  }

  // Dictionaries: raw content, and a full dictionary whose tables and
  // repeat offsets serve the first block.
  {
    const Bytes dict = text("the quick brown fox jumps over the lazy dog; ");
    // "quick" is at distance 41 from the dictionary's end.
    ok("match into a raw dictionary", cframe(9, {predefined_block(raw_literals(text("a ")), {Seq{2, 7, static_cast<std::uint32_t>(dict.size() - 4 + 2 + 3)}})}),
       text("a quick b"), dict);
    // The first block after a dictionary is attached decodes its sequences
    // ahead of their execution: many sequences (the queue fills and drains)
    // and fewer than it holds, reaching into the dictionary and the frame.
    for (const std::size_t count : {40u, 5u}) {
      const Bytes big_dict = repeat("alpha beta gamma delta epsilon zeta eta theta iota kappa ", 3000);
      std::mt19937 rng(static_cast<unsigned>(count));
      std::vector<Seq> seqs;
      Bytes lits;
      Bytes all = big_dict;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t ll = rng() % 5;
        for (std::uint32_t k = 0; k < ll; ++k) {
          lits.push_back(static_cast<std::uint8_t>('A' + rng() % 26));
          all.push_back(lits.back());
        }
        const std::uint32_t produced = static_cast<std::uint32_t>(all.size() - big_dict.size());
        const std::uint32_t distance =
            i % 3 == 0 ? produced + 1 + rng() % 2900 : 1 + rng() % (produced + 50);  // dictionary, or either
        const std::uint32_t ml = 3 + rng() % 40;
        for (std::uint32_t k = 0; k < ml; ++k) all.push_back(all[all.size() - distance]);
        seqs.push_back(Seq{ll, ml, distance + 3});
      }
      const Bytes tail = text("the end");
      lits.insert(lits.end(), tail.begin(), tail.end());
      all.insert(all.end(), tail.begin(), tail.end());
      const Bytes content(all.begin() + static_cast<std::ptrdiff_t>(big_dict.size()), all.end());
      ok(std::to_string(count) + " sequences into a freshly attached dictionary",
         cframe(content.size(), {predefined_block(raw_literals(lits), seqs)}), content, big_dict);
    }
    DictParts p;
    p.id = 77;
    p.huffman_weights = {4, 3, 2, 0, 1};
    p.of_counts = {4, 4, 4, 4, 4, 4, 4, 4};
    p.of_log = 5;
    p.ml_counts = std::vector<int>(32, 1);
    p.ml_log = 5;
    p.ll_counts = std::vector<int>(32, 1);
    p.ll_log = 5;
    p.rep[0] = 10;
    p.rep[1] = 2;
    p.rep[2] = 3;
    p.content = text("0123456789ABCDEFGHIJ");
    const Bytes full = dictionary(p);
    FrameOptions o;
    o.content_size = 14;
    o.dict_id = 77;
    SeqMode rll{3, 0, {}, 0, fse_table(p.ll_counts, p.ll_log)};
    SeqMode rof{3, 0, {}, 0, fse_table(p.of_counts, p.of_log)};
    SeqMode rml{3, 0, {}, 0, fse_table(p.ml_counts, p.ml_log)};
    const HuffmanCode code = huffman_from_weights(p.huffman_weights);
    const Bytes lits = {0, 1, 2, 4};
    const Bytes section =
        cat({huffman_literals(code, {}, lits, 1), sequences_section({Seq{4, 10, 1}}, rll, rof, rml)});
    // Rep1 of the dictionary is 10: from the fourth byte the match reaches 6
    // bytes into the dictionary's end, then runs on into the frame's output.
    ok("full dictionary tables and repeat offsets", cat({frame_header(o), compressed_block(section, true)}),
       cat({lits, text("EFGHIJ"), lits}), full);
    // Tables from two sources: the dictionary's literal and match lengths
    // beside the predefined offsets; the next block repeats all three.
    const SeqMode predefined_of_mode{};
    const SeqMode repeat_predefined_of{3, 0, {}, 0, predefined_of()};
    FrameOptions mixed = o;
    mixed.content_size = 21;
    ok("dictionary tables beside predefined ones, then repeated",
       cat({frame_header(mixed),
            compressed_block(cat({huffman_literals(code, {}, lits, 1),
                                  sequences_section({Seq{4, 10, 1}}, rll, predefined_of_mode, rml)}),
                             false),
            compressed_block(cat({raw_literals(text("xy")),
                                  sequences_section({Seq{2, 5, 2 + 3}}, rll, repeat_predefined_of, rml)}),
                             true)}),
       cat({lits, text("EFGHIJ"), lits, text("xyxyxyx")}), full);
    o.dict_id = 78;
    bad("frame naming another dictionary", cat({frame_header(o), compressed_block(section, true)}),
        ErrorCode::dictionary_mismatch, full);
  }
  return t;
}

}  // namespace

const std::vector<GoldenCase>& golden_cases() {
  static const std::vector<GoldenCase> cases = build();
  return cases;
}

}  // namespace brisk_test
