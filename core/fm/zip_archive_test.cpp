#include "core/fm/zip_archive.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/engine/test_support.hpp"
#include "tests/skip.hpp"

namespace bc::core::fm {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempDir;

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output and exit status of a command line built by the test from its own temporary paths. In a
// UTF-8 locale whatever the test's own: outside one, unzip and zipinfo show a UTF-8 name as
// "#U00fc..." escapes, and unzip then takes a local header whose extra field it reads (as every
// one of ours, with its zip64 sizes) for a different name than its central header, although both
// hold the same bytes and flag (the test below checks that they do).
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(("LC_ALL=C.UTF-8 " + command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
bool have(const char* tool) {
  return run(std::string("command -v ") + tool + " >/dev/null").second == 0;
}

std::vector<std::string> listed_names(const fs::path& archive) {
  auto [out, rc] = run("zipinfo -1 '" + archive.string() + "'");
  std::vector<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// A small archive writer for hostile cases: stored entries with the given raw name bytes, flags,
// made-by system and Unix mode.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint16_t flags = 0;
  std::uint8_t system = 3;
  std::uint32_t mode = 0100644;
};
void put16(std::string& o, unsigned v) {
  o.push_back(char(v & 255));
  o.push_back(char((v >> 8) & 255));
}
void put32(std::string& o, unsigned long v) {
  for (int i = 0; i < 4; ++i) o.push_back(char((v >> (8 * i)) & 255));
}
void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size());
    const unsigned long offset = out.size();
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, e.data.size());
    put32(out, e.data.size());
    put16(out, e.name.size());
    put16(out, 0);
    out += e.name + e.data;
    put32(central, 0x02014b50);
    put16(central, (e.system << 8) | 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, e.data.size());
    put32(central, e.data.size());
    put16(central, e.name.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, static_cast<unsigned long>(e.mode) << 16);
    put32(central, offset);
    central += e.name;
  }
  const unsigned long cd_offset = out.size();
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, central.size());
  put32(out, cd_offset);
  put16(out, 0);
  write_file(path, out);
}

TEST(ZipWrite, ArchiveNamesAreTrimmedStrippedAndFree) {
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "src/a.txt", "a");
  const std::vector<std::string> paths = {(d / "src/a.txt").string()};
  EXPECT_EQ(*write_zip_archive(paths, d, "  Photos.zip \t"), (d / "Photos.zip").string());
  EXPECT_EQ(*write_zip_archive(paths, d, "Photos"), (d / "Photos (2).zip").string());
  fs::create_directory(d / "Photos (3).zip");
  EXPECT_EQ(*write_zip_archive(paths, d, "Photos"), (d / "Photos (4).zip").string());
  EXPECT_EQ(*write_zip_archive(paths, d, "Photos.ZIP"), (d / "Photos.ZIP.zip").string());
  EXPECT_EQ(*write_zip_archive(paths, d, "a.zip.zip"), (d / "a.zip").string());
  for (const char* bad : {"", "   ", ".zip", ".zip.zip", "a/b", "a\\b"}) {
    EXPECT_EQ(write_zip_archive(paths, d, bad).error().short_text(),
              "that archive name is not allowed")
        << bad;
  }
  auto missing = write_zip_archive(paths, d / "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(d / "nope"));
}

