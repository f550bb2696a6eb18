/*
 * Pins how ConfigFileEditor turns INI text into section and key records. Most cases write a small
 * file with WriteIni, construct a TestEditor on it and look records up with Find or m_sections;
 * the others call the static conversion and trimming helpers directly. Expected offsets are byte
 * positions in the written file counted from zero, so editing a literal moves them. Keys that
 * stand before the first header are looked up under the empty section name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "umd/utils/config/tests/config_test_util.h"

using config_test::TempDirTest;
using config_test::TestEditor;
using Rirar::ConfigFileEditor;

namespace {

class IniParse : public TempDirTest {};

struct Expect {
    std::string section;
    std::string key;
    std::string value;  // checked when present
};

}  // namespace

TEST_F(IniParse, HexValueWithAllConversionsAndOffsets)
{
    WriteIni("[Gpu]\nLevel = 0x1F\n");
    TestEditor editor;
    const Rirar::KeyStringInformation* k = editor.Find("Gpu", "Level");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value, "0x1F");
    EXPECT_EQ(k->valueInt, 31);
    EXPECT_EQ(k->valueUint, 31U);
    EXPECT_FALSE(k->valueBool);  // starts with a zero
    EXPECT_DOUBLE_EQ(k->valueDouble, 31.0);
    // The header and its line feed take bytes 0 to 5, so Level starts at 6; five letters, a blank,
    // the equals sign and a blank put the value at 14. Four value characters and the last line
    // feed bring the size to 19.
    EXPECT_EQ(k->keyOffset, 6U);
    EXPECT_EQ(k->valueOffset, 14U);
    EXPECT_EQ(editor.m_sections.at("Gpu").offset, 0U);
    EXPECT_EQ(editor.m_fileSize, 19U);
}

TEST_F(IniParse, NumbersAndBooleans)
{
    WriteIni("Mask = 1011b\nMask2 = 12b\nN = -5\nU = 0XfF\n"
             "On1 = yes\nOn2 =\nOff1 = off\nOff2 = Low\nOff3 = 0\nOff4 = disable\nOn3 = 1\n");
    TestEditor editor;
    // A trailing b marks binary: 1011b is 8 + 2 + 1 = 11, while 12b stops at the 2 and yields 1.
    // Text that is no number converts to 0 yet can still be true, as yes is; U is 255 but false,
    // because its text starts with a zero.
    struct {
        const char* key;
        long i;
        bool b;
    } cases[] = {
        {"Mask", 11, true}, {"Mask2", 1, true}, {"N", -5, true}, {"U", 255, false}, {"On1", 0, true},
        {"On2", 0, true},   {"Off1", 0, false}, {"Off2", 0, false}, {"Off3", 0, false}, {"Off4", 0, false},
        {"On3", 1, true},
    };
    for (const auto& c : cases) {
        const Rirar::KeyStringInformation* k = editor.Find("", c.key);
        ASSERT_NE(k, nullptr) << c.key;
        EXPECT_EQ(k->valueInt, c.i) << c.key;
        EXPECT_EQ(k->valueBool, c.b) << c.key;
    }
    EXPECT_EQ(editor.Find("", "On2")->value, "");
}

TEST_F(IniParse, ConversionsOnTheirOwn)
{
    // Blanks between digits are skipped, so 1f 2 reads as 0x1f2, whereas the z in the next case
    // ends the number and leaves 0xff.
    EXPECT_EQ(ConfigFileEditor::StrToHex("1f 2"), 0x1f2);
    EXPECT_EQ(ConfigFileEditor::StrToHex("ffz1"), 0xff);
    EXPECT_EQ(ConfigFileEditor::StrToHex(nullptr), 0);
    // Skipping the blank and the tab leaves 101, which is 4 + 1 = 5.
    EXPECT_EQ(ConfigFileEditor::StrToBin("1 0\t1"), 5);
    EXPECT_EQ(ConfigFileEditor::StrToBin(nullptr), 0);
    EXPECT_EQ(ConfigFileEditor::MyAtoi("0x"), 0);
    EXPECT_EQ(ConfigFileEditor::MyAtoi("b"), 0);
    EXPECT_EQ(ConfigFileEditor::MyAtoi("42"), 42);
    EXPECT_EQ(ConfigFileEditor::MyAtoi(nullptr), 0);
    // Over-long hexadecimal text wraps rather than overflowing.
    EXPECT_EQ(ConfigFileEditor::MyAtoUi("0x1FFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFUL);
    // This is 2 to the power 64 minus 1, so decimal text has to keep the full unsigned 64-bit
    // range.
    EXPECT_EQ(ConfigFileEditor::MyAtoUi("18446744073709551615"), 18446744073709551615UL);
    EXPECT_FALSE(ConfigFileEditor::StringToBool(nullptr));
    // The false words match whole: low is false but lower is true. A leading zero is enough for
    // false, hence 0x1, while x0 is true.
    for (const char* f : {"FALSE", "false", "F", "f", "OFF", "Disable", "invalid", "low", "0", "0x1"}) {
        EXPECT_FALSE(ConfigFileEditor::StringToBool(f)) << f;
    }
    for (const char* t : {"", "TRUE", "yes", "1", "on", "x0", "lower"}) {
        EXPECT_TRUE(ConfigFileEditor::StringToBool(t)) << t;
    }
}

TEST_F(IniParse, LastLineWithoutLineFeed)
{
    // The file ends without a line feed, so the last pair has to be stored at end of file. The
    // header line takes 4 bytes and the first pair 6, which puts a at 10 and its value at 14.
    WriteIni("[S]\nb = 2\na = 1");
    TestEditor editor;
    const Rirar::KeyStringInformation* k = editor.Find("S", "a");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value, "1");
    EXPECT_EQ(k->keyOffset, 10U);
    EXPECT_EQ(k->valueOffset, 14U);
}

TEST_F(IniParse, CommentsAndKeyText)
{
    // A line is dropped when its key text starts with a semicolon or hash, or contains a double
    // slash or rem in either case, which is why Premium vanishes. Block comments are cut out of
    // key text, even across lines, and in the p line a single star both opens and closes one.
    // Behind the equals sign the marks in x3 and w are plain text.
    WriteIni(" ; x1 = 1\n"
             "# x2 = 1\n"
             "x3 = 1 ; note\n"
             "y // z = 1\n"
             "Premium = 1\n"
             "a/*c*/b = 1\n"
             "k@REM = 1\n"
             "/* across\nlines */ m = 2\n"
             "p/*/q = 3\n"
             "w = a # b // c /* d\n"
             "  spaced key\t= \t v a l \t\r\n");
    TestEditor editor;
    const auto& keys = editor.m_sections.at("").keys;
    std::vector<Expect> expected = {
        {"", "x3", "1 ; note"}, {"", "ab", "1"}, {"", "m", "2"}, {"", "pq", "3"},
        {"", "w", "a # b // c /* d"}, {"", "spaced key", "v a l"},
    };
    // Together with the lookups below, the size proves that the dropped lines left no record.
    EXPECT_EQ(keys.size(), expected.size());
    for (const Expect& e : expected) {
        const Rirar::KeyStringInformation* k = editor.Find(e.section, e.key);
        ASSERT_NE(k, nullptr) << e.key;
        EXPECT_EQ(k->value, e.value) << e.key;
    }
    // Offsets of a key and value with blanks around them, and a CR before LF.
    const std::string content = ReadIni();
    const Rirar::KeyStringInformation* spaced = editor.Find("", "spaced key");
    EXPECT_EQ(content.substr(spaced->keyOffset, 10), "spaced key");
    EXPECT_EQ(content.substr(spaced->valueOffset, 5), "v a l");
}

