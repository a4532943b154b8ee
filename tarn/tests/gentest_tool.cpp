// A line tool over the generated test records, for the differential run
// against the independent reference codec:
//   samples                         -> "<record> <protocol> <hex>" per sample
//   read <record> <protocol> <hex>  -> the hex of the record read and written
//                                      again, or "error: <what>"
#include <iostream>
#include <sstream>
#include <string>

#include <tarn/protocol/BinaryProtocol.h>
#include <tarn/protocol/CompactProtocol.h>

#include "RecordTestUtil.h"
#include "gen_test.h"

namespace {

using namespace tarn;
using namespace tarn::gentest;

Point point(std::int32_t x, std::int32_t y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

// Prints one value in both protocols, compact first, so each record yields two lines that differ
// in protocol word and hex.
template <class T>
void sample(const char* name, const T& value) {
  std::cout << name << " compact " << testing::hexOf(testing::encodeRecord<CompactWireWriter>(value)) << "\n";
  std::cout << name << " binary " << testing::hexOf(testing::encodeRecord<BinaryWireWriter>(value)) << "\n";
}

void samples() {
  sample("Point", point(-7, 1 << 30));
  Scalars s;
  s.set_flag(false);
  s.set_small(-5);
  s.set_shortValue(-300);
  s.set_count(123456);
  // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
  s.set_big(-(std::int64_t(1) << 40));
  s.ratio_ref() = 1.5f;
  s.precise_ref() = -2.25;
  s.set_color(Color::BLUE);
  s.set_crc(0x80000000u);
  s.set_far(99);
  s.label_ref() = "text";
  sample("Scalars", s);
  Containers c;
  // An empty string stands between a short one and one of 20 characters, so several lengths are
  // written in one list.
  c.tags_ref() = std::vector<std::string>{"a", "", std::string(20, 'z')};
  c.ids_ref() = std::vector<std::int64_t>{1, -1, std::int64_t(1) << 62};
  c.uniq_ref() = std::set<std::int32_t>{5, -5};
  c.headers_ref().ensure().try_emplace("h", "v");
  // The length 2 is needed: built from the literal alone, the string would stop at the leading
  // zero byte and be empty.
  c.opaque_ref().ensure()["k"] = std::string("\0\1", 2);
  c.groups_ref().ensure()[3] = {"x", "y"};
  c.points_ref() = std::vector<Point>{point(1, 2), point(3, 4)};
  c.bits_ref() = std::vector<bool>{true, false, true};
  sample("Containers", c);
  Envelope e;
  e.shape_ref().ensure().set_label("L");
  // The data is a chain of three pieces with an empty one in the middle, while its content is just
  // "abc".
  e.data_ref() = testing::chainOf({"ab", "", "c"});
  e.inner_ref() = point(9, 8);
  e.next_ref().emplace().set_later(-1);
  e.set_later(20);
  e.last_ref() = "end";
  e.set_early(-9);
  sample("Envelope", e);
  Strict strict;
  strict.key_ref() = "key";
  sample("Strict", strict);
  Wide w;
  w.set_f1(1);
  w.thirteenth_ref() = "13";
  w.set_fourteenth(14);
  sample("Wide", w);
  Shape shape;
  shape.set_point(point(0, -1));
  sample("Shape", shape);
}

// Writer and Reader have to belong to the same protocol, or the hex printed could not be set
// against the hex that came in.
template <class Writer, class Reader, class T>
std::string readAndWrite(const std::string& bytes) {
  return testing::hexOf(testing::encodeRecord<Writer>(testing::decodeRecord<Reader, T>({bytes})));
}

template <class T>
std::string readAs(const std::string& protocol, const std::string& bytes) {
  // Only the word "compact" selects the compact pair; every other word, an empty one included, is
  // read as binary.
  if (protocol == "compact") return readAndWrite<CompactWireWriter, CompactWireReader, T>(bytes);
  return readAndWrite<BinaryWireWriter, BinaryWireReader, T>(bytes);
}

// An unknown record name comes back as ordinary text with the "error: " prefix, while decoding
// failures leave as exceptions and get the same prefix in main.
std::string read(const std::string& record, const std::string& protocol, const std::string& bytes) {
  if (record == "Point") return readAs<Point>(protocol, bytes);
  if (record == "Scalars") return readAs<Scalars>(protocol, bytes);
  if (record == "Containers") return readAs<Containers>(protocol, bytes);
  if (record == "Envelope") return readAs<Envelope>(protocol, bytes);
  if (record == "Strict") return readAs<Strict>(protocol, bytes);
  if (record == "Wide") return readAs<Wide>(protocol, bytes);
  if (record == "Shape") return readAs<Shape>(protocol, bytes);
  return "error: unknown record " + record;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    // Words missing from the line leave their strings empty, so "samples" alone is a full request.
    std::string op, record, protocol, hex;
    in >> op >> record >> protocol >> hex;
    if (op == "samples") {
      samples();
    } else {
      // Any first word other than "samples" is handled as a read. The catch turns a failed read
      // into an answer, so one bad record does not end the loop and the next line is still served.
      try {
        std::cout << read(record, protocol, tarn::testing::bytesOfHex(hex)) << "\n";
      } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << "\n";
      }
    }
    // The lone dot tells the caller where an answer of unknown length stops, and endl flushes it,
    // so a program talking over a pipe is not left waiting.
    std::cout << "." << std::endl;  // end of answer
  }
  return 0;
}
