// Listing recognition, link extraction, the skip rules, URL resolution and local names.
//
// Sections: listing pages; link extraction; the mirror's view of each link (the worked
// examples); RFC 3986 resolution; parse rules; serialisation; names; large inputs.
#include "fetch/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/url.h"

namespace tw::fetch {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kBase = "https://host/jdk/";

// ---- listing pages -------------------------------------------------------------

TEST(IsDirectoryListing, FindsEitherPhraseAfterLowerCasing) {
    struct Case {
        const char* name;
        std::string_view page;
        bool listing;
    };
    const Case cases[] = {
        {"nginx title", "<html><head><title>Index of /jdk/</title></head></html>", true},
        {"upper case", "<h1>INDEX OF /jdk/</h1>", true},
        {"listing of", "<p>Directory Listing Of /jdk</p>", true},
        {"phrase in plain text", "see the index of names", true},
        {"non-ASCII upper case is lowered first", "\xC4\xB0NDEX OF /", true},
        {"invalid UTF-8 around the phrase", "\xFF\xFEindex of\xC3", true},
        {"listing for", "<title>Listing for /jdk</title>", false},
        {"two spaces", "<title>Index  of /jdk</title>", false},
        {"no space", "<title>Indexof /jdk</title>", false},
        {"empty page", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isDirectoryListing(c.page), c.listing);
    }
}

// ---- link extraction --------------------------------------------------------------

TEST(ExtractLinks, TakesDoubleQuotedValuesInPageOrder) {
    struct Case {
        const char* name;
        std::string_view page;
        std::vector<std::string> links;
    };
    // In the row where a match resumes after the previous one, the value ends at the first quote
    // after href=", which gives "href=". The search then goes on at x"", where no further match
    // starts; a search that stepped back into the value would report "x" as well. The NUL row
    // needs the sv literal and the explicit length 3, since a plain C string would end at the NUL.
    const Case cases[] = {
        {"page order and duplicates kept",
         R"(<a href="b/">b</a> <a href="a">a</a> <a href="b/">again</a>)",
         {"b/", "a", "b/"}},
        {"nothing decoded or trimmed", R"(<a href=" a&amp;b%20c ">)", {" a&amp;b%20c "}},
        {"any prefix counts", R"(<div data-href="x"></div><!-- href="y" -->)", {"x", "y"}},
        {"single quotes, no quotes, upper case, spaces around =",
         R"(<a href='a'> <a href=b> <a HREF="c"> <a href ="d"> <a href= "e">)",
         {}},
        {"empty value yields nothing and the search goes on", R"(href="" href="next")", {"next"}},
        {"line break inside a value", "<a href=\"a\nb\">", {"a\nb"}},
        {"invalid UTF-8 stays in the value", "href=\"\xFF\xC3(\"", {"\xFF\xC3("}},
        {"a match resumes after the previous one", R"(href="href="x"")", {"href="}},
        {"unterminated value", R"(href="a" href="b)", {"a"}},
        {"NUL byte inside a value", "href=\"a\0b\""sv, {std::string("a\0b", 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractLinks(c.page), c.links);
    }
}

// The sizes only order the mirror's requests; what matters is that the common formats
// give the size beside each link, that one value comes per link, and that nothing else
// on the line (dates, times, names) is taken for one.
TEST(ListedSizes, TheSizeOnEachLinksLineOrMinusOne) {
    struct Case {
        const char* name;
        std::string_view page;
        std::vector<std::int64_t> sizes;
    };
    // The units are powers of 1024: 2k is 2048, and 1.5M is 1048576 + 524288 = 1572864. The 3 GiB
    // row is widened to 64 bits before the shift because 3221225472 does not fit in a 32-bit int.
    // A size of 0 is a real size and must stay apart from -1. The row with 1024P shows that the
    // limit lies below the range of the type: 2^10 * 2^50 is 2^60, which an int64_t could hold,
    // yet the answer is -1.
    const Case cases[] = {
        {"nginx, exact sizes; a directory shows -",
         "<pre><a href=\"../\">../</a>\n"
         "<a href=\"lib/\">lib/</a>          16-Dec-2026 10:39       -\n"
         "<a href=\"modules\">modules</a>    16-Dec-2026 10:39       128651445\r\n"
         "<a href=\"2024\">2024</a>          16-Dec-2026 10:39       0\n</pre>",
         {-1, -1, 128651445, 0}},
        {"nginx, sizes rounded", "<a href=\"a\">a</a> 16-Dec-2026 10:39 123M\n<a href=\"b\">b</a> 1-Jan-2024 00:00 2k\n",
         {123 << 20, 2 << 10}},
        {"Apache table, with sort links and a parent",
         "<tr><th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=S;O=A\">Size</a></th></tr>\n"
         "<tr><td valign=\"top\"><img src=\"/icons/back.gif\" alt=\"[PARENTDIR]\"></td><td><a href=\"/\">Parent "
         "Directory</a></td><td>&nbsp;</td><td align=\"right\">  - </td></tr>\n"
         "<tr><td><a href=\"x.jar\">x.jar</a></td><td align=\"right\">2026-12-16 10:39  </td>"
         "<td align=\"right\">1.5M</td><td>&nbsp;</td></tr>\n",
         {-1, -1, -1, (1 << 20) + (5 << 20) / 10}},
        {"lighttpd units", "<td class=\"n\"><a href=\"f\">f</a></td><td class=\"s\">3.0GiB</td>\n", {std::int64_t{3} << 30}},
        {"the last size on the line counts",
         "<a href=\"f\">f</a> 10 20\n<a href=\"g\">g</a> 7 words\n", {20, 7}},
        {"no size: dates, times, names, blanks",
         "<a href=\"f\">42</a> 2026-12-16 10:39\n<a href=\"g\">g</a>\n<a href=\"h\">h</a> 12X 1.M .5 5.\n", {-1, -1, -1}},
        {"links on one line end each other's rows", "<a href=\"a\">a</a> 9 <a href=\"b\">b</a> 4\n", {9, 4}},
        {"an absurd size is none", "<a href=\"f\">f</a> 99999999999999999999\n<a href=\"g\">g</a> 1024P\n", {-1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listedSizes(c.page), c.sizes);
        // Sizes are matched to links by position, so both functions must agree on what counts as a
        // link, including empty and unclosed values. One entry too many or too few would shift the
        // sizes of the links after it.
        EXPECT_EQ(listedSizes(c.page).size(), extractLinks(c.page).size());
    }
}

// The sizes the simple way: each link's row is cut from the rest of the page, up to the
// next line break or href=", by searching the whole rest afresh, and judged alone as the
// only link of a page of its own. Only how the rows are found differs from listedSizes,
// so a row cut short or run on shows up as a different size.
std::vector<std::int64_t> simpleListedSizes(std::string_view page) {
    constexpr std::string_view open = "href=\"";
    std::vector<std::int64_t> sizes;
    std::size_t from = 0;
    for (;;) {
        const auto start = page.find(open, from);
        if (start == std::string_view::npos) break;
        const auto value = start + open.size();
        const auto close = page.find('"', value);
        // A value with no closing quote is no link, and nothing after it can be one either, as any
        // later link would need a quote too.
        if (close == std::string_view::npos) break;
        // An empty value yields no entry, just as extractLinks leaves it out. Resuming one
        // character past the match is enough to move on, because the pattern cannot overlap
        // itself.
        if (close == value) {
            from = start + 1;
            continue;
        }
        from = close + 1;
        const std::string_view rest = page.substr(from);
        // npos is the largest size_t, so the minimum is right even when one of the two is not
        // found, and when both are missing substr takes the whole rest. On a page with few line
        // breaks each link's search runs on to the end of the page, which is quadratic; this form
        // is therefore fit for small pages only.
        const std::string_view row = rest.substr(0, std::min(rest.find('\n'), rest.find(open)));
        // The row stops before the next href=", so the made-up link in front is the only one on
        // this small page, and exactly one size should come back.
        const auto alone = listedSizes("href=\"x\"" + std::string(row));
        // The value -2 is neither a size nor the -1 for no size, so a result with any other number
        // of entries shows up in the comparison instead of being passed over.
        sizes.push_back(alone.size() == 1 ? alone[0] : -2);
    }
    return sizes;
}

// Listings as servers write them, with faults mixed in: blanks of every kind, sizes
// missing or malformed, tags left open or closed twice, empty and unclosed values,
// entities cut short, and whole stretches with no line break.
std::string generatedListing(std::mt19937& rng) {
    // Gives 0 to n - 1, so n must not be zero. pick(4) used as a condition is true three times in
    // four, and pick(4) == 0 once in four.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // The empty blank lets neighbouring tokens run together: "17" and then "2k" become "172k", one
    // different size. "&nbsp" without its semicolon is there to be told from the whole entity.
    static constexpr std::string_view kBlanks[] = {" ", "  ", "\t", " \r", "&nbsp;", "&nbsp", "\f", ""};
    static constexpr std::string_view kSizes[] = {"17", "0", "128651445", "1.5M", "3.0GiB", "17kB", "2k", "-",
                                                  "1.M", ".5", "99999999999999999999", "12X", "4P", "7iB", ""};
    // Some of these change where rows begin and end. A lone href=" opens a value that runs on to
    // the next quote, wherever that is, and swallows the markup between. An empty href="" ends the
    // row before it but adds no link. The single-quoted and upper-case forms do neither.
    static constexpr std::string_view kJunk[] = {"<td class=\"s\">", "</td>", "<", ">", "</a>", "<a href=\"\">",
                                                 "href=\"", "href=''", "HREF=\"Z\"", "2026-12-16 10:39", "&amp;",
                                                 "<img src=\"i.gif\" alt=\"[DIR]\">", "\"", "=\""};
    std::string page = pick(2) ? "<html><title>Index of /x/</title><pre>\n" : "";
    // Between 0 and 59 rows. With no rows and no heading the page can be empty, which both forms
    // must answer with an empty list.
    const std::size_t rows = pick(60);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string name = "f" + std::to_string(pick(1000)) + (pick(4) ? "" : "/");
        // Words before a row's link, or a line with no link at all, belong to no link.
        if (pick(4) == 0) {
            page += kSizes[pick(std::size(kSizes))];
            page += kBlanks[pick(std::size(kBlanks))];
            if (pick(2)) page += "\n";
        }
        page += pick(3) ? "<a href=\"" + name + "\">" + name + "</a>" : "href=\"" + name + "\"";
        for (std::size_t k = pick(6); k > 0; --k) {
            page += kBlanks[pick(std::size(kBlanks))];
            page += pick(3) ? kSizes[pick(std::size(kSizes))] : kJunk[pick(std::size(kJunk))];
        }
        // Most rows end their line; some run on into the next link, and now and then a
        // long run of links shares one line.
        if (pick(10) == 0)
            for (std::size_t k = pick(400); k > 0; --k) page += "<a href=\"g" + std::to_string(k) + "\">g</a> 5 ";
        // One row in four gets no line break, so only the next href=" or the end of the page ends
        // it. Of the other rows, one in five ends in a carriage return and line feed.
        if (pick(4)) page += pick(5) ? "\n" : "\r\n";
    }
    // The run is up to 2999 characters long and has no closing quote, so it adds no link of its
    // own. A scan that took the end of the page for the end of the value would report one link too
    // many.
    if (pick(5) == 0) page += "<a href=\"unclosed " + std::string(pick(3000), 'u');
    return page;
}

TEST(ListedSizes, AgreeWithTheSimpleFormOnGeneratedListings) {
    // The fixed seed gives the same pages on each run of one build, so the page number in a
    // failure message is enough to find the page again.
    std::mt19937 rng(17);
    std::size_t links = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string page = generatedListing(rng);
        const auto sizes = listedSizes(page);
        // An assertion, not an expectation: the first page that differs is printed whole and ends
        // the test, rather than up to 3000 pages filling the log.
        ASSERT_EQ(sizes, simpleListedSizes(page)) << "page " << i << ":\n" << page;
        ASSERT_EQ(sizes.size(), extractLinks(page).size()) << page;
        links += sizes.size();
    }
    // The generator must have made real work for both forms.
    EXPECT_GT(links, 100000u);
}

// A quadratic scan would take hours here; the ctest time limit of the suite stops it.
TEST(ListedSizes, A64MiBListingOnOneLine) {
    std::string page = "<html><title>Index of /big/</title><pre>";
    // The loop stops at the first row that reaches 64 MiB, so the page overshoots by less than one
    // row. A row here is about 60 bytes, and the extra 100 keep the last one from moving the whole
    // buffer.
    page.reserve((64u << 20) + 100);
    std::size_t count = 0;
    while (page.size() < (64u << 20)) {
        const std::string name = "file" + std::to_string(count);
        // With no line break, each row ends only at the next href=". The date and time before the
        // size must not be taken for it, and the final space separates the size from the next tag.
        page += "<a href=\"" + name + "\">" + name + "</a> 16-Dec-2026 10:39 " + std::to_string(count % 5000) + " ";
        ++count;
    }
    const auto sizes = listedSizes(page);
    ASSERT_EQ(sizes.size(), count);
    // Sizes repeat after 5000 links, so entry 5003 must be 3. A list shifted by one place differs
    // at once, which a check of the count alone would not show.
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(sizes[i], static_cast<std::int64_t>(i % 5000)) << i;
    EXPECT_TRUE(isDirectoryListing(page));
    EXPECT_EQ(extractLinks(page).size(), count);
}

// ---- the worked examples: each link as the mirror sees it ------------------------

struct LinkCase {
    const char* name;
    std::string_view link;
    bool skipped;
    std::optional<std::string_view> resolved;  // nothing: does not resolve
    std::string_view derivedName;
    bool followed;
};

// What the mirror does with one link of the listing at kBase.
void expectLink(const LinkCase& c) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skipLink(c.link), c.skipped);
    if (c.skipped) {
        EXPECT_FALSE(c.followed);
        return;
    }
    const auto resolved = resolveURL(kBase, c.link);
    // Both sides must agree before either is dereferenced below. A fatal failure leaves only this
    // helper, so the remaining rows of the table still run.
    ASSERT_EQ(resolved.has_value(), c.resolved.has_value())
        << (resolved ? *resolved : resolved.error().message());
    if (!resolved) {
        EXPECT_FALSE(resolved.error().message().empty());
        EXPECT_FALSE(c.followed);
        return;
    }
    EXPECT_EQ(*resolved, *c.resolved);
    const std::string name = deriveName(c.link, *resolved);
    EXPECT_EQ(name, c.derivedName);
    // A link is followed exactly when its derived name is a single path element. Resolving is not
    // enough: "%2E%2E/" resolves, but its name decodes to ".." and is refused.
    EXPECT_EQ(isSinglePathElement(name), c.followed);
}

