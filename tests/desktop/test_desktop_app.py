"""SonvellaMac end to end in a private desktop session: receiving from the phone through the
embedded cloud, choosing and playing a recording with the keyboard into the session's own
PulseAudio, a link handed over by a second launch, exporting to a place the user chose (in Qt's
dialog, then in the desktop portal's chooser) and releasing the local copy without touching that
file, the connection guide on the clipboard, the accessibility tree, the desktop's media controls
(MPRIS) and notifications, and what closing the window does with and without a tray. A case whose tools are missing is skipped, except under
CI=true, where it fails."""

import datetime
import glob
import json
import os
import stat
import subprocess
import sys
import time
import unittest
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Accessibility, DesktopSession, SessionError, missing_tools  # noqa: E402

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


def frame_outside_workarea(session, wid):
    """What of the window's frame (title bar and borders included) lies outside the desktop's free
    area, or None."""
    area = [int(v) for v in session.run(["xprop", "-root", "_NET_WORKAREA"]).stdout.split("=")[1].split(",")[:4]]
    extents = session.run(["xprop", "-id", wid, "_NET_FRAME_EXTENTS"]).stdout
    left, right, top, bottom = [int(v) for v in extents.split("=")[1].split(",")] if "=" in extents else (0, 0, 0, 0)
    x, y, w, h = session.window_geometry(wid)
    frame = (x - left, y - top, x + w + right, y + h + bottom)
    inside = (frame[0] >= area[0] and frame[1] >= area[1] and frame[2] <= area[0] + area[2]
              and frame[3] <= area[1] + area[3])
    return None if inside else "frame %s outside the free area %s" % (frame, area)


def session_day(session, days_back=0):
    """The date in the session's own time zone, where the app runs."""
    day = datetime.datetime.now(zoneinfo.ZoneInfo(session.env["TZ"])).date() - datetime.timedelta(days=days_back)
    return day


def focused(a11y):
    nodes = a11y.find_all(lambda n: n.getState().contains(a11y.pyatspi.STATE_FOCUSED) and a11y.showing(n))
    return nodes[-1] if nodes else None


