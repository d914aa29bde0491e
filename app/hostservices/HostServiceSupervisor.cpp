#include "hostservices/HostServiceSupervisor.h"

#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "hostservices/AgentChannel.h"
#include "hostservices/HostDataMigration.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "log/Log.h"

#include <QFile>
#include <QThreadPool>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolvan::hostservices {
namespace {

using Case = HostServiceSupervisorError::Case;
using protocol::Json;

// The result of an operation that yields nothing (QCoro's tasks hold no Done).
struct Done {};

std::string pathOf(const QString &path) { return QFile::encodeName(path).toStdString(); }

// An operation whose supervisor is gone unwinds without touching it.
void ensureAlive(const std::stop_token &alive) {
    if (alive.stop_requested()) throw async::Cancelled();
}

// The data directory holds keys and the servers' log: it is made owner-only, its missing parents
// with the default mode; an existing directory is left as it is.
void createDataDirectory(const std::string &path) {
    const std::filesystem::path directory(path);
    std::filesystem::create_directories(directory.parent_path());
    if (::mkdir(path.c_str(), 0700) == 0) return;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(),
                            "Could not create the directory " + path);
}

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A request with only its "command" member.
std::vector<std::pair<std::string, std::string>> commandOnly(std::string name) {
    return {{std::string("command"), std::move(name)}};
}

