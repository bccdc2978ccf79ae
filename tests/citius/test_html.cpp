/*
 * Tests the HTML layer that the portal readers rest on. Document::parse and parse_fragment build a
 * tree, select and select_first run CSS selectors over it, and Element walks, reads and serializes
 * its nodes. The free citius text helpers turn what is selected into plain strings, form values
 * and ISO dates. Most tests loop over a table of cases and tag each check with the case's name or
 * selector, so a failing row can be found. The last tests cover NUL bytes and the bounds on depth,
 * element count and attribute count: past a bound a page yields an empty tree, and nesting_failure
 * turns that into a CitiusError.
 */
#include "citius/client.hpp"
#include "citius/html.hpp"

#include <gtest/gtest.h>

#include "support/portal_world.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using citius::html::Document;
using citius::html::Element;

// The id attribute of each element, "-" for none.
std::vector<std::string> ids(const std::vector<Element>& elements) {
  std::vector<std::string> out;
  // Elements without an id show as "-" so that a wrong match still takes a slot. The vector keeps
  // select's order, so comparing it also checks document order.
  for (const Element& e : elements) out.push_back(e.attr("id").value_or("-"));
  return out;
}

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The parser layer

// Tables inside tables, the way the portal lays out its pages.
constexpr const char* kNestedTables = R"(<!DOCTYPE html><html><body>
<table id="outer"><tr id="r1"><td id="c1">
  <table id="inner"><tr id="r2"><td id="c2">Tribunal&nbsp;Judicial</td><td id="c3">Comarca de Évora</td></tr></table>
</td><td id="c4">fim</td></tr></table>
<div id="after"><span id="s1">um</span><span id="s2">dois</span></div>
</body></html>)";

TEST(HtmlDocument, SelectsInDocumentOrderAcrossNestedTables) {
  Document doc = Document::parse(kNestedTables);
  struct Case {
    const char* name;
    const char* selector;
    Ids expected;
  };
  // "#r1 > td" gives c1 and c4 but not c2 or c3, which sit under the inner table's row. "span,
  // table, td" lists the outer table before its cell c1 and the spans last, whatever order the
  // list names them in. Overlapping members such as td, #c2 and td[id] give each element only
  // once.
  const std::vector<Case> cases = {
      {"all tables", "table", {"outer", "inner"}},
      {"all cells", "td", {"c1", "c2", "c3", "c4"}},
      {"descendant", "#inner td", {"c2", "c3"}},
      {"child of outer row only", "#r1 > td", {"c1", "c4"}},
      {"list given out of order",
       "span, table, td",
       {"outer", "c1", "inner", "c2", "c3", "c4", "s1", "s2"}},
      {"list members overlapping", "td, #c2, td[id]", {"c1", "c2", "c3", "c4"}},
      {"adjacent sibling", "#s1 + span", {"s2"}},
      {"general sibling", "#c1 ~ td", {"c4"}},
      {"nth-child", "#r2 > td:nth-child(2)", {"c3"}},
      {"first-child", "span:first-child", {"s1"}},
      {"not", "span:not(#s1)", {"s2"}},
      {"type selector letter case", "TABLE", {"outer", "inner"}},
      {"no match", "form", {}},
  };
  for (const Case& c : cases) {
    // The streamed name shows only when the check fails, and it tells which row broke.
    EXPECT_EQ(ids(doc.select(c.selector)), c.expected) << c.name;
  }
}

TEST(HtmlDocument, StructuralPseudoClasses) {
  // Counted from 1, the children of ul are a, b, p1, c, p2 and d. The inputs and the fieldset sit
  // outside ul, and fd takes disabled from its fieldset.
  Document doc = Document::parse(
      "<!DOCTYPE html><ul id=u><li id=a>1</li><li id=b></li><p id=p1></p><li id=c>3</li>"
      "<p id=p2>x</p><li id=d><i id=i>only</i></li></ul>"
      "<input id=k type=checkbox checked><input id=dis disabled><input id=en>"
      "<fieldset disabled><input id=fd></fieldset>");
  struct Case {
    const char* selector;
    Ids expected;
  };
  // Worked positions: odd keeps only a at 1, since c and d sit at 4 and 6. 2n+1 gives 1, 3 and 5
  // (a, p1, p2). -n+2 gives 2 and 1. n - 1 yields -1, 0, 1 and so on, so every child.
  // nth-last-child(2) is the fifth of six, p2. p:only-of-type is empty because there are two p.
  // Malformed forms such as "- n+1" and "2n1", the dynamic :hover, and a :not nested in :not all
  // match nothing. A compound selector inside :not is accepted.
  const std::vector<Case> cases = {
      {"li:nth-child(odd)", {"a"}},
      {"li:nth-child(even)", {"b", "c", "d"}},
      {"ul > :nth-child(2n+1)", {"a", "p1", "p2"}},
      {"ul > :nth-child(-n+2)", {"a", "b"}},
      {"ul > :nth-child(+3)", {"p1"}},
      {"ul > :nth-child(n - 1)", {"a", "b", "p1", "c", "p2", "d"}},
      {"ul > :nth-last-child(2)", {"p2"}},
      {"li:nth-of-type(2)", {"b"}},
      {"p:nth-last-of-type(1)", {"p2"}},
      {"ul > :first-child", {"a"}},
      {"ul > :last-child", {"d"}},
      {"li:first-of-type", {"a"}},
      {"i:only-child", {"i"}},
      {"p:only-of-type", {}},
      {"ul :empty", {"b", "p1"}},
      {"li:not(:empty)", {"a", "c", "d"}},
      {"li:not(#a, #b)", {"c", "d"}},
      {"input:checked", {"k"}},
      {"input:disabled", {"dis", "fd"}},
      {"input:enabled", {"k", "en"}},
      {"LI:First-Child", {"a"}},
      {"ul > :nth-child(- n+1)", {}},
      {"ul > :nth-child(2n1)", {}},
      {"li:hover", {}},
      {"li:not(li:first-child)", {"b", "c", "d"}},
      {"li:not(:not(#a))", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(doc.select(c.selector)), c.expected) << c.selector;
  }
}

