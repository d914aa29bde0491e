#include "hostservices/RouteCaddyfile.h"

#include "account/EndpointRegistryError.h"
#include "core/Uuid.h"
#include "http/UrlParts.h"

#include <algorithm>

namespace tolvan::hostservices {
namespace {

using account::EndpointRegistryError;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that a Caddyfile token takes literally inside double quotes. Braces are out too:
// the Caddyfile replaces "{$NAME}" with an environment variable before it reads any token.
bool isPlainQuotable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\' && c != '{' && c != '}';
}

bool isAcmeDirectory(std::string_view url) {
    if (!std::all_of(url.begin(), url.end(), [](char c) { return isPlainQuotable(c) && c != ' ' && c != '#'; }))
        return false;
    const auto parts = http::UrlParts::split(url);
    return parts && parts->scheme == "https" && parts->host && !parts->host->empty() && !parts->userInfo;
}

bool isRootFile(std::string_view path) {
    return path.starts_with('/') && std::all_of(path.begin(), path.end(), isPlainQuotable);
}

void append(std::string &text, int level, std::string_view line) {
    if (!text.empty()) text += '\n';
    text.append(static_cast<std::size_t>(level) * 4, ' ');
    text += line;
}

}  // namespace

bool isDottedQuad(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto end = std::min(host.find('.', start), host.size());
        const auto part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        if (part.size() > 1 && part.front() == '0') return false;
        int value = 0;
        for (const char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (end == host.size()) break;
        start = end + 1;
    }
    return parts == 4;
}

bool isRouteRevision(std::string_view revision) {
    if (revision == kExistingRouteRevision) return true;
    const auto uuid = protocol::Uuid::parse(revision);
    return uuid && uuid->toString() == revision;
}

std::string routeCaddyfile(std::string_view host, std::string_view revision, bool acmeProfiles,
                           const AcmeIssuer &issuer) {
    const bool ownCA = !issuer.directoryURL.empty();
    if (!isDottedQuad(host) || !isRouteRevision(revision) || (ownCA && !isAcmeDirectory(issuer.directoryURL)) ||
        (ownCA && !issuer.rootCertificateFile.empty() && !isRootFile(issuer.rootCertificateFile))) {
        throw EndpointRegistryError(EndpointRegistryError::Case::invalidEndpoint);
    }
    const std::string h(host);
    std::string text;
    append(text, 0, "{");
    append(text, 1, "http_port 8081");
    append(text, 1, "https_port 8443");
    append(text, 1, "default_sni " + h);
    if (ownCA) {
        append(text, 1, "acme_ca " + issuer.directoryURL);
        if (!issuer.rootCertificateFile.empty()) append(text, 1, "acme_ca_root \"" + issuer.rootCertificateFile + "\"");
        append(text, 1, "skip_install_trust");
    }
    append(text, 0, "}");
    text += '\n';  // the empty line between the global block and the site
    append(text, 0, "https://" + h + " {");
    append(text, 1, "tls {");
    append(text, 2, "issuer acme {");
    if (acmeProfiles) append(text, 3, "profile shortlived");
    // Only the HTTP challenge, on the public port 80 that the host maps while a certificate is
    // due. A CA validates TLS-ALPN on public port 443, which the router does not forward to Caddy,
    // and Debian's Caddy answers it for an address with a certificate that lacks the address as
    // an IP name: a try of it only fails, and Caddy waits a second before the next challenge.
    append(text, 3, "disable_tlsalpn_challenge");
    append(text, 2, "}");
    append(text, 1, "}");
    append(text, 1, "header X-Tolvan-Remote-Route-Revision \"" + std::string(revision) + "\"");
    append(text, 1, "handle /tolvan-remote/internal/* {");
    append(text, 2, "respond 404");
    append(text, 1, "}");
    append(text, 1, "handle /tolvan-remote/* {");
    append(text, 2, "reverse_proxy 127.0.0.1:8080");
    append(text, 1, "}");
    // Nothing of this system serves "/api/v1/"; forwarding it would publish whatever local
    // program listens on that port to the internet.
    append(text, 1, "handle /api/v1/* {");
    append(text, 2, "respond 404");
    append(text, 1, "}");
    append(text, 1, "handle {");
    append(text, 2, "reverse_proxy 127.0.0.1:7880");
    append(text, 1, "}");
    append(text, 0, "}");
    return text;
}

}  // namespace tolvan::hostservices
