// The install strategies: hostile ZIP archives made with Python's zipfile
// and the zip program, tar archives from the system tar, plain binaries,
// and the disk-image and package flows against stand-in macOS tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/tools/handlers.h"
#include "test_support/scoped_env.h"
#include "utils/subprocess.h"

namespace qlix_lib::core::tools::handlers {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Gives each test a folder of its own and removes it at the end of the scope. Declared first in a
// test or fixture, it is destroyed last, after everything that uses paths inside it.
struct TempDir {
  fs::path path;
  TempDir() {
    // `mkdtemp` replaces the six X characters in place, so it needs a writable string, and `path`
    // is taken from it only afterwards.
    std::string t = (fs::temp_directory_path() / "qlix-handlers-XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    fs::remove_all(path, ec);
  }
};

// The stream is a temporary, so the file is flushed and closed at the end of that statement,
// before its mode is set. That matters for the scripts written here, since running a file still
// open for writing can fail.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = static_cast<fs::perms>(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// A file that can't be opened reads as an empty string, without an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes a ZIP at `out` from `entries`: [name, content, mode] where a mode
// with the link bits makes a link whose target is the content.
void python_zip(const fs::path& out, const nlohmann::json& entries) {
  // The Unix mode sits in the upper 16 bits of `external_attr`, and `create_system` 3 marks the
  // entry as made on Unix. A link's mode 0120777 is 0xA1FF, so the attribute becomes 0xA1FF0000.
  const std::string script =
      "import json, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for name, content, mode in json.loads(sys.argv[2]):\n"
      "        i = zipfile.ZipInfo(name)\n"
      "        i.create_system = 3\n"
      "        i.external_attr = (mode & 0xFFFF) << 16\n"
      "        i.compress_type = zipfile.ZIP_DEFLATED\n"
      "        z.writestr(i, content)\n";
  auto r = utils::Subprocess::run({"python3", "-c", script, out.string(), entries.dump()});
  // A fatal assertion in a helper returns only from the helper. The calling test goes on and then
  // also fails on the absent archive.
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().message());
}

// Each hostile archive writes nothing outside the install folder.
TEST(ZipExtract, HostileArchivesStayInside) {
  // No case sets `fails`: a refused entry is skipped and the extraction as a whole still succeeds,
  // so `written` lists just the entries that were accepted, in order. In "link through a link",
  // "a/.." looks like the install folder itself, but following "a" to "." first makes it the
  // parent, so only "a" may appear. Each entry has three items, which keeps the JSON library from
  // reading a list of pairs as an object.
  struct Case {
    const char* name;
    nlohmann::json entries;
    std::vector<std::string> written;  // relative to the install folder
    bool fails = false;
  } cases[] = {
      {"climbing name", {{"../evil.txt", "x", 0100644}, {"ok.txt", "ok", 0100644}}, {"ok.txt"}},
      {"absolute name", {{"/tmp/qlix-abs-evil.txt", "x", 0100644}}, {}},
      {"link out with ..", {{"up", "../../sentinel", 0120777}}, {}},
      {"absolute link", {{"etc", "/etc", 0120777}}, {}},
      {"link to the parent", {{"d", "..", 0120777}}, {}},
      {"relative link inside",
       {{"lib/real.so", "so", 0100644}, {"lib/link.so", "real.so", 0120777}},
       {"lib/real.so", "lib/link.so"}},
      {"link through a link", {{"a", ".", 0120777}, {"b", "a/..", 0120777}}, {"a"}},
      {"file through a link made earlier in the archive",
       {{"sub", "../../sentinel", 0120777}, {"sub/x.txt", "x", 0100644}},
       {"sub/x.txt"}},
      {"set-id bits are dropped", {{"tool", "#!/bin/sh\n", 0106755}}, {"tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path sentinel = tmp.path / "sentinel";
    // The install folder lies two levels down so that "../../sentinel" names the real folder
    // beside "root". An extractor that followed such a link would leave a file there.
    const fs::path install = tmp.path / "root" / "install";
    fs::create_directories(sentinel);
    fs::create_directories(install);
    const fs::path archive = tmp.path / "a.zip";
    python_zip(archive, c.entries);
    auto r = zip_extract(archive, install);
    ASSERT_EQ(!r, c.fails) << (r ? "" : r.error().report());
    if (r) {
      std::vector<std::string> got;
      // `lexically_relative` works on the text alone. Resolving links would turn "lib/link.so"
      // into "lib/real.so" and hide which entry was reported.
      for (const auto& p : *r) got.push_back(p.lexically_relative(install).string());
      EXPECT_EQ(got, c.written);
    }
    EXPECT_TRUE(fs::is_empty(sentinel));
    // "../evil.txt" would land in "root", so that folder must still hold one entry, the install
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "root"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("/tmp/qlix-abs-evil.txt"));
    // The extra checks are picked by the case's name, so renaming the case in the table without
    // changing it here would silently skip them.
    if (std::string(c.name) == "set-id bits are dropped") {
      struct stat st {};
      ASSERT_EQ(::stat((install / "tool").c_str(), &st), 0);
      // The entry's mode 0106755 is a regular file with the set-user and set-group bits; the mask
      // 07777 would show those bits if they had survived.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (std::string(c.name) == "relative link inside") {
      EXPECT_EQ(fs::read_symlink(install / "lib" / "link.so"), "real.so");
      EXPECT_EQ(read_file(install / "lib" / "link.so"), "so");
    }
  }
}

// The zip program with -y stores a link as a link; the one leading out is
// not made.
TEST(ZipExtract, ZipProgramLinksAndSizeCap) {
  TempDir tmp;
  fs::create_directories(tmp.path / "src" / "bin");
  fs::create_directories(tmp.path / "sentinel");
  write_file(tmp.path / "src" / "bin" / "tool", "#!/bin/sh\necho hi\n", static_cast<fs::perms>(0755));
  fs::create_symlink("bin/tool", tmp.path / "src" / "run");
  // The target is absolute and exists, so a link made by mistake would lead to a real folder.
  fs::create_symlink(tmp.path / "sentinel", tmp.path / "src" / "escape");
  utils::RunOptions in_src;
  // Running zip inside "src" with "." stores names relative to that folder, such as "bin/tool",
  // which the checks below expect under the install folder.
  in_src.cwd = tmp.path / "src";
  auto zip = utils::Subprocess::run({"zip", "-qry", (tmp.path / "a.zip").string(), "."}, in_src);
  ASSERT_TRUE(zip && zip->status.success()) << (zip ? zip->stderr_data : zip.error().message());
  const fs::path install = tmp.path / "install";
  auto r = zip_extract(tmp.path / "a.zip", install);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(fs::is_symlink(install / "run"));
  // `symlink_status` looks at the link itself. A plain `exists` follows it and would miss a link
  // whose target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(install / "escape")));
  EXPECT_EQ(fs::status(install / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_empty(tmp.path / "sentinel"));

  // The script packed above is 18 bytes long, well over the limit of 4, so this one small archive
  // is enough to reach the cap.
  auto capped = zip_extract(tmp.path / "a.zip", tmp.path / "capped", 4);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().report().find("unpacks to more than 4 bytes"), std::string::npos);

  // The text starts with the signature of a ZIP entry but has no central directory, so a check of
  // the first bytes alone would accept it.
  write_file(tmp.path / "bad.zip", "PK\x03\x04 not really a zip");
  EXPECT_EQ(zip_extract(tmp.path / "bad.zip", tmp.path / "x").error().message(), "Failed to read ZIP archive");
  // An archive with no entries counts as a success: the list is empty, yet the target folder is
  // still made.
  python_zip(tmp.path / "empty.zip", nlohmann::json::array());
  auto empty = zip_extract(tmp.path / "empty.zip", tmp.path / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(tmp.path / "empty"));
}

// The system tar (run without owners or special bits) does not write
// through a link the archive made, nor outside with "..".
TEST(TarExtract, HostileArchiveStaysInside) {
  TempDir tmp;
  fs::create_directories(tmp.path / "sentinel");
  // The link comes first, so "sub/x.txt" would pass through it into the sentinel folder.
  // `TarInfo.size` has to match the data, because `addfile` copies only that many bytes.
  const std::string script =
      "import io, sys, tarfile\n"
      "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
      "    l = tarfile.TarInfo('sub'); l.type = tarfile.SYMTYPE; l.linkname = sys.argv[2]; t.addfile(l)\n"
      "    for name in ('sub/x.txt', '../up.txt'):\n"
      "        f = tarfile.TarInfo(name); f.size = 1; f.mode = 0o4755; t.addfile(f, io.BytesIO(b'x'))\n"
      "    f = tarfile.TarInfo('ok.txt'); f.size = 2; t.addfile(f, io.BytesIO(b'ok'))\n";
  auto made = utils::Subprocess::run(
      {"python3", "-c", script, (tmp.path / "evil.tar.gz").string(), (tmp.path / "sentinel").string()});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().message());
  const fs::path install = tmp.path / "root" / "install";
  (void)tar_extract(tmp.path / "evil.tar.gz", install);  // tar reports the refused members
  EXPECT_TRUE(fs::is_empty(tmp.path / "sentinel"));
  EXPECT_FALSE(fs::exists(tmp.path / "root" / "up.txt"));
  // The good member is last in the archive, which shows that extraction carries on after the
  // refused ones.
  EXPECT_EQ(read_file(install / "ok.txt"), "ok");
}

// Matching ignores case and needs the full ending with its dot, so "zip" and "x.zi" fall back to
// Binary. A bare ".tar" or ".gz" does too; only the compressed tar endings select Tar.
TEST(InstallHandlers, ChoiceByFileName) {
  struct Case {
    const char* name;
    InstallHandler kind;
  } cases[] = {
      {"Tool.TAR.GZ", InstallHandler::Tar}, {"tool.tar", InstallHandler::Binary}, {"a.gz", InstallHandler::Binary},
      {"x.zi", InstallHandler::Binary},     {"zip", InstallHandler::Binary},      {"setup.exe", InstallHandler::Nsis},
      {"a.tgz", InstallHandler::Tar},       {"a.tar.xz", InstallHandler::Tar},    {"A.DMG", InstallHandler::Dmg},
      {"b.pkg", InstallHandler::Pkg},       {"c.msi", InstallHandler::Msi},       {"d.zip", InstallHandler::Zip}};
  for (const Case& c : cases) EXPECT_EQ(from_filename(c.name), c.kind) << c.name;
  TempDir tmp;
  // No "setup.exe" was written, so getting this message shows that the platform is checked before
  // the file is looked at. The target folder isn't created either.
  EXPECT_EQ(install(InstallHandler::Nsis, tmp.path / "setup.exe", tmp.path / "x").error().message(),
            "NSIS installation is only supported on Windows");
  EXPECT_FALSE(fs::exists(tmp.path / "x"));
}

TEST(InstallHandlers, TarFlattensOneWrapperAndBinaryCopies) {
  TempDir tmp;
  write_file(tmp.path / "src" / "tool-1.0" / "bin" / "tool", "t", static_cast<fs::perms>(0755));
  write_file(tmp.path / "src" / "tool-1.0" / "README", "r");
  // `-C` makes every member start with "tool-1.0/", the single wrapper folder that the install
  // step is expected to strip.
  auto tar = utils::Subprocess::run(
      {"tar", "-czf", (tmp.path / "Tool.TAR.GZ").string(), "-C", (tmp.path / "src").string(), "tool-1.0"});
  ASSERT_TRUE(tar && tar->status.success());
  auto n = install(InstallHandler::Tar, tmp.path / "Tool.TAR.GZ", tmp.path / "out");
  ASSERT_TRUE(n) << n.error().report();
  // The count covers files, here "bin/tool" and "README", and not folders.
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(tmp.path / "out" / "bin" / "tool"));
  EXPECT_FALSE(fs::exists(tmp.path / "out" / "tool-1.0"));
  write_file(tmp.path / "broken.tar.gz", "not a tar");
  auto bad = install(InstallHandler::Tar, tmp.path / "broken.tar.gz", tmp.path / "out2");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to extract TAR archive: ")) << bad.error().message();