TEST(ZipWrite, EntriesSettingsAndOrderAsUnzipSeesThem) {
  if (!have("unzip") || !have("zipinfo")) BC_SKIP_UNLESS_CI() << "unzip/zipinfo not installed";
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "docs/a.txt", std::string(100000, 'a'));
  write_file(d / "docs/sub/b.txt", "bee");
  write_file(d / "docs/.hidden", "h");
  fs::create_directories(d / "docs/empty");
  fs::create_symlink(d / "docs/a.txt", d / "docs/link.txt");
  write_file(d / "r.pdf", "pdf");
  write_file(d / "ünï.txt", "u");
  // An archive written into the selected folder is not packed into itself.
  auto archive =
      write_zip_archive({(d / "docs").string(), (d / "r.pdf").string(), (d / "ünï.txt").string()},
                        d / "docs", "pack");
  ASSERT_TRUE(archive) << archive.error().short_text();
  auto names = listed_names(*archive);
  std::sort(names.begin(), names.end() - 2);
  EXPECT_EQ(names, (std::vector<std::string>{"docs/.hidden", "docs/a.txt", "docs/sub/b.txt",
                                             "r.pdf", "ünï.txt"}));
  auto [tested, rc] = run("unzip -t '" + *archive + "'");
  EXPECT_EQ(rc, 0) << tested;
  auto [info, info_rc] = run("zipinfo -v '" + *archive + "'");
  ASSERT_EQ(info_rc, 0) << info;
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = info.find(needle); at != std::string::npos; at = info.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("compression method:                             deflated"), 5u) << info;
  EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"), 5u);
  EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 5u);
  EXPECT_EQ(count("file system or operating system of origin:      Unix"), 5u);
  EXPECT_EQ(count("minimum software version required to extract:   4.5"), 5u);
  EXPECT_EQ(count("compression sub-type (deflation):               normal"), 5u);
  EXPECT_EQ(count("MS-DOS file attributes (00 hex):                none"), 5u);
  // Each local header carries the zip64 field with both sizes.
  const std::string bytes = file_bytes(*archive);
  std::size_t local_zip64 = 0;
  for (auto at = bytes.find("PK\x03\x04"); at != std::string::npos;
       at = bytes.find("PK\x03\x04", at + 1)) {
    const auto name_len = static_cast<unsigned char>(bytes[at + 26]) |
                          (static_cast<unsigned char>(bytes[at + 27]) << 8);
    const auto extra = bytes.substr(at + 30 + name_len, 4);
    if (extra == std::string("\x01\x00\x10\x00", 4)) ++local_zip64;
  }
  EXPECT_EQ(local_zip64, 5u);
  EXPECT_NE(info.find("ünï.txt"), std::string::npos);
  // The local and central headers of the UTF-8 name agree: its bytes, and the flag that says
  // they are UTF-8 (bit 11), in both.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  const std::string utf8_name = "ünï.txt";
  std::vector<std::pair<unsigned, std::string>> seen;  // (flags, name) of each header naming it
  for (const auto& [signature, flags_at, name_len_at, name_at] :
       {std::tuple<std::string, std::size_t, std::size_t, std::size_t>{"PK\x03\x04", 6, 26, 30},
        {"PK\x01\x02", 8, 28, 46}}) {
    for (auto at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      const std::string name = bytes.substr(at + name_at, u16(at + name_len_at));
      if (name == utf8_name) seen.emplace_back(u16(at + flags_at), name);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, std::string>>{{0x0800u, utf8_name},
                                                                  {0x0800u, utf8_name}}));
}

TEST(ZipWrite, FailuresKeepWhatWasWritten) {
  if (!have("unzip")) BC_SKIP_UNLESS_CI() << "unzip not installed";
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "one/photo.jpg", "1");
  write_file(d / "two/photo.jpg", "2");
  auto dup = write_zip_archive({(d / "one/photo.jpg").string(), (d / "two/photo.jpg").string()}, d,
                               "dups");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().short_text(), "invalid Zip archive: Duplicate filename: photo.jpg");
  EXPECT_EQ(listed_names(d / "dups.zip"), (std::vector<std::string>{"photo.jpg"}));

  auto missing = write_zip_archive({(d / "gone.txt").string()}, d, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(listed_names(d / "gone.zip"), (std::vector<std::string>{"gone.txt"}));
  EXPECT_EQ(run("unzip -t '" + (d / "gone.zip").string() + "'").second, 0);

  auto bad = write_zip_archive({"/"}, d, "root");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), "bad path");

  fs::create_directories(d / "empty");
  auto empty = write_zip_archive({(d / "empty").string()}, d, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 22u);  // the end record alone
}

