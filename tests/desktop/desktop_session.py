"""A private desktop session for driving SonvellaMac as a person would: its own X display
(Xvfb, found with -displayfd), a window manager (openbox), a D-Bus session with the
accessibility bus, a PulseAudio with a null sink, and on request a tray (trayer). Every session
has its own folders and sockets, so sessions run side by side."""

import os
import sys
import shutil
import signal
import subprocess
import tempfile
import time


class SessionError(RuntimeError):
    pass


def _read_line(fd):
    """The first line written to the pipe `fd`, or None when the writer ends without one. Waits as
    long as the writer lives: a loaded machine only makes it slow."""
    data = b""
    while b"\n" not in data:
        chunk = os.read(fd, 256)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\n", 1)[0].decode()


def missing_tools(tray=False):
    tools = ["Xvfb", "openbox", "dbus-daemon", "pulseaudio", "pactl", "ffmpeg", "xdotool", "xclip", "xwininfo", "xdg-open"]
    if tray:
        tools.append("trayer")
    gone = [t for t in tools if shutil.which(t) is None]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        gone.append("at-spi-bus-launcher")
    return gone


class DesktopSession:
    def __init__(self, width=1280, height=800, tray=False):
        self.dir = tempfile.mkdtemp(prefix="sonvella-desktop-")
        self.width, self.height, self.tray = width, height, tray
        self.processes = []
        self.logs = []
        self.env = {}

    def _spawn(self, args, env=None, **kwargs):
        process = subprocess.Popen(args, env=env or self.environment(), stdin=subprocess.DEVNULL,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "PULSE_", "QT_"))}
        env.pop("WAYLAND_DISPLAY", None)
        env.update(self.env)
        env.update(extra or {})
        return env

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, kind, value, trace):
        self.close(show_logs=kind is not None)

    def _start(self):
        for sub in ("runtime", "config", "data", "cache", "pulse"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.env.update({
            "HOME": self.dir,
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "LANG": "C.UTF-8",
            "TZ": "Asia/Shanghai",
        })
        self.env["DISPLAY"] = self._start_x()

        read_fd, write_fd = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_fd],
                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        address = _read_line(read_fd)
        os.close(read_fd)
        if address is None:
            raise SessionError("dbus-daemon exited before it named its address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

        self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wm_log = open(os.path.join(self.dir, "openbox.log"), "wb")
        self.logs.append(wm_log)
        wm = self._spawn(["openbox", "--sm-disable"], stdout=wm_log, stderr=subprocess.STDOUT)
        # Activating a window and Alt+F4 need the window manager, so it must be up before the app.
        # A loaded machine only makes it slow: wait as long as it lives, not for a fixed time.
        self.wait_while_running(wm, lambda: "window id #" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout,
                                "the window manager (openbox)", wm_log.name)

        pulse = os.path.join(self.dir, "pulse")
        self.env["PULSE_RUNTIME_PATH"] = pulse
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(pulse, "native")
        self._spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                     "--use-pid-file=no", "--system=false",
                     "-L", "module-null-sink sink_name=sonvella_test",
                     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + os.path.join(pulse, "native")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: subprocess.run(["pactl", "info"], env=self.environment(), capture_output=True).returncode == 0,
                      20, "PulseAudio")
        if self.tray:
            self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--SetPartialStrut", "true", "--SetDockType", "true",
                         "--height", "28", "--transparent", "false"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)

    def _start_x(self):
        """Starts Xvfb on a free display and returns the display. -noreset: the accessibility bus
        launcher connects first, sets its root window property and leaves; without it the server
        then reset, dropping that property and any client that connected meanwhile (openbox, which
        then exited)."""
        x_log = open(os.path.join(self.dir, "xvfb.log"), "wb")
        self.logs.append(x_log)
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-noreset", "-screen", "0",
                     "%dx%dx24" % (self.width, self.height), "-nolisten", "tcp"],
                    env=self.environment(), pass_fds=(write_fd,), stdout=x_log, stderr=subprocess.STDOUT)
        os.close(write_fd)
        # Xvfb names its display once it accepts clients; the pipe ends early only if it exits.
        said = _read_line(read_fd)
        os.close(read_fd)
        if said is None:
            with open(x_log.name, "rb") as log:
                raise SessionError("Xvfb exited before it named its display: "
                                   + log.read()[-2000:].decode("utf-8", "replace"))
        return ":" + said.strip()

    def wait_while_running(self, process, condition, what, log_path):
        """Waits until `condition` holds for as long as `process` runs; says why when it ends first."""
        while True:
            value = condition()
            if value:
                return value
            if process.poll() is not None:
                with open(log_path, "rb") as log:
                    said = log.read()[-2000:].decode("utf-8", "replace").strip()
                raise SessionError("%s exited with status %s before it was ready%s"
                                   % (what, process.returncode, ": " + said if said else ""))
            time.sleep(0.1)

    def start_notifications(self):
        """A notification service on the session's bus (tests/desktop/fake_notifications.py); returns
        a function that reads the notifications it was sent so far."""
        return self._start_fake("fake_notifications.py", "org.freedesktop.Notifications", "notifications")

    def start_portal(self, folder):
        """A file chooser portal on the session's bus (tests/desktop/fake_portal.py) that saves into
        `folder`; returns a function that reads the requests it was sent so far."""
        return self._start_fake("fake_portal.py", "org.freedesktop.portal.Desktop", "portal", [folder])

    def _start_fake(self, script, name, what, args=()):
        log = os.path.join(self.dir, what + ".jsonl")
        open(log, "w").close()
        here = os.path.dirname(os.path.abspath(__file__))
        self._spawn(["/usr/bin/python3", os.path.join(here, script), log] + list(args),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(lambda: self.bus_name_owned(name), 60, "the " + what + " service")

        def sent():
            import json
            with open(log, encoding="utf-8") as lines:
                return [json.loads(line) for line in lines if line.strip()]
        return sent

    def bus_name_owned(self, name):
        reply = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", "string:" + name])
        return "boolean true" in reply.stdout

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise SessionError("timed out waiting for " + what)

    # The app's single-instance socket lies in the session's own runtime folder.
    def app_environment(self):
        # The app's texts and dates as a person in China sees them; the tools keep the C locale.
        return self.environment({"LANG": "zh_CN.UTF-8", "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                                 "QT_ACCESSIBILITY": "1", "SONVELLA_REDUCE_MOTION": "1"})

    def start_app(self, binary, args, log_name="app.log"):
        log = open(os.path.join(self.dir, log_name), "wb")
        self.logs.append(log)
        return self._spawn([binary] + args, env=self.app_environment(),
                           stdout=log, stderr=subprocess.STDOUT)

    def run(self, args, **kwargs):
        return subprocess.run(args, env=self.environment(), capture_output=True, text=True, **kwargs)

    def window_id(self, name="今天的声音", timeout=20):
        # Qt appends the app's name to other windows' titles: "连接 AI — 今天的声音".
        # By class, then by exact title: xdotool's title patterns do not match every UTF-8 title.
        def find():
            for wid in self.run(["xdotool", "search", "--onlyvisible", "--class", "SonvellaMac"]).stdout.split():
                title = self.run(["xdotool", "getwindowname", wid]).stdout.rstrip("\n")
                # The tray icon's own small window and the tray's message balloon carry the app's
                # name too.
                try:
                    _, _, width, height = self.window_geometry(wid)
                except SessionError:
                    continue  # closed between the search and this look
                if (title == name or title == name + " — 今天的声音") and width > 100 and height > 200:
                    return wid
            return None
        return self.wait_for(find, timeout, "window " + name)

    def window_shown(self, name="今天的声音"):
        try:
            return self.window_id(name, timeout=0.3)
        except SessionError:
            return None

    def window_geometry(self, wid):
        # The client area on the screen, without the window manager's frame.
        out = self.run(["xwininfo", "-id", wid]).stdout
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        if "Absolute upper-left X" not in values:
            raise SessionError("window %s is gone" % wid)
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                int(values["Width"]), int(values["Height"]))

    def screenshot(self, path, geometry=None):
        x, y, w, h = geometry or (0, 0, self.width, self.height)
        w, h = min(w, self.width - x), min(h, self.height - y)
        result = self.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "%dx%d" % (w, h),
                           "-i", "%s+%d,%d" % (self.env["DISPLAY"], x, y), "-frames:v", "1", "-y", path])
        if result.returncode != 0:
            raise SessionError("screenshot failed: " + result.stderr)

    def clipboard(self, target="UTF8_STRING"):
        return self.run(["xclip", "-o", "-selection", "clipboard", "-t", target], timeout=10).stdout

    def close(self, show_logs=False):
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in reversed(self.processes):
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        for log in self.logs:
            log.close()
            # A failed case shows what the programs said: the folder goes with the session.
            if show_logs:
                with open(log.name, "rb") as text:
                    sys.stderr.write("--- %s\n%s\n" % (log.name, text.read()[-20000:].decode("utf-8", "replace")))
        shutil.rmtree(self.dir, ignore_errors=True)