TEST(HtmlDocument, SelectFirstIsTheFirstInDocumentOrder) {
  Document doc = Document::parse(kNestedTables);
  // "td, table" gives outer first because the outer table opens before any cell, so select_first
  // follows document order, not list order. The ASSERT stops the test before the next line
  // dereferences an empty result.
  ASSERT_TRUE(doc.select_first("td, table").has_value());
  EXPECT_EQ(doc.select_first("td, table")->attr("id"), "outer");
  EXPECT_FALSE(doc.select_first("form").has_value());
}

TEST(HtmlDocument, WithAttributeFindsWhatTheAttributeSelectorFinds) {
  // Five elements carry an id: the meta written as ID, the td and the p that share "a", the span
  // with an empty id, and the div whose id holds a decoded entity.
  const Document doc = Document::parse(
      "<html><head><meta ID='m' content=x></head><body>"
      "<table><tr><td id='a'><span id=''>x</span><b>y</b></td></tr></table>"
      "<div id='c&amp;d'><p id='a'>dup</p></div></body></html>");
  std::vector<std::pair<std::string, Element>> expected;
  for (const Element& element : doc.select("[id]")) {
    expected.emplace_back(element.attr("id").value_or("<none>"), element);
  }
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(doc.with_attribute("id"), expected);
  // The name given to with_attribute folds letter case, just as attribute names in markup do. A
  // name no element uses gives an empty vector.
  EXPECT_EQ(doc.with_attribute("ID"), expected);
  EXPECT_TRUE(doc.with_attribute("title").empty());
}

TEST(HtmlDocument, UniversalSelectorGivesElementsOnly) {
  // The parser puts html, head and body around the markup. The comment and the text are left out
  // because "*" yields elements only.
  Document doc = Document::parse("<!-- note --><p id=a>text<b id=b></b></p>");
  std::vector<Element> all = doc.select("*");
  std::vector<std::string> names;
  for (const Element& e : all) names.push_back(e.local_name());
  EXPECT_EQ(names, (std::vector<std::string>{"html", "head", "body", "p", "b"}));
}

TEST(HtmlDocument, BrokenSelectorsMatchNothing) {
  Document doc = Document::parse(
      R"(<input id="a" name="x" value="1"><input id="b" name='a"b' value="2"><span id=s>t</span>)");
  // Each entry is either broken syntax or a form the engine does not take: namespaces, escapes,
  // comments, pseudo-elements or unknown pseudo-classes. Either way select must give an empty
  // vector and select_first nothing, with no throw and no partial match.
  const std::vector<const char*> broken = {
      "",
      "   ",
      R"(input[name="a"b"])",
      R"(input[name="x"]"])",
      R"(input[name="x"] ])",
      R"(input[name="x)",
      "input[name=",
      "span,",
      ",span",
      "span,,input",
      "span )",
      "span;",
      "span{}",
      "span!",
      "> span",
      "span > > input",
      "span >",
      "span:not(",
      "span:not(input,",
      "span:not(,input)",
      "span:nth-child(",
      "span:nth-child(2n+",
      "span:no-such-class",
      "span::before",
      "span[id x]",
      "span[id~=]",
      R"(span[id="s" x])",
      "ns|span",
      "*|span",
      "span/*comment*/",
      R"(input[name="a\"b"])",
      R"(#s\31)",
      "span:contains(t)",
      "input || span",
      ".1a",
      "#",
      "span.",
  };
  // "span," returns nothing even though span alone would match s, so one bad member voids the
  // whole list.
  for (const char* selector : broken) {
    EXPECT_TRUE(doc.select(selector).empty()) << "selector: [" << selector << "]";
    EXPECT_FALSE(doc.select_first(selector).has_value()) << "selector: [" << selector << "]";
  }
}

