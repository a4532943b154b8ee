// Audio operations: the readers of the volume query and the audio dump, the
// text form, and volume, mute and unmute against the headset stand-in with
// the pre-mute file in a private configuration directory.
#include "core/audio.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/tests/feature_standin.h"

namespace {

using namespace qlix_lib::core::audio;
using qlix_lib::core::feature_tests::read_file;
using qlix_lib::core::feature_tests::StandinSuite;
using qlix_lib::core::feature_tests::write_file;
namespace fs = std::filesystem;

TEST(AudioOpsParse, VolumeQuery) {
  struct Case {
    const char* output;
    VolumeReading want;
  };
  const Case cases[] = {
      {"[V] will get volume\nvolume is 8 in range [0..15]\n", {8, 15}},
      {"volume is 7 in range [0..15]", {7, 15}},
      {"volume is 7\r\n", {7, std::nullopt}},
      {"  volume is +7 in range [0..15]]]  ", {7, 15}},
      {"volume is 0 in range [0..15]\n", {0, 15}},
      // A later line overwrites, an unreadable value clears.
      {"volume is 3 in range [0..15]\nvolume is 9 in range [0..20]\n", {9, 20}},
      {"volume is 3 in range [0..15]\nvolume is x in range [0..y]\n", {std::nullopt, std::nullopt}},
      {"volume is -1 in range [0..15]", {std::nullopt, 15}},
      {"volume is 99999999999 in range [0..15]", {std::nullopt, 15}},
      {"the volume is", {std::nullopt, std::nullopt}},
      // The range is read only in lines that report the volume.
      {"range [0..15]\n", {std::nullopt, std::nullopt}},
      {"Error: no valid volume operation\n", {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_volume_output(c.output), c.want);
  }
  // What a mute saves comes from the first reporting line only.
  EXPECT_EQ(parse_current_volume("volume is 6 in range [0..15]\nvolume is 9\n"), 6u);
  EXPECT_EQ(parse_current_volume("volume is x\nvolume is 9\n"), std::nullopt);
  EXPECT_EQ(parse_current_volume("nothing here"), std::nullopt);
}

TEST(AudioOpsParse, MuteState) {
  struct Case {
    const char* dump;
    std::optional<bool> want;
  };
  const Case cases[] = {
      // The music stream's own line, whatever another stream says before
      // or after it; its first mute line that is not the internal one.
      {"- STREAM_VOICE_CALL:\n   Muted Internally: true\n   Muted: false\n- STREAM_MUSIC:\n"
       "   Muted Internally: false\n   Muted: true\n   Muted: false\n- STREAM_ALARM:\n   Muted: false\n",
       true},
      {"- STREAM_MUSIC:\r\n   Muted: true\r\n", true},
      {"- STREAM_MUSIC:\n   Muted: false\n- STREAM_RING:\n   Muted: true\n", false},
      // A music section without its line, or only other streams: unknown.
      {"- STREAM_MUSIC:\n   Min: 0\n- STREAM_RING:\n   Muted: true\n", std::nullopt},
      {"- STREAM_VOICE_CALL:\n   Muted Internally: true\n   Muted: false\n", std::nullopt},
      // No headings: the one mute line decides; of several, which stream
      // each belongs to is not known.
      {"   Muted: true\n   Muted Internally: false\n", true},
      {"   Muted: false\n   Muted: true\n", std::nullopt},
      {"   Muted: TRUE\n", false},
      {"   Muted Internally: true\n", std::nullopt},
      {"Can't find service: audio\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(parse_muted(c.dump), c.want);
  }
}

TEST(AudioOpsPrint, MessageTextAndJson) {
  struct Case {
    VolumeReading reading;
    std::optional<bool> muted;
    const char* message;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {{7, 15},
       false,
       "Volume: 7/15, State: unmuted",
       "  Volume: 7/15\n  Muted: no\n",
       R"({"volume":7,"volume_max":15,"muted":false,"message":"Volume: 7/15, State: unmuted"})"},
      {{7, std::nullopt},
       true,
       "Volume: 7, State: muted",
       "  Volume: 7\n  Muted: yes\n",
       R"({"volume":7,"volume_max":null,"muted":true,"message":"Volume: 7, State: muted"})"},
      {{std::nullopt, 15},
       std::nullopt,
       "Volume: unknown, State: unknown",
       "",
       R"({"volume":null,"volume_max":15,"muted":null,"message":"Volume: unknown, State: unknown"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const AudioStatus status = make_audio_status(c.reading, c.muted);
    EXPECT_EQ(status.message, c.message);
    std::ostringstream out;
    print_audio_status(status, out);
    EXPECT_EQ(out.str(), c.text);
    EXPECT_EQ(status.to_json().dump(), c.json);
  }
  EXPECT_EQ((AudioActionResult{true, "mute", "Audio muted"}.to_json().dump()),
            R"({"success":true,"action":"mute","message":"Audio muted"})");
}

class AudioOps : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start({qlix_lib::core::feature_tests::fixture("audio.json")}); }
  static void TearDownTestSuite() { stop(); }

  void SetUp() override {
    StandinSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(device().set_state({"volume", "3"}, 8));
    qlix_lib::core::Context fresh_context;
    auto made = AudioOperations::make(fresh_context);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ops_.emplace(std::move(*made));
    ops_->with_default_device(std::nullopt);
  }

  static int volume() { return device().state({"volume", "3"}).get<int>(); }
  static fs::path pre_mute_file(const std::string& key) { return config_dir() / ("pre-mute-volume-" + key + ".txt"); }
  // The record of the one headset attached, however it is named.
  static fs::path own_file() {
    std::string key = serial();
    for (char& c : key) {
      if (c == '.' || c == ':') c = '_';
    }
    return pre_mute_file(key);
  }

  std::optional<AudioOperations> ops_;
};

TEST_F(AudioOps, StatusFromTheDevice) {
  const AudioStatus status = ops_->get_status(serial());
  EXPECT_EQ(status.volume, 8u);
  EXPECT_EQ(status.volume_max, 15u);
  // The music stream's line, not the voice-call stream's that comes first.
  EXPECT_EQ(status.muted, true);
  EXPECT_EQ(status.message, "Volume: 8/15, State: muted");

  // Failing queries leave everything unknown.
  ASSERT_TRUE(device().answer("cmd media_session volume --get --stream 3", "", 1, "cmd: Failure\n"));
  ASSERT_TRUE(device().answer("dumpsys audio", "", 1, "dumpsys: Failure\n"));
  const AudioStatus unknown = ops_->get_status(serial());
  EXPECT_EQ(unknown.to_json().dump(),
            R"({"volume":null,"volume_max":null,"muted":null,"message":"Volume: unknown, State: unknown"})");
  ASSERT_TRUE(device().forget("cmd media_session volume --get --stream 3"));
  ASSERT_TRUE(device().forget("dumpsys audio"));
}

TEST_F(AudioOps, SetVolumeRange) {
  auto set = ops_->set_volume(serial(), 15);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->to_json().dump(), R"({"success":true,"action":"set_volume","message":"Volume set to 15"})");
  EXPECT_EQ(volume(), 15);

  ASSERT_TRUE(device().set_state({"commands"}, nlohmann::json::array()));
  auto refused = ops_->set_volume(serial(), 16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Audio operation failed: Volume must be 0-15, got 16");
  EXPECT_TRUE(device().commands().empty());
  EXPECT_EQ(volume(), 15);

  auto failed = ops_->set_volume("127.0.0.1:1", 3);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("Audio operation failed: Failed to set volume: "))
      << failed.error().message();
}

TEST_F(AudioOps, MuteAndUnmuteRestoreTheVolume) {
  ASSERT_TRUE(device().set_state({"volume", "3"}, 6));
  auto muted = ops_->mute(std::nullopt);
  ASSERT_TRUE(muted.has_value()) << muted.error().message();
  EXPECT_EQ(muted->message, "Audio muted (was 6)");
  EXPECT_EQ(volume(), 0);
  EXPECT_EQ(read_file(own_file()), "6");

  auto unmuted = ops_->unmute(std::nullopt);
  ASSERT_TRUE(unmuted.has_value()) << unmuted.error().message();
  EXPECT_EQ(unmuted->message, "Audio unmuted (volume restored to 6)");
  EXPECT_EQ(volume(), 6);
  EXPECT_FALSE(fs::exists(own_file()));

  // Regression: silent already with nothing saved (a mute before could not
  // read the volume), 0 was saved and the unmute "restored" it. Nothing is
  // saved, and the unmute sets the default it was told of.
  ASSERT_TRUE(device().set_state({"volume", "3"}, 0));
  ASSERT_EQ(ops_->mute(std::nullopt).value().message,
            "Audio muted (the volume was already 0, so none was saved; unmute sets the default volume, 8)");
  EXPECT_FALSE(fs::exists(own_file()));
  ASSERT_EQ(ops_->unmute(std::nullopt).value().message,
            "Audio unmuted (no volume was saved by a mute; set to the default volume, 8)");
  EXPECT_EQ(volume(), 8);

  // Regression: a mute while muted replaced the saved 7 with 0, so the
  // unmute "restored" 0. The saved volume stays the user's.
  ASSERT_TRUE(device().set_state({"volume", "3"}, 7));
  ASSERT_EQ(ops_->mute(std::nullopt).value().message, "Audio muted (was 7)");
  ASSERT_EQ(ops_->mute(std::nullopt).value().message, "Audio muted (was 7)");
  EXPECT_EQ(read_file(own_file()), "7");
  ASSERT_EQ(ops_->unmute(std::nullopt).value().message, "Audio unmuted (volume restored to 7)");
  EXPECT_EQ(volume(), 7);
  // A volume raised by hand after a mute is the one a new mute saves.
  ASSERT_TRUE(ops_->mute(std::nullopt).has_value());
  ASSERT_TRUE(device().set_state({"volume", "3"}, 3));
  ASSERT_EQ(ops_->mute(std::nullopt).value().message, "Audio muted (was 3)");
  EXPECT_EQ(read_file(own_file()), "3");
}

TEST_F(AudioOps, RememberedVolumeFiles) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    int restored;
    bool file_stays;
  };
  const Case cases[] = {
      {std::nullopt, 8, false}, {"40", 15, false}, {" +5\n", 5, false}, {"letters", 8, true}, {"", 8, true},
  };
  // Regression: the default read "volume restored to 8", as if it were the
  // user's volume.
  const std::string kDefault = "Audio unmuted (no volume was saved by a mute; set to the default volume, 8)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)"));
    const fs::path file = pre_mute_file("default");
    std::error_code ec;
    fs::remove(file, ec);
    if (c.content) write_file(file, *c.content);
    ASSERT_TRUE(device().set_state({"volume", "3"}, 0));
    auto unmuted = ops_->unmute(std::nullopt);
    ASSERT_TRUE(unmuted.has_value()) << unmuted.error().message();
    EXPECT_EQ(volume(), c.restored);
    EXPECT_EQ(fs::exists(file), c.file_stays);
    const std::string restored = "Audio unmuted (volume restored to " + std::to_string(c.restored) + ")";
    EXPECT_EQ(unmuted->message, c.restored == 8 ? kDefault : restored);
  }
}