TEST(LinkRules, WorkedExamples) {
    // The name is decoded once and its last element is taken after that. "a%2Fb" becomes "a/b" and
    // so gives "b", while "a%252Fb" becomes "a%2Fb", which holds no slash and stays whole. White
    // space around a link is dropped for the name but kept in the URL, where " lib/ " turns into
    // "%20lib/%20". For "./" the link itself gives no usable name, so "jdk" comes from the
    // resolved path.
    const LinkCase cases[] = {
        {"directory", "bin/", false, "https://host/jdk/bin/", "bin", true},
        {"file", "release", false, "https://host/jdk/release", "release", true},
        {"escaped space", "legal%20notes/", false, "https://host/jdk/legal%20notes/", "legal notes", true},
        {"absolute path", "/jdk/conf/", false, "https://host/jdk/conf/", "conf", true},
        {"two segments", "sub/dir/", false, "https://host/jdk/sub/dir/", "dir", true},
        {"escaped slash", "a%2Fb", false, "https://host/jdk/a%2Fb", "b", true},
        {"escaped percent", "a%252Fb", false, "https://host/jdk/a%252Fb", "a%2Fb", true},
        {"other server", "https://other.example/other/x.txt", false,
         "https://other.example/other/x.txt", "x.txt", true},
        {"column sort query", "?C=N;O=D", false, "https://host/jdk/?C=N;O=D", "?C=N;O=D", true},
        {"the page itself", "./", false, "https://host/jdk/", "jdk", true},
        {"escaped dots are not a dot segment", "%2E%2E/", false, "https://host/jdk/%2E%2E/", "..", false},
        {"escaped slash alone", "%2F", false, "https://host/jdk/%2F", "/", false},
        {"spaces around", " lib/ ", false, "https://host/jdk/%20lib/%20", "lib", true},
        {"line break inside", "a\nb/", false, std::nullopt, "", false},
        {"tab inside", "a\tb", false, std::nullopt, "", false},
        {"line break at the end", "lib/\n", false, std::nullopt, "", false},
        {"bad escape", "%zz", false, std::nullopt, "", false},
        {"parent", "../", true, std::nullopt, "", false},
        {"parent without slash", "..", true, std::nullopt, "", false},
        {"root", "/", true, std::nullopt, "", false},
        {"fragment", "#top", true, std::nullopt, "", false},
        {"javascript in mixed case", "JavaScript:void(0)", true, std::nullopt, "", false},
        {"only spaces", "   ", true, std::nullopt, "", false},
    };
    for (const auto& c : cases) expectLink(c);
}

