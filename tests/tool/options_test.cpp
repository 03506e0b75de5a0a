// The command line from the table of options: every name of every option
// is accepted with the value it declares and listed in --help, short options
// combine, and what getopt_long refuses gets a message that names the word.
#include "options.h"

#include "image.h"
#include "tool_support.h"

using namespace tooltest;

namespace {

// Parses the words as the program's command line.
sbtool::Options Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "scanband");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return sbtool::ParseOptions(static_cast<int>(words.size()), argv.data());
}

std::string ParseError(const std::vector<std::string>& words) {
    try {
        Parse(words);
    } catch (const sbtool::ToolError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Whether `name` stands in `text` as a word of its own: after a space or a
// comma, before a space, a comma, the end of a line or an optional value
// ("--despeckle[=N]").
bool HasOption(const std::string& text, const std::string& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        if (at > 0 && (text[at - 1] == ' ' || text[at - 1] == ',') && end < text.size() &&
            (text[end] == ' ' || text[end] == ',' || text[end] == '\n' || text[end] == '[')) {
            return true;
        }
    }
    return false;
}

// Every spelling of one option: each long name, alone and with "=", and the
// short name.
std::vector<std::vector<std::string>> Spellings(const sbtool::OptionSpec& s) {
    std::vector<std::vector<std::string>> all;
    for (int k = 0; k < 4 && s.names[k] != nullptr; ++k) {
        const std::string name = std::string("--") + s.names[k];
        if (s.value == nullptr) {
            all.push_back({name});
        } else if (s.value[0] == '[') {
            // An optional value only ever follows "=".
            all.push_back({name});
            all.push_back({name + "=" + s.sample});
        } else {
            all.push_back({name, s.sample});
            all.push_back({name + "=" + s.sample});
        }
    }
    if (s.shortName != 0) {
        const std::string name = std::string("-") + s.shortName;
        if (s.value == nullptr) {
            all.push_back({name});
        } else {
            all.push_back({name, s.sample});
            all.push_back({name + s.sample});
        }
    }
    return all;
}

TEST(Options, EveryNameIsAcceptedAndListedInTheHelp) {
    const std::string help = sbtool::UsageText();
    // The program prints what UsageText gives.
    fs::path dir = fs::temp_directory_path();
    EXPECT_EQ(RunTool({"--help"}, dir).out, help);
    for (const sbtool::OptionSpec& s : sbtool::OptionTable()) {
        SCOPED_TRACE(s.names[0]);
        ASSERT_EQ(s.value == nullptr, s.sample == nullptr) << "a value's option declares a sample, a flag none";
        for (int k = 0; k < 4 && s.names[k] != nullptr; ++k) {
            EXPECT_TRUE(HasOption(help, std::string("--") + s.names[k])) << s.names[k] << " is not in --help";
        }
        if (s.shortName != 0) {
            EXPECT_TRUE(HasOption(help, std::string("-") + s.shortName));
        }
        for (const std::vector<std::string>& words : Spellings(s)) {
            SCOPED_TRACE(words[0]);
            // --help lifts the checks of combinations (--raw without an input).
            std::vector<std::string> line = words;
            line.push_back("--help");
            sbtool::Options o;
            ASSERT_NO_THROW(o = Parse(line));
            EXPECT_TRUE(o.Given(s.names[0]));
            EXPECT_TRUE(o.inputs.empty());
        }
    }
    EXPECT_NE(help.find("bits per pixel, not per sample"), std::string::npos);
}

TEST(Options, ShortOptionsCombineAndWordsKeepTheirOrder) {
    sbtool::Options o = Parse({"-qp", "a.png", "-j3", "--gray", "b.png", "-qo", "out/", "--", "-c.png"});
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.progress);
    EXPECT_EQ(o.jobs, 3);
    EXPECT_EQ(o.page.depth, 8);
    EXPECT_EQ(o.output, "out/");
    EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.png", "b.png", "-c.png"}));
    o = Parse({"-", "--batch", "-%d.bmp", "--dpi=200"});  // values may start with '-'
    EXPECT_EQ(o.inputs, std::vector<std::string>{"-"});
    EXPECT_EQ(o.batch, "-%d.bmp");
    EXPECT_EQ(o.page.outputDpi, 200);
}

TEST(Options, RefusedWordsAreNamed) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--seamless=1"}, "--seamless takes no value"},
        {{"--colour-space", "srgb"}, "unknown option --colour-space (see scanband --help)"},
        {{"-qx"}, "unknown option -x (see scanband --help)"},
        {{"--co"}, "--co is short for several options (--colour, --color, --contrast); give the whole name"},
        {{"a.png", "--output"}, "--output needs a value"},
        {{"a.png", "-o"}, "-o needs a value"},
        {{"-o", ""}, "-o needs a file or folder name"},
        {{"--threads", "-1x"}, "--threads: '-1x' is not a number; give a whole number from 0 to 64"},
        {{"-j", "-1"}, "-j: '-1' is not a number; give a whole number from 1 to 1024"},
        {{"--dpi", "0"}, "--dpi: 0 is out of range (1 to 9600)"},
        {{"--raw-depth", "8", "a.raw"}, "--raw-depth needs --raw WIDTHxHEIGHT"},
        {{"--batch", "p%d.bmp", "-o", "x.bmp"}, "give --batch or --output, not both"},
    };
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(words[0]);
        EXPECT_EQ(ParseError(words), message);
    }
}

}  // namespace