TEST_F(AudioOps, UnmuteWithNothingSavedActsOnASilentStreamOnly) {
  // Regression: an unmute of a stream no mute had silenced set it to the
  // default, 8 (12 became 8). With no saved volume, a stream that can be
  // heard is left as it is; a silent one, or one whose volume cannot be
  // read, gets the default.
  const std::string get = "cmd media_session volume --get --stream 3";
  const std::string kDefault = "Audio unmuted (no volume was saved by a mute; set to the default volume, 8)";
  const auto left = [](int v) {
    return "Audio not muted (volume is " + std::to_string(v) + "; no volume was saved by a mute, so it was left as it is)";
  };
  struct Case {
    int before;
    bool unreadable;
    int after;
    std::string message;
  };
  const Case cases[] = {
      {12, false, 12, left(12)}, {1, false, 1, left(1)}, {15, false, 15, left(15)},
      {0, false, 8, kDefault},   {12, true, 8, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + (c.unreadable ? " (unreadable)" : ""));
    ASSERT_TRUE(device().set_state({"volume", "3"}, c.before));
    if (c.unreadable) {
      ASSERT_TRUE(device().answer(get, "", 1, "cmd: Failure\n"));
    }
    auto unmuted = ops_->unmute(std::nullopt);
    if (c.unreadable) {
      ASSERT_TRUE(device().forget(get));
    }
    ASSERT_TRUE(unmuted.has_value()) << unmuted.error().message();
    EXPECT_EQ(unmuted->message, c.message);
    EXPECT_EQ(unmuted->action, "unmute");
    EXPECT_EQ(volume(), c.after);
    EXPECT_FALSE(fs::exists(own_file()));
  }
}

