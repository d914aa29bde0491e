#pragma once
#include <map>
#include <string>

namespace tolvan::mediaserver {

// The API keys the media server accepts tokens from: a file of lines "<key>: <secret>". The
// file must be a regular file that neither group nor others may read or write, since it holds
// the secrets that sign every access token.
class MediaKeyFile {
public:
    // Throws std::runtime_error saying why the file is refused.
    static std::map<std::string, std::string> read(const std::string &path);
};

}  // namespace tolvan::mediaserver