def key(session, *keys):
    for name in keys:
        session.run(["xdotool", "key", "--clearmodifiers", name])
        time.sleep(0.3)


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
            a11y.press("自动接收云端录音")
            a11y.find("晨会，0:18，已存电脑", "list item", timeout=60)
            a11y.find("今天", "heading")
            a11y.find("已与 本地云端 cloud.sqlite 同步")

            # The keyboard alone, with a recording chosen before the search: Ctrl+F, a word of the
            # title, Down chooses the first match (which loads it paused), Enter goes to its play
            # button (never to a button that acts on the file), Space plays into the test's own sink.
            a11y.click_node(a11y.find("晨会，0:18，已存电脑", "list item"))
            session.run(["xdotool", "windowactivate", "--sync", wid])
            key(session, "ctrl+f")
            session.run(["xdotool", "type", "晨"])
            key(session, "Down", "Return")
            session.wait_for(lambda: (focused(a11y) or a11y.app()).name == "播放录音", 20, "the play button focused")
            key(session, "space")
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
            sheet = session.window_id("连接 AI")
            session.run(["xdotool", "windowactivate", "--sync", sheet])
            a11y.wait_active("连接 AI")
            # The brief's day by keyboard alone: Tab to the date, Enter opens the month, each day
            # named with whether it has recordings; Left moves to yesterday, Page Up a month back,
            # Page Down again, Enter chooses.
            today = session_day(session).isoformat()
            for _ in range(8):
                if (focused(a11y) or a11y.app()).name.startswith("简报日期"):
                    break
                key(session, "Tab")
            self.assertEqual(focused(a11y).name, "简报日期 " + today)
            key(session, "Return")
            day = session.wait_for(lambda: focused(a11y) if "有录音" in (focused(a11y) or a11y.app()).name else None,
                                   10, "today focused in the month")
            now = session_day(session)
            self.assertEqual(day.name, "%d年%d月%d日，有录音" % (now.year, now.month, now.day))
            key(session, "Left", "Prior", "Next", "Return")
            yesterday = session_day(session, 1).isoformat()
            session.wait_for(lambda: (focused(a11y) or a11y.app()).name == "简报日期 " + yesterday, 10,
                             "yesterday chosen and the keyboard back on the date")
            # Escape closes an open month without closing the sheet; back to today for the guide.
            key(session, "Return")
            session.wait_for(lambda: "日，" in (focused(a11y) or a11y.app()).name, 10, "the month open")
            key(session, "Escape")
            session.wait_for(lambda: (focused(a11y) or a11y.app()).name.startswith("简报日期"), 10, "the month closed")
            self.assertTrue(session.window_shown("连接 AI"))
            key(session, "Return", "Right", "Return")
            session.wait_for(lambda: (focused(a11y) or a11y.app()).name == "简报日期 " + today, 10, "today again")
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
        # A small screen with a 28-pixel panel: every window's frame fits the free area.
        require(tray=True)
        with DesktopSession(width=1024, height=600, tray=True) as session:
            cloud, phone, library, recorded = phone_recording(session)
            subprocess.run([PHONE, "sync", "--library", phone, "--cloud", cloud], check=True, capture_output=True)
            # A umask the library's private mode would not match: the user's export follows it.
            umask = os.umask(0o022)
            try:
                session.start_app(APP, ["--cloud", cloud, "--library", library, "--no-tray",
                                        "--settings", os.path.join(session.dir, "app.conf")])
            finally:
                os.umask(umask)
            wid = session.window_id()
            a11y = Accessibility(session)
            a11y.press("自动接收云端录音")
            a11y.click_node(a11y.find("晨会，0:18，已存电脑", "list item", timeout=60))
            session.wait_for(lambda: not frame_outside_workarea(session, wid), 10, frame_outside_workarea(session, wid))
            # The sheet, and the month it opens, fit too.
            a11y.press("连接 AI")
            sheet = session.window_id("连接 AI")
            session.wait_for(lambda: not frame_outside_workarea(session, sheet), 10, frame_outside_workarea(session, sheet))
            a11y.press("简报日期 " + session_day(session).isoformat())
            days = session.wait_for(lambda: a11y.find_all(lambda n: "日，" in n.name and a11y.showing(n)), 10, "the month")
            self.assertGreaterEqual(len(days), 28)
            sx, sy, sw, sh = session.window_geometry(sheet)
            for day in days:
                box = day.queryComponent().getExtents(a11y.pyatspi.DESKTOP_COORDS)
                self.assertTrue(sx <= box.x and sy <= box.y and box.x + box.width <= sx + sw and box.y + box.height <= sy + sh,
                                "%s at %s inside the sheet %s" % (day.name, (box.x, box.y, box.width, box.height), (sx, sy, sw, sh)))
            session.run(["xdotool", "windowactivate", "--sync", sheet])
            key(session, "Escape", "Escape")
            session.wait_for(lambda: not session.window_shown("连接 AI"), 10, "the sheet to close")

            # The save dialog starts in the user's Music folder with the title and the local date.
            music = os.path.join(session.dir, "Music")
            os.makedirs(music)
            a11y.press("导出音频")
            chooser = session.window_id("导出音频")
            session.run(["xdotool", "windowactivate", "--sync", chooser, "key", "Return"])
            kept = session.wait_for(lambda: glob.glob(os.path.join(music, "晨会 20??-??-??.m4a")), 60, "the export")[0]
            a11y.find("已导出到 " + kept, timeout=60)
            self.assertGreater(os.path.getsize(kept), 1000)
            self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o644)
            for inside in glob.glob(os.path.join(library, "*", "exports", "*.m4a")):
                self.assertEqual(stat.S_IMODE(os.stat(inside).st_mode), 0o600, inside)
            # Sharing puts the file on the clipboard as a file, and says so.
            a11y.press("分享音频")
            uris = session.wait_for(lambda: session.clipboard("text/uri-list"), 10, "the clipboard")
            self.assertTrue(uris.strip().endswith(".m4a"), uris)
            a11y.find("音频文件已复制到剪贴板，可以粘贴到聊天、邮件或文件夹中。", timeout=10)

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

            # Release asks first, and Enter keeps the copy: "取消" is the default.
            a11y.press("释放电脑副本")
            a11y.find("释放电脑副本？", "heading")
            session.wait_for(lambda: (focused(a11y) or a11y.app()).name == "取消", 10, "取消 focused")
            key(session, "Return")
            session.wait_for(lambda: not a11y.find_all(lambda n: n.name == "释放电脑副本？" and a11y.showing(n)), 10,
                             "the question to close")
            self.assertFalse(a11y.find_all(lambda n: n.name == "下载到本机" and a11y.showing(n)))
            a11y.find("释放电脑副本")
            # Then it frees the library's copy and leaves the user's file alone; the keyboard goes to
            # the list, not to nothing.
            a11y.press("释放电脑副本")
            a11y.press("释放")
            a11y.find("下载到本机", timeout=60)
            self.assertGreater(os.path.getsize(kept), 1000)
            self.assertEqual(focused(a11y).getRoleName(), "list item")
            # The local cloud keeps the audio, and is called what it is.
            a11y.find("晨会，0:18，已存云端 · 本机副本已释放", "list item")
            a11y.find("已存云端")
            self.assertFalse(a11y.find_all(lambda n: "iCloud" in n.name and a11y.showing(n)))

            # A link to it, from a second launch: selected, and told what it needs first.
            handed = session.run([APP, "sonvella://recording/%s?t=3" % recorded["id"]], timeout=30)
            self.assertEqual(handed.returncode, 0, handed.stderr)
            a11y.find("这段录音的本机副本已释放，请先点“下载到本机”，再播放。", timeout=20)
            a11y.press("知道了")
            a11y.find("下载到本机")

    def test_help_and_no_display(self):
        # Both before any window: Chinese help, and a Chinese sentence with status 1 (not Qt's
        # abort) where no display can be reached.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"QT_QPA_PLATFORM": "xcb", "LANG": "zh_CN.UTF-8"})
        shown = subprocess.run([APP, "--help"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(shown.returncode, 0)
        self.assertIn("用法：SonvellaMac", shown.stdout)
        self.assertIn("--library <文件夹>", shown.stdout)
        home = os.path.join(os.environ.get("TMPDIR", "/tmp"), "sonvella-no-display-%d" % os.getpid())
        env.update({"HOME": home, "XDG_RUNTIME_DIR": home})
        os.makedirs(home, mode=0o700, exist_ok=True)
        try:
            failed = subprocess.run([APP, "--library", os.path.join(home, "library")], env=env, capture_output=True,
                                    text=True, timeout=30)
        finally:
            subprocess.run(["rm", "-rf", home])
        self.assertEqual(failed.returncode, 1, failed.stderr)
        self.assertEqual(failed.stderr.strip(), "无法打开窗口：没有可用的显示器。请在图形桌面中启动“今天的声音”。")

    def test_without_a_tray_closing_the_window_quits(self):
        require()
        with DesktopSession(tray=False) as session:
            # Started as at login, but with no tray to wait in the window shows all the same.
            app = session.start_app(APP, ["--library", os.path.join(session.dir, "library"), "--minimized",
                                          "--settings", os.path.join(session.dir, "app.conf")])
            wid = session.window_id()
            # Alt+F4 is the window manager's key: on a busy machine one pressed before it has taken
            # its bindings is lost, so it is pressed again while the window is still there.
            for _ in range(6):
                session.run(["xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"])
                try:
                    session.wait_for(lambda: app.poll() is not None or not session.window_shown(), 10,
                                     "the window to close")
                    break
                except SessionError:
                    continue
            self.assertEqual(app.wait(60), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