TEST_F(AudioOps, UnmuteLeavesAVolumeSetSinceTheMute) {
  // Regression: a volume set after a mute (by `audio set`, or on the
  // headset) was raised back to the one the mute saved, though the stream
  // was audible. It is left as it is, and the saved volume is dropped so
  // that no later unmute raises it either.
  struct Case {
    int set_since;
    int after;
    std::string message;
  };
  const Case cases[] = {
      {3, 3, "Audio not muted (volume is 3, left as it is; the volume saved by the earlier mute, 8, was dropped)"},
      {12, 12, "Audio not muted (volume is 12, left as it is; the volume saved by the earlier mute, 8, was dropped)"},
      {0, 8, "Audio unmuted (volume restored to 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_since);
    ASSERT_TRUE(device().set_state({"volume", "3"}, 8));
    ASSERT_EQ(ops_->mute(std::nullopt).value().message, "Audio muted (was 8)");
    ASSERT_TRUE(ops_->set_volume(std::nullopt, static_cast<std::uint32_t>(c.set_since)).has_value());
    auto unmuted = ops_->unmute(std::nullopt);
    ASSERT_TRUE(unmuted.has_value()) << unmuted.error().message();
    EXPECT_EQ(unmuted->message, c.message);
    EXPECT_EQ(volume(), c.after);
    EXPECT_FALSE(fs::exists(own_file()));
  }
  // The record an older mute left without a serial goes the same way.
  write_file(pre_mute_file("default"), "5");
  ASSERT_TRUE(device().set_state({"volume", "3"}, 12));
  EXPECT_EQ(ops_->unmute(serial()).value().message,
            "Audio not muted (volume is 12, left as it is; the volume saved by the earlier mute, 5, was dropped)");
  EXPECT_EQ(volume(), 12);
  EXPECT_FALSE(fs::exists(pre_mute_file("default")));
  // A volume that cannot be read: the saved one is restored, and the
  // message says the stream was not looked at.
  const std::string get = "cmd media_session volume --get --stream 3";
  write_file(own_file(), "6");
  ASSERT_TRUE(device().answer(get, "", 1, "cmd: Failure\n"));
  auto blind = ops_->unmute(std::nullopt);
  ASSERT_TRUE(device().forget(get));
  ASSERT_TRUE(blind.has_value()) << blind.error().message();
  EXPECT_TRUE(blind->message.starts_with("Audio unmuted (volume restored to 6; the volume before could not be read: "))
      << blind->message;
  EXPECT_EQ(volume(), 6);
  EXPECT_FALSE(fs::exists(own_file()));
}

TEST_F(AudioOps, OneHeadsetHasOneRecordHoweverItIsNamed) {
  // Regression: the record was keyed by how the headset was named, so a mute
  // without a serial and an unmute with it (or the reverse) lost the volume,
  // and the unmute set the default. The key is the headset's serial; a
  // network serial loses its dots and colon in the file name.
  ASSERT_TRUE(device().set_state({"volume", "3"}, 4));
  ASSERT_TRUE(ops_->mute(std::nullopt).has_value());
  EXPECT_EQ(read_file(own_file()), "4");
  EXPECT_FALSE(fs::exists(pre_mute_file("default")));
  ASSERT_EQ(ops_->unmute(serial()).value().message, "Audio unmuted (volume restored to 4)");
  ASSERT_TRUE(ops_->mute(serial()).has_value());
  ASSERT_EQ(ops_->unmute(std::nullopt).value().message, "Audio unmuted (volume restored to 4)");
  EXPECT_FALSE(fs::exists(own_file()));

  // A record an older mute without a serial left is read as the headset's,
  // and gives way to the next one saved.
  write_file(pre_mute_file("default"), "11");
  ASSERT_TRUE(device().set_state({"volume", "3"}, 0));
  ASSERT_EQ(ops_->unmute(serial()).value().message, "Audio unmuted (volume restored to 11)");
  EXPECT_FALSE(fs::exists(pre_mute_file("default")));
  write_file(pre_mute_file("default"), "2");
  ASSERT_TRUE(device().set_state({"volume", "3"}, 6));
  ASSERT_EQ(ops_->mute(serial()).value().message, "Audio muted (was 6)");
  EXPECT_FALSE(fs::exists(pre_mute_file("default")));
  ASSERT_EQ(ops_->unmute(serial()).value().message, "Audio unmuted (volume restored to 6)");

  // Regression: a serial with path syntax wrote outside the configuration
  // directory.
  ASSERT_TRUE(AudioOperations::save_pre_mute_volume("../../escape/x", 3));
  EXPECT_EQ(read_file(pre_mute_file("______escape_x")), "3");
  EXPECT_FALSE(fs::exists(config_dir().parent_path().parent_path() / "escape"));
  EXPECT_EQ(AudioOperations::load_pre_mute_volume("../../escape/x"), 3u);
}

TEST_F(AudioOps, FailedUnmuteKeepsTheRememberedVolume) {
  // Regression: the remembered volume was deleted before the set command, so
  // a failed unmute lost it.
  write_file(pre_mute_file("default"), "5");
  ASSERT_TRUE(device().set_state({"volume", "3"}, 0));
  ASSERT_TRUE(device().answer("cmd media_session volume --set 5 --stream 3", "", 1, "Error: audio service died\n"));
  auto failed = ops_->unmute(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Audio operation failed: Failed to unmute: ADB command failed: Error: audio service died\n");
  EXPECT_EQ(read_file(pre_mute_file("default")), "5");
  ASSERT_TRUE(device().forget("cmd media_session volume --set 5 --stream 3"));

  auto retried = ops_->unmute(std::nullopt);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(volume(), 5);
  EXPECT_FALSE(fs::exists(pre_mute_file("default")));
}

TEST_F(AudioOps, MuteSurvivesAFailedQuery) {
  // Regression: the mute said only "Audio muted", and the later unmute
  // presented the default as the user's volume. The mute says what it could
  // not read and what an unmute will set; nothing is saved for it.
  const std::string get = "cmd media_session volume --get --stream 3";
  ASSERT_TRUE(device().answer(get, "", 1, "cmd: Failure\n"));
  auto muted = ops_->mute(std::nullopt);
  ASSERT_TRUE(muted.has_value()) << muted.error().message();
  EXPECT_EQ(muted->message,
            "Audio muted (the volume before it could not be read: ADB command failed: cmd: Failure; unmute sets the "
            "default volume, 8)");
  EXPECT_FALSE(fs::exists(own_file()));
  EXPECT_EQ(volume(), 0);
  // Silent, or an answer without a volume: the same, with what was said.
  ASSERT_TRUE(device().answer(get, "", 1, ""));
  EXPECT_EQ(ops_->mute(std::nullopt).value().message,
            "Audio muted (the volume before it could not be read: ADB command failed: the command exited with status "
            "1 and printed nothing; unmute sets the default volume, 8)");
  ASSERT_TRUE(device().answer(get, "Service not ready\n", 0, ""));
  EXPECT_EQ(ops_->mute(std::nullopt).value().message,
            "Audio muted (the volume before it could not be read: no volume in \"Service not ready\"; unmute sets "
            "the default volume, 8)");
  EXPECT_FALSE(fs::exists(own_file()));
  // A volume saved by an earlier mute is kept, and named.
  write_file(own_file(), "6");
  EXPECT_EQ(ops_->mute(std::nullopt).value().message,
            "Audio muted (the volume before it could not be read: no volume in \"Service not ready\"; unmute "
            "restores the volume saved earlier, 6)");
  EXPECT_EQ(read_file(own_file()), "6");
  fs::remove(own_file());
  ASSERT_TRUE(device().forget(get));
  // Regression: the retry of that mute read the muted 0 and saved it.
  EXPECT_EQ(volume(), 0);
  EXPECT_EQ(ops_->mute(std::nullopt).value().message,
            "Audio muted (the volume was already 0, so none was saved; unmute sets the default volume, 8)");
  EXPECT_FALSE(fs::exists(own_file()));

  // Regression: a set the headset refused kept the volume this mute saved,
  // so a later unmute set it over the one the user chose meanwhile. The
  // failure is reported and the record is as it was before the mute.
  ASSERT_TRUE(device().set_state({"volume", "3"}, 9));
  ASSERT_TRUE(device().answer("cmd media_session volume --set 0 --stream 3", "", 1, "Error: denied\n"));
  auto failed = ops_->mute(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Audio operation failed: Failed to mute: ADB command failed: Error: denied\n");
  EXPECT_FALSE(fs::exists(own_file()));
  write_file(own_file(), "6");
  ASSERT_TRUE(device().answer("cmd media_session volume --set 0 --stream 3", "", 255, ""));
  ASSERT_FALSE(ops_->mute(std::nullopt).has_value());
  EXPECT_EQ(read_file(own_file()), "6");
  fs::remove(own_file());
  ASSERT_TRUE(device().forget("cmd media_session volume --set 0 --stream 3"));
  EXPECT_EQ(volume(), 9);
}

TEST_F(AudioOps, MuteWhoseVolumeCannotBeSavedChangesNothing) {
  // Regression: a volume that could not be saved was a debug line; the mute
  // said "(was 7)" and the unmute then set the default.
  ASSERT_TRUE(device().set_state({"volume", "3"}, 7));
  fs::create_directories(own_file() / "in-the-way");
  auto failed = ops_->mute(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().message();
  const std::string start = "Audio operation failed: Failed to mute: could not save the volume before the mute (7): " +
                            own_file().string() + ": ";
  EXPECT_EQ(text.rfind(start, 0), 0u) << text;
  EXPECT_NE(text.find("; nothing was changed"), std::string::npos) << text;
  EXPECT_EQ(volume(), 7);
  fs::remove_all(own_file());
}

}  // namespace