TEST_F(IniParse, SectionHeaders)
{
    // Blanks inside the brackets belong to the name, hence the lookups under S with a blank on
    // each side. A header may stand in the middle of key text: ab[S2]c opens S2 and joins the
    // pieces around it into the key abc.
    WriteIni("top = 0\n"
             "[ S ]\none = 1\n"
             "[T\ntwo = 2\n"
             "ab[S2]c = 3\n"
             "[E]\n"
             "[S2]\nd = 4\nd = 5\n"
             "[R] ; comment\nr = 6\n"
             "[Q] q = 7\n");
    TestEditor editor;
    EXPECT_NE(editor.Find("", "top"), nullptr);
    EXPECT_NE(editor.Find(" S ", "one"), nullptr);
    // An unclosed header leaves the previous section current.
    EXPECT_NE(editor.Find(" S ", "two"), nullptr);
    EXPECT_EQ(editor.m_sections.count("T"), 0U);
    EXPECT_NE(editor.Find("S2", "abc"), nullptr);
    // A header without keys leaves no record.
    EXPECT_EQ(editor.m_sections.count("E"), 0U);
    // A repeated header adds to its record; a repeated key replaces.
    ASSERT_NE(editor.Find("S2", "d"), nullptr);
    EXPECT_EQ(editor.Find("S2", "d")->value, "5");
    // The two keys are abc and d.
    EXPECT_EQ(editor.m_sections.at("S2").keys.size(), 2U);
    EXPECT_NE(editor.Find("R", "r"), nullptr);
    EXPECT_NE(editor.Find("Q", "q"), nullptr);
    // The section offset is the "[" of the header last seen before its keys.
    const std::string content = ReadIni();
    // Including the following d in the search picks the second S2 header, not the one inside
    // ab[S2]c.
    EXPECT_EQ(editor.m_sections.at("S2").offset, content.find("[S2]\nd"));
    EXPECT_EQ(editor.m_sections.at(" S ").offset, content.find("[ S ]"));
}

