#include "host/HostCommands.h"

namespace tolvan::host {

HostCommands::HostCommands(HostAppModel &model, process::ProcessLauncher &launcher, Settings settings)
    : m_model(model), m_launcher(launcher), m_settings(std::move(settings)) {}

}  // namespace tolvan::host
