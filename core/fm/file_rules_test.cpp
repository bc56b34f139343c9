/*
 * Pins the name and size rules with tables of inputs and expected answers, one test per public
 * function. The loops use EXPECT and print the row's input, so a failing row is identified and the
 * remaining rows still run. No files are created, because the rules look only at texts and
 * numbers. A change to a table or limit in the rules should be matched by rows here.
 */
#include "core/fm/file_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bc::core::fm {
namespace {

TEST(FileRules, NeverWalkedFolderNames) {
  struct Case {
    std::string name;
    bool skipped;
  };
  // The rejected rows guard whole-name matching: "templates" and "cache-old" only begin with a
  // listed name. "TÉMP" shows that folding leaves the accented letter alone, so it does not turn
  // into "temp".
  const Case cases[] = {
      {"Temp", true},
      {"TEMP", true},
      {"tmp", true},
      {"Program Files (x86)", true},
      {"$Recycle.Bin", true},
      {"System Volume Information", true},
      {"AppData", true},
      {".git", true},
      {"node_modules", true},
      {"__pycache__", true},
      {".thumbnails", true},
      {"cache", true},
      {"tmp2", false},
      {"templates", false},
      {"cache-old", false},
      {"Windows.old", false},
      {"", false},
      {"TÉMP", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_skipped_folder_name(c.name), c.skipped) << c.name;
  }
}

TEST(FileRules, LitterNames) {
  struct Case {
    std::string name;
    bool litter;
  };
  // "x.partial" contains ".part" but does not end with it, and "tmp.txt" has the word without the
  // ending. "~" and "~$" mark the shortest possible match, while ".tmp" is a name made of nothing
  // but the ending.
  const Case cases[] = {
      {"Desktop.INI", true},
      {"THUMBS.DB", true},
      {".DS_Store", true},
      {"~$report.docx", true},
      {"movie.mkv.part", true},
      {"setup.exe.crdownload", true},
      {"x.download", true},
      {".tmp", true},
      {"a.TEMP", true},
      {"x.partial", false},
      {"tmp.txt", false},
      {"~", false},
      {"~$", true},
      {"report.docx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_litter_file_name(c.name), c.litter) << c.name;
  }
}

TEST(FileRules, KindsByExtension) {
  struct Case {
    std::string name;
    std::string kind;
  };
  // Without a dot the whole name serves as the extension, hence "Zip" is an archive and "mp3"
  // audio. With several dots only the last part counts, so "backup.tar.gz" is judged by "gz".
  const Case cases[] = {
      {"photo.JPG", "image"},
      {"song.FLAC", "audio"},
      {"clip.webm", "video"},
      {"notes.md", "document"},
      {"backup.tar.gz", "archive"},
      {"tool.AppImage", "app"},
      {"README", "other"},
      {"name.", "other"},
      {"Zip", "archive"},
      {"mp3", "audio"},
      {"gif", "image"},
      {"x.unknown", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_file_kind(c.name), c.kind) << c.name;
  }
}

TEST(FileRules, NoiseRule) {
  struct Case {
    std::string name;
    std::uint64_t size;
    bool meaningful;
  };
  // Pairs one byte apart, such as 49,151 and 49,152, fix each limit as inclusive. "iconic.jpg" is
  // held to the 1 MiB limit merely for starting with "icon"; "my_logo.png" is not, since the
  // listed word is "logo_". ".png" has an empty stem and needs only the ordinary image size.
  const Case cases[] = {
      {"report.pdf", 0, false},          {"report.pdf", 1, true},
      {"logo.svg", 5'000'000, false},    {"anim.gif", 20'000'000, false},
      {"photo.jpg", 49'151, false},      {"photo.jpg", 49'152, true},
      {"app_icon.png", 500'000, false},  {"app_icon.png", 1'048'576, true},
      {"iconic.jpg", 500'000, false},    {"iconic.jpg", 1'048'576, true},
      {"Thumbnail.png", 500'000, false}, {"Thumbnail.png", 1'048'576, true},
      {"my_logo.png", 500'000, true},    {".png", 60'000, true},
      {"clip.mp4", 262'143, false},      {"clip.mp4", 262'144, true},
      {"a.mp3", 131'071, false},         {"a.mp3", 131'072, true},
      {"thumbs.db", 1'000'000, false},   {"setup.exe", 10, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_meaningful_file(c.name, c.size), c.meaningful) << c.name << " " << c.size;
  }
}

TEST(FileRules, PathHasSkippedFolder) {
  EXPECT_TRUE(path_has_skipped_folder("/home/me/node_modules/x"));
  EXPECT_TRUE(path_has_skipped_folder("Temp"));
  // ".." and "." are ordinary components that match no listed name; the path is not resolved
  // first.
  EXPECT_FALSE(path_has_skipped_folder("/home/me/../src/./x"));
  EXPECT_FALSE(path_has_skipped_folder("/"));
  EXPECT_FALSE(path_has_skipped_folder(""));
}

TEST(FileRules, IndexFilter) {
  struct Case {
    std::string root;
    std::string path;
    std::uint64_t size;
    bool keep;
  };
  // The two AppData rows share a root that itself holds a never-walked name: only the Cache folder
  // below it causes a rejection. "/temp/a.pdf" lies outside its root, so all its folders are
  // tested. The picture passes the path tests and fails on its 1,000 bytes.
  const Case cases[] = {
      {"/data", "/data/node_modules/x/readme.md", 10, false},
      {"/data", "/data/src/main.pdf", 10, true},
      {"/data", "/data/Thumbs.db", 10, false},
      {"/data/", "/data/src/main.pdf", 10, true},
      {"/home/me/AppData/Roaming/notes", "/home/me/AppData/Roaming/notes/plan.txt", 10, true},
      {"/home/me/AppData/Roaming/notes", "/home/me/AppData/Roaming/notes/Cache/plan.txt", 10,
       false},
      {"/data", "/temp/a.pdf", 10, false},
      {"/data", "/other/a.pdf", 10, true},
      {"/data", "/data/src/main.pdf", 0, false},
      {"/data", "/data/src/..", 10, false},
      {"/data", "/data/src/", 10, false},
      {"/data", "/data/pic.jpg", 1000, false},
      {"/cache", "/cache/a.pdf", 10, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_index_entry(c.root, c.path, c.size), c.keep) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace bc::core::fm
