#!/usr/bin/env python3
"""scripts/check-layers on small source trees: each case is one include and whether the rules take it."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parent.parent / "check-layers"

# (including file, include, file the include names, refused?)
CASES = [
    ("protocol/core/Record.h", "http/HttpClient.h", "platform/http/HttpClient.h", True),
    ("protocol/media/Frame.h", "core/Record.h", "protocol/core/Record.h", False),
    ("protocol/core/Record.h", "media/Frame.h", "protocol/media/Frame.h", True),
    ("agent/Files.cpp", "core/Record.h", "protocol/core/Record.h", False),
    ("agent/Files.cpp", "media/Frame.h", "protocol/media/Frame.h", True),
    ("agent/Files.cpp", "log/Log.h", "platform/log/Log.h", True),
    ("platform/http/HttpClient.cpp", "async/Clock.h", "platform/async/Clock.h", False),
    ("platform/http/HttpClient.cpp", "account/AccountUser.h", "app/account/AccountUser.h", True),
    ("platform/http/HttpClient.cpp", "httpd/HttpServer.h", "services/httpd/HttpServer.h", True),
    ("platform/identity/tests/ClientTest.cpp", "testing/LocalCloud.h", "services/cloud/testing/LocalCloud.h", False),
    ("app/hostsession/SessionPolling.h", "controller/RemoteSessionModel.h", "app/controller/RemoteSessionModel.h",
     True),
    ("app/controller/ScreenMedia.cpp", "hostsession/ScreenPublication.h", "app/hostsession/ScreenPublication.h",
     True),
    ("app/controller/ScreenMedia.cpp", "controlplane/ControlPlaneClient.h",
     "app/controlplane/ControlPlaneClient.h", False),
    ("app/shell/main.cpp", "httpd/ShutdownSignals.h", "services/httpd/ShutdownSignals.h", True),
    ("app/shell/Application.cpp", "shell/tray/TrayItem.h", "app/shell/tray/TrayItem.h", False),
    ("app/host/HostAppModel.cpp", "viewer/ViewerWindow.h", "app/viewer/ViewerWindow.h", True),
    ("app/account/tests/ContractTest.cpp", "TokenSigner.h", "services/cloud/TokenSigner.h", False),
    ("services/cloud/tests/AccountTest.cpp", "account/EndpointRegistry.h", "app/account/EndpointRegistry.h", True),
    ("services/cloud/main.cpp", "process/ShutdownSignals.h", "platform/process/ShutdownSignals.h", False),
    ("app/viewer/ViewerPresenter.h", "controller/RemoteSessionModel.h", "app/controller/RemoteSessionModel.h",
     False),
    ("app/viewer/ViewerPresenter.h", "controller/RemoteSessionModel.cpp", "app/controller/RemoteSessionModel.cpp",
     True),
    ("app/viewer/ViewerPresenter.h", "viewkit/ObservableProperty.h", "app/viewkit/ObservableProperty.h", False),
    ("app/shell/tray/TrayPresenter.h", "capture/X11ScreenCapture.h", "platform/capture/X11ScreenCapture.h", True),
    ("app/viewkit/ObservableProperty.h", "host/HostAppModel.h", "app/host/HostAppModel.h", True),
    # The order of the models, and the two beside it.
    ("app/host/HostAppModel.cpp", "hostsession/SessionState.h", "app/hostsession/SessionState.h", True),
    ("app/hostsession/SessionEnd.cpp", "host/HostSession.h", "app/host/HostSession.h", False),
    ("app/account/AccountSessionModel.cpp", "tunnel/DirectPeerLink.h", "app/tunnel/DirectPeerLink.h", True),
    ("app/account/EndpointRegistry.cpp", "hostservices/CaddyRoute.h", "app/hostservices/CaddyRoute.h", True),
    ("app/hostservices/CaddyRoute.cpp", "account/CredentialStore.h", "app/account/CredentialStore.h", False),
    ("app/hostservices/router/Gateway.cpp", "hostservices/HostServiceControl.h",
     "app/hostservices/HostServiceControl.h", False),
    ("app/hostservices/CaddyRoute.cpp", "host/HostAppModel.h", "app/host/HostAppModel.h", True),
    ("app/controller/ConnectionLoop.cpp", "host/HostSession.h", "app/host/HostSession.h", True),
    ("app/controller/ConnectionLoop.cpp", "tunnel/DirectControllerDialer.h", "app/tunnel/DirectControllerDialer.h",
     True),
    ("app/tunnel/HostDirectTunnel.h", "host/HostTunnel.h", "app/host/HostTunnel.h", False),
    ("app/tunnel/ControllerDirectTunnel.h", "controller/ControllerTunnel.h", "app/controller/ControllerTunnel.h",
     False),
    ("app/tunnel/DirectHostListener.h", "host/HostAppModel.h", "app/host/HostAppModel.h", True),
    # A model's internals, and the views' lists.
    ("app/viewer/ViewerPresenter.h", "host/HostAppContext.h", "app/host/HostAppContext.h", True),
    ("app/shell/Application.cpp", "host/HostAppContext.h", "app/host/HostAppContext.h", True),
    ("app/hostsession/SessionEnd.cpp", "host/HostAppContext.h", "app/host/HostAppContext.h", True),
    ("app/hostsession/SessionEnd.cpp", "host/HostOperations.h", "app/host/HostOperations.h", False),
    ("app/shell/Application.cpp", "host/HostOperations.h", "app/host/HostOperations.h", True),
    ("app/hostsession/SessionEnd.cpp", "host/HostAppState.h", "app/host/HostAppState.h", True),
    ("app/shell/HostStateLog.cpp", "host/HostAppState.h", "app/host/HostAppState.h", False),
    ("app/shell/dashboard/HostDashboard.h", "hostsession/SessionState.h", "app/hostsession/SessionState.h", False),
    ("app/shell/tray/TrayItem.h", "hostsession/SessionState.h", "app/hostsession/SessionState.h", True),
    ("app/shell/dashboard/HostDashboard.h", "hostsession/HostSessionHandling.h",
     "app/hostsession/HostSessionHandling.h", True),
    ("app/shell/dashboard/tests/HostDashboardTest.cpp", "host/testing/RecordingHostSession.h",
     "app/host/testing/RecordingHostSession.h", False),
    # Of the account views, a view includes the headers it names, never another view's presenters or sources.
    ("app/shell/tray/TrayItem.h", "accountviews/RootContent.h", "app/accountviews/RootContent.h", False),
    ("app/viewer/VimbrelWindow.cpp", "accountviews/AccountMenuItems.h", "app/accountviews/AccountMenuItems.h",
     False),
    ("app/shell/dashboard/DashboardHeader.cpp", "accountviews/RootContent.h", "app/accountviews/RootContent.h",
     True),
    ("app/viewer/ControllerWindow.cpp", "accountviews/AccountLoginPresenter.h",
     "app/accountviews/AccountLoginPresenter.h", True),
    ("app/viewer/ControllerWindow.cpp", "accountviews/AccountLoginPresenter.cpp",
     "app/accountviews/AccountLoginPresenter.cpp", True),
    ("app/shell/tray/TrayItem.cpp", "accountviews/DeleteAccountPresenter.cpp",
     "app/accountviews/DeleteAccountPresenter.cpp", True),
    ("app/shell/dashboard/HostDashboard.cpp", "viewer/HostPickerPresenter.cpp", "app/viewer/HostPickerPresenter.cpp",
     True),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as directory:
        root = Path(directory)
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_each_include_is_judged_by_its_rule(self):
        for source, include, target, refused in CASES:
            with self.subTest(source=source, include=include):
                result = run_check({source: f'#include "{include}"\n', target: "#pragma once\n"})
                self.assertEqual(result.returncode, 1 if refused else 0, result.stdout + result.stderr)
                if refused:
                    self.assertIn(f'{source}:1: includes "{include}"', result.stdout)

    def test_a_refusal_names_the_rule(self):
        result = run_check({"services/cloud/tests/AccountTest.cpp": '#include "account/EndpointRegistry.h"\n',
                            "app/account/EndpointRegistry.h": "#pragma once\n"})
        self.assertIn("services never include app", result.stdout)

    def test_a_refused_internal_names_its_owner(self):
        result = run_check({"app/viewer/ViewerPresenter.h": '#include "host/HostAppContext.h"\n',
                            "app/host/HostAppContext.h": "#pragma once\n"})
        self.assertIn("HostAppContext.h is the host's own", result.stdout)

    def test_system_generated_and_own_headers_pass(self):
        result = run_check({"protocol/core/Record.cpp": '#include "core/Record.h"\n#include "CloudSettings.h"\n'
                                                         '#include <QObject>\n#include "Record.moc"\n',
                            "protocol/core/Record.h": "#pragma once\n"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