std::optional<bool> booleanMember(const Json &reply, const char *name) {
    const auto it = reply.find(name);
    if (it == reply.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

HostServiceSupervisor::HostServiceSupervisor(process::ProcessLauncher &launcher, keychain::Keychain &keychain,
                                             async::Clock &clock, HostServiceLocations locations,
                                             account::SecureRandom random)
    : m_launcher(launcher),
      m_clock(clock),
      m_credentialStore(keychain, account::kCredentialService, account::kLegacyCredentialService),
      m_locations(std::move(locations)),
      m_random(std::move(random)) {}

HostServiceSupervisor::~HostServiceSupervisor() { stop(); }

bool HostServiceSupervisor::isAgentRunning() { return m_agent && m_agent->isRunning(); }

std::optional<pid_t> HostServiceSupervisor::agentProcessId() const {
    if (!m_agent) return std::nullopt;
    return m_agent->pid();
}

// Runs `operation` as a task of the supervisor once every earlier one has finished. The caller
// waits for its outcome; a caller that stops waiting leaves an operation that has begun to finish
// on its own, so that the agent's replies are always read in order. One not yet begun is dropped.
template <class T, class Operation>
QCoro::Task<T> HostServiceSupervisor::serialised(std::stop_token caller, Operation operation) {
    if (caller.stop_requested()) throw async::Cancelled();
    async::OneShot<T> outcome;
    m_tasks.spawn([turns = m_turns, outcome, caller, operation = std::move(operation)](
                      std::stop_token alive) -> QCoro::Task<> {
        try {
            const auto turn = co_await turns->lock(alive);
            if (caller.stop_requested()) throw async::Cancelled();
            outcome.complete(co_await operation(caller, alive));
        } catch (...) {
            outcome.fail(std::current_exception());  // handed to the caller as it is
        }
    });
    co_return co_await outcome.wait(caller);
}

QCoro::Task<> HostServiceSupervisor::start(std::stop_token stop) {
    co_await serialised<Done>(
        stop, [this](std::stop_token caller, std::stop_token alive) -> QCoro::Task<Done> {
            co_await runStart(caller, alive);
            co_return Done{};
        });
}

// Not coroutines themselves: the requests are built outside any coroutine frame (GCC 12 mishandles
// braced initialisers there).
QCoro::Task<bool> HostServiceSupervisor::applyRoute(std::stop_token stop, const QString &publicIPv4,
                                                    const QString &privateIPv4, std::uint16_t liveKitTCPPort,
                                                    std::uint16_t liveKitUDPPort, CommandPrecondition precondition) {
    Request request{{"command", "route"},
                    {"publicIPv4", publicIPv4.toStdString()},
                    {"privateIPv4", privateIPv4.toStdString()},
                    {"liveKitTCPPort", std::to_string(liveKitTCPPort)},
                    {"liveKitUDPPort", std::to_string(liveKitUDPPort)}};
    return serialised<bool>(std::move(stop), [this, request = std::move(request), precondition = std::move(precondition)](
                                                 std::stop_token, std::stop_token alive) -> QCoro::Task<bool> {
        if (precondition) precondition();
        co_return co_await runRouteCommand(request, alive);
    });
}

QCoro::Task<bool> HostServiceSupervisor::applyDirectPeerRoute(std::stop_token stop) {
    return serialised<bool>(std::move(stop), [this](std::stop_token, std::stop_token alive) -> QCoro::Task<bool> {
        co_return co_await runRouteCommand(commandOnly("direct-peer-route"), alive);
    });
}

QCoro::Task<> HostServiceSupervisor::runStart(std::stop_token caller, std::stop_token alive) {
    if (isAgentRunning() && m_channel->isUsable()) {
        bool healthy = false;
        try {
            healthy = booleanMember(co_await sendCommand(commandOnly("ping"), alive), "ready") == true;
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // Any failure of the ping means the agent is replaced.
        }
        ensureAlive(alive);
        if (healthy) co_return;
        qCInfo(log::lifecycle) << "The Host service did not answer its ping; starting it again";
    }
    if (caller.stop_requested()) throw async::Cancelled();
    stop();
    createDataDirectory(pathOf(m_locations.dataDirectory));
    co_await migrateDataDirectory(alive);
    ensureAlive(alive);
    if (caller.stop_requested()) throw async::Cancelled();
    const HostServiceSecrets secrets =
        resolveHostServiceSecrets(m_credentialStore, m_locations.dataDirectory, m_random);
    const std::string recoveryKey = randomHex(m_random, 32);
    launchAgent(secrets, recoveryKey);

    // From here the start completes even when its caller stopped waiting.
    Json ready;
    try {
        ready = co_await readReply(m_channel, alive);
    } catch (const async::Cancelled &) {
        throw;
    } catch (...) {
        if (!alive.stop_requested()) stop();
        throw;
    }
    ensureAlive(alive);
    if (const auto error = ready.find("error"); error != ready.end() && error->is_string()) {
        stop();
        throw HostServiceSupervisorError::service(error->get<std::string>());
    }
    if (booleanMember(ready, "ready") != true) {
        stop();
        throw HostServiceSupervisorError(Case::invalidResponse);
    }
    m_hostRecoveryKey = QString::fromStdString(recoveryKey);
    qCInfo(log::lifecycle) << "The Host service is ready, process" << m_agent->pid();
}

QCoro::Task<> HostServiceSupervisor::migrateDataDirectory(std::stop_token alive) {
    // Files and SQLite block: the copy runs on a worker thread while the main loop goes on.
    async::OneShot<Done> done;
    QThreadPool::globalInstance()->start(
        [done, data = m_locations.dataDirectory, former = m_locations.formerDataDirectory] {
            try {
                migrateHostData(data, former);
                done.complete({});
            } catch (...) {
                done.fail(std::current_exception());
            }
        });
    co_await done.wait(alive);
}

void HostServiceSupervisor::launchAgent(const HostServiceSecrets &secrets, const std::string &recoveryKey) {
    const std::string executable = pathOf(m_locations.agentExecutable());
    if (!isExecutableFile(executable)) throw HostServiceSupervisorError(Case::missingAgent);
    process::SpawnRequest request;
    request.executable = executable;
    request.environment = {{"PATH", "/usr/bin:/bin"},
                           {"TOLVAN_REMOTE_BUNDLE_ROOT", pathOf(m_locations.bundleDirectory)},
                           {"TOLVAN_REMOTE_DATA_DIR", pathOf(m_locations.dataDirectory)},
                           {"LIVEKIT_API_KEY", secrets.apiKey},
                           {"LIVEKIT_API_SECRET", secrets.apiSecret},
                           {"PAIRING_HASH_KEY", secrets.pairingKey},
                           {"HOST_RECOVERY_KEY", recoveryKey}};
    if (m_loopbackRoutes) request.environment.emplace_back("TOLVAN_REMOTE_LOOPBACK_ROUTES", "1");
    if (!m_identityCaFile.isEmpty())
        request.environment.emplace_back("TOLVAN_REMOTE_IDENTITY_CA_FILE", pathOf(m_identityCaFile));
    request.input = process::Stream::Pipe;
    request.output = process::Stream::Pipe;
    request.error = process::Stream::Null;
    // A terminal's Ctrl-C reaches the application alone, which then stops the agent in order.
    request.ownProcessGroup = true;
    auto spawned = m_launcher.spawn(request);
    m_agent = std::move(spawned.process);
    try {
        m_channel = std::make_shared<AgentChannel>(std::move(spawned.input), std::move(spawned.output), m_clock,
                                                   kReplySilence, kMaxReplyLine);
    } catch (const std::system_error &) {
        stop();
        throw;
    }
}

QCoro::Task<bool> HostServiceSupervisor::runRouteCommand(Request request, std::stop_token alive) {
    const Json reply = co_await sendCommand(request, alive);
    const auto restarted = booleanMember(reply, "restarted");
    if (!restarted) throw HostServiceSupervisorError(Case::invalidResponse);
    co_return *restarted;
}

QCoro::Task<Json> HostServiceSupervisor::sendCommand(const Request &request, std::stop_token alive) {
    if (!isAgentRunning() || m_channel->isClosed()) throw HostServiceSupervisorError(Case::agentExited);
    // A reply given up on may still come; read as the answer to this request, it would cross them.
    if (!m_channel->isUsable()) throw HostServiceSupervisorError(Case::responseTimeout);
    Json object = Json::object();
    for (const auto &[name, value] : request) object[name] = value;
    const auto channel = m_channel;
    co_await channel->write(alive, protocol::dumpJson(object) + "\n");
    ensureAlive(alive);
    Json reply = co_await readReply(channel, alive);
    ensureAlive(alive);
    if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
        throw HostServiceSupervisorError::service(error->get<std::string>());
    }
    co_return reply;
}

QCoro::Task<Json> HostServiceSupervisor::readReply(std::shared_ptr<AgentChannel> channel, std::stop_token alive) {
    const std::string line = co_await channel->readLine(alive);
    Json value = protocol::parseJson(line);
    // As JSON readers that take only a document: a bare string or number is no JSON text.
    if (!value.is_object() && !value.is_array()) {
        throw protocol::DecodingError(protocol::DecodingError::Kind::DataCorrupted, {},
                                      "The given data was not valid JSON.");
    }
    if (!value.is_object()) throw HostServiceSupervisorError(Case::invalidResponse);
    co_return value;
}

void HostServiceSupervisor::stop() {
    if (m_channel) m_channel->close();
    if (m_agent && m_agent->isRunning() && !m_agent->waitForExit(kExitAfterInputClosed)) {
        qCWarning(log::lifecycle) << "The Host service did not exit after its input closed; terminating it";
        m_agent->signal(SIGTERM);
        if (!m_agent->waitForExit(kExitAfterTerminate)) {
            qCWarning(log::lifecycle) << "The Host service did not exit after SIGTERM; killing it";
            m_agent->signal(SIGKILL);
            if (!m_agent->waitForExit(kExitAfterKill)) {
                qCWarning(log::lifecycle) << "The Host service process" << m_agent->pid() << "could not be reaped";
            }
        }
    }
    m_agent.reset();
    m_channel.reset();
    m_hostRecoveryKey.reset();
}

}  // namespace tolvan::hostservices