// A named pipe (or anything else that is neither a file nor a folder) is refused before its entry
// is begun, instead of blocking on the open for a writer that never comes.
TEST(ZipWrite, WhatIsNeitherAFileNorAFolderIsRefused) {
  if (!have("unzip")) BC_SKIP_UNLESS_CI() << "unzip not installed";
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "a.txt", "a");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink(d / "pipe", d / "to-pipe");
  for (const char* selected : {"pipe", "to-pipe"}) {
    const std::string name = std::string("with-") + selected;
    auto zipped = write_zip_archive({(d / "a.txt").string(), (d / selected).string()}, d, name);
    ASSERT_FALSE(zipped) << selected;
    EXPECT_EQ(zipped.error().short_text(),
              std::string("'") + selected + "' is neither a file nor a folder");
    EXPECT_EQ(listed_names(d / (name + ".zip")), (std::vector<std::string>{"a.txt"}));
  }
}

TEST(ZipExtract, RoundTripAndFolderNames) {
  TempDir t;
  const fs::path d = t.path();
  write_file(d / "src/photos/a.jpg", std::string(70000, 'q'));
  write_file(d / "src/photos/sub/b.txt", "b");
  auto archive = write_zip_archive({(d / "src/photos").string()}, d, "photos");
  ASSERT_TRUE(archive);
  fs::create_directories(d / "out");
  EXPECT_EQ(*extract_zip_archive(*archive, d / "out"), (d / "out/photos").string());
  EXPECT_EQ(file_bytes(d / "out/photos/photos/a.jpg"), std::string(70000, 'q'));
  EXPECT_EQ(file_bytes(d / "out/photos/photos/sub/b.txt"), "b");
  EXPECT_EQ(*extract_zip_archive(*archive, d / "out"), (d / "out/photos (2)").string());
  write_file(d / "out/photos (3)", "a file takes the name too");
  EXPECT_EQ(*extract_zip_archive(*archive, d / "out"), (d / "out/photos (4)").string());

  write_raw_zip(d / "backup.tar.zip", {});
  EXPECT_EQ(*extract_zip_archive(d / "backup.tar.zip", d / "out"), (d / "out/backup.tar").string());
  EXPECT_TRUE(fs::is_empty(d / "out/backup.tar"));

  write_file(d / "text.zip", "this is no archive");
  auto not_zip = extract_zip_archive(d / "text.zip", d / "out");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().short_text().rfind("invalid Zip archive: ", 0), 0u);
  EXPECT_FALSE(fs::exists(d / "out/text"));
  EXPECT_EQ(extract_zip_archive(d / "none.zip", d / "out").error().short_text(),
            "No such file or directory (os error 2)");
}

