// Helpers of the protocol tests: chains cut from byte strings, the splits
// every vector is fed through, and encoding a typed value to bytes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <drosk/io/IoChunk.h>
#include <drosk/io/IoChunkQueue.h>

#include "ValueCodec.h"

namespace tarn::testing {

// A chain with one element per piece (empty pieces become empty elements).
inline std::unique_ptr<drosk::IoChunk> chainOf(const std::vector<std::string>& pieces) {
  std::unique_ptr<drosk::IoChunk> head;
  for (const auto& p : pieces) {
    auto c = drosk::IoChunk::copyBuffer(p.data(), p.size());
    if (!head) head = std::move(c);
    else head->appendToChain(std::move(c));
  }
  if (!head) head = drosk::IoChunk::create(0);
  return head;
}

// The ways one byte string is fed to a reader: whole; cut at every byte into
// two elements, with an empty element at the cut; and one element per byte
// with empty elements between them.
inline std::vector<std::vector<std::string>> splitsOf(const std::string& bytes) {
  std::vector<std::vector<std::string>> out;
  out.push_back({bytes});
  out.push_back({"", bytes, ""});
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    out.push_back({bytes.substr(0, i), bytes.substr(i)});
    out.push_back({bytes.substr(0, i), "", bytes.substr(i)});
  }
  std::vector<std::string> single, spaced;
  for (char c : bytes) {
    single.emplace_back(1, c);
    spaced.emplace_back(1, c);
    spaced.emplace_back();
  }
  out.push_back(single);
  out.push_back(spaced);
  return out;
}

inline std::string describe(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += "[" + hexOf(p) + "]";
  return s;
}

template <class Writer>
std::string encodeWith(const std::function<void(Writer&)>& body) {
  drosk::IoChunkQueue q;
  {
    Writer w;
    w.setOutput(&q, 64);
    body(w);
  }
  std::string out;
  q.appendToString(out);
  return out;
}

template <class Writer>
std::string encodeStruct(const Json& value) {
  return encodeWith<Writer>([&](Writer& w) { writeStruct(w, value); });
}

// Decodes a struct from a chain; returns the value and sets `consumed`.
template <class Reader>
Json decodeStruct(const drosk::IoChunk& chain, std::size_t& consumed) {
  Reader r;
  r.setInput(&chain);
  Json v = readStruct(r);
  consumed = r.cursor().getCurrentPosition();
  return v;
}

}  // namespace tarn::testing
