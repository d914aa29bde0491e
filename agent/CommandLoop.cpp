#include "CommandLoop.h"

#include "AgentRequest.h"
#include "HostServiceFailure.h"
#include "HostServices.h"
#include "LineReader.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace tolvan::agent {
namespace {

protocol::Json reply(const char *key, protocol::Json value) { return protocol::Json{{key, std::move(value)}}; }

protocol::Json answer(HostServices &services, const std::string &line) {
    AgentRequest request;
    try {
        request = AgentRequest::parse(line);
    } catch (const protocol::DecodingError &e) {
        return reply("error", e.description());
    } catch (const HostServiceFailure &e) {
        return reply("error", e.userText());
    }
    if (std::holds_alternative<AgentRequest::Ping>(request.command)) return reply("ready", services.isHealthy());
    try {
        if (const auto *route = std::get_if<AgentRequest::Route>(&request.command)) {
            return reply("restarted", services.applyRoute(route->publicIPv4, route->privateIPv4,
                                                          route->liveKitTCPPort, route->liveKitUDPPort));
        }
        return reply("restarted", services.useDirectPeerRoute());
    } catch (const std::runtime_error &e) {  // HostServiceFailure and the platform's file and process errors
        return reply("error", e.what());
    }
}

}  // namespace

void writeReply(int fd, const protocol::Json &value) {
    const std::string line = protocol::dumpJson(value) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the application no longer reads; the end of input follows
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void runCommandLoop(HostServices &services, int input, int output) {
    writeReply(output, reply("ready", true));
    LineReader lines(input);
    while (auto line = lines.next()) writeReply(output, answer(services, *line));
    services.stop();
}

}  // namespace tolvan::agent