TEST(ZipExtract, HostileArchivesWriteNothingOutside) {
  TempDir t;
  const fs::path d = t.path();
  fs::create_directories(d / "out");
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;
    std::vector<std::string> present;  // below the output folder
  };
  RawEntry link_out{"up", "../..", 0, 3, 0120777};
  RawEntry link_abs{"abs", "/etc", 0, 3, 0120777};
  RawEntry link_in{"inner", "sub", 0, 3, 0120777};
  const std::vector<Case> cases = {
      {"slip",
       {{"ok.txt", "1"}, {"../evil.txt", "e"}},
       "invalid Zip archive: Invalid file path",
       {"ok.txt"}},
      {"deep-slip", {{"a/../../evil.txt", "e"}}, "invalid Zip archive: Invalid file path", {}},
      {"absolute", {{"/abs.txt", "e"}}, "invalid Zip archive: Invalid file path", {}},
      {"drive", {{"C:\\x.txt", "e"}}, "invalid Zip archive: Invalid file path", {}},
      {"unc", {{"\\\\server\\share\\x.txt", "e"}}, "invalid Zip archive: Invalid file path", {}},
      {"link-out", {link_out}, "invalid Zip archive: Invalid file path", {}},
      {"link-abs", {link_abs}, "invalid Zip archive: Invalid file path", {}},
      {"through-link",
       {{"sub/x", "1"}, link_in, {"inner/y.txt", "through"}},
       "invalid Zip archive: Invalid base path",
       {"sub/x", "inner"}},
      {"file-over-link",
       {{"sub/x", "1"}, link_in, {"inner", "over"}},
       "invalid Zip archive: Invalid base path",
       {"sub/x"}},
      {"encrypted",
       {{"plain.txt", "p"}, {"secret.txt", "0123456789abcdef", 1}},
       "unsupported Zip archive: Password required to decrypt file",
       {"plain.txt"}},
      {"bad-utf8-link",
       {{"l", "\xff\xfe", 0, 3, 0120777}},
       "invalid Zip archive: Invalid UTF-8 as symlink target",
       {}},
  };
  for (const auto& c : cases) {
    const fs::path archive = d / (c.label + ".zip");
    write_raw_zip(archive, c.entries);
    auto result = extract_zip_archive(archive, d / "out");
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().short_text(), c.error) << c.label;
    for (const auto& p : c.present) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(d / "out" / c.label / p))) << c.label << " " << p;
    }
    EXPECT_FALSE(fs::exists(d / "evil.txt"));
    EXPECT_FALSE(fs::exists(d / "out/evil.txt"));
    EXPECT_FALSE(fs::exists(d / "abs.txt"));
    EXPECT_FALSE(fs::exists(d / "out" / c.label / "sub/y.txt")) << c.label;
    EXPECT_EQ(file_bytes(d / "out" / c.label / "sub/x").size() <= 1, true);
  }
}

TEST(ZipExtract, NamesLinksAndFolders) {
  TempDir t;
  const fs::path d = t.path();
  write_raw_zip(d / "names.zip", {{"a/../b.txt", "b"},
                                  {"x/y/c.txt", "c"},
                                  {"dir/", ""},
                                  {"caf\x82.txt", "cp437"},  // CP437 é without the UTF-8 flag
                                  {"\xc3\xa9t\xc3\xa9.txt", "utf8", 1u << 11},  // flagged UTF-8
                                  {"win\\sub.txt", "w", 0, 0, 0},
                                  {"link", "x/y/c.txt", 0, 3, 0120777},
                                  {"dos-link", "x", 0, 0, 0120777}});
  auto folder = extract_zip_archive(d / "names.zip", d);
  ASSERT_TRUE(folder) << folder.error().short_text();
  const fs::path o = d / "names";
  EXPECT_EQ(file_bytes(o / "b.txt"), "b");
  EXPECT_EQ(file_bytes(o / "x/y/c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(o / "dir"));
  EXPECT_EQ(file_bytes(o / "café.txt"), "cp437");
  EXPECT_EQ(file_bytes(o / "été.txt"), "utf8");
  EXPECT_EQ(file_bytes(o / "win/sub.txt"), "w");
  EXPECT_TRUE(fs::is_symlink(o / "link"));
  EXPECT_EQ(fs::read_symlink(o / "link"), "x/y/c.txt");
  EXPECT_FALSE(fs::is_symlink(o / "dos-link"));  // made on DOS: never a link
  EXPECT_EQ(file_bytes(o / "dos-link"), "x");
}

// Link targets are read the way the kernel resolves them: '/' alone separates components, so a
// backslash is part of a name, a leading one is no root and "C:" is no drive.
TEST(ZipExtract, LinkTargetsAreResolvedAsTheKernelDoes) {
  TempDir t;
  const fs::path d = t.path();
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;  // empty: extracted, the link holding its target unchanged
  };
  const std::vector<Case> cases = {
      // The kernel climbs once above the link's folder: "a\b\c" is one name.
      {"escapes",
       {{"l", "a\\b\\c/../..", 0, 3, 0120777}},
       "invalid Zip archive: Invalid file path"},
      {"escapes-deeper",
       {{"s/l", "x\\y/../../..", 0, 3, 0120777}},
       "invalid Zip archive: Invalid file path"},
      // One name in the link's own folder, however many backslashes and dots it holds.
      {"one-name", {{"l", "x\\..\\..", 0, 3, 0120777}}, ""},
      {"leading-backslash", {{"l", "\\etc", 0, 3, 0120777}}, ""},
      {"drive-letter", {{"l", "C:\\x", 0, 3, 0120777}}, ""},
      // Through such a link the entry is refused as a path through a link, not as an escape.
      {"through",
       {{"l", "..\\x", 0, 3, 0120777}, {"l/y.txt", "y"}},
       "invalid Zip archive: Invalid base path"},
  };
  for (const auto& c : cases) {
    const fs::path archive = d / (c.label + ".zip");
    write_raw_zip(archive, c.entries);
    auto result = extract_zip_archive(archive, d / "out");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().short_text();
      const fs::path link = d / "out" / c.label / c.entries[0].name;
      ASSERT_TRUE(fs::is_symlink(link)) << c.label;
      EXPECT_EQ(fs::read_symlink(link).string(), c.entries[0].data) << c.label;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().short_text(), c.error) << c.label;
    }
  }
}