TEST(HtmlDocument, AttributeValuesCompareWithLetterCase) {
  // lblError has the class "Alert box" and warn has "alert". Values are compared byte for byte
  // unless the i flag follows the value, with or without a space before it.
  Document doc = Document::parse(
      R"(<span id="lblError" class="Alert box" lang="pt-PT" title="Erro grave">x</span>)"
      R"(<span id="warn" class="alert" lang="en">y</span><span id="plain" data-x="">z</span>)");
  struct Case {
    const char* name;
    const char* selector;
    Ids expected;
  };
  // Empty operands for ^=, $= and *= match nothing. Yet "span[id*=\"\"], #warn" still gives warn,
  // so an empty operand is valid syntax that matches nothing, unlike the broken selectors above,
  // which void their whole list. A ~= value holding white space can never equal a single word, so
  // it matches nothing.
  const std::vector<Case> cases = {
      {"substring, same case", R"(span[id*="Error"])", {"lblError"}},
      {"substring, other case", R"(span[id*="error"])", {}},
      {"substring, i flag", R"(span[id*="error" i])", {"lblError"}},
      {"i flag right after the string", R"(span[id*="error"i])", {"lblError"}},
      {"unquoted value, i flag", R"(span[id=LBLERROR i])", {"lblError"}},
      {"exact, other case", R"(span[id="lblerror"])", {}},
      {"exact, same case", R"(span[id="lblError"])", {"lblError"}},
      {"exact, i flag", R"(span[id="LBLERROR" i])", {"lblError"}},
      {"prefix", R"(span[id^="lbl"])", {"lblError"}},
      {"prefix, other case", R"(span[id^="LBL"])", {}},
      {"suffix", R"(span[id$="Error"])", {"lblError"}},
      {"suffix, other case", R"(span[id$="ERROR"])", {}},
      {"word", R"(span[class~="alert"])", {"warn"}},
      {"word, i flag", R"(span[class~="alert" i])", {"lblError", "warn"}},
      {"dash", R"(span[lang|="pt"])", {"lblError"}},
      {"dash, other case", R"(span[lang|="PT"])", {}},
      {"class selector", ".alert", {"warn"}},
      {"class selector, other case", ".ALERT", {}},
      {"id selector", "#lblError", {"lblError"}},
      {"id selector, other case", "#lblerror", {}},
      {"attribute name in capitals", R"(span[ID="warn"])", {"warn"}},
      {"empty exact value", R"(span[data-x=""])", {"plain"}},
      {"empty prefix matches nothing", R"(span[id^=""])", {}},
      {"empty suffix matches nothing", R"(span[id$=""])", {}},
      {"empty substring matches nothing", R"(span[id*=""])", {}},
      {"empty substring beside a good member", R"(span[id*=""], #warn)", {"warn"}},
      {"word with a space matches nothing", R"(span[title~="Erro grave"])", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(doc.select(c.selector)), c.expected) << c.name;
  }
}

TEST(HtmlDocument, QuirksModePagesStillCompareClassAndIdWithLetterCase) {
  // No doctype: browsers would fold letter case here; the readers must not.
  Document doc = Document::parse(R"(<div class="Error" id="Msg">x</div>)");
  EXPECT_TRUE(doc.select(".error").empty());
  EXPECT_TRUE(doc.select("#msg").empty());
  EXPECT_EQ(doc.select(".Error").size(), 1u);
  EXPECT_EQ(doc.select("#Msg").size(), 1u);
}

TEST(HtmlDocument, DecodesEntitiesInTextAndAttributes) {
  // Named, decimal and hex references are all decoded, in attribute values and in text alike. The
  // expected strings are written as UTF-8 byte escapes, so a decoder that produced another
  // encoding would fail here.
  Document doc =
      Document::parse(R"(<p id="p" title="a &amp; b &quot;c&quot; &lt;d&gt; &#233;&#xE9;">)"
                      R"(Jo&atilde;o &amp; Concei&ccedil;&atilde;o&nbsp;Lda &copy;</p>)");
  std::optional<Element> p = doc.select_first("#p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attr("title"), "a & b \"c\" <d> \xC3\xA9\xC3\xA9");
  // element_text trims only at the ends. The no-break space from &nbsp; sits inside the text, so
  // it stays.
  EXPECT_EQ(citius::element_text(*p), "Jo\xC3\xA3o & Concei\xC3\xA7\xC3\xA3o\xC2\xA0Lda \xC2\xA9");
}

TEST(HtmlDocument, KeepsUtf8Text) {
  Document doc = Document::parse("<p id=t>Ação Declarativa — Juízo Cível</p>");
  ASSERT_TRUE(doc.select_first("p"));
  // Multi-byte UTF-8 text passes through the parser unchanged, with no re-encoding or case
  // folding.
  EXPECT_EQ(citius::element_text(*doc.select_first("p")), "Ação Declarativa — Juízo Cível");
}

TEST(HtmlDocument, InputNamesAreSelectedByExactText) {
  // Names that differ only in letter case, or that contain a space, each pick their own input, so
  // input_value compares the name exactly.
  Document doc = Document::parse(
      R"(<input name="Ação" value="1"><input name="ação" value="2"><input name="a b" value="3">)");
  EXPECT_EQ(citius::input_value(doc, "Ação"), "1");
  EXPECT_EQ(citius::input_value(doc, "ação"), "2");
  EXPECT_EQ(citius::input_value(doc, "a b"), "3");
}

