/*
 * Joins a service's base URL and a relative path.
 */
#include "account/ServicePath.h"

namespace tolvan::account {

std::string appendServicePath(std::string_view baseURL, std::string_view relativePath) {
    while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
    while (relativePath.starts_with('/')) relativePath.remove_prefix(1);
    std::string url(baseURL);
    url += '/';
    url += relativePath;
    return url;
}

}  // namespace tolvan::account