TEST(ZipExtract, ALinkThroughAnotherLinkCannotLeave) {
  TempDir t;
  const fs::path d = t.path();
  // "d/l1" points at "..", lexically inside; "l2" through it would climb out.
  write_raw_zip(d / "chain.zip",
                {{"d/f", "1"}, {"d/l1", "..", 0, 3, 0120777}, {"l2", "d/l1/..", 0, 3, 0120777}});
  auto chained = extract_zip_archive(d / "chain.zip", d);
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().short_text(), "invalid Zip archive: Invalid file path");
  write_raw_zip(d / "later.zip", {{"l2", "d/l1/..", 0, 3, 0120777}, {"d/l1", "..", 0, 3, 0120777}});
  auto later = extract_zip_archive(d / "later.zip", d);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().short_text(), "invalid Zip archive: Invalid file path");
}

// A pipe (or a device) named like an archive is refused at once, as the writer refuses one, instead
// of waiting for a writer that never comes; no folder is made for it, nor for a folder.
TEST(ZipExtract, WhatIsNotAFileIsRefusedAtOnce) {
  TempDir t;
  const fs::path d = t.path();
  ASSERT_EQ(::mkfifo((d / "pipe.zip").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", d / "device.zip");
  fs::create_directories(d / "out");
  for (const char* name : {"pipe.zip", "device.zip"}) {
    const fs::path archive = d / name;
    auto extracting =
        std::async(std::launch::async, [&] { return extract_zip_archive(archive, d / "out"); });
    bool answered = extracting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A blocked open is let go by a writer coming and going, so the test ends either way.
    while (extracting.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (const int w = ::open(archive.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0)
        ::close(w);
    }
    EXPECT_TRUE(answered) << name << ": the extraction waited on the pipe";
    auto extracted = extracting.get();
    ASSERT_FALSE(extracted) << name;
    EXPECT_EQ(extracted.error().short_text(),
              std::string("'") + name + "' is neither a file nor a folder");
    EXPECT_TRUE(fs::is_empty(d / "out")) << name;
  }
  // A folder is no archive either: the system says so, as it would for any file it cannot read.
  fs::create_directories(d / "folder.zip");
  auto folder = extract_zip_archive(d / "folder.zip", d / "out");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().short_text(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_empty(d / "out"));
}

}  // namespace
}  // namespace bc::core::fm
