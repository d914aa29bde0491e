#pragma once
#include <string>
#include <string_view>

namespace tolvan::account {

// `relativePath` appended to a service base URL with exactly one slash between them.
std::string appendServicePath(std::string_view baseURL, std::string_view relativePath);

}  // namespace tolvan::account
