/*
 * Tests an in-memory tree of JSON values addressed by slash-separated paths. splitPath turns text
 * into keys or refuses it, and set and update then change the tree, with null meaning removal and
 * empty objects not being kept.
 */
#include "core/RealtimeTree.h"

#include <gtest/gtest.h>

namespace tolvan::protocol {
namespace {

// Dereferences the result unchecked, so use it only for paths known to be valid; refused ones are
// passed to splitPath directly.
std::vector<std::string> path(std::string_view text) { return *splitPath(text); }

TEST(RealtimeTree, PathsSplitAtSlashesAndRefuseForbiddenKeys) {
    // Empty segments are dropped, so leading, doubled and trailing slashes make no difference, and
    // "" is the root.
    EXPECT_EQ(path("/a//b/"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(path("").empty());
    for (const char *bad : {"a.b", "a/#", "$x", "a[0]", "b]", "a\x01"}) EXPECT_FALSE(splitPath(bad)) << bad;
    EXPECT_FALSE(splitPath(std::string(769, 'k')));
}

TEST(RealtimeTree, SetUpdateAndRemove) {
    RealtimeTree tree;
    tree.set(path("a/b"), {{"x", 1}, {"y", 2.5}});
    // The keys are paths relative to "a". Null removes "y" while its sibling "x" stays, and the
    // missing parent "d" is created.
    tree.update(path("a"), {{"b/y", nullptr}, {"c", "text"}, {"d/e", true}});
    EXPECT_EQ(tree.root(), RealtimeValue::parse(R"({"a":{"b":{"x":1},"c":"text","d":{"e":true}}})"));
    EXPECT_TRUE(tree.at(path("a/b/x")).is_number_integer());

    tree.set(path("a/b/x"), nullptr);  // leaves an empty "b", which vanishes
    EXPECT_EQ(tree.root(), RealtimeValue::parse(R"({"a":{"c":"text","d":{"e":true}}})"));
    // Removing something absent must not create "missing" on the way.
    tree.set(path("a/missing/deeper"), nullptr);
    EXPECT_EQ(tree.root(), RealtimeValue::parse(R"({"a":{"c":"text","d":{"e":true}}})"));
    tree.set(path("a/c/below"), 3);  // a child replaces a leaf
    EXPECT_EQ(tree.at(path("a/c")), RealtimeValue::parse(R"({"below":3})"));
    // An empty object counts as no value, so "empty", "only" and "a" vanish in turn and the root
    // becomes null.
    tree.set(path("a"), {{"only", {{"empty", RealtimeValue::object()}}}});
    EXPECT_TRUE(tree.root().is_null());
}

TEST(RealtimeTree, IntegersAndFloatsStayApart) {
    RealtimeTree tree;
    tree.set(path("n"), {{"i", 1}, {"f", 1.0}, {"big", 1700000000000.5}});
    EXPECT_TRUE(tree.at(path("n/i")).is_number_integer());
    EXPECT_TRUE(tree.at(path("n/f")).is_number_float());
    EXPECT_DOUBLE_EQ(tree.at(path("n/big")).get<double>(), 1700000000000.5);
}

}  // namespace
}  // namespace tolvan::protocol