TEST(HtmlDocument, FragmentHoldsOnlyItsOwnElements) {
  // Unlike parse, parse_fragment adds no html or body wrappers, so "*" lists only the four
  // elements written, in document order.
  Document doc = Document::parse_fragment(
      R"(<li id="a"><a href="x?id=1">Um</a></li><li id="b"><a href="x?id=2">Dois</a></li>)");
  EXPECT_EQ(ids(doc.select("li")), (Ids{"a", "b"}));
  EXPECT_TRUE(doc.select("html").empty());
  EXPECT_TRUE(doc.select("body").empty());
  std::vector<std::string> names;
  for (const Element& e : doc.select("*")) names.push_back(e.local_name());
  EXPECT_EQ(names, (std::vector<std::string>{"li", "a", "li", "a"}));
  EXPECT_EQ(doc.select("a")[1].attr("href"), "x?id=2");
}

TEST(HtmlDocument, FragmentMixesTextAndElements) {
  // Loose text between elements does not end the fragment: the b after it is still parsed.
  Document doc = Document::parse_fragment("<span id=s>a</span>b<b>c</b>");
  EXPECT_EQ(ids(doc.select("span")), (Ids{"s"}));
  EXPECT_EQ(doc.select("b").size(), 1u);
}

TEST(HtmlDocument, EmptyAndUnreadableInputGivesAnEmptyTree) {
  // The second view is built with an explicit length so that its NULs are kept. NULs, bytes that
  // are not UTF-8 and stray markup characters must each give a tree with no inputs, not a throw,
  // from both parse and parse_fragment.
  for (std::string_view text : {std::string_view(""), std::string_view("\0\0\xff\xfe", 4),
                                std::string_view("<<<>>>&&&;")}) {
    Document doc = Document::parse(text);
    EXPECT_TRUE(doc.select("input").empty());
    Document fragment = Document::parse_fragment(text);
    EXPECT_TRUE(fragment.select("input").empty());
  }
}

TEST(HtmlDocument, DocumentsMoveAndOutliveTheirParsingThread) {
  std::optional<Document> doc;
  // The Document is made on a worker thread, then moved out and used after that thread has ended
  // and after the optional was reset. So the moved tree must not depend on the parsing thread or
  // on the moved-from object.
  std::thread worker([&] { doc.emplace(Document::parse(kNestedTables)); });
  worker.join();
  Document moved = std::move(*doc);
  doc.reset();
  EXPECT_EQ(ids(moved.select("#inner td")), (Ids{"c2", "c3"}));
}

