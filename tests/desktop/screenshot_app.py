"""Takes the review screenshots of SonvellaMac (see scripts/screenshot-app), the last ones on a
1024x600 screen with a panel."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Accessibility, DesktopSession  # noqa: E402

MISSING = "sonvella://recording/00000000-0000-4000-8000-000000000000"


def main(bin_dir, out):
    app_binary = os.path.join(bin_dir, "SonvellaMac")
    with DesktopSession() as session:
        library = os.path.join(session.dir, "library")
        made = json.loads(subprocess.run([os.path.join(bin_dir, "sonvella-make-library"), "--preset", "demo",
                                          "--output", library], capture_output=True, check=True, text=True).stdout)
        complete = next(r["id"] for r in made["recordings"] if "missing" not in r["note"] and "segment" not in r["note"])
        common = ["--settings", os.path.join(session.dir, "app.conf"), "--no-tray"]

        def shoot(name, wid=None):
            wid = wid or session.window_id()
            time.sleep(0.8)
            session.screenshot(os.path.join(out, name + ".png"), session.window_geometry(wid))

        def both_sizes(name):
            wid = session.window_id()
            session.run(["xdotool", "windowsize", wid, "1280", "760"])
            shoot(name + "-1280x800", wid)
            session.run(["xdotool", "windowsize", wid, "760", "700"])
            shoot(name + "-minimum", wid)
            session.run(["xdotool", "windowsize", wid, "1280", "760"])

        # The empty library.
        empty = session.start_app(app_binary, common + ["--library", os.path.join(session.dir, "empty")], "empty.log")
        session.window_id()
        both_sizes("empty")
        empty.terminate()
        empty.wait(10)

        # Receiving from a cloud where one of two recordings is damaged: the status counts it and
        # the footer names it with its reason.
        def phone(*args):
            return json.loads(subprocess.run([os.path.join(bin_dir, "sonvella-phone"), *args],
                                             capture_output=True, check=True, text=True).stdout)
        cloud = os.path.join(session.dir, "cloud.sqlite")
        phone_library = os.path.join(session.dir, "phone")
        made = [phone("record", "--library", phone_library, "--minutes", "0.3", "--segment-seconds", "10",
                      "--title", title)["id"] for title in ("晨会", "午餐讨论")]
        damaged = made[1]
        phone("sync", "--library", phone_library, "--cloud", cloud)
        phone("corrupt-cloud-segment", "--cloud", cloud, "--id", damaged, "--index", "1")
        receiving = session.start_app(app_binary, ["--settings", os.path.join(session.dir, "receiving.conf"), "--no-tray",
                                                   "--cloud", cloud, "--library", os.path.join(session.dir, "received")],
                                      "receiving.log")
        session.window_id()
        receiving_a11y = Accessibility(session)
        receiving_a11y.press("自动接收云端录音")
        receiving_a11y.find("1 条录音未能接收", timeout=60)
        both_sizes("receive-failures")
        receiving_a11y.press("查看原因")
        both_sizes("receive-failures-open")
        # The local cloud keeps a released copy, and is called 云端; a link to it says what it needs.
        receiving_a11y.click_node(receiving_a11y.find("晨会，0:18，已存电脑", "list item"))
        receiving_a11y.press("释放电脑副本")
        receiving_a11y.find("释放电脑副本？", "heading")
        shoot("release-question-local-cloud")
        receiving_a11y.press("释放")
        receiving_a11y.find("下载到本机", timeout=60)
        shoot("released-local-cloud")
        session.run([app_binary, "sonvella://recording/%s?t=3" % made[0]], timeout=20)
        receiving_a11y.find("知道了", timeout=20)
        shoot("link-to-released")
        receiving.terminate()
        receiving.wait(10)

        app = session.start_app(app_binary, common + ["--library", library, "sonvella://recording/%s?t=65" % complete])
        session.window_id()
        a11y = Accessibility(session)
        a11y.find("暂停播放", timeout=30)  # the link's recording is playing
        both_sizes("player")
        # The speed button at 1.5x.
        a11y.press("播放速度")
        a11y.press("播放速度")
        shoot("player-speed")

        # The keyboard's focus ring: from the search into the list, then to the play button.
        wid = session.window_id()
        session.run(["xdotool", "windowactivate", "--sync", wid])
        for key in ("ctrl+f", "Down", "Down", "Up"):
            session.run(["xdotool", "key", "--clearmodifiers", key])
            time.sleep(0.3)
        shoot("focus-row", wid)
        session.run(["xdotool", "key", "--clearmodifiers", "Return"])
        shoot("focus-play", wid)

        # An export to the Music folder the chooser starts in.
        os.makedirs(os.path.join(session.dir, "Music"), exist_ok=True)
        a11y.press("导出音频")
        chooser = session.window_id("导出音频")
        shoot("export-chooser", chooser)
        session.run(["xdotool", "windowactivate", "--sync", chooser, "key", "Return"])
        session.wait_for(lambda: a11y.find_all(lambda n: n.name.startswith("已导出到 ")), 60, "the export")
        shoot("export-done", wid)
        a11y.press("分享音频")
        a11y.find("音频文件已复制到剪贴板，可以粘贴到聊天、邮件或文件夹中。", timeout=10)
        shoot("share-notice", wid)

        # A recording still arriving, selected in the list by its row.
        rows = a11y.find_all(lambda n: n.getRoleName() == "list item" and a11y.showing(n))
        for row in rows:
            if "正在同步" in row.name:
                a11y.click_node(row)
                break
        both_sizes("detail")

        # An alert: a link to a recording this library does not have, from a second launch.
        session.run([app_binary, MISSING], timeout=20)
        a11y.find("知道了", timeout=20)
        both_sizes("alert")
        a11y.press("知道了")

        # The setup sheet with a guide.
        a11y.press("连接 AI")
        sheet = session.window_id("连接 AI")
        shoot("sheet-first", sheet)
        a11y.press("允许读取整个录音库")
        a11y.press("生成连接指引")
        a11y.find("复制连接指引", timeout=30)
        shoot("sheet-guide", sheet)
        # Further down: the guide unfolded.
        x, y, w, h = session.window_geometry(sheet)
        session.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2)])
        for _ in range(6):
            session.run(["xdotool", "click", "5"])
        a11y.press("查看连接指引")
        for _ in range(4):
            session.run(["xdotool", "click", "5"])
        shoot("sheet-guide-unfolded", sheet)
        app.terminate()
        app.wait(10)


def small_screen(bin_dir, out):
    """A small screen with a 28-pixel panel, by keyboard: the whole screen, so the frames show. A
    process of its own: the accessibility bindings keep the first bus they meet."""
    app_binary = os.path.join(bin_dir, "SonvellaMac")
    with DesktopSession(width=1024, height=600, tray=True) as session:
        library = os.path.join(session.dir, "library")
        subprocess.run([os.path.join(bin_dir, "sonvella-make-library"), "--preset", "demo", "--output", library],
                       capture_output=True, check=True)
        app = session.start_app(app_binary, ["--settings", os.path.join(session.dir, "app.conf"), "--no-tray",
                                             "--library", library])
        wid = session.window_id()
        a11y = Accessibility(session)

        def keys(*names):
            for name in names:
                session.run(["xdotool", "key", "--clearmodifiers", name])
                time.sleep(0.3)

        def screen(name):
            time.sleep(0.8)
            session.screenshot(os.path.join(out, name + ".png"))

        session.run(["xdotool", "windowactivate", "--sync", wid])
        keys("ctrl+f", "Down", "Return")
        a11y.find("播放录音", timeout=30)
        screen("small-play-focused")
        a11y.press("释放电脑副本")
        a11y.find("释放电脑副本？", "heading")
        screen("small-release-question")
        keys("Escape")
        a11y.press("连接 AI")
        sheet = session.window_id("连接 AI")
        session.run(["xdotool", "windowactivate", "--sync", sheet])
        a11y.wait_active("连接 AI")
        keys("Tab", "Tab", "Tab", "Return", "Left")
        screen("small-sheet-date-picker")
        app.terminate()
        app.wait(10)


if __name__ == "__main__":
    (small_screen if sys.argv[3:] == ["--small-screen"] else main)(sys.argv[1], sys.argv[2])