TEST(LinkRules, FurtherSkipAndPassCases) {
    // The skip rules look at the link as written, less the white space around it, and not at where
    // it leads. "/" is skipped, whereas "/jdk/../" passes although it resolves to the root; its
    // name is then ".", which keeps it from being followed. The bytes C2 A0 and E3 80 80 are
    // U+00A0 and U+3000, so trimming has to know Unicode white space.
    const LinkCase cases[] = {
        {"javascript after white space", " \tjavascript:x", true, std::nullopt, "", false},
        {"fragment after white space", "\n#a", true, std::nullopt, "", false},
        {"Unicode white space only", "\xC2\xA0\xE3\x80\x80", true, std::nullopt, "", false},
        {"parent with spaces", " ../ ", true, std::nullopt, "", false},
        {"javascript without colon is a file", "javascript", false,
         "https://host/jdk/javascript", "javascript", true},
        {"parent written as an absolute path", "/", true, std::nullopt, "", false},
        {"absolute path up to the parent", "/jdk/../", false, "https://host/", ".", false},
        {"absolute other path", "/other/", false, "https://host/other/", "other", true},
        {"double slash root", "//", false, "https://", "/", false},
        {"mail address resolves to itself", "mailto:someone@example.org", false,
         "mailto:someone@example.org", "mailto:someone@example.org", true},
        {"empty query", "?", false, "https://host/jdk/?", "?", true},
        {"non-ASCII name is escaped", "caf\xC3\xA9/", false, "https://host/jdk/caf%C3%A9/",
         "caf\xC3\xA9", true},
        {"plus stays", "a+b", false, "https://host/jdk/a+b", "a+b", true},
        {"escaped NUL", "a%00b", false, "https://host/jdk/a%00b", "a\0b"sv, false},
    };
    for (const auto& c : cases) expectLink(c);
}

