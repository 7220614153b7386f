// Built-in templates, the user templates folder and saving into it.
#include "formats/bundled_templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qv::formats {
namespace {

namespace fs = std::filesystem;
using qv::test_support::read_file;
using qv::test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The name goes into the YAML unquoted, so a name holding a colon and a space must bring its own
// quotes, as the caller with 'Site A: North/East λ' does. Apart from the name every document is
// the same valid template, so a load that fails is down to the file the test broke.
std::string user_doc(const std::string& name) {
  return "name: " + name +
         "\nfile-type: CSV\nmatch-regex: 'lat,lon'\nfile-format: {has-header: true}\n"
         "data-mapping: {latitude: {header: lat}, longitude: {header: lon}}\n";
}

// Keeps the input order, so the built-in list can be compared with ElementsAre, position by
// position.
std::vector<std::string> names(const std::vector<Template>& templates) {
  std::vector<std::string> out;
  for (const Template& t : templates) out.push_back(t.name);
  return out;
}

TEST(BundledTemplates, TheFourParseInTableOrder) {
  std::vector<std::string_view> ids;
  for (const BundledTemplateDoc& doc : bundled_template_docs()) ids.push_back(doc.id);
  EXPECT_THAT(ids,
              ElementsAre("falcon-plus", "falcon-g1-g2", "sensorx-flux-aero", "e2-anemometer"));

  // The parsed list must follow the order of the ids above. The indexes 0 to 3 used below, and
  // those the row reader tests pass to bundled(), depend on it.
  const auto templates = bundled_templates();
  ASSERT_TRUE(templates) << templates.error().message();
  EXPECT_THAT(names(*templates),
              ElementsAre("Pergam Falcon Plus (position CSV)", "Pergam Falcon G1/G2 (position CSV)",
                          "SensorX FluX Aero (position CSV)", "E2 anemometer (tripod CSV)"));
  for (const Template& t : *templates) EXPECT_EQ(t.source, TemplateSource::Bundled);

  const Template& plus = (*templates)[0];
  EXPECT_EQ(plus.sensor_type, SensorType::Tdlas);
  EXPECT_EQ(plus.primary_value, "GAS:Methane");
  EXPECT_EQ(plus.match_regex, "Pitch,Roll,Heading,Latitude,Longitude.*GAS:Methane");
  // A ColumnRef pairs a header with an optional format. std::nullopt, as for the heading below,
  // means the template states no format.
  EXPECT_EQ(plus.data_mapping.date, (ColumnRef{"Date", "yyyy/MM/dd"}));
  EXPECT_EQ(plus.data_mapping.time, (ColumnRef{"Time", "HH:mm:ss.SSS"}));
  EXPECT_EQ(plus.data_mapping.heading, (ColumnRef{"Heading", std::nullopt}));
  EXPECT_EQ(plus.data_mapping.ground_speed, (ColumnRef{"Velocity", std::nullopt}));
  EXPECT_THAT(plus.data_mapping.data_values,
              ElementsAre(DataValue{"GAS:Methane", "METHANE", "ppm·m"}));
  EXPECT_EQ(plus.row_filter, std::nullopt);

  const Template& g1g2 = (*templates)[1];
  EXPECT_EQ(g1g2.data_mapping.heading, (ColumnRef{"Yaw", std::nullopt}));
  // The allowed values are text, not numbers, so a status cell of "01" does not equal "1" when
  // rows are filtered.
  EXPECT_EQ(g1g2.row_filter, (RowFilter{"GAS:Status", {"0", "1"}}));

  const Template& sensorx = (*templates)[2];
  EXPECT_EQ(sensorx.sensor_type, SensorType::Sniffer);
  EXPECT_EQ(sensorx.primary_value, "GAS:Concentration 1");
  EXPECT_THAT(sensorx.data_mapping.data_values,
              ElementsAre(DataValue{"GAS:Concentration 1", "METHANE", "ppm"}));

  const Template& e2 = (*templates)[3];
  // A wind template takes its readings from the wind columns, so the sensor type, the primary
  // value and the data values all stay unset.
  EXPECT_EQ(e2.layer_kind, LayerKindHint::Wind);
  EXPECT_EQ(e2.sensor_type, std::nullopt);
  EXPECT_EQ(e2.primary_value, std::nullopt);
  EXPECT_TRUE(e2.data_mapping.data_values.empty());
  // The true says that the matching line is skipped as well. Reading therefore starts after the
  // row beginning "char,", which holds units and not data.
  EXPECT_EQ(e2.skip_lines_to, (SkipLinesTo{"^char,", true}));
  // One column carries both the date and the time of day, so its format covers the two together.
  EXPECT_EQ(e2.data_mapping.date, (ColumnRef{"UTC_timestamp", "yyyy-MM-dd HH:mm:ss"}));
  EXPECT_EQ(e2.data_mapping.wind_height, (ColumnRef{"height", std::nullopt}));
}

TEST(UserTemplates, AMissingFolderIsEmptyAFileIsAnError) {
  const TempDir dir;
  // The folder was never created inside the fresh temporary one. That must give a value holding an
  // empty list, not an error, so a caller need not create the folder before loading.
  const auto missing = load_user_templates(dir.path() / "templates");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  // The same path now exists as a regular file. Unlike an absent folder this is reported, with the
  // system's ENOTDIR text and without any template file name.
  const auto file = dir.write("templates", "not a folder");
  const auto not_dir = load_user_templates(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "io: Not a directory (os error 20)");
}

TEST(UserTemplates, OnlyYamlAndYmlFilesDirectlyInTheFolder) {
  const TempDir dir;
  dir.write("a.yaml", user_doc("A"));
  dir.write("b.yml", user_doc("B"));
  dir.write("..yaml", user_doc("Dots"));  // the last dot is not the first character
  // Each of these would fail the load if it were read.
  const std::string broken = "name: Broken\n[";
  // The match is on the exact lower-case extension. ".yaml" and ".yml" have only a leading dot, so
  // they count as bare names without an extension, while "..yaml" above does have one.
  for (const char* skipped : {"C.YAML", "d.Yaml", "e.YML", ".yaml", ".yml", "f.yaml.bak", "g.yaml~",
                              "h.txt", "yaml", "i.json", "j.yaml.swp"}) {
    dir.write(skipped, broken);
  }
  // A folder can carry a matching name too. It has to be passed over and not opened as a file, and
  // the load must not descend into "nested" either.
  fs::create_directory(dir.path() / "sub.yaml");
  fs::create_directory(dir.path() / "nested");
  dir.write("nested/k.yaml", broken);
  // Symbolic links count by their target; a dangling one is skipped.
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "link.yaml");
  // The link was made before its target, which works because a link only stores a path. The name
  // that counts is the link's: target.txt is not loaded in its own right, so "Linked" appears
  // once.
  dir.write("target.txt", user_doc("Linked"));
  fs::create_symlink(dir.path() / "gone.yaml", dir.path() / "dangling.yaml");

