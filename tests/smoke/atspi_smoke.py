"""Drives the console only from outside, through the accessibility bus."""
import ctypes
import os
import subprocess
import sys
import threading
import time

import pyatspi

TIMEOUT = 60


def wait_for(what, fn, timeout=TIMEOUT):
    end = time.time() + timeout
    while time.time() < end:
        try:
            r = fn()
        except Exception:  # the tree changes under us while widgets come and go
            r = None
        if r:
            return r
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def console_app(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def find(root, pred):
    return pyatspi.utils.findDescendant(root, pred, breadth_first=True)


def find_all(root, pred):
    return pyatspi.utils.findAllDescendants(root, pred)


BUTTON_ROLES = ("push button", "toggle button", "check box")


def by_name(root, role, name):
    # The toolkit shows a checkable push button as a check box.
    roles = BUTTON_ROLES if role == "push button" else (role,)
    return find(root, lambda n: n is not None and n.getRoleName() in roles and n.name == name)


def press(node):
    node.queryAction().doAction(0)


def press_modal(node):
    """Presses a button whose action runs a modal dialog: the toolkit answers
    the press only when the dialog closes, so do not wait for the answer."""
    threading.Thread(target=lambda: _quiet(lambda: press(node)), daemon=True).start()


def _quiet(fn):
    try:
        fn()
    except Exception:
        pass


def is_checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def text_of(node):
    t = node.queryText()
    return t.getText(0, -1)


def log_pane(app):
    # The log pane is the only multi-line text of the main window that the
    # program writes into; it is the last text widget in the window.
    texts = find_all(app, lambda n: n is not None and n.getRoleName() == "text"
                     and n.getState().contains(pyatspi.STATE_MULTI_LINE))
    return texts[-1]


def close_window(xid):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x.XOpenDisplay(None)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = xid
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XSendEvent(ctypes.c_void_p(dpy), xid, 0, 0, ctypes.byref(ev))
    x.XFlush(ctypes.c_void_p(dpy))
    x.XCloseDisplay(ctypes.c_void_p(dpy))


def top_level_xid(pid, title):
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"' + title + '"' in line:
            return int(line.split()[0], 16)
    return None


def main():
    console = sys.argv[1]
    # Every call on the bus waits this long for the console's answer (the
    # library's own default, 0.8 s, is less than a busy machine takes), and
    # an application that has just started this long.
    pyatspi.setTimeout(30000, 60000)
    proc = subprocess.Popen([console], cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        app = wait_for("the console on the accessibility bus", lambda: console_app(proc.pid))
        init = wait_for("初始化", lambda: by_name(app, "push button", "初始化"))

        # Every control is reachable by its visible text.
        expected = {
            "push button": ["初始化", "销毁SDK", "scheduleRoom", "cancelRoom", "加入房间",
                            "发布", "暂停", "增益", "订阅", "预览", "渲染", "KBps", "显示速率",
                            "分辨率切换", "pubscrn"],
            "check box": ["启用统计", "回音消除", "延迟回音消除", "自动增益", "噪音抑制", "高通滤波"],
        }
        for role, names in expected.items():
            for name in names:
                assert by_name(app, role, name), "no %s %r on the accessibility bus" % (role, name)
        edits = [text_of(n) for n in find_all(app, lambda n: n is not None and n.getRoleName() == "text"
                                              and not n.getState().contains(pyatspi.STATE_MULTI_LINE))]
        for value in ["12345678917", "50", "1920", "1080", "15", "2000", "4000"]:
            assert value in edits, "no edit showing %r (edits: %r)" % (value, edits)

        pane = log_pane(app)
        press(init)
        wait_for("the init result in the log pane",
                 lambda: '"Engine 初始化 " "成功"' in text_of(pane))
        assert '"Engine 开始初始化 " "成功" " 服务器："' in text_of(pane)

        join = by_name(app, "push button", "加入房间")
        press_modal(join)
        dialog = wait_for("the user information dialog",
                          lambda: find(app, lambda n: n is not None and n.getRoleName() == "dialog"
                                       and n.name == "用户信息"))
        ok = wait_for("OK", lambda: by_name(dialog, "push button", "OK"))
        press(ok)
        wait_for("the join result", lambda: '" 加入：" "成功"' in text_of(pane))
        wait_for("the leave caption", lambda: by_name(app, "push button", "离开房间"))
        # The microphone list is filled on attaching, so its devices are reachable too.
        wait_for("a microphone item", lambda: find(app, lambda n: n is not None
                                                   and n.getRoleName() == "list item"
                                                   and "microphone" in n.name.lower()))

        # Preview the first camera, and subscribe to the member's camera once it
        # is published (a moment after it joins).
        video = wait_for("the video page", lambda: find(app, lambda n: n is not None
                                                        and n.getRoleName() == "panel"
                                                        and n.name == "本地视频"))
        cameras = wait_for("the camera list", lambda: find(video, lambda n: n is not None
                                                          and n.getRoleName() == "list"
                                                          and n.childCount > 0))
        press(cameras.getChildAtIndex(0))  # a list item's action selects it
        press(by_name(video, "push button", "预览"))
        wait_for("the preview result", lambda: '" 预览视频 " "成功"' in text_of(pane))
        remote = find(app, lambda n: n is not None and n.getRoleName() == "panel" and n.name == "远端视频")
        remote_list = wait_for("a remote camera", lambda: find(remote, lambda n: n is not None
                                                              and n.getRoleName() == "list"
                                                              and n.childCount > 0))
        press(remote_list.getChildAtIndex(0))
        press(by_name(remote, "push button", "订阅"))
        wait_for("the subscription", lambda: '" 远端摄像头订阅：" "成功"' in text_of(pane))
        shot = os.environ.get("LYN_SMOKE_SCREENSHOT")
        if shot:
            time.sleep(1)  # only for the picture: let a few frames arrive
            subprocess.run(["import", "-window", "root", shot], check=True)

        press(by_name(app, "push button", "离开房间"))
        wait_for("the leave message", lambda: '" 离开 " "成功"' in text_of(pane))
        wait_for("the join caption again", lambda: by_name(app, "push button", "加入房间"))

        xid = wait_for("the main window on the X server",
                       lambda: top_level_xid(proc.pid, "orvo lyn sdk使用demo"))
        close_window(xid)
        rc = proc.wait(timeout=TIMEOUT)
        assert rc == 0, "the console exited with %d" % rc
        print("smoke test passed")
    finally:
        if proc.poll() is None:
            proc.kill()
            out, err = proc.communicate()
            sys.stderr.write(err.decode("utf-8", "replace")[-4000:])


if __name__ == "__main__":
    main()