// ---- RFC 3986 section 5.4 --------------------------------------------------------

struct ResolveCase {
    std::string_view link;
    std::string_view resolved;
};

void expectResolved(std::string_view base, const ResolveCase& c) {
    // The quotes make an empty link visible in the failure text.
    SCOPED_TRACE(std::string("link \"") + std::string(c.link) + "\"");
    const auto resolved = resolveURL(base, c.link);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved);
}

TEST(ResolveURL, Rfc3986NormalExamples) {
    // A link with a path replaces everything after the last slash of the base path, here "d;p",
    // and drops the query. With "../g", "/b/c/" plus "../g" becomes "/b/g". Links without a path
    // keep the base path: "?y" replaces the query, while "#s" and the empty link keep "?q".
    const ResolveCase cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    for (const auto& c : cases) expectResolved("http://a/b/c/d;p?q", c);
}

TEST(ResolveURL, Rfc3986AbnormalExamples) {
    // Surplus ".." segments stop at the root: from "/b/c/", "../../../g" removes c and b, finds
    // nothing left for the third, and gives "/g". Dot segments in a query or fragment are plain
    // text and stay. "http:g" has a scheme and so stands on its own, even though the base has the
    // same one.
    const ResolveCase cases[] = {
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& c : cases) expectResolved("http://a/b/c/d;p?q", c);
}

