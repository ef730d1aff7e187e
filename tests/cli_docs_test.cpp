// The tool's help is the reference for its documentation: every command,
// option and configuration key that `tftpc --help` lists must be in the
// manual page and the README, and neither may list one the help lacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/util.h"
#include "tftpc.h"

namespace {

using Names = std::set<std::string>;

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool starts(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// Option names in a synopsis such as "-q, --quiet" or "--vrf NAME|INDEX".
void add_options(const std::string &synopsis, Names &out)
{
    for (std::string w : words(synopsis)) {
        if (!w.empty() && w.back() == ',') w.pop_back();
        if (starts(w, "-") && w.size() > 1 && w != "--") out.insert(w);
    }
}

// ---- the help ----------------------------------------------------------------

// Entries of a "Heading:" block: lines indented by exactly two spaces, up to
// the first blank line; each entry's synopsis ends at the description column.
std::vector<std::string> help_entries(const std::string &help, const std::string &heading)
{
    std::vector<std::string> out;
    bool in = false;
    for (const std::string &l : lines_of(help)) {
        if (l == heading) {
            in = true;
        } else if (in && l.empty()) {
            break;
        } else if (in && starts(l, "  ") && l[2] != ' ') {
            size_t column = l.find("  ", 2);
            out.push_back(l.substr(2, column == std::string::npos ? std::string::npos : column - 2));
        }
    }
    return out;
}

struct Lists {
    Names commands, options, keys;
};

Lists from_help(const std::string &help)
{
    Lists l;
    for (const std::string &e : help_entries(help, "Commands:")) l.commands.insert(words(e).at(0));
    for (const std::string &e : help_entries(help, "Options:")) add_options(e, l.options);
    // "Configuration keys (...): port, blksize, ...\nlog, ... source-if."
    size_t at = help.find("Configuration keys");
    size_t colon = help.find("):", at);
    size_t end = help.find("\n\n", colon);
    if (at != std::string::npos && colon != std::string::npos) {
        std::string list = help.substr(colon + 2, end - colon - 2);
        for (char &c : list)
            if (c == ',' || c == '.' || c == '\n') c = ' ';
        for (const std::string &k : words(list)) l.keys.insert(k);
    }
    return l;
}

// ---- the manual page ------------------------------------------------------------

// A roff line as text: no request name, font changes, quotes or escaped dashes.
std::string unroff(std::string l)
{
    if (starts(l, ".")) {
        size_t sp = l.find(' ');
        l = sp == std::string::npos ? "" : l.substr(sp + 1);
    }
    std::string out;
    for (size_t i = 0; i < l.size(); i++) {
        if (l[i] == '\\' && i + 1 < l.size() && l[i + 1] == 'f') {
            i += 2;
        } else if (l[i] == '\\' && i + 1 < l.size() && l[i + 1] == '-') {
            out += '-';
            i++;
        } else if (l[i] != '"') {
            out += l[i];
        }
    }
    return out;
}

// The tag lines (the line after each .TP) of one .SH section.
std::vector<std::string> man_tags(const std::string &page, const std::string &section)
{
    std::vector<std::string> out;
    bool in = false, tag = false;
    for (const std::string &l : lines_of(page)) {
        if (starts(l, ".SH ")) {
            in = l == ".SH " + section;
        } else if (in && l == ".TP") {
            tag = true;
        } else if (tag) {
            out.push_back(unroff(l));
            tag = false;
        }
    }
    return out;
}

Lists from_man(const std::string &page)
{
    Lists l;
    for (const std::string &t : man_tags(page, "COMMANDS")) l.commands.insert(words(t).at(0));
    for (const std::string &t : man_tags(page, "OPTIONS")) add_options(t, l.options);
    for (const std::string &t : man_tags(page, "CONFIGURATION KEYS")) {
        std::string w = words(t).at(0);
        l.keys.insert(w.substr(0, w.find('=')));
    }
    return l;
}

// ---- the README -------------------------------------------------------------------

std::string md_section(const std::string &readme, const std::string &heading)
{
    size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    size_t end = readme.find("\n## ", at + 1);
    return readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> backticked(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t a = text.find('`'); a != std::string::npos; a = text.find('`', a + 1)) {
        size_t b = text.find('`', a + 1);
        if (b == std::string::npos) break;
        out.push_back(text.substr(a + 1, b - a - 1));
        a = b;
    }
    return out;
}

Lists from_readme(const std::string &readme)
{
    Lists l;
    const std::string tool = md_section(readme, "## The tftpc tool");
    for (const std::string &line : lines_of(tool))
        if (starts(line, "tftpc ")) l.commands.insert(words(line).at(1));
    size_t opts = tool.find("\nOptions");
    size_t end = tool.find("\nURLs are", opts);
    if (opts != std::string::npos)
        for (const std::string &span : backticked(tool.substr(opts, end - opts)))
            if (starts(span, "-") && span != "--") add_options(span, l.options);
    for (const std::string &span : backticked(md_section(readme, "## Configuration keys")))
        if (span.size() > 1 && span.back() == '=') l.keys.insert(span.substr(0, span.size() - 1));
    return l;
}

// Environment variables: the .TP tags of ENVIRONMENT, the README's table.
Names man_environment(const std::string &page)
{
    Names out;
    for (const std::string &t : man_tags(page, "ENVIRONMENT"))
        for (std::string w : words(t)) {
            if (!w.empty() && w.back() == ',') w.pop_back();
            if (!w.empty()) out.insert(w);
        }
    return out;
}

Names readme_environment(const std::string &readme)
{
    Names out;
    for (const std::string &line : lines_of(md_section(readme, "## Environment variables")))
        if (starts(line, "| `"))
            for (const std::string &span : backticked(line.substr(0, line.find('|', 2)))) out.insert(span);
    return out;
}

const std::string k_src = TFTPC_SOURCE_DIR;

TEST(Docs, ManualPageAndReadmeListWhatTheHelpLists)
{
    const std::string help = run(std::string(TFTPC_BUILD_DIR) + "/tftpc --help");
    const Lists want = from_help(help);
    // The parse itself must find the help's lists, or every comparison is empty.
    ASSERT_TRUE(want.commands.count("get") && want.options.count("--vrf") && want.keys.count("port")) << help;

    const std::string page = tu::read_file(k_src + "/man/tftpc.1");
    const std::string readme = tu::read_file(k_src + "/README.md");
    const struct {
        const char *what;
        Lists got;
    } docs[] = {{"man/tftpc.1", from_man(page)}, {"README.md", from_readme(readme)}};
    for (const auto &d : docs) {
        SCOPED_TRACE(d.what);
        EXPECT_EQ(d.got.commands, want.commands);
        EXPECT_EQ(d.got.options, want.options);
        EXPECT_EQ(d.got.keys, want.keys);
    }

    const Names env = readme_environment(readme);
    EXPECT_TRUE(env.count("TMPDIR") && env.count("TFTPC_LOG")) << "README's environment table not found";
    EXPECT_EQ(man_environment(page), env);
    for (const char *var : {"TFTPC_MGMT_VRF", "TFTPC_LOG"}) {
        if (help.find(var) != std::string::npos) {
            EXPECT_TRUE(env.count(var)) << var;
        }
    }
}

// The README's C snippet is cut from the example that the packaging check
// builds and runs, so it stays a program that works.
TEST(Docs, ReadmeSnippetIsPartOfTheExample)
{
    const std::string readme = tu::read_file(k_src + "/README.md");
    const std::string example = tu::read_file(k_src + "/examples/copy.c");
    size_t at = readme.find("```c\n");
    ASSERT_NE(at, std::string::npos) << "README has no C snippet";
    size_t end = readme.find("```", at + 5);
    const std::string snippet = readme.substr(at + 5, end - at - 5);
    EXPECT_GT(snippet.size(), 100u);
    EXPECT_NE(example.find(snippet), std::string::npos) << "README's C snippet is not in examples/copy.c:\n"
                                                        << snippet;
}

// The give-up time the examples quote is the one the defaults give: a
// silent server ends a transfer after timeout x retry seconds (the
// failure line's figure is measured).
TEST(Docs, GiveUpTimeInTheExamplesIsTheDefaults)
{
    const std::string want = "after " + std::to_string(TFTPC_SHORT_TIMEOUT * TFTPC_SHORT_RETRY) + " s";
    for (const char *doc : {"/README.md", "/man/tftpc.1"}) {
        SCOPED_TRACE(doc);
        const std::string text = tu::read_file(k_src + doc);
        int found = 0;
        for (size_t at = text.find("no answer from "); at != std::string::npos; at = text.find("no answer from ", at + 1)) {
            const size_t after = text.find("after ", at);
            ASSERT_NE(after, std::string::npos);
            EXPECT_EQ(text.substr(after, text.find(" s", after) + 2 - after), want);
            found++;
        }
        EXPECT_GT(found, 0) << "no give-up example";
    }
}

// The demo's closing statistics are those of its 3 MB download: no other
// transfer runs between the two.
TEST(Docs, DemoShowsTheStatisticsOfItsDownload)
{
    std::string last;
    bool shown = false;
    for (const std::string &l : lines_of(tu::read_file(k_src + "/scripts/demo"))) {
        if (l == "show tftpc stats") {
            shown = true;
            break;
        }
        for (const char *cmd : {"get", "put", "cat", "write", "size"})
            if (starts(l, std::string("show tftpc ") + cmd + " ")) last = cmd;
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(last, "get");
}

TEST(Docs, ManualPagesRenderCleanlyAndCarryTheVersion)
{
    if (run("command -v groff").empty()) {
        GTEST_SKIP() << "groff not installed";
    }
    for (const char *page : {"/man/tftpc.1", "/man/tftpc.3"}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(run("groff -man -Tutf8 -ww -z " + k_src + page + " 2>&1"), "");
        const std::string text = tu::read_file(k_src + page);
        EXPECT_NE(text.find(std::string("\"tftpc ") + TFTPC_VERSION_STRING + "\""), std::string::npos)
            << "the .TH line names another version than " << TFTPC_VERSION_STRING;
    }
    EXPECT_EQ(run(std::string(TFTPC_BUILD_DIR) + "/tftpc --version"), std::string("tftpc ") + tftpc_version() + "\n");
    EXPECT_STREQ(tftpc_version(), TFTPC_VERSION_STRING);
}

} // namespace