  write_file(tmp.path / "dl" / "trace_processor_shell", "bin");
  // The source was written with mode 0644, so the 0755 checked next must come from the install
  // step. The source file has to remain, as this is a copy and not a move.
  ASSERT_EQ(*install(InstallHandler::Binary, tmp.path / "dl" / "trace_processor_shell", tmp.path / "bin"), 1u);
  EXPECT_EQ(fs::status(tmp.path / "bin" / "trace_processor_shell").permissions(), static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::exists(tmp.path / "dl" / "trace_processor_shell"));
  // A folder that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(collect_extracted_files(tmp.path / "missing")->empty());
}

// Stand-in macOS tools on PATH: hdiutil "mounts" IMAGE.contents by copying
// it to the mount point; installer and pkgutil keep their state in files.
class MacTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path / "bin";
    fs::create_directories(bin_);
    log_ = tmp_.path / "calls.log";
    // While attaching, each argument other than the mount point overwrites `img`, so the image
    // must be the last of them. Detaching takes the final argument as the mount point and empties
    // it, so that the folder can then be removed.
    write_tool("hdiutil", R"(echo "hdiutil $*" >> "$LOG"
case "$1" in
  attach) mp=""; img=""; while [ $# -gt 0 ]; do case "$1" in -mountpoint) mp="$2"; shift;; *) img="$1";; esac; shift; done
          if [ -f "$img.license" ]; then echo "Software License Agreement" >&2; exit 1; fi
          cp -R "$img.contents/." "$mp/"; echo "$mp" >> "$STATE/mounted";;
  detach) for a; do mp="$a"; done; rm -rf "$mp"/* ; echo "$mp" >> "$STATE/detached";;
esac)");
    // The fourth argument is the value after "-target" in "-pkg FILE -target VALUE"; with the
    // arguments in another order the failure for the user's home would not trigger. A failed call
    // exits before it records the package id.
    write_tool("installer", R"(echo "installer $*" >> "$LOG"
if [ "$4" = "CurrentUserHomeDirectory" ] && [ -f "$STATE/user-fails" ]; then echo "installer: Error - target volume" ; exit 1; fi
echo com.zelt.tool >> "$STATE/pkgs")");
    // Until the installer script has succeeded there is no "pkgs" file, so `--pkgs` prints nothing
    // and ends with a failure code.
    write_tool("pkgutil", R"(case "$1" in
  --pkgs) cat "$STATE/pkgs" 2>/dev/null;;
  --pkg-info) printf 'package-id: %s\nvolume: %s\nlocation: Applications\n' "$2" "$STATE/vol/";;
  --files) printf 'Applications/Tool.app\nApplications/Tool.app/Contents/Info.plist\n';;
esac)");
    state_ = tmp_.path / "state";
    fs::create_directories(state_ / "vol" / "Applications" / "Tool.app" / "Contents");
    // The scripts' folder goes in front of the real PATH, so they are found first while their own
    // calls to cp, cat and rm still work. TMPDIR points into the test's folder, which makes the
    // mount point's location predictable.
    env_.set("PATH", bin_.string() + ":" + std::getenv("PATH"))
        .set("LOG", log_.string())
        .set("STATE", state_.string())
        .set("TMPDIR", (tmp_.path / "tmp").string());
    fs::create_directories(tmp_.path / "tmp");
  }
  void write_tool(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body + "\n", static_cast<fs::perms>(0755));
  }
  // Members are destroyed in reverse order, so `env_` goes before the folder its values point
  // into.
  TempDir tmp_;
  fs::path bin_, log_, state_;
  ScopedEnv env_;
};

TEST_F(MacTools, DiskImageCopiesBundlesAndDetachesWhatItAttached) {
  const fs::path image = tmp_.path / "Hub.dmg";
  write_file(image, "img");
  write_file(tmp_.path / "Hub.dmg.contents" / "Unity Hub.app" / "Contents" / "Info.plist", "p");
  // The upper-case ending must count as a bundle as well, which gives the 2 expected below; the
  // README must not be counted.
  write_file(tmp_.path / "Hub.dmg.contents" / "Other.APP" / "x", "x");
  write_file(tmp_.path / "Hub.dmg.contents" / "README", "r");
  const fs::path dest = tmp_.path / "Applications";
  // An earlier install holds a file that the new bundle lacks. It has to be gone afterwards, so a
  // bundle is replaced and not merged into the old one.
  write_file(dest / "Unity Hub.app" / "old-file", "old");
  auto n = dmg_install(image, dest);
  ASSERT_TRUE(n) << n.error().report();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(fs::exists(dest / "Unity Hub.app" / "Contents" / "Info.plist"));
  EXPECT_FALSE(fs::exists(dest / "Unity Hub.app" / "old-file"));
  const std::string calls = read_file(log_);
  EXPECT_EQ(calls.find("-noverify"), std::string::npos) << calls;
  EXPECT_NE(calls.find("hdiutil detach -quiet"), std::string::npos);
  // The mount point was ours, private, and is gone.
  const std::string mounted = read_file(state_ / "mounted");
  // `rfind` with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(mounted.rfind((tmp_.path / "tmp" / ("qlix-" + std::to_string(::getuid())) / "qlix_dmg_").string(), 0), 0u)
      << mounted;
  // The last character is the newline written by echo. Cutting it off leaves a usable path only
  // while the file holds a single line, so this check has to come before the next images are
  // attached.
  EXPECT_FALSE(fs::exists(mounted.substr(0, mounted.size() - 1)));

  // A licence prompt cannot be answered; one with no bundle lists what it holds.
  write_file(tmp_.path / "Lic.dmg", "img");
  // The hdiutil script only tests that this file exists, so empty content is enough to make
  // attaching fail.
  write_file(tmp_.path / "Lic.dmg.license", "");
  EXPECT_TRUE(dmg_install(tmp_.path / "Lic.dmg", dest)
                  .error()
                  .message()
                  .starts_with("DMG requires accepting a license agreement"));
  write_file(tmp_.path / "Empty.dmg", "img");
  fs::create_directories(tmp_.path / "Empty.dmg.contents" / "Folder");
  EXPECT_EQ(dmg_install(tmp_.path / "Empty.dmg", dest).error().message(),
            "No .app bundle found in DMG. Contents of mounted volume:\n  - Folder");
}

TEST_F(MacTools, PackageFallsBackToSystemWideAndLinksTheBundle) {
  // The mere presence of this file makes the install into the user's home fail, which forces the
  // second attempt with "/" as target.
  write_file(state_ / "user-fails", "");
  const fs::path dest = tmp_.path / "install";
  auto n = pkg_install(tmp_.path / "Tool.pkg", dest);
  ASSERT_TRUE(n) << n.error().report();
  EXPECT_EQ(*n, 2u);  // the install prefix and the bundle
  EXPECT_TRUE(fs::is_symlink(dest / "Tool.app"));
  // The target is put together from what the pkgutil script reports, the volume "vol/" and the
  // location "Applications", and ends in the bundle that `SetUp` created there.
  EXPECT_EQ(fs::read_symlink(dest / "Tool.app"), state_ / "vol" / "Applications" / "Tool.app");
  const auto receipt = nlohmann::json::parse(read_file(dest / ".pkg_receipt.json"));
  EXPECT_EQ(receipt["install_target"], "/");
  EXPECT_EQ(receipt["package_ids"], nlohmann::json::array({"com.zelt.tool"}));
  EXPECT_NE(read_file(log_).find("installer -pkg " + (tmp_.path / "Tool.pkg").string() + " -target /"),
            std::string::npos);

  // The volume "/" and the location "Applications" must join with a single slash, and the carriage
  // return at the line's end must not reach the prefix. Text without a volume and location gives
  // no result.
  auto info = parse_pkg_info("package-id: x\nvolume: /\nlocation: Applications\r\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->install_prefix, "/Applications");
  EXPECT_FALSE(parse_pkg_info("package-id: x\n"));
}

// A stand-in uninstaller notes its arguments and ends as told.
TEST(NsisUninstaller, RunsSilentlyInItsFolderAndReportsItsEnd) {
  TempDir tmp;
  // The space in the folder name shows that the path reaches the uninstaller as one argument,
  // without added quotes.
  const fs::path folder = tmp.path / "Tool Dir";
  const fs::path log = tmp.path / "args.log";
  const fs::path uninstaller = folder / "Uninstall Tool.exe";
  struct Case {
    const char* name;
    const char* ending;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"success", "exit 0", std::nullopt},
      {"a failing uninstaller", "exit 4", "Uninstaller exited with code 4"},
      {"one ended by a signal", "kill -9 $$", "Uninstaller exited with code -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script prints one argument per line, so the log shows both where arguments split and
    // their order. NSIS requires "_?=" to come last, and with it the uninstaller runs in place
    // instead of from a temporary copy, so its real end can be waited for.
    write_file(uninstaller, "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n" + c.ending + "\n",
               static_cast<fs::perms>(0755));
    // The script appends to its log, so the previous case's lines must go first.
    fs::remove(log);
    auto ran = run_nsis_uninstaller(uninstaller);
    EXPECT_EQ(read_file(log), "/S\n_?=" + folder.string() + "\n");
    if (c.error) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message(), *c.error);
    } else {
      EXPECT_TRUE(ran) << ran.error().report();
    }
  }
  // A program that can't be started gets a message of its own with the path, distinct from one
  // that ran and failed.
  auto missing = run_nsis_uninstaller(tmp.path / "none.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to run uninstaller: " + (tmp.path / "none.exe").string());
}

}  // namespace
}  // namespace qlix_lib::core::tools::handlers
