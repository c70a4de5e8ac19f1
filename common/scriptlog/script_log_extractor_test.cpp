#include "common/scriptlog/script_log_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/utils/testing/log_capture.h"

namespace {

using testing_util::LogCapture;
typedef std::vector<std::string> Strings;

// Feeds the pieces one Extract call each, then flushes when asked; returns every batch.
struct Splitter {
  explicit Splitter(const std::string& marker)
      : extractor(marker, [this](ScriptLogExtractor::Entries&& entries) {
          batches.emplace_back(entries.begin(), entries.end());
        }) {}

  Strings All() const {
    Strings all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  std::vector<Strings> batches;
  ScriptLogExtractor extractor;
};

// Each piece is fed by one Extract call; an empty piece stands for the reader's deadline flush.
struct SplitCase {
  const char* name;
  const char* marker;
  std::vector<std::string> pieces;
  Strings expected;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsAtTheMarker) {
  const SplitCase& c = GetParam();
  Splitter splitter(c.marker);
  for (const std::string& piece : c.pieces) {
    splitter.extractor.Extract(piece.empty() ? nullptr : piece.data(), piece.size(), piece.empty());
  }
  EXPECT_EQ(c.expected, splitter.All());
}

const SplitCase kSplitCases[] = {
    {"LineAtOnce", "^", {"abc\n"}, {"abc"}},
    {"TwoLinesOneRead", "^", {"one\r\ntwo\r\n"}, {"one", "two"}},
    {"HeldUntilFlush", "^", {"abc", ""}, {"abc"}},
    {"UnfinishedLineHeld", "^", {"abc"}, {}},
    {"TextBeforeFirstMarkerDropped", "^\\d", {"noise\n1 a\n2 b\n"}, {"1 a"}},
    {"EntrySpansReads", "^\\d", {"1 one\n  mo", "re\n2 tw", "o\n3"}, {"1 one\n  more", "2 two"}},
    {"BlanksTrimmed", "^\\d", {"1 \t a \r\n2\r\n3"}, {"1 \t a", "2"}},
    {"BlankLineIsAnEmptyEntry", "^", {"a\n \t\r\nb\n"}, {"a", "", "b"}},
    {"EntryBeginsWithTheMarker", "X", {"X", "   \t\r\nX"}, {"X"}},
    // A date marker whose read ends with "\n20": the entry stays open until the next read decides.
    {"PartialDateMarkerDecidedByNextRead",
     "^\\d{4}-",
     {"2024- a\n20", "24- b\n", ""},
     {"2024- a", "2024- b"}},
    {"PartialDateMarkerThatFails", "^\\d{4}-", {"2024- a\n20", "x more\n", ""}, {"2024- a\n20x more"}},
    {"FlushKeepsPartialInOpenEntry", "^\\d{4}-", {"2024- a\n20", ""}, {"2024- a\n20"}},
    // The bytes written after a flush continue the flushed entry: up to the next marker they are an entry
    // of their own.
    {"FlushedLineContinued", "^", {"abc", "", "def\nghi\n"}, {"abc", "def", "ghi"}},
    {"ContinuationSpansReadsAndFlushes", "^", {"a", "", "b", "", "c\nd\n"}, {"a", "b", "c", "d"}},
    {"FlushedRecordContinued",
     "^\\d{4}-",
     {"2024- a\n more", "", " of a\n2024- b\n", ""},
     {"2024- a\n more", "of a", "2024- b"}},
    {"MarkerRightAfterFlushMakesNoEmptyEntry",
     "^\\d{4}-",
     {"2024- a\n", "", "2024- b\n", ""},
     {"2024- a", "2024- b"}},
    {"ContinuationEndingInPartialMarker",
     "^\\d{4}-",
     {"2024- a", "", "x\n20", "24- b\n", ""},
     {"2024- a", "x", "2024- b"}},
    // A lone partial marker has nothing to hand over: a flush leaves it for the next bytes to decide.
    {"FlushKeepsLonePartialMarker", "^\\d{4}-", {"20", "", "24- a\n", ""}, {"2024- a"}},
    {"LonePartialMarkerThatFailsIsNoEntry", "^\\d{4}-", {"20", "", "x\n", ""}, {}},
    // Only a line feed ends a line: CR (not before a line feed), FF, NEL, U+2028 and U+2029 stay inside.
    {"OtherLineEndsStayInTheLine",
     "^",
     {"a\rb\nc\fd\ne\xc2\x85"
      "f\ng\xe2\x80\xa8h\ni\xe2\x80\xa9j\nk\r\r\nl\n"},
     {"a\rb", "c\fd",
      "e\xc2\x85"
      "f",
      "g\xe2\x80\xa8h", "i\xe2\x80\xa9j", "k", "l"}},
    {"OtherLineEndsInAConfiguredMarker",
     "^\\d{4}-",
     {"2024- a\r2024- b\f2024- c\n2024- d\r\n2024- e\n"},
     {"2024- a\r2024- b\f2024- c", "2024- d"}},
    // A CR that ends a read is decided by the next one.
    {"CarriageReturnEndsARead", "^", {"a\r", "b\nc\r", "\nd\n"}, {"a\rb", "c", "d"}},
    {"CarriageReturnBeforeAPartialMarker",
     "^\\d{4}-",
     {"2024- a\r20", "24- b\n20", "24- c\n"},
     {"2024- a\r2024- b"}},
    {"CarriageReturnInAHeldEntry", "^", {"a", "\rb\n", "c\rd\r", "e\n"}, {"a\rb", "c\rd\re"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(ScriptLogExtractorTest, MakeEntryTrimsAndCutsIncompleteUtf8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\x01 a b \r\n\x7f", "a b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xc3", "caf"},
      {"x\xe2\x82", "x"},
      {"x\xe2\x82\xac", "x\xe2\x82\xac"},
      {"x\xf0\x9f\x98", "x"},
      {"\x80\x80\x80", "\x80\x80\x80"},                                    // no lead byte: kept
      {"x\x80\x80\x80\x80\x80\x80\x80", "x\x80\x80\x80\x80\x80\x80\x80"},  // beyond six bytes: kept
      {"  \t ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, ScriptLogExtractor::MakeEntry(c.in.data(), c.in.data() + c.in.size())) << c.in;
  }
  std::string longer(16384, 'a');
  longer[16382] = '\xc3';
  longer[16383] = '\xa9';
  std::string text = "  " + longer + "tail";
  EXPECT_EQ(longer, ScriptLogExtractor::MakeEntry(text.data(), text.data() + text.size()));
  text = std::string(16383, 'a') + "\xe2\x82\xac";  // the limit falls inside the three-byte character
  EXPECT_EQ(std::string(16383, 'a'), ScriptLogExtractor::MakeEntry(text.data(), text.data() + text.size()));
}

// An entry longer than the buffer is handed over in pieces cut between characters, so that its pieces put
// together give back every byte; read at once or byte by byte, the pieces are the same.
TEST(ScriptLogExtractorTest, EntryLongerThanTheBufferIsHandedOverInPieces) {
  const std::string euro = "\xe2\x82\xac";
  const std::string body = "#" + std::string(16382, 'a') + euro + std::string(20000, 'b') + euro + "c";
  const Strings expected{"#" + std::string(16382, 'a'), euro + std::string(16381, 'b'),
                         std::string(3619, 'b') + euro + "c", "#next"};
  const std::string output = body + "\n#next\n#";
  for (std::size_t piece : {std::size_t(1), std::size_t(10), std::size_t(4096), output.size()}) {
    Splitter splitter("^#");
    for (std::size_t at = 0; at < output.size(); at += piece) {
      splitter.extractor.Extract(output.data() + at, std::min(piece, output.size() - at), false);
    }
    EXPECT_EQ(expected, splitter.All()) << piece;
  }
}

TEST(ScriptLogExtractorTest, EmptyMatchAtEntryStartIsReportedAndItsBytesDropped) {
  LogCapture log;
  Splitter splitter("x*");
  splitter.extractor.Extract("abc\n", 4, true);
  EXPECT_TRUE(splitter.All().empty());
  EXPECT_TRUE(log.Contains("Regex search doesn't make any progress... something wrong with regex pattern."));
}

// With the buffer full of an open entry that ends in the first bytes of a marker, the entry is emitted up
// to them and the marker is decided by the next bytes, instead of searching the same bytes forever.
TEST(ScriptLogExtractorTest, FullBufferWithPartialMarkerMakesProgress) {
  Splitter held("BEGIN");
  std::string start = "BEGIN" + std::string(100, 'a');
  held.extractor.Extract(start.data(), start.size(), false);
  std::string fill = std::string(16384 - start.size() - 3, 'b') + "BEG" + "IN tail\n";
  held.extractor.Extract(fill.data(), fill.size(), false);
  held.extractor.Extract(nullptr, 0, true);
  const std::string body = start + std::string(16384 - start.size() - 3, 'b');
  EXPECT_EQ((Strings{body, "BEGIN tail"}), held.All());

  Splitter in_place("BEGIN");
  std::string big = "BEGIN" + std::string(20000, 'c') + "BEG";
  in_place.extractor.Extract(big.data(), big.size(), false);
  in_place.extractor.Extract("IN two", 6, true);
  EXPECT_EQ((Strings{"BEGIN" + std::string(16379, 'c'), std::string(3621, 'c'), "BEGIN two"}),
            in_place.All());

  // The bytes held as a possible marker turn out to be none: they continue the entry handed over before
  // them, as an entry of their own.
  Splitter failed("BEGIN");
  failed.extractor.Extract(start.data(), start.size(), false);
  fill = std::string(16384 - start.size() - 3, 'b') + "BEG" + "un\n";
  failed.extractor.Extract(fill.data(), fill.size(), false);
  failed.extractor.Extract(nullptr, 0, true);
  EXPECT_EQ((Strings{body, "BEGun"}), failed.All());
}

TEST(ScriptLogExtractorTest, HandlerExceptionStillDeliversAndLeavesTheSplitterUsable) {
  int calls = 0;
  ScriptLogExtractor extractor("^", [&calls](ScriptLogExtractor::Entries&&) {
    if (++calls == 1) throw std::runtime_error("sink failed");
  });
  EXPECT_THROW(extractor.Extract("a\n", 2, false), std::runtime_error);
  extractor.Extract("b\n", 2, false);
  EXPECT_EQ(2, calls);
}

TEST(ScriptLogExtractorTest, ReconfigureSwitchesMarkerKeepingHeldBytes) {
  Splitter splitter("^A");
  splitter.extractor.Extract("A1 x\n", 5, false);
  Strings second;
  splitter.extractor.Reconfigure("^B", [&second](ScriptLogExtractor::Entries&& entries) {
    second.insert(second.end(), entries.begin(), entries.end());
  });
  splitter.extractor.Extract("B2 y\nB3\n", 8, true);
  EXPECT_TRUE(splitter.All().empty());
  EXPECT_EQ((Strings{"A1 x", "B2 y", "B3"}), second);
  EXPECT_THROW(splitter.extractor.Reconfigure("(", nullptr), std::exception);
}

}  // namespace
