#pragma once
#include <cstdio>
#include <string>

namespace tolvan::shell {

// What has been written to `stream` (a std::tmpfile) so far.
inline std::string contents(std::FILE *stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
    return text;
}

}  // namespace tolvan::shell