TEST(ResolveURL, KeepsWrittenFormsAndEscapesOnlyWhatMustBe) {
    // Dot segments are recognised before anything is escaped or decoded, so neither "%2e%2e" nor "
    // .." with its leading space climbs. Escapes already present are not escaped again: "a b%2Fc"
    // gains only %20. The query passes through untouched, even a space or "%zz", while a fragment
    // has its space and its second "#" escaped.
    const ResolveCase cases[] = {
        {"", "https://host/jdk/"},
        {"./(x)[y]!$&'*,;=:@~_-.", "https://host/jdk/(x)[y]!$&'*,;=:@~_-."},
        {"%2e%2e/%7e", "https://host/jdk/%2e%2e/%7e"},
        {"a b%2Fc", "https://host/jdk/a%20b%2Fc"},
        {"<x>\\^`{|}", "https://host/jdk/%3Cx%3E%5C%5E%60%7B%7C%7D"},
        {" ../x", "https://host/jdk/%20../x"},
        {"../ x", "https://host/%20x"},
        {"?a%zz b\xC3\xA9", "https://host/jdk/?a%zz b\xC3\xA9"},
        {"x#frag ment", "https://host/jdk/x#frag%20ment"},
        {"x#a#b", "https://host/jdk/x#a%23b"},
        {"x#", "https://host/jdk/x#"},
        {"HTTPS://User:pw@Other.Example:8443/A", "HTTPS://User:pw@Other.Example:8443/A"},
        {"//[::1]:8080/x", "https://[::1]:8080/x"},
        {"//other", "https://other"},
        {"a/b:c", "https://host/jdk/a/b:c"},
        {"./a:b", "https://host/jdk/a:b"},
    };
    for (const auto& c : cases) expectResolved(kBase, c);
}

