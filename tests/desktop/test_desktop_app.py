"""SonvellaMac end to end in a private desktop session: receiving from the phone through the
embedded cloud, choosing and playing a recording with the keyboard into the session's own
PulseAudio, a link handed over by a second launch, exporting to a place the user chose (in Qt's
dialog, then in the desktop portal's chooser) and releasing the local copy without touching that
file, the connection guide on the clipboard, the accessibility tree, the desktop's media controls
(MPRIS) and notifications, and what closing the window does with and without a tray. A case whose tools are missing is skipped, except under
CI=true, where it fails."""

import glob
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Accessibility, DesktopSession, missing_tools  # noqa: E402

BIN = os.environ.get("SONVELLA_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
APP = os.path.join(BIN, "SonvellaMac")
PHONE = os.path.join(BIN, "sonvella-phone")


def require(tray=False):
    gone = missing_tools(tray)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        gone.append("python3-pyatspi")
    if gone:
        message = "cannot run here, missing: " + ", ".join(gone)
        if os.environ.get("CI") == "true":
            raise AssertionError(message)
        raise unittest.SkipTest(message)


def playing_streams(session):
    return session.run(["pactl", "list", "short", "sink-inputs"]).stdout.strip()


def phone_recording(session):
    """The phone records 18 s titled "晨会" (two segments); returns the cloud, phone and library
    paths of the session and the recording."""
    cloud = os.path.join(session.dir, "cloud.sqlite")
    phone = os.path.join(session.dir, "phone")
    library = os.path.join(session.dir, "library")
    recorded = json.loads(subprocess.run(
        [PHONE, "record", "--library", phone, "--minutes", "0.3", "--segment-seconds", "10", "--title", "晨会"],
        capture_output=True, check=True, text=True).stdout)
    return cloud, phone, library, recorded


class MediaPlayer:
    """The app's MPRIS player on the session's bus."""

    def __init__(self, session):
        import dbus
        self.dbus = dbus
        self.session = session
        self.bus = dbus.bus.BusConnection(session.env["DBUS_SESSION_BUS_ADDRESS"])

    def _object(self):
        name = "org.mpris.MediaPlayer2.sonvella"
        self.session.wait_for(lambda: self.bus.name_has_owner(name), 20, "the MPRIS player on the bus")
        return self.bus.get_object(name, "/org/mpris/MediaPlayer2")

    def get(self, prop):
        value = self._object().Get("org.mpris.MediaPlayer2.Player", prop,
                                   dbus_interface="org.freedesktop.DBus.Properties")
        if isinstance(value, self.dbus.Dictionary):
            return {str(k): (str(v) if isinstance(v, (self.dbus.String, self.dbus.ObjectPath)) else int(v))
                    for k, v in value.items()}
        return str(value) if isinstance(value, self.dbus.String) else int(value)

    def call(self, method, *args):
        getattr(self._object(), method)(*args, dbus_interface="org.mpris.MediaPlayer2.Player")


class DesktopAppTest(unittest.TestCase):
    def test_receive_play_link_and_guide(self):
        require(tray=True)
        with DesktopSession(tray=True) as session:
            cloud, phone, library, recorded = phone_recording(session)
            subprocess.run([PHONE, "sync", "--library", phone, "--cloud", cloud], check=True, capture_output=True)
            notifications = session.start_notifications()

            app = session.start_app(APP, ["--cloud", cloud, "--library", library,
                                          "--settings", os.path.join(session.dir, "app.conf")])
            wid = session.window_id()
            a11y = Accessibility(session)
            mpris = MediaPlayer(session)

            # Receiving on: the phone's recording arrives in the list, under today's header.
            a11y.press("自动接收 iCloud 录音")
            a11y.find("晨会，0:18，已存电脑", "list item", timeout=60)
            a11y.find("今天", "heading")
            a11y.find("已与 本地云端 cloud.sqlite 同步")

            # The keyboard alone: Ctrl+F, Down into the list (selecting loads it paused), Enter to
            # its play button, Space plays into the test's own sink.
            session.run(["xdotool", "windowactivate", "--sync", wid])
            for key in ("ctrl+f", "Down", "Return", "space"):
                session.run(["xdotool", "key", "--clearmodifiers", key])
                time.sleep(0.4)
            a11y.find("暂停播放", timeout=20)
            session.wait_for(lambda: playing_streams(session), 20, "a stream on the null sink")

            # The accessible names the controls carry; the companion is not in the tree.
            names = a11y.names()
            for name in ("播放进度", "后退十五秒", "前进十五秒", "立即同步", "查找录音", "连接 AI"):
                self.assertIn(name, names)
            self.assertFalse(a11y.find_all(lambda n: n.getRoleName() in ("image", "graphic")))

            # The desktop's media controls see what plays and drive it: pause, a position, play.
            self.assertEqual(mpris.get("PlaybackStatus"), "Playing")
            metadata = mpris.get("Metadata")
            self.assertEqual(metadata["xesam:title"], "晨会")
            self.assertEqual(metadata["mpris:length"], 18_000_000)
            mpris.call("PlayPause")
            a11y.find("播放录音")
            session.wait_for(lambda: mpris.get("PlaybackStatus") == "Paused", 10, "MPRIS to say paused")
            mpris.call("SetPosition", mpris.dbus.ObjectPath(metadata["mpris:trackid"]), mpris.dbus.Int64(12_000_000))
            session.wait_for(lambda: a11y.find("播放进度").description == "0:12，共 0:18", 10, "the position from MPRIS")
            self.assertEqual(mpris.get("Position"), 12_000_000)
            mpris.call("Play")
            a11y.find("暂停播放")
            mpris.call("Pause")
            a11y.find("播放录音")

            # The link as a browser opens it: xdg-open finds the registered handler, a second launch,
            # which hands the link over and exits; the first plays from 5 s.
            registered = session.run([APP, "--register-desktop-entry"], timeout=30)
            self.assertEqual(registered.returncode, 0, registered.stderr)
            opened = session.run(["xdg-open", "sonvella://recording/%s?t=5" % recorded["id"].upper()], timeout=30)
            self.assertEqual(opened.returncode, 0, opened.stderr)
            a11y.find("暂停播放", timeout=20)
            slider = a11y.find("播放进度")
            self.assertRegex(slider.description, r"^0:0[5-9]，共 0:18$")
            a11y.press("暂停播放")

            # The Codex guide on the clipboard.
            a11y.press("连接 AI")
            session.window_id("连接 AI")
            a11y.press("生成连接指引")
            a11y.press("复制连接指引")
            guide = session.wait_for(lambda: session.clipboard(), 10, "the clipboard")
            self.assertIn("[mcp_servers.daily-audio]", guide)
            self.assertIn('"--library", "%s"' % library, guide)
            # Escape closes the sheet.
            session.run(["xdotool", "windowactivate", "--sync", session.window_id("连接 AI")])
            a11y.wait_active("连接 AI")
            session.run(["xdotool", "key", "Escape"])
            session.wait_for(lambda: not session.window_shown("连接 AI"), 10, "the sheet to close")
            time.sleep(1)

            # With a tray, closing the window leaves the app running.
            session.run(["xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"])
            session.wait_for(lambda: not session.window_shown(), 10, "the window to close")
            time.sleep(2)
            self.assertIsNone(app.poll(), "the app quit although the tray holds it")
            # The first close said once that the app goes on receiving, as a desktop notification.
            with open(os.path.join(session.dir, "app.conf"), encoding="utf-8") as settings:
                self.assertIn("trayHintShown=true", settings.read())
            notice = session.wait_for(lambda: [n for n in notifications() if n["summary"] == "今天的声音仍在运行"],
                                      10, "the first-close notification")
            self.assertEqual(notice[0]["app"], "今天的声音")
            self.assertEqual(notice[0]["desktop-entry"], "app.sonvella.SonvellaMac")
            self.assertIn("后台接收录音", notice[0]["body"])

            # A click on the tray icon brings the window back.
            icon = next(w for w in session.run(["xdotool", "search", "--class", "SonvellaMac"]).stdout.split()
                        if session.run(["xdotool", "getwindowname", w]).stdout.strip() == "今天的声音"
                        and session.window_geometry(w)[2] <= 100 and session.window_geometry(w)[2] > 0)
            x, y, w, h = session.window_geometry(icon)
            session.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
            session.wait_for(session.window_shown, 10, "the window back")

            # The tray menu's "退出" ends the app.
            session.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "3"])
            time.sleep(1)
            session.run(["xdotool", "key", "Up", "Return"])  # the last item
            self.assertEqual(app.wait(20), 0)

    def test_export_then_release_keeps_the_file(self):
        require()
        with DesktopSession() as session:
            cloud, phone, library, recorded = phone_recording(session)
            subprocess.run([PHONE, "sync", "--library", phone, "--cloud", cloud], check=True, capture_output=True)
            session.start_app(APP, ["--cloud", cloud, "--library", library, "--no-tray",
                                    "--settings", os.path.join(session.dir, "app.conf")])
            session.window_id()
            a11y = Accessibility(session)
            a11y.press("自动接收 iCloud 录音")
            a11y.click_node(a11y.find("晨会，0:18，已存电脑", "list item", timeout=60))

            # The save dialog starts in the user's Music folder with the title and the local date.
            music = os.path.join(session.dir, "Music")
            os.makedirs(music)
            a11y.press("导出音频")
            chooser = session.window_id("导出音频")
            session.run(["xdotool", "windowactivate", "--sync", chooser, "key", "Return"])
            kept = session.wait_for(lambda: glob.glob(os.path.join(music, "晨会 20??-??-??.m4a")), 60, "the export")[0]
            a11y.find("已导出到 " + kept, timeout=60)
            self.assertGreater(os.path.getsize(kept), 1000)
            # Sharing puts the file on the clipboard as a file.
            a11y.press("分享音频")
            uris = session.wait_for(lambda: session.clipboard("text/uri-list"), 10, "the clipboard")
            self.assertTrue(uris.strip().endswith(".m4a"), uris)

            # With the desktop's portal on the bus its chooser asks, over the window, and the
            # export goes where it answered.
            chosen = os.path.join(session.dir, "Chosen")
            os.makedirs(chosen)
            asked = session.start_portal(chosen)
            a11y.press("导出音频")
            request = session.wait_for(asked, 20, "the portal's chooser")[0]
            self.assertEqual(request["title"], "导出音频")
            self.assertEqual(request["current_folder"], music)
            self.assertEqual(int(request["parent_window"].removeprefix("x11:"), 16), int(session.window_id()))
            answered = os.path.join(chosen, request["current_name"])
            a11y.find("已导出到 " + answered, timeout=60)
            self.assertGreater(os.path.getsize(answered), 1000)

            # Release asks first, then frees the library's copy and leaves the user's file alone.
            a11y.press("释放电脑副本")
            a11y.find("释放电脑副本？", "heading")
            a11y.press("释放")
            a11y.find("下载到本机", timeout=60)
            self.assertGreater(os.path.getsize(kept), 1000)

    def test_without_a_tray_closing_the_window_quits(self):
        require()
        with DesktopSession(tray=False) as session:
            # Started as at login, but with no tray to wait in the window shows all the same.
            app = session.start_app(APP, ["--library", os.path.join(session.dir, "library"), "--minimized",
                                          "--settings", os.path.join(session.dir, "app.conf")])
            wid = session.window_id()
            session.run(["xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"])
            self.assertEqual(app.wait(20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