// Comment heads that straddle the 8192-byte read pieces are still seen, and
// offsets keep counting across pieces.
TEST_F(IniParse, LargeFileAcrossReadPieces)
{
    // xx starts at split - 3, so its slashes sit at split - 1 and split; with split 8192 they are
    // bytes 8191 and 8192, the last of one piece and the first of the next.
    for (size_t split = 8186; split <= 8194; ++split) {
        std::string content = "first = 1\n";
        while (content.size() < split - 3) {
            content += "# filler line\n";
        }
        // The cut may fall inside a filler line, whose rest still starts with a hash; the line
        // feed put in the last place makes xx begin a line.
        content.resize(split - 3, '#');
        content.back() = '\n';
        // "//" lands on both sides of the piece boundary for some split.
        content += "xx//yy = 1\nzz@rem = 2\nlast = 3\n";
        // 9000 line feeds exceed one piece, so tail is read in a later piece than last.
        content += std::string(9000, '\n') + "tail = end";
        WriteIni(content);
        TestEditor editor;
        EXPECT_EQ(editor.m_sections.at("").keys.size(), 3U) << split;
        EXPECT_EQ(editor.Find("", "xx"), nullptr) << split;
        const Rirar::KeyStringInformation* last = editor.Find("", "last");
        ASSERT_NE(last, nullptr) << split;
        EXPECT_EQ(content.substr(last->valueOffset, 1), "3") << split;
        const Rirar::KeyStringInformation* tail = editor.Find("", "tail");
        ASSERT_NE(tail, nullptr) << split;
        EXPECT_EQ(tail->valueOffset, content.size() - 3) << split;
        EXPECT_EQ(tail->keyOffset, content.size() - 10) << split;
    }
}

TEST_F(IniParse, TrimHelpers)
{
    // Starting at 99 shows whether count is written: it receives the number of characters removed
    // from the front, replacing the old value.
    uint32_t count = 99;
    EXPECT_EQ(ConfigFileEditor::FormatStringHead("", count, false), "");
    EXPECT_EQ(count, 99U);  // untouched for an empty text
    // Blanks and tabs first, then line breaks: a blank behind them stays.
    EXPECT_EQ(ConfigFileEditor::FormatStringHead(" \t\r\n a ", count, false), " a ");
    EXPECT_EQ(count, 4U);
    // With true, trimming stops before line breaks, so only the blank and the tab count.
    EXPECT_EQ(ConfigFileEditor::FormatStringHead(" \t\r\n a ", count, true), "\r\n a ");
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(ConfigFileEditor::FormatStringTail(" a \t\r\n"), " a");
    // The count covers the front only: the tab and one blank.
    EXPECT_EQ(ConfigFileEditor::FormatStringHeadAndTail("\t k \r", count), "k");
    EXPECT_EQ(count, 2U);
}

TEST_F(IniParse, MissingFileIsCreatedEmptyAndSetConfigFileSwitches)
{
    // Constructing the editor on a path without a file creates it, hence the stat afterwards.
    TestEditor editor;
    struct stat st;
    ASSERT_EQ(stat(IniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(editor.m_sections.empty());

    WriteFile(m_dir + "/other.ini", "[O]\no = 1\n");
    EXPECT_EQ(editor.SetConfigFile(m_dir + "/other.ini"), 0);
    EXPECT_NE(editor.Find("O", "o"), nullptr);
    // An empty path and a path in a directory that does not exist both give 1, against 0 for
    // success.
    EXPECT_EQ(editor.SetConfigFile(""), 1);
    EXPECT_EQ(editor.SetConfigFile(m_dir + "/no/such/dir.ini"), 1);
}