class Accessibility:
    """The app's accessibility tree over AT-SPI. Import after the session bus is set in the
    environment of this process."""

    def __init__(self, session, app_name="今天的声音"):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = session.env["DISPLAY"]
        import pyatspi
        self.pyatspi = pyatspi
        self.session = session
        self.app_name = app_name

    def app(self, timeout=20):
        def find():
            desktop = self.pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                child = desktop.getChildAtIndex(i)
                if child is not None and child.name == self.app_name:
                    return child
            return None
        return self.session.wait_for(find, timeout, "the app on the accessibility bus")

    def find_all(self, predicate, root=None):
        found = []

        def walk(node, depth):
            if node is None or depth > 60:
                return
            try:
                if predicate(node):
                    found.append(node)
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                return
        walk(root or self.app(), 0)
        return found

    def find(self, name, role=None, timeout=10, controls_only=False):
        def match(node):
            if node.name != name or not self.showing(node):
                return False
            kind = node.getRoleName()
            if role is not None:
                return kind == role
            return not controls_only or kind not in ("static", "label", "text", "heading")
        return self.session.wait_for(lambda: (self.find_all(match) or [None])[0], timeout, "control " + name)

    def showing(self, node):
        return node.getState().contains(self.pyatspi.STATE_SHOWING)

    def wait_active(self, name, timeout=10):
        """Waits until the app itself takes the window named `name` as its active one: keys sent
        earlier can reach a window whose activation Qt has not yet seen."""
        def active(node):
            return (node.name == name and node.getRoleName() in ("frame", "dialog", "window")
                    and node.getState().contains(self.pyatspi.STATE_ACTIVE))
        return self.session.wait_for(lambda: (self.find_all(active) or [None])[0], timeout, "window " + name + " active")

    def press(self, name, role=None):
        """Clicks the control with the mouse at the centre of its place on the screen."""
        node = self.find(name, role, controls_only=True)
        self.click_node(node)
        return node

    def click_node(self, node):
        extents = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        x, y = extents.x + extents.width // 2, extents.y + extents.height // 2
        self.session.run(["xdotool", "mousemove", str(x), str(y), "click", "1"])
        time.sleep(0.2)

    def names(self):
        return [n.name for n in self.find_all(lambda n: bool(n.name) and self.showing(n))]
