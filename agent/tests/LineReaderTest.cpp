/*
 * Passes text through a pipe to LineReader and compares the lines it returns up to the end of
 * input.
 */
#include "LineReader.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tolvan::agent {
namespace {

// The whole input is written before anything reads, so it must fit in the pipe's buffer. Closing
// the write end is what lets the reader reach the end.
std::vector<std::string> linesOf(const std::string &input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    LineReader reader(fds[0]);
    std::vector<std::string> out;
    while (auto line = reader.next()) out.push_back(*line);
    ::close(fds[0]);
    return out;
}

TEST(LineReader, SplitsAtLineFeedsAndDropsACarriageReturnBeforeThem) {
    EXPECT_EQ(linesOf("a\nb\r\n\nc\rd\n"), (std::vector<std::string>{"a", "b", "", "c\rd"}));
}

TEST(LineReader, KeepsALastLineWithoutLineFeed) {
    EXPECT_EQ(linesOf("a\nlast"), (std::vector<std::string>{"a", "last"}));
    EXPECT_EQ(linesOf(""), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace tolvan::agent
