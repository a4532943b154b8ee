// The fake adb of the launch tests (tests/fake_adb): a scratch folder with
// its call log and scenario, exported through the environment the children
// inherit.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessarine::testing {

class FakeAdb {
 public:
  FakeAdb() {
    char pattern[] = "/tmp/fake-adb-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("FAKE_ADB_LOG", log().c_str(), 1);
    ::setenv("FAKE_ADB_SCENARIO", scenarioPath().c_str(), 1);
    std::ofstream(log()).flush();
  }
  ~FakeAdb() {
    ::unsetenv("FAKE_ADB_LOG");
    ::unsetenv("FAKE_ADB_SCENARIO");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static std::string path() { return TESSARINE_FAKE_ADB; }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::string log() const { return file("calls.log"); }
  std::string scenarioPath() const { return file("scenario"); }

  // Replaces the scenario with these lines ("<command> <action> [text]").
  void scenario(const std::vector<std::string>& lines) const {
    std::ofstream out(scenarioPath(), std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }

  // Every call so far: its arguments after the program name.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> arguments;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) arguments.push_back(field);
      result.push_back(arguments);
    }
    return result;
  }

  // The calls with "-s" and the serial taken off, each joined by spaces.
  std::vector<std::string> commands() const {
    std::vector<std::string> result;
    for (const auto& call : calls()) {
      std::string joined;
      for (std::size_t i = 2; i < call.size(); ++i) joined += (i > 2 ? " " : "") + call[i];
      result.push_back(joined);
    }
    return result;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tessarine::testing