  const auto templates = load_user_templates(dir.path());
  ASSERT_TRUE(templates) << templates.error().message();
  EXPECT_THAT(names(*templates), UnorderedElementsAre("A", "B", "Dots", "Linked"));
  for (const Template& t : *templates) EXPECT_EQ(t.source, TemplateSource::User);
}

// Each case puts one good file beside one bad one. The result is an error with no partial list, so
// a single broken file hides the good templates until it is mended.
TEST(UserTemplates, OneBadFileFailsTheWholeLoad) {
  struct Case {
    const char* what;
    std::string bad;
    // Holds only the start of the expected text. The path of the file follows it, and in the third
    // case so does the YAML parser's own wording, which is not pinned.
    std::string message;
  };
  // Each names the file to mend.
  const Case cases[] = {
      {"an invalid template", "name: Bad\nfile-type: CSV\n",
       "template 'Bad' is invalid: missing field `match-regex` at line 1 column 1"},
      {"a file that is not UTF-8", "name: Bad\xFF\n", "io: stream did not contain valid UTF-8"},
      {"a template without a name", "file-type: [\n", "template '<unknown>' is invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    dir.write("good.yaml", user_doc("Good"));
    const auto bad = dir.write("bad.yml", c.bad);
    const auto templates = load_user_templates(dir.path());
    ASSERT_FALSE(templates);
    const std::string text = templates.error().message();
    EXPECT_EQ(text.substr(0, c.message.size()), c.message);
    EXPECT_TRUE(text.ends_with(" (template file " + bad.string() + ")")) << text;
  }
}

// Reading a process's memory file from offset 0 fails even for root, which
// makes it a dependable unreadable file.
TEST(UserTemplates, AFileThatCannotBeReadFailsTheLoad) {
  const TempDir dir;
  dir.write("good.yaml", user_doc("Good"));
  // The link supplies the .yaml name, and its target is reported as a regular file, so the loader
  // goes on to open it. The error then comes from the read: address 0 is not mapped, which gives
  // EIO.
  fs::create_symlink("/proc/self/mem", dir.path() / "mem.yaml");
  const auto templates = load_user_templates(dir.path());
  ASSERT_FALSE(templates);
  EXPECT_EQ(templates.error().kind(), FormatError::Kind::Io);
  EXPECT_EQ(templates.error().message(), "io: Input/output error (os error 5) (template file " +
                                             (dir.path() / "mem.yaml").string() + ")");
}

TEST(UserTemplates, UnreadableFileAndFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const TempDir dir;
  const auto file = dir.write("locked.yaml", user_doc("Locked"));
  // The folder can still be listed, so the failure belongs to one file and the message names it.
  fs::permissions(file, fs::perms::none);
  auto templates = load_user_templates(dir.path());
  ASSERT_FALSE(templates);
  EXPECT_EQ(templates.error().message(),
            "io: Permission denied (os error 13) (template file " + file.string() + ")");

  // The file is made readable again first, so that the second failure can only come from the
  // folder.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // Without the read permission the folder cannot be listed. No single file is at fault then, and
  // the message ends without a template file name.
  fs::permissions(dir.path(), fs::perms::owner_write);
  templates = load_user_templates(dir.path());
  // Comes before the assertions because a failed ASSERT returns at once and would leave the
  // temporary folder locked.
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(templates);
  EXPECT_EQ(templates.error().message(), "io: Permission denied (os error 13)");
}

// Letters, digits, "-", "_" and "." stay, and each other character in these cases becomes one "_".
// In "Site A: North/East λ" the colon and the space after it give two, and so do the last space
// and the λ. A byte that is not valid UTF-8 also gives one.
TEST(SaveTemplate, FileStemFromTheName) {
  struct Case {
    const char* name;
    const char* stem;
  };
  const Case cases[] = {
      {"Plain-name_1.2", "Plain-name_1.2"},
      {"Site A: North/East λ", "Site_A__North_East__"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\\b\tc\nd", "a_b_c_d"},
      {"ppm·m", "ppm_m"},  // one character, two bytes: one "_"
      {"\xFF", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(template_file_stem(c.name), c.stem) << c.name;
}

TEST(SaveTemplate, WritesIntoTheFolderAndReadsBack) {
  const TempDir dir;
  const fs::path folder = dir.path() / "app" / "templates";  // created with its parents
  const std::string doc = user_doc("'Site A: North/East λ'");
  const auto saved = save_template_to(folder, "Site A: North/East λ", doc);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, folder / "Site_A__North_East__.yaml");
  EXPECT_EQ(read_file(*saved), doc);

  // A name with path separators stays inside the folder.
  const auto escaped = save_template_to(folder, "../../escape", user_doc("Escape"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->parent_path(), folder);
  // Only the separators are replaced and the dots stay, so "../../escape" turns into a single path
  // component.
  EXPECT_EQ(escaped->filename(), ".._.._escape.yaml");

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  // Nothing but the two templates: no temporary file is left behind.
  EXPECT_THAT(files, UnorderedElementsAre("Site_A__North_East__.yaml", ".._.._escape.yaml"));

  const auto loaded = load_user_templates(folder);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Template names come from the documents and not from the files: the file saved under
  // "../../escape" loads as "Escape".
  EXPECT_THAT(names(*loaded), UnorderedElementsAre("Site A: North/East λ", "Escape"));
}

// The space in "My Sensor" becomes "_", so both names lead to My_Sensor.yaml. The second save
// succeeds and replaces the first without any error, even though the two names differ.
TEST(SaveTemplate, NamesWithTheSameStemShareAFileAndTheLastSaveWins) {
  const TempDir dir;
  const auto first = save_template_to(dir.path(), "My Sensor", user_doc("First"));
  const auto second = save_template_to(dir.path(), "My_Sensor", user_doc("Second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read_file(*second), user_doc("Second"));
}

TEST(SaveTemplate, AnEmptyNameIsRefused) {
  const TempDir dir;
  const fs::path folder = dir.path() / "templates";
  const auto saved = save_template_to(folder, "", user_doc("X"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "template '' is invalid: a template name must not be empty");
  // The name is checked before anything touches the disk, so a refused save does not even create
  // the folder.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SaveTemplate, ABuiltInTemplatesNameIsRefused) {
  const TempDir dir;
  const fs::path folder = dir.path() / "templates";
  const auto all = bundled_templates();
  ASSERT_TRUE(all);
  for (const Template& t : *all) {
    // The document calls itself "X", so the refusal can only come from the name passed as the
    // argument.
    const auto saved = save_template_to(folder, t.name, user_doc("X"));
    ASSERT_FALSE(saved) << t.name;
    EXPECT_EQ(saved.error().message(),
              "template '" + t.name +
                  "' is invalid: a built-in template has this name; choose another name");
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SaveTemplate, AFailedSaveLeavesTheFolderAsItWas) {
  const TempDir dir;
  // The target name is taken by a folder, so the final rename fails.
  fs::create_directory(dir.path() / "Blocked.yaml");
  dir.write("keep.yaml", user_doc("Keep"));
  const auto saved = save_template_to(dir.path(), "Blocked", user_doc("Blocked"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), FormatError::Kind::Io);
  EXPECT_EQ(saved.error().message(), "io: Is a directory (os error 21)");

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
  }
  // The new content is written under another name first, and that file has to be removed when the
  // rename fails, or it would show up here.
  EXPECT_THAT(files, UnorderedElementsAre("Blocked.yaml", "keep.yaml"));
  const auto loaded = load_user_templates(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(names(*loaded), ElementsAre("Keep"));

  // A folder that cannot be created.
  dir.write("plain", "x");
  // "plain" is a regular file, so no folder can be made below it. Only the kind of the error is
  // checked.
  const auto nested = save_template_to(dir.path() / "plain" / "templates", "T", user_doc("T"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), FormatError::Kind::Io);
}

TEST(SaveTemplate, AReadOnlyFolderKeepsThePreviousFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const TempDir dir;
  const auto first = save_template_to(dir.path(), "T", user_doc("Old"));
  ASSERT_TRUE(first);
  // The folder can be read and entered but takes no new entries, while the old file itself stays
  // writable. The save must therefore fail on creating its new file, where writing over T.yaml in
  // place would have succeeded and lost the old text.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto second = save_template_to(dir.path(), "T", user_doc("New"));
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "io: Permission denied (os error 13)");
  EXPECT_EQ(read_file(*first), user_doc("Old"));
}

TEST(SaveTemplate, SavedFilesFollowTheUmask) {
  const TempDir dir;
  // The umask belongs to the whole process, so it is put back right after the save and before any
  // assertion can return.
  const mode_t old = ::umask(022);
  const auto saved = save_template_to(dir.path(), "T", user_doc("T"));
  ::umask(old);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // 0666 without the bits of 022 is 0644. A file left with the 0600 that mkstemp gives would fail
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SaveTemplate, MissingFoldersArePrivateWhateverTheMask) {
  const TempDir dir;
  // A mask of 0 removes no bits, so the 0700 below has to be asked for by the save itself.
  const mode_t old = ::umask(0);
  const auto saved = save_template_to(dir.path() / "data" / "templates", "T", user_doc("T"));
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    // The value for a failed stat is octal and lies above the 07777 mask, so it can never equal a
    // real mode and the comparison fails.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01'000'000u;
  };
  // The parent created on the way must be as private as the last folder.
  EXPECT_EQ(mode(dir.path() / "data"), 0700u);
  EXPECT_EQ(mode(dir.path() / "data" / "templates"), 0700u);
}

}  // namespace
}  // namespace qv::formats