TEST(HtmlDocument, ThreadsParseAndSelectSideBySide) {
  std::vector<std::thread> threads;
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own slot of counts, so no lock is needed. Every parse finds four
    // cells and two spans, so each slot must reach 50 * 6 = 300.
    threads.emplace_back([t, &counts] {
      for (int i = 0; i < 50; ++i) {
        Document doc = Document::parse(kNestedTables);
        counts[t] += static_cast<int>(doc.select("td, span").size());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c : counts) EXPECT_EQ(c, 50 * 6);
}

// ---------------------------------------------------------------------------------------------
// Element

TEST(HtmlElement, NavigatesTheTree) {
  Document doc = Document::parse(kNestedTables);
  Element c2 = *doc.select_first("#c2");
  EXPECT_EQ(c2.local_name(), "td");
  ASSERT_TRUE(c2.parent());
  // c2's parent is the inner row r2, and its only following sibling is c3. The last cell, c4, has
  // no following siblings.
  EXPECT_EQ(c2.parent()->attr("id"), "r2");
  EXPECT_EQ(ids(c2.following_siblings()), (Ids{"c3"}));
  Element outer_row = *doc.select_first("#r1");
  EXPECT_EQ(ids(outer_row.children()), (Ids{"c1", "c4"}));
  EXPECT_TRUE(doc.select_first("#c4")->following_siblings().empty());

  Element html = *doc.select_first("html");
  // html is the root element, so parent() is empty rather than some document node. Two Element
  // values are equal when they refer to the same node, even when different selectors found them.
  EXPECT_FALSE(html.parent().has_value());
  EXPECT_EQ(c2, *doc.select_first("td#c2"));
  EXPECT_FALSE(c2 == *doc.select_first("#c3"));
}

TEST(HtmlElement, SelectLooksOnlyBelowTheElement) {
  Document doc = Document::parse(kNestedTables);
  Element outer_cell = *doc.select_first("#c1");
  // Element::select searches only the element's descendants. c1 holds the inner table's cells c2
  // and c3, and inner.select("table") does not return inner itself.
  EXPECT_EQ(ids(outer_cell.select("td")), (Ids{"c2", "c3"}));
  Element inner = *doc.select_first("#inner");
  EXPECT_TRUE(inner.select("table").empty());
  // Ancestors above the element still count for combinators, as in querySelectorAll.
  EXPECT_EQ(ids(inner.select("#outer td")), (Ids{"c2", "c3"}));
  // body sits above r2 yet still satisfies the descendant combinator, and c3 is r2's second child.
  EXPECT_EQ(ids(doc.select_first("#r2")->select("body td:nth-child(2)")), (Ids{"c3"}));
  // A broken selector gives an empty result on an Element too.
  EXPECT_TRUE(inner.select("span[").empty());
}

TEST(HtmlElement, AttributesAreDecodedAndNamesFoldLetterCase) {
  // Attribute names, both in markup and in attr(), fold to lower case, so ID and Value are read as
  // id and value.
  Document doc = Document::parse(R"(<input ID="x" Value="a&amp;b" disabled>)");
  Element input = *doc.select_first("input");
  EXPECT_EQ(input.attr("value"), "a&b");
  EXPECT_EQ(input.attr("VALUE"), "a&b");
  EXPECT_EQ(input.attr("id"), "x");
  // An attribute present without a value reads as an empty string, which differs from the nullopt
  // returned for an absent one.
  EXPECT_EQ(input.attr("disabled"), "");
  EXPECT_EQ(input.attr("type"), std::nullopt);
}

TEST(HtmlElement, TextNodesSkipCommentsAndKeepScripts) {
  Document doc = Document::parse(
      "<div id=d>a<!-- hidden --><b>b<i>c</i></b><script>var s = '<x>';</script>"
      "<style>p{}</style>d</div>");
  // One string per text node comes back, in document order. Comments are dropped, but the contents
  // of script and style return as raw text, with '<x>' left unparsed.
  EXPECT_EQ(doc.select_first("#d")->text_nodes(),
            (std::vector<std::string>{"a", "b", "c", "var s = '<x>';", "p{}", "d"}));
}

TEST(HtmlElement, OuterHtmlSerializesTheElementAndItsContent) {
  Document doc = Document::parse(R"(<div><a href="x?a=1&amp;b=2" id=l>Ver <b>mais</b></a></div>)");
  // The decoded & in href is escaped again as &amp;, the unquoted id gets double quotes, the
  // attributes keep their order, and the inner b is serialized inside the a.
  EXPECT_EQ(doc.select_first("#l")->outer_html(),
            R"(<a href="x?a=1&amp;b=2" id="l">Ver <b>mais</b></a>)");
}

TEST(HtmlElement, LocalNameIsLowerCaseForUnknownTags) {
  // Tag names fold to lower case whether the tag is known, like span, or unknown, like my-widget.
  Document doc = Document::parse("<My-Widget id=w></My-Widget><SPAN id=s></SPAN>");
  EXPECT_EQ(doc.select_first("#w")->local_name(), "my-widget");
  EXPECT_EQ(doc.select_first("#s")->local_name(), "span");
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(HtmlText, WhiteSpaceIsTheUnicodeSet) {
  // The first list must count as white space and the second must not. The second holds code points
  // right beside white ones, such as 0x08 and 0x0E on either side of 0x09 to 0x0D, and 0x84 and
  // 0x86 on either side of 0x85, plus other code points outside the set.
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const std::vector<char32_t> not_white = {0x00,   0x08,   0x0E,   0x1F,   'a',    0x84,  0x86,
                                           0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0xFFFD};
  // std::hex prints a failing code point in hex, the way the lists are written.
  for (char32_t c : white) EXPECT_TRUE(citius::is_white_space(c)) << std::hex << unsigned(c);
  for (char32_t c : not_white) EXPECT_FALSE(citius::is_white_space(c)) << std::hex << unsigned(c);
}

TEST(HtmlText, Trim) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // trim works on UTF-8 and removes whole white-space code points from the two ends only, looping
  // across mixed kinds of blank. A byte that is not valid UTF-8, or a lead byte cut off at the
  // end, is not white space and stops the trim. In "x \xC2" the last code point is the cut byte,
  // so the space before it stays.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"only blanks", " \t\n\xC2\xA0\xE3\x80\x80", ""},
      {"ascii blanks", "  a b  ", "a b"},
      {"no-break spaces",
       "\xC2\xA0"
       "Lisboa\xC2\xA0",
       "Lisboa"},
      {"ideographic and thin spaces", "\xE3\x80\x80x\xE2\x80\xAF", "x"},
      {"inside untouched",
       "\xC2\xA0"
       "a\xC2\xA0\xC2\xA0"
       "b\n",
       "a\xC2\xA0\xC2\xA0"
       "b"},
      {"accents kept", " Évora ", "Évora"},
      {"zero width space is no blank",
       "\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},
      {"malformed byte kept", " \xFF ", "\xFF"},
      {"no-break space before trailing blanks", "a\xC2\xA0 \n", "a"},
      {"ends in a letter with an accent", " José", "José"},
      {"cut sequence at the end kept", "x \xC2", "x \xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::trim(c.in), c.out) << c.name;
}

TEST(HtmlText, AsciiLowerFoldsOnlyAToZ) {
  // Only A to Z change. The multi-byte letters in ÉVORA and Ação, the digits and the brackets are
  // left as they are.
  EXPECT_EQ(citius::ascii_lower("ABC xyz ÉVORA Ação 09[]"), "abc xyz Évora ação 09[]");
}

TEST(HtmlText, NormalizeWhitespace) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each run of white space, ASCII or Unicode, becomes one ASCII space, and runs at the ends are
  // dropped. For example, "  a \xC2\xA0\t b\n" gives "a b".
  const std::vector<Case> cases = {
      {"mixed run between two words", "  a \xC2\xA0\t b\n", "a b"},
      {"only blanks", " \xC2\xA0\n\t", ""},
      {"empty", "", ""},
      {"already normal", "a b c", "a b c"},
      {"unicode spaces",
       "Juízo\xE2\x80\x83"
       "Central\xE2\x80\xA8"
       "Cível",
       "Juízo Central Cível"},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::normalize_whitespace(c.in), c.out) << c.name;
}

TEST(HtmlText, ElementText) {
  struct Case {
    const char* name;
    const char* html;
    std::string out;
  };
  // element_text joins the text of all descendants and trims white space only at the two ends,
  // including no-break spaces from entities. It adds nothing for br and leaves out comments.
  const std::vector<Case> cases = {
      {"nested bold and blanks", "<p> Tribunal <b>Judicial</b>\n</p>", "Tribunal Judicial"},
      {"only white space", "<p> &nbsp;\t\n&#160; </p>", ""},
      {"line break joins with nothing", "<p>a<br>b</p>", "ab"},
      {"comments left out", "<p>a<!-- x -->b</p>", "ab"},
      {"inner white space kept", "<p> a \n b </p>", "a \n b"},
      {"empty element", "<p></p>", ""},
  };
  for (const Case& c : cases) {
    Document doc = Document::parse(c.html);
    EXPECT_EQ(citius::element_text(*doc.select_first("p")), c.out) << c.name;
  }
}

TEST(HtmlText, InputValue) {
  // Inputs, a textarea and a select share one page, so each case also checks that other controls
  // are not picked up.
  Document doc = Document::parse(
      R"(<input name="novalue"><input name="empty" value="">)"
      R"(<input name="twice" value="first"><input name="twice" value="second">)"
      R"(<input name="spaced" value="  x  "><input name="ent" value="a&amp;b&#34;">)"
      R"(<textarea name="area">t</textarea><select name="sel"></select>)"
      R"(<input name='q"uote' value="v">)");
  struct Case {
    const char* name;
    std::string input_name;
    std::optional<std::string> out;
  };
  // input_value reads only input elements. It returns the first match's decoded value untrimmed,
  // and nullopt when the value attribute is missing. A name holding a quotation mark or a bracket
  // gives nullopt, as does an empty name. So does the name that would read as a second selector
  // member naming "twice", even though an input named "twice" exists.
  const std::vector<Case> cases = {
      {"no input of that name", "missing", std::nullopt},
      {"input without value", "novalue", std::nullopt},
      {"empty value", "empty", ""},
      {"first of two wins", "twice", "first"},
      {"value not trimmed", "spaced", "  x  "},
      {"entities decoded", "ent", "a&b\""},
      {"not an input", "area", std::nullopt},
      {"name with a quotation mark cannot be selected", "q\"uote", std::nullopt},
      {"name breaking out of the template", "x\"],input[name=\"twice", std::nullopt},
      {"name with a bracket", "twice]", std::nullopt},
      {"empty name", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::input_value(doc, c.input_name), c.out) << c.name;
}

TEST(HtmlText, AspNetFields) {
  citius::AspNetFields none = citius::parse_aspnet_fields("<html><body><p>Sem formulário</p>");
  // Hidden fields that are missing come back as empty strings, not as an error, whether none of
  // them or only some are present.
  EXPECT_EQ(none.viewstate, "");
  EXPECT_EQ(none.viewstate_generator, "");
  EXPECT_EQ(none.event_validation, "");

  citius::AspNetFields all = citius::parse_aspnet_fields(
      R"(<form><input type="hidden" name="__VIEWSTATE" id="__VIEWSTATE" value="/wEPDw+/=&amp;1 " />)"
      R"(<input type="hidden" name="__VIEWSTATEGENERATOR" value="CA0B0334" />)"
      R"(<input type="hidden" name="__EVENTVALIDATION" value="/wEdAA==" /></form>)");
  // The value is entity-decoded and its trailing space is kept. The other two fields are found by
  // name alone, since they carry no id.
  EXPECT_EQ(all.viewstate, "/wEPDw+/=&1 ");
  EXPECT_EQ(all.viewstate_generator, "CA0B0334");
  EXPECT_EQ(all.event_validation, "/wEdAA==");

  citius::AspNetFields partial =
      citius::parse_aspnet_fields(R"(<input name="__VIEWSTATE" value="v">)");
  EXPECT_EQ(partial.viewstate, "v");
  EXPECT_EQ(partial.viewstate_generator, "");
  EXPECT_EQ(partial.event_validation, "");
}

TEST(HtmlText, PtDateToIso) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  // Day and month take one or two ASCII digits and the year takes four. They are split by one
  // separator, / or -, used both times, and white space around the date is trimmed first.
  // "1/2/2024" is day 1 and month 2, so it gives "2024-02-01T00:00:00.000Z". The parts are not
  // checked against the calendar, so 31/02 and 0/0/0000 pass through. Any other shape, including a
  // sign, a fourth part or non-ASCII digits, gives nullopt.
  const std::vector<Case> cases = {
      {"slashes, short parts", "1/2/2024", "2024-02-01T00:00:00.000Z"},
      {"dashes with blanks around",
       " \xC2\xA0"
       "01-02-2024\t\n",
       "2024-02-01T00:00:00.000Z"},
      {"two-digit parts", "31/12/1999", "1999-12-31T00:00:00.000Z"},
      {"no range test", "31/02/2024", "2024-02-31T00:00:00.000Z"},
      {"zeros", "0/0/0000", "0000-00-00T00:00:00.000Z"},
      {"iso order", "2024-02-01", std::nullopt},
      {"two-digit year", "1/2/24", std::nullopt},
      {"with an hour", "1/2/2024 10:30", std::nullopt},
      {"dots", "01.02.2024", std::nullopt},
      {"empty month", "1//2024", std::nullopt},
      {"three-digit day", "001/02/2024", std::nullopt},
      {"mixed separators", "1/02-2024", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", "  ", std::nullopt},
      {"four parts", "1/2/2024/5", std::nullopt},
      {"letters", "a/b/cdef", std::nullopt},
      {"signs", "+1/2/2024", std::nullopt},
      {"non-ascii digits", "\xD9\xA1/2/2024", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(citius::pt_date_to_iso(c.in), c.out) << c.name;
}

}  // namespace

TEST(HtmlNulBytes, TextNextToNulsInTablesStaysValidUtf8) {
  // The explicit length keeps the embedded NUL bytes in the string instead of ending it at the
  // first one.
  const std::string page(
      "<table>\0\0\xEF\xBF\xBD\0"
      "77</table>",
      20);
  auto doc = citius::html::Document::parse(page);
  // Text directly inside a table is moved in front of it, into the body.
  auto body = doc.select_first("body");
  ASSERT_TRUE(body);
  std::string text;
  for (const auto& node : body->text_nodes()) text += node;
  // Comparing the text with its lossy UTF-8 decoding checks that the NUL handling left no
  // malformed sequence beside the replacement character.
  EXPECT_EQ(citius::decode_utf8_lossy(text), text);
  EXPECT_NE(text.find("77"), std::string::npos);
}

// A NUL byte is treated as an HTML5 parser treats it: dropped from text content (the tree
// builder ignores it), U+FFFD in attribute values, comments and the text of elements whose
// content is not markup.
TEST(HtmlNulBytes, TreatedAsTheHtml5ParserTreatsThem) {
  using namespace std::string_literals;
  // The s suffix builds the std::string from the literal's full length, so the NULs stay in the
  // page instead of cutting it short.
  const std::string page =
      "<!DOCTYPE html><html><head><title>T\0tulo</title>"
      "<script>var s = '\0';</script><style>p{}\0</style></head><body>"
      "<table><tr><td id=\"ref\">12\0"
      "34</td><td id=\"attr\" title=\"a\0b\" data-x='>\0'>"
      "c\0\0d</td></tr></table>"
      "<!-- n\0ta --><p id=\"text\">Tribunal\0 Judicial</p>"
      "<textarea id=\"area\">x\0y</textarea>"
      "<div id=\"bare\" class=a\0b>ok</div></body></html>"s;
  const Document doc = Document::parse(page);
  const auto text_of = [&](const char* selector) {
    const auto element = doc.select_first(selector);
    return element ? citius::element_text(*element) : std::string("<none>");
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // In ordinary text the NUL vanishes, so "12\0" followed by "34" reads as 1234, and the two NULs
  // between c and d leave "cd".
  EXPECT_EQ(text_of("#ref"), "1234");
  EXPECT_EQ(text_of("#attr"), "cd");
  EXPECT_EQ(text_of("#text"), "Tribunal Judicial");
  EXPECT_EQ(text_of("title"), "T" + fffd + "tulo");
  EXPECT_EQ(text_of("script"), "var s = '" + fffd + "';");
  EXPECT_EQ(text_of("style"), "p{}" + fffd);
  EXPECT_EQ(text_of("#area"), "x" + fffd + "y");
  const auto attr = doc.select_first("#attr");
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->attr("title"), "a" + fffd + "b");
  EXPECT_EQ(attr->attr("data-x"), ">" + fffd);
  const auto bare = doc.select_first("#bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->attr("class"), "a" + fffd + "b");
  EXPECT_EQ(text_of("#bare"), "ok");
}

// A page may nest elements at most kMaxNestingDepth deep (html and body count). Deeper, the
// tree builder's work per element grows with the depth, so such a page is not read at all
// (and a million levels take no longer than tokenizing them); portal pages are far shallower.
TEST(HtmlDocument, APageNestedBeyondTheBoundIsNotRead) {
  // nested places the given number of copies of open between the doctype, html and body start tags
  // and the closing body and html tags, with inside at the deepest point. It writes no closing
  // tags for open.
  const auto nested = [](std::string_view open, std::size_t times, std::string_view inside = "x") {
    std::string page = "<!DOCTYPE html><html><body>";
    for (std::size_t i = 0; i < times; ++i) page += open;
    return page + std::string(inside) + "</body></html>";
  };
  const std::size_t bound = citius::html::kMaxNestingDepth;
  std::string closed_again = nested("<div>", bound);
  // "</body></html>" is 14 characters, so each closing div goes right before it. The page opens
  // bound divs and closes them all again.
  for (std::size_t i = 0; i < bound; ++i) closed_again.insert(closed_again.size() - 14, "</div>");
  struct Case {
    const char* name;
    std::string page;
    bool too_deep;
    std::size_t divs;  // when read
  };
  // With html and body counted, bound - 2 divs reach exactly the bound and are read, while bound -
  // 1 divs go one level past it. Closing the divs again does not help, because the deepest point
  // is what counts. 500,000 copies of "<b><i>" make a million levels. The portal layout nests 15 ×
  // 5 = 75 elements inside body and must still be read.
  const Case cases[] = {
      {"at the bound", nested("<div>", bound - 2), false, bound - 2},
      {"one level beyond", nested("<div>", bound - 1), true, 0},
      {"beyond and closed again", closed_again, true, 0},
      {"a million levels", nested("<b><i>", 500'000), true, 0},
      {"tables in forms in divs, as the portal lays them out",
       nested("<div><form><table><tr><td>", 15, "<span id=\"x\">12</span>"), false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc = Document::parse(c.page);
    EXPECT_EQ(doc.too_deep(), c.too_deep);
    EXPECT_EQ(doc.select("div").size(), c.divs);
    // A page past the bound yields no tree at all, not even body, so every select finds nothing.
    EXPECT_EQ(doc.select("body").size(), c.too_deep ? 0u : 1u);
  }
  // parse_fragment applies the same bound and likewise yields nothing once the bound is passed.
  const Document fragment = Document::parse_fragment(nested("<span>", bound));
  EXPECT_TRUE(fragment.too_deep());
  EXPECT_TRUE(fragment.select("span").empty());
  EXPECT_FALSE(Document::parse_fragment("<span class=\"court\">a</span>").too_deep());

  const auto failure =
      citius::nesting_failure("dp.aspx", Document::parse(nested("<span><i>", bound)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure,
            (citius::CitiusError{citius::CitiusErrorCode::UnexpectedResponse,
                                 "dp.aspx nests its elements more than 512 levels deep"}));
  EXPECT_FALSE(citius::nesting_failure("dp.aspx", Document::parse(kNestedTables)));
}

// The tree a page asks for is bounded as well as its depth: a few kilobytes can ask for
// millions of elements, and a page past a bound is not read at all, whichever part of the
// parse met it.
TEST(HtmlDocument, APageWhoseTreePassesABoundIsNotRead) {
  using citius::html::ParseBound;
  // repeated joins the given number of copies of piece, reserving the final size first.
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // html, head and body count among the elements.
  const auto elements = [&](std::size_t count) {
    // html, head and body plus count - 3 i elements make exactly count. So elements(kMaxElements)
    // sits at the bound and elements(kMaxElements + 1) is one past it.
    return "<html><body>" + repeated("<i></i>", count - 3);
  };
  const auto attributes = [&](std::size_t count) {
    // Every attribute is named a, so a count taken after duplicates were dropped would be one. The
    // one-beyond case expects Attributes, so attributes are counted as written.
    return "<html><body><p " + repeated("a ", count) + ">x</p>";
  };
  const std::size_t max_elements = citius::html::kMaxElements;
  const std::size_t max_attributes = citius::html::kMaxAttributes;
  struct Case {
    const char* name;
    std::string page;
    std::optional<ParseBound> stopped_at;
  };
  // stopped_at is nullopt for a page read whole. The two mixed cases show that it reports
  // whichever bound the page meets first, Elements or NestingDepth, by their order in the page.
  const Case cases[] = {
      {"elements at the bound", elements(max_elements), std::nullopt},
      {"one element beyond", elements(max_elements + 1), ParseBound::Elements},
      {"formatting elements reopened in every paragraph", testing_support::overgrown_page_html(),
       ParseBound::Elements},
      {"attributes at the bound", attributes(max_attributes), std::nullopt},
      {"one attribute beyond", attributes(max_attributes + 1), ParseBound::Attributes},
      {"copies of formatting elements with their attributes",
       testing_support::overattributed_page_html(), ParseBound::Attributes},
      // Past the bound nothing more is read: not the elements, nor the depth of what follows.
      {"elements beyond, then nested beyond",
       elements(max_elements + 1) + repeated("<div>", 10'000), ParseBound::Elements},
      {"nested beyond, then elements beyond",
       repeated("<div>", 10'000) + repeated("<i></i>", max_elements), ParseBound::NestingDepth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document doc = Document::parse(c.page);
    EXPECT_EQ(doc.stopped_at(), c.stopped_at);
    EXPECT_EQ(doc.select("body").size(), c.stopped_at ? 0u : 1u);
  }
  const Document fragment = Document::parse_fragment(testing_support::overgrown_page_html());
  EXPECT_EQ(fragment.stopped_at(), ParseBound::Elements);
  EXPECT_TRUE(fragment.select("p").empty());
  // A script, where the bound is passed, reads on as text: the parse stops all the same.
  const Document script = Document::parse(elements(max_elements) + "<script>" +
                                          repeated("<i></i>", 1000) + "</script><p>after</p>");
  // elements(kMaxElements) alone already sits at the bound, so the script start tag is the first
  // element past it.
  EXPECT_EQ(script.stopped_at(), ParseBound::Elements);

  struct Failure {
    std::string page;
    std::string message;
  };
  // nesting_failure also reports the element and attribute bounds, each with its own message,
  // checked here against a page named h.aspx.
  const Failure failures[] = {
      {testing_support::overgrown_page_html(), "h.aspx holds more than 200000 elements"},
      {testing_support::overattributed_page_html(), "h.aspx holds more than 200000 attributes"},
  };
  for (const Failure& f : failures) {
    const auto failure = citius::nesting_failure("h.aspx", Document::parse(f.page));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure,
              (citius::CitiusError{citius::CitiusErrorCode::UnexpectedResponse, f.message}));
  }
}
