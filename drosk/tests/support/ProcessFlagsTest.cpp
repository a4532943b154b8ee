/*
 * Looks up the process flags by name through gflags and checks their registration, then sets some
 * and reads them back through the functions the library uses. Flag values belong to the whole
 * process, so the last test returns those it changed to their defaults, true and 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "drosk/compression/CompressionContextPoolSingletons.h"
#include "drosk/flags/ProcessFlags.h"
#include "drosk/synchronization/HazardPointer.h"

namespace drosk {
namespace {

TEST(ProcessFlagsTest, RegisteredWithTheirTypesDefaultsAndHelp) {
  struct Case {
    const char* name;
    const char* type;
    const char* defaultValue;
    const char* help;
  };
  const Case cases[] = {
      {"observer_manager_pool_size", "int32", "4", "How many internal threads ObserverManager should use"},
      {"drosk_hazard_use_executor", "bool", "true", "Use an executor for hazard-pointer asynchronous reclamation"},
      {"drosk_brisk_compressor_pool_stripes_cpu_multiplier", "double", "0",
       "Number of stripes for compression context pool specified as a multiplier of hardware concurrency."},
      {"drosk_brisk_decompressor_pool_stripes_cpu_multiplier", "double", "0",
       "Number of stripes for decompression context pool specified as a multiplier of hardware concurrency."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gflags::CommandLineFlagInfo info;
    // Asserted rather than expected, because the fields of `info` mean nothing if the flag was not
    // found.
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, c.type);
    // This is the registered default as text, not the current value, so a flag set by another test
    // does not disturb it.
    EXPECT_EQ(info.default_value, c.defaultValue);
    EXPECT_EQ(info.description, c.help);
  }
}

// A program's help per file (--helpon=NAME) lists the flags whose
// registering source is NAME: each flag sits under the source that reads it.
TEST(ProcessFlagsTest, EachRegisteredByTheSourceThatReadsIt) {
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"drosk_hazard_use_executor", "/synchronization/HazardPointers.cpp"},
      {"drosk_brisk_compressor_pool_stripes_cpu_multiplier", "/compression/CompressionContextPoolSingletons.cpp"},
      {"drosk_brisk_decompressor_pool_stripes_cpu_multiplier", "/compression/CompressionContextPoolSingletons.cpp"},
      {"observer_manager_pool_size", "/flags/ProcessFlags.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info));
    const std::string file = info.filename;
    const std::string source = c.source;
    // Checked first because the subtraction below is unsigned: with a shorter file name it would
    // wrap, and substr would throw.
    ASSERT_GE(file.size(), source.size()) << file;
    // Compares the end only, since the recorded name starts with whatever path the build gave the
    // compiler.
    EXPECT_EQ(file.substr(file.size() - source.size()), source) << file;
  }
}

TEST(ProcessFlagsTest, SetAtStartUpAndReadBackWhereTheyAreUsed) {
  // As a program's command line would set them.
  int argc = 3;
  // Writable arrays, because argv is a char** and not const. The null at the end follows the
  // convention for main's arguments.
  char arg0[] = "program";
  char arg1[] = "--nodrosk_hazard_use_executor";
  char arg2[] = "--drosk_brisk_decompressor_pool_stripes_cpu_multiplier=1.5";
  char* args[] = {arg0, arg1, arg2, nullptr};
  char** argv = args;
  // The last argument removes the parsed flags, so argc falls from 3 to 1. The `no` prefix sets a
  // bool flag to false.
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  EXPECT_EQ(argc, 1);
  EXPECT_FALSE(hazard_use_executor());
  // 1.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(compression::contexts::brisk_decompressor_pool_stripes_cpu_multiplier(), 1.5);
  std::string value;
  ASSERT_TRUE(gflags::GetCommandLineOption("drosk_hazard_use_executor", &value));
  EXPECT_EQ(value, "false");

  // gflags returns an empty string when it rejects a value, here because the text is not a number.
  EXPECT_TRUE(gflags::SetCommandLineOption("observer_manager_pool_size", "many").empty());
  EXPECT_EQ(FLAGS_observer_manager_pool_size, 4);  // a bad value changes nothing

  gflags::SetCommandLineOption("drosk_hazard_use_executor", "true");
  gflags::SetCommandLineOption("drosk_brisk_decompressor_pool_stripes_cpu_multiplier", "0");
  EXPECT_TRUE(hazard_use_executor());
  EXPECT_EQ(compression::contexts::brisk_decompressor_pool_stripes_cpu_multiplier(), 0.0);
}

}  // namespace
}  // namespace drosk
