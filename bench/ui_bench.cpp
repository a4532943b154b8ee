// The UI hierarchy scanner and JSON writer on a synthetic dump of 10,000
// nodes (about 2 MB, nested like a real screen), next to pugixml parsing the
// same text and nlohmann-json writing the same tree, in one run. The ratios
// printed at the end are our CPU time over the peer's; the goal is at most 1.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/ui/parser.h"
#include "tools/ui/results.h"
#include "ratio_reporter.h"

namespace {

namespace ui = qlix_lib::core::ui;

constexpr int kNodes = 10000;

// The attributes of one node, in the dump tool's order (a few of the
// always-false ones left out, so 10,000 nodes come to about 2 MB).
std::string node_attrs(int i, int x1, int y1, int x2, int y2, bool clickable) {
  const bool has_text = i % 3 == 0;
  return "index=\"" + std::to_string(i % 10) + "\" text=\"" + (has_text ? "Item " + std::to_string(i) : "") +
         "\" resource-id=\"" + (i % 2 == 0 ? "com.zelt.app:id/row" + std::to_string(i) : "") +
         "\" class=\"android.widget." + (clickable ? "Button" : "LinearLayout") +
         "\" package=\"com.zelt.app\" content-desc=\"\" checked=\"false\" clickable=\"" +
         (clickable ? "true" : "false") + "\" enabled=\"true\" focused=\"false\" bounds=\"[" + std::to_string(x1) +
         "," + std::to_string(y1) + "][" + std::to_string(x2) + "," + std::to_string(y2) + "]\"";
}

// 10,000 nodes: groups of ten rows under containers, five levels deep.
std::string synthetic_dump() {
  std::string xml = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
  int n = 0;
  // Each entry: children still to open at that level.
  std::vector<int> open;
  const int fanout[] = {10, 10, 10, 10};
  auto emit = [&](int depth) {
    const int i = n++;
    const int y = (i * 7) % 1900;
    const bool leaf = depth == 4;
    xml += "<node " + node_attrs(i, 0, y, 1080, y + 20 + depth, leaf && i % 2 == 0) + (leaf ? " />" : ">");
    return !leaf;
  };
  // Depth-first: root, then 10 x 10 x 10 x 10 below it, in order.
  std::vector<std::pair<int, int>> stack;  // depth, children left
  emit(0);
  stack.push_back({0, fanout[0]});
  while (!stack.empty() && n < kNodes) {
    auto& [depth, left] = stack.back();
    if (left == 0) {
      xml += "</node>";
      stack.pop_back();
      continue;
    }
    --left;
    const int d = depth + 1;
    if (emit(d)) stack.push_back({d, fanout[d]});
  }
  while (!stack.empty()) {
    xml += "</node>";
    stack.pop_back();
  }
  xml += "</hierarchy>";
  return xml;
}

const std::string& dump_text() {
  static const std::string text = synthetic_dump();
  return text;
}

qlix_lib::tools::ui::UiDumpOutput parsed_dump() {
  qlix_lib::tools::ui::UiDumpOutput out;
  out.elements = *ui::parse_ui_xml(dump_text());
  out.total_elements = ui::count_elements(out.elements);
  out.clickable_elements = ui::count_clickable(out.elements);
  return out;
}

// The same document as nlohmann-json values (built outside the timing).
nlohmann::ordered_json as_nlohmann(const ui::UiElement& e) {
  nlohmann::ordered_json j;
  if (!e.resource_id.empty()) j["resource_id"] = e.resource_id;
  j["class"] = e.class_name;
  if (!e.package.empty()) j["package"] = e.package;
  if (!e.text.empty()) j["text"] = e.text;
  if (!e.content_desc.empty()) j["content_desc"] = e.content_desc;
  if (e.clickable) j["clickable"] = true;
  if (e.scrollable) j["scrollable"] = true;
  if (e.focused) j["focused"] = true;
  if (!e.enabled) j["enabled"] = false;
  if (e.selected) j["selected"] = true;
  if (e.checkable) j["checkable"] = true;
  if (e.checked) j["checked"] = true;
  j["bounds"] = e.bounds;
  j["center"] = e.center;
  j["depth"] = e.depth;
  if (!e.children.empty()) {
    nlohmann::ordered_json kids = nlohmann::ordered_json::array();
    for (const ui::UiElement& c : e.children) kids.push_back(as_nlohmann(c));
    j["children"] = std::move(kids);
  }
  return j;
}

void BM_ScannerParse(benchmark::State& state) {
  const std::string& text = dump_text();
  for (auto _ : state) {
    auto nodes = ui::parse_ui_xml(text);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScannerParse)->Unit(benchmark::kMillisecond);

void BM_PugixmlParse(benchmark::State& state) {
  const std::string& text = dump_text();
  for (auto _ : state) {
    pugi::xml_document doc;
    auto result = doc.load_buffer(text.data(), text.size());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

void BM_WriterJson(benchmark::State& state) {
  const auto dump = parsed_dump();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = dump.to_json_text(false);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriterJson)->Unit(benchmark::kMillisecond);

void BM_NlohmannJson(benchmark::State& state) {
  const auto dump = parsed_dump();
  nlohmann::ordered_json doc;
  doc["total_elements"] = dump.total_elements;
  doc["clickable_elements"] = dump.clickable_elements;
  doc["elements"] = nlohmann::ordered_json::array();
  for (const auto& e : dump.elements) doc["elements"].push_back(as_nlohmann(e));
  doc["screen_size"] = nullptr;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto check = *ui::parse_ui_xml(dump_text());
  std::cout << "dump: " << dump_text().size() << " bytes, " << ui::count_elements(check) << " nodes\n";
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {{"BM_ScannerParse", "BM_PugixmlParse"},
                                                      {"BM_WriterJson", "BM_NlohmannJson"}};
  // CPU time: steadier than wall time on a shared machine; all four run on one thread.
  for (const auto& [ours, peer] : pairs) {
    auto a = reporter.cpu_times.find(ours);
    auto b = reporter.cpu_times.find(peer);
    if (a == reporter.cpu_times.end() || b == reporter.cpu_times.end() || b->second <= 0) continue;
    std::cout << "ratio " << ours << " / " << peer << " = " << a->second / b->second << "\n";
  }
  return 0;
}