TEST(ResolveURL, UsesTheBaseAsWritten) {
    struct Case {
        std::string_view base;
        std::string_view link;
        std::string_view resolved;
    };
    // An empty link returns the base without its fragment, and a link that is only a fragment
    // keeps the base query. A base with a host but no path gets a slash before "x", as the host
    // would otherwise read "hostx".
    const Case cases[] = {
        {"https://host/a%2fb(c)/", "d", "https://host/a%2fb(c)/d"},
        {"https://host/a b/", "c", "https://host/a%20b/c"},
        {"https://host/jdk/#top", "", "https://host/jdk/"},
        {"https://host/jdk/?q", "#f", "https://host/jdk/?q#f"},
        {"https://host", "x", "https://host/x"},
        {"https://host", "", "https://host"},
        // A path that begins with "//" cannot follow the scheme alone, or it would read
        // as an authority; "/." keeps it a path.
        {"foo:/a/b", "..//x", "foo:/.//x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.link));
        const auto resolved = resolveURL(c.base, c.link);
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(*resolved, c.resolved);
    }
}

// ---- parse rules -------------------------------------------------------------------

TEST(ResolveURL, RejectsLinksThatDoNotParse) {
    struct Case {
        const char* name;
        std::string_view link;
    };
    // A bad escape is refused in the path, host, user information and fragment, but not in the
    // query, where the table above lets "?a%zz b" through. Control characters are refused there as
    // well. "1a:b" fails because a scheme must start with a letter and a colon in the first
    // segment cannot belong to a relative path; "./a:b" is the form that works.
    const Case cases[] = {
        {"carriage return", "a\rb"},
        {"NUL byte", "a\0b"sv},
        {"DEL", "a\x7f"},
        {"control character in the query", "?a\x01"},
        {"control character in the fragment", "#a\x1f"},
        {"percent at the end", "a%"},
        {"one hex digit", "a%4"},
        {"bad escape in the fragment", "x#%zz"},
        {"bad escape in the host", "//h%zz/"},
        {"bad escape in the user information", "//u%g0@h/"},
        {"colon in the first segment without a scheme", "1a:b"},
        {"empty scheme", ":foo"},
        {"invalid scheme character", "a_b:c"},
        {"space in the host", "//ho st/"},
        {"port that is not a number", "//host:http/"},
        {"unclosed IP literal", "//[::1/"},
        {"at sign in the user information", "//a@b@c/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = resolveURL(kBase, c.link);
        // The streamed value is evaluated only when the expectation fails, which is just when
        // there is a URL to dereference.
        EXPECT_FALSE(resolved) << *resolved;
    }
}

TEST(ResolveURL, RejectsBasesThatAreNotAbsoluteURLs) {
    // The first three have no scheme, so nothing can be resolved against them. The last two have
    // one but do not parse, which shows that the base is checked as strictly as the link.
    for (const std::string_view base : {""sv, "/jdk/"sv, "host/jdk/"sv, "https://host/%zz/"sv,
                                        "https://host/\n"sv}) {
        SCOPED_TRACE(base);
        const auto resolved = resolveURL(base, "x");
        ASSERT_FALSE(resolved);
        EXPECT_FALSE(resolved.error().message().empty());
    }
}

// ---- serialisation -------------------------------------------------------------------

TEST(SerialiseURL, ValidURLsComeBackAsWritten) {
    for (const std::string_view text : {
             "https://host/jdk/"sv,
             "HTTP://User:Pw@Host.Example:8080/A%2fb/(c)/%7E?x=1&y=%zz#Frag/?"sv,
             "https://host"sv,
             "https://"sv,
             "https://host/?"sv,
             "https://host/#"sv,
             "https://host:/"sv,
             "https://[fe80::1%25eth0]:443/"sv,
             "file:///etc/hosts"sv,
             "mailto:a@b.example"sv,
             "urn:isbn:0451450523"sv,
             "foo:/.//x"sv,
             "https://host/a/../b/./c"sv,
         }) {
        SCOPED_TRACE(text);
        const auto url = parseURL(text);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(serialiseURL(*url), text);
    }
}

// ---- names ------------------------------------------------------------------------

TEST(DeriveName, FallsBackToTheResolvedPath) {
    struct Case {
        const char* name;
        std::string_view link;
        std::string_view resolved;
        std::string_view derivedName;
    };
    // In the fallback the last element is cut off between two decodings. "a%252Fb" first becomes
    // "a%2Fb", which is one element, and then "a/b". "a%25zz" becomes "a%zz", whose second
    // decoding fails and gives an empty name. Such results are not errors here:
    // isSinglePathElement refuses both, as it does "." and "/".
    const Case cases[] = {
        {"empty link", "", "https://host/jdk/", "jdk"},
        {"dot", ".", "https://host/jdk/", "jdk"},
        {"escaped dot", "%2e/", "https://host/jdk/%2e/", "."},
        {"bad escape in the link", "%zz", "https://host/jdk/x%41", "xA"},
        {"root path", ".", "https://host/", "."},
        {"empty path", ".", "https://host", "."},
        {"the fallback decodes twice", "./", "https://host/a%252Fb/", "a/b"},
        {"the fallback's second decode fails", "./", "https://host/a%25zz/", ""},
        {"resolved URL does not parse", "./", "https://host/%zz/", ""},
        {"resolved URL empty", "", "", "."},
        {"query ignored by the fallback", ".", "https://host/jdk/?C=N", "jdk"},
        {"slashes only", "///", "https://host/", "/"},
        {"last element after trailing slashes", "a//", "https://host/a//", "a"},
        {"white space trimmed before the slash", " a/ \xC2\xA0", "https://host/x", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deriveName(c.link, c.resolved), c.derivedName);
    }
}

TEST(IsSinglePathElement, AcceptsOnlyOnePlainElement) {
    struct Case {
        std::string_view name;
        bool single;
    };
    // Joined to a directory, an empty name or "." would mean the directory itself, ".." its parent
    // and "a/b" something deeper, while a NUL would cut the name short in system calls. "..." and
    // "?C=N;O=D" are ordinary names. "\0"sv is one byte long, so it tests the NUL rule and not the
    // empty one.
    const Case cases[] = {
        {"bin", true},       {"?C=N;O=D", true}, {"...", true},    {".hidden", true},
        {"", false},         {".", false},       {"..", false},    {"/", false},
        {"a/b", false},      {"a\0b"sv, false},  {"\0"sv, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSinglePathElement(c.name), c.single);
    }
}

// ---- large inputs -------------------------------------------------------------------

// A backtracking matcher or a recursive parser would exhaust the stack on these.
TEST(LargeInputs, HugeAttributeAndHugeLinkAreHandledInOnePass) {
    const std::string value(50u << 20, 'a');
    const std::string page = "<a href=\"" + value + "\">x</a><a href=\"b/\">";
    const auto links = extractLinks(page);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].size(), value.size());
    EXPECT_EQ(links[1], "b/");

    std::string link;
    // Each 8-byte piece leaves one segment: "a/.." cancels out and "b /" remains, written "b%20/".
    // That makes 1310720 segments in the result and as many removals on the way, which would be
    // slow if each one copied the path.
    link.reserve(10u << 20);
    while (link.size() < (10u << 20)) link += "a/../b /";
    const auto resolved = resolveURL(kBase, link);
    ASSERT_TRUE(resolved) << resolved.error().message();
    std::string expected(kBase);
    for (std::size_t i = 0; i < link.size() / 8; ++i) expected += "b%20/";
    EXPECT_EQ(*resolved, expected);
    // The space survives because trimming touches only the ends of the whole link, and this link
    // ends in a slash.
    EXPECT_EQ(deriveName(link, *resolved), "b ");

    // The missing quote must be found out by one scan to the end, with no partial value returned.
    const std::string unclosed = "href=\"" + std::string(50u << 20, 'x');
    EXPECT_TRUE(extractLinks(unclosed).empty());
}

}  // namespace
}  // namespace tw::fetch
